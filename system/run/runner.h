// The one way the daemon runs a host command through an adapter: btrfs,
// podman, systemctl, mount, journalctl, nft for the preview network.
//
// A failed command reads "<command line> failed: <cause>: <output>", where the
// command line is the argument list joined by spaces, the cause stays
// inspectable (exit status, ErrDeadlineExceeded, ErrCanceled) and the output
// is what the command printed, trimmed. Callers search that text for the
// tool's own words ("busy", "File exists", "No such file").
//
// Implementations are safe for concurrent use; every call starts its own
// process (see process.h for how children are started).
#pragma once

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "system/run/process.h"

namespace vennic::run {

// What a finished command printed and how it ended.
struct Output {
  // Standard output and standard error as printed, untrimmed; also filled
  // when the command failed.
  std::string text{};
  // Standard output alone (RunSplit only), for callers that read it as data
  // and must not see a tool's warnings on standard error.
  std::string out{};
  // Ok, or the command error described above (ErrNoCommand for an empty list).
  Status status{};

  bool ok() const { return status.ok(); }
};

class Runner {
 public:
  virtual ~Runner() = default;

  // Runs args without a time limit.
  virtual Output Run(const Args& args) = 0;
  // Runs args; once `limit` passes, its process group is killed and the call
  // fails ("signal: killed", wrapping ErrDeadlineExceeded). A limit of zero
  // or less has passed already: nothing starts.
  virtual Output RunTimeout(Duration limit, const Args& args) = 0;
  // RunTimeout keeping only the last `keep` bytes of what the command
  // printed (all when keep is 0), in Output::text and in the error's text,
  // while it runs: a command printing without end holds no more than a few
  // times that in memory. The process group is also killed when ctx ends
  // (the call then fails wrapping ErrCanceled). This default cuts
  // RunTimeout's output afterwards and does not look at ctx.
  virtual Output RunTimeoutTail(const Context& ctx, Duration limit, size_t keep, const Args& args);
  // Standard input from `in` (empty when null), standard output into `out`
  // (discarded when null), standard error collected for the error text. The
  // process group is killed when ctx ends.
  virtual Status Stream(const Context& ctx, Reader* in, Writer* out, const Args& args) = 0;
  // Like RunTimeout (no limit when `limit` is zero or less), with standard
  // output also given apart in Output::out.
  virtual Output RunSplit(Duration limit, const Args& args) = 0;
};

// Runs commands on this host, as the daemon's user.
class RootRunner final : public Runner {
 public:
  Output Run(const Args& args) override;
  Output RunTimeout(Duration limit, const Args& args) override;
  Output RunTimeoutTail(const Context& ctx, Duration limit, size_t keep, const Args& args) override;
  Status Stream(const Context& ctx, Reader* in, Writer* out, const Args& args) override;
  Output RunSplit(Duration limit, const Args& args) override;
};

}  // namespace vennic::run
