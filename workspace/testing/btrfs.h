// Use in tests that need a real btrfs on a loop device, a hooked btrfs, a store or log capture.
//
// Test support: a real btrfs file system on a loop device.
//
// The file system lives in a loop file inside a fresh temporary directory and
// is mounted on a temporary mountpoint, inside a private mount namespace when
// the process can make one, so the host's mount table is never changed. The
// destructor always unmounts, detaches the loop device and removes the
// directory, also after a failed test.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "store/store.h"
#include "system/btrfs/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::workspace {

class LoopBtrfs {
 public:
  // A mounted file system, or null with *why_not saying what this machine
  // lacks.
  static std::unique_ptr<LoopBtrfs> Make(std::string* why_not);
  ~LoopBtrfs();
  LoopBtrfs(const LoopBtrfs&) = delete;
  LoopBtrfs& operator=(const LoopBtrfs&) = delete;

  // The mountpoint, the root of the file system.
  const std::string& Root() const { return mnt_; }

 private:
  LoopBtrfs() = default;
  std::string dir_;
  std::string mnt_;
  std::string device_;
  bool mounted_ = false;
};

// The tests' scratch directory, under the name these tests use.
class TempDir : public testsupport::TempDir {
 public:
  const std::string& Path() const { return path(); }
};

// A whole file as text ("" when it cannot be read); writing makes the
// missing parent directories.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// Runs a command line through /bin/sh; its exit status (as pclose gives it)
// and its standard output.
std::pair<int, std::string> Shell(const std::string& cmd);

// A test-name form of a case description: every character that is not a
// letter or digit becomes "_".
std::string CaseName(std::string what);

// A fresh store in the file at path; null (and a test failure) when it
// cannot be opened.
std::unique_ptr<store::Store> OpenStore(const std::string& path);

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// A btrfs adapter that asks a hook before every call of an inner adapter:
// the hook sees the operation's name and its text arguments and may answer
// an error in place of the call (or block, to stop a test at that step).
class HookedBtrfs final : public btrfs::Interface {
 public:
  using Hook = std::function<std::optional<Error>(const std::string& op,
                                                  const std::vector<std::string>& args)>;
  HookedBtrfs(btrfs::Interface& inner, Hook hook) : inner_(inner), hook_(std::move(hook)) {}

  Status CreateSubvolume(const std::string& path) override;
  Status DeleteSubvolume(const std::string& path) override;
  Status EnsureSimpleQuota(const std::string& path) override;
  int64_t ExclusiveUsageKB(const std::string& path, const std::string& group) override;
  bool IsBtrfs(const std::string& path) override;
  Result<std::vector<std::string>> ListBudgetGroups(const std::string& path) override;
  Result<std::vector<std::string>> ListQgroups(const std::string& path) override;
  Result<std::vector<btrfs::Qgroup>> QgroupTable(const std::string& path) override;
  Result<std::vector<btrfs::SubvolumeEntry>> ListSubvolumes(const std::string& path) override;
  Status MoveSubvolume(const std::string& from, const std::string& to) override;
  Status QgroupAssign(const std::string& path, const std::string& member,
                      const std::string& parent) override;
  Status QgroupCreate(const std::string& path, const std::string& group) override;
  Status QgroupDestroy(const std::string& path, const std::string& group) override;
  Status QgroupLimitExclusive(const std::string& path, const std::string& group,
                              int64_t size_mib) override;
  Status QgroupTryDestroy(const std::string& path, const std::string& group) override;
  Status Receive(const Context& ctx, const std::string& dir, Reader& in) override;
  Result<std::string> RootID(const std::string& path) override;
  Status Send(const Context& ctx, const std::string& path, Writer& out) override;
  Status SendMove(const Context& ctx, const std::string& parent,
                  const std::vector<std::string>& subvolumes, Writer& out) override;
  Status SetReadOnly(const std::string& path, bool read_only) override;
  Status Snapshot(const std::string& source, const std::string& destination, bool read_only,
                  const std::string& group) override;
  Status StampReceivedUUID(const std::string& path) override;
  Result<std::vector<std::string>> SubvolumeIDs(const std::string& path) override;
  Result<std::string> SubvolumeParentUUID(const std::string& path) override;
  Result<std::string> SubvolumeReceivedUUID(const std::string& path) override;
  Result<std::string> SubvolumeUUID(const std::string& path) override;

 private:
  btrfs::Interface& inner_;
  Hook hook_;
};

// Records the calls that pass through a HookedBtrfs and fails chosen ones
// once each. A call is written as its operation and arguments joined by
// spaces, with paths relative to a root ("MoveSubvolume web web.rollback-old");
// the first call that begins with a listed prefix fails, and the prefix is
// used up. Failed calls are recorded too.
class CallFailures {
 public:
  explicit CallFailures(std::string root) : root_(std::move(root)) {}
  void Add(std::string prefix) {
    MutexLock lock(mu_);
    prefixes_.push_back(std::move(prefix));
  }
  void Set(std::vector<std::string> prefixes) {
    MutexLock lock(mu_);
    prefixes_ = std::move(prefixes);
  }
  // The path relative to the root (unchanged when outside it).
  std::string Rel(const std::string& path) const;
  // The texts with every path made relative to the root.
  std::vector<std::string> RelAll(const std::vector<std::string>& calls) const;
  // The calls recorded since the last Take.
  std::vector<std::string> Take();
  HookedBtrfs::Hook Hook();

 private:
  std::string root_;
  Mutex mu_;
  std::vector<std::string> prefixes_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace vennic::workspace
