// Use in tests of adapters and layers above that must start no process.
//
// A Runner for tests of the layers above: records every call and replays
// scripted replies. Safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "system/run/runner.h"

namespace vennic::run {

struct Call {
  std::string op{};  // "Run", "RunTimeout", "RunSplit" or "Stream"
  Args args{};
  Duration limit{0};   // RunTimeout and RunSplit
  std::string input{};   // what Stream read from its input
  bool has_input = false;
  bool has_output = false;
};

struct Reply {
  // Both streams as printed (Output::text, and the error text of Stream).
  std::string text{};
  // Standard output alone for RunSplit; `text` when unset.
  std::optional<std::string> out{};
  // What Stream writes into its output.
  std::string stream{};
  // Non-zero: the call fails with "exit status N".
  int exit_status = 0;
  // Any other failure cause (takes precedence over exit_status).
  std::optional<Error> cause{};
  // Runs when the reply is used, before it is returned (to block, count, ...).
  std::function<void(const Call&)> effect{};
};

// Shorthands for scripts.
Reply Printed(std::string text);
Reply Failed(int exit_status, std::string text);
// A command that a limit or a cancellation killed.
Reply Killed(std::string text = "");

class FakeRunner final : public Runner {
 public:
  // The reply to the next call whose argument list begins with `prefix`.
  // One-shot replies are used once each, in the order they were added, before
  // any kept reply; a call that nothing matches succeeds with no output.
  FakeRunner& On(Args prefix, Reply reply);
  // A reply kept for every matching call.
  FakeRunner& Always(Args prefix, Reply reply);

  std::vector<Call> Calls() const;
  // The argument list of every call, in order.
  std::vector<Args> Commands() const;
  void Clear();

  Output Run(const Args& args) override;
  Output RunTimeout(Duration limit, const Args& args) override;
  Status Stream(const Context& ctx, Reader* in, Writer* out, const Args& args) override;
  Output RunSplit(Duration limit, const Args& args) override;

 private:
  struct Rule {
    Args prefix;
    Reply reply;
    bool keep = false;
  };
  Reply Take(const Call& call);
  Output Reply2Output(const Call& call, const Reply& r, bool split);

  mutable Mutex mu_;
  std::vector<Rule> rules_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

}  // namespace vennic::run
