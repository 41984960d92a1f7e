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
#include <vector>

#include "system/btrfs/btrfs.h"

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

// A temporary directory removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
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

}  // namespace vennic::workspace
