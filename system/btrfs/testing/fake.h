// Use in tests above the btrfs adapter: in memory, or in front of another
// adapter (the real one, say) to record, fail or hold any of its calls.
//
// An in-memory btrfs for tests of the layers above: subvolumes with UUIDs
// and flags, quota groups with limits, members and usage, and send streams
// that a Receive of the same fake understands. Records every call and can
// fail any operation on demand, or ask a hook before every call. With on_disk
// set, subvolumes are also made as plain directories (snapshots copy them),
// so code that writes files into a subvolume works on a temporary directory.
// Made over an inner adapter it keeps no model of its own: each call is
// recorded and hooked the same way and then passed on to the inner one.
// Safe for concurrent use.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "system/run/testing/captured.h"

#include "base/mutex.h"
#include "system/btrfs/btrfs.h"

namespace vennic::btrfs {

class FakeBtrfs final : public Interface {
 public:
  struct Subvolume {
    std::string id{};
    std::string uuid{};
    std::string parent_uuid{};
    std::string received_uuid{};
    bool read_only = false;
  };

  // Sees each call's operation name and text arguments (as Calls gives
  // them) before it is carried out; an error answered stands in for the
  // call's result (false for IsBtrfs, 0 for ExclusiveUsageKB). It may block
  // to stop a test at that step.
  using Hook = std::function<std::optional<Error>(const std::string& op,
                                                  const std::vector<std::string>& args)>;

  explicit FakeBtrfs(bool on_disk = false) : on_disk_(on_disk) {}
  // Passes every call on to inner, which must outlive it, after asking
  // hook (when given).
  explicit FakeBtrfs(Interface& inner, Hook hook = nullptr)
      : on_disk_(false), inner_(&inner), hook_(std::move(hook)) {}

  // Every call as the operation's name and its text arguments joined by
  // spaces ("Snapshot /a /b ro 1/7"), in order.
  std::vector<std::string> Calls() const;
  // The next call of the operation (its name, "QgroupCreate") fails with err.
  void FailNext(const std::string& op, Error err);
  // Asks hook before every later call (after a failure queued by FailNext).
  void SetHook(Hook hook);

  void AddSubvolume(const std::string& path, Subvolume sv);
  std::optional<Subvolume> Get(const std::string& path) const;
  std::vector<std::string> Subvolumes() const;
  std::set<std::string> Groups() const;
  // The exclusive cap of a group in MiB; absent when uncapped.
  std::optional<int64_t> Limit(const std::string& group) const;
  std::set<std::string> Members(const std::string& group) const;
  void SetUsageKB(const std::string& group, int64_t kb);
  void SetIsBtrfs(bool v);
  bool simple_quota() const;

  Status CreateSubvolume(const std::string& path) override;
  Status DeleteSubvolume(const std::string& path) override;
  Status EnsureSimpleQuota(const std::string& path) override;
  int64_t ExclusiveUsageKB(const std::string& path, const std::string& group) override;
  bool IsBtrfs(const std::string& path) override;
  Result<std::vector<std::string>> ListBudgetGroups(const std::string& path) override;
  Result<std::vector<std::string>> ListQgroups(const std::string& path) override;
  Result<std::vector<Qgroup>> QgroupTable(const std::string& path) override;
  Result<std::vector<SubvolumeEntry>> ListSubvolumes(const std::string& path) override;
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
  Subvolume NewSubvolume() REQUIRES(mu_);
  Result<Subvolume*> Find(const std::string& path) REQUIRES(mu_);
  std::optional<Error> Enter(const std::string& op, const std::vector<std::string>& args);
  Result<std::string> Field(const std::string& path, std::string Subvolume::*field);
  Status DestroyLocked(const std::string& group) REQUIRES(mu_);
  Status SendOne(const std::string& path, const std::string& parent, Writer& out);

  const bool on_disk_;
  Interface* const inner_ = nullptr;
  mutable Mutex mu_;
  run::CallLog log_;
  Hook hook_ GUARDED_BY(mu_);
  std::map<std::string, Subvolume> subvolumes_ GUARDED_BY(mu_);
  std::set<std::string> groups_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> limits_ GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> members_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> usage_ GUARDED_BY(mu_);
  bool is_btrfs_ GUARDED_BY(mu_) = true;
  bool simple_quota_ GUARDED_BY(mu_) = false;
  int next_id_ GUARDED_BY(mu_) = 256;
};

// A hook for FakeBtrfs that records the calls through it and fails chosen
// ones once each. A call is written as its operation and arguments joined by
// spaces, with paths relative to a root ("MoveSubvolume web web.rollback-old");
// the first call that begins with a listed prefix fails, and the prefix is
// used up. Failed calls are recorded too. Safe for concurrent use.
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
  FakeBtrfs::Hook Hook();

 private:
  std::string root_;
  Mutex mu_;
  std::vector<std::string> prefixes_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace vennic::btrfs
