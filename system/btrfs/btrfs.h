// The btrfs adapter: every btrfs command line the node runs, and the two
// btrfs control requests it issues itself (enabling simple quotas, setting
// a subvolume's received UUID).
//
// Paths are absolute paths under the apps directory; a quota operation takes
// any path inside the file system. Quota group identifiers are the texts btrfs
// prints and accepts ("0/256", "1/1065536"); UUIDs are the dashed text that
// "btrfs subvolume show" prints.
//
// A failed command reports the runner's error ("<command> failed: <cause>:
// <output>") unchanged, unless an operation says more. Output that is read as
// data (ids, UUIDs, group lists, usage) is taken from standard output alone,
// so warnings btrfs prints on standard error cannot corrupt it.
//
// The service holds no state; it is safe for concurrent use. Serialising work
// on one subvolume or group is the callers' business.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "system/run/runner.h"

namespace vennic::btrfs {

// One quota group as "btrfs qgroup show -pce --raw" lists it.
struct Qgroup {
  std::string id;                    // "0/256", "1/1065536"
  int64_t max_exclusive = -1;        // the exclusive cap in bytes; -1 when none
  std::vector<std::string> parents;  // the groups it is assigned to
  int64_t exclusive = 0;             // the exclusive use in bytes
  bool operator==(const Qgroup&) const = default;
};

// One line of "btrfs subvolume list": the id and the path from the file
// system's top level.
struct SubvolumeEntry {
  std::string id;
  std::string path;
  bool operator==(const SubvolumeEntry&) const = default;
};

class Interface {
 public:
  virtual ~Interface() = default;

  virtual Status CreateSubvolume(const std::string& path) = 0;
  virtual Status DeleteSubvolume(const std::string& path) = 0;
  // Switches the file system holding path to simple quotas (squota); does
  // nothing when it already uses them; disables full quota groups first.
  virtual Status EnsureSimpleQuota(const std::string& path) = 0;
  // The group's exclusive use in whole KiB; 0 when it cannot be read.
  virtual int64_t ExclusiveUsageKB(const std::string& path, const std::string& group) = 0;
  // True only when path is on btrfs; never fails.
  virtual bool IsBtrfs(const std::string& path) = 0;
  // The higher-level ("1/...") groups, in btrfs's order.
  virtual Result<std::vector<std::string>> ListBudgetGroups(const std::string& path) = 0;
  virtual Result<std::vector<std::string>> ListQgroups(const std::string& path) = 0;
  // Every group with its use, cap and parents, from one command.
  virtual Result<std::vector<Qgroup>> QgroupTable(const std::string& path) = 0;
  // Every subvolume of the file system with its path, from one command.
  virtual Result<std::vector<SubvolumeEntry>> ListSubvolumes(const std::string& path) = 0;
  // Renames the subvolume `from` to `to`; fails when `to` already exists
  // (it is never moved inside an existing directory).
  virtual Status MoveSubvolume(const std::string& from, const std::string& to) = 0;
  // Succeeds also when the member is already assigned, and when btrfs asks
  // for a rescan (which is then started).
  virtual Status QgroupAssign(const std::string& path, const std::string& member,
                              const std::string& parent) = 0;
  virtual Status QgroupCreate(const std::string& path, const std::string& group) = 0;
  // Destroys the group, syncing and then removing its members while btrfs
  // reports it busy.
  virtual Status QgroupDestroy(const std::string& path, const std::string& group) = 0;
  // Caps the group's exclusive use at size_mib MiB; no cap when size_mib <= 0.
  virtual Status QgroupLimitExclusive(const std::string& path, const std::string& group,
                                      int64_t size_mib) = 0;
  virtual Status QgroupTryDestroy(const std::string& path, const std::string& group) = 0;
  // Receives a send stream (one or several concatenated) into dir; bounded
  // by ctx only.
  virtual Status Receive(const Context& ctx, const std::string& dir, Reader& in) = 0;
  // The subvolume id as decimal text.
  virtual Result<std::string> RootID(const std::string& path) = 0;
  virtual Status Send(const Context& ctx, const std::string& path, Writer& out) = 0;
  // Sends the subvolumes one after another into out, each incremental on the
  // one before it (the first on parent, when given); the first failure ends it.
  virtual Status SendMove(const Context& ctx, const std::string& parent,
                          const std::vector<std::string>& subvolumes, Writer& out) = 0;
  virtual Status SetReadOnly(const std::string& path, bool read_only) = 0;
  // group may be empty (no "-i").
  virtual Status Snapshot(const std::string& source, const std::string& destination,
                          bool read_only, const std::string& group) = 0;
  // Gives the subvolume its own UUID as received UUID and leaves it read-only.
  virtual Status StampReceivedUUID(const std::string& path) = 0;
  virtual Result<std::vector<std::string>> SubvolumeIDs(const std::string& path) = 0;
  // The UUID fields of "btrfs subvolume show"; empty when the field is
  // absent or "-".
  virtual Result<std::string> SubvolumeParentUUID(const std::string& path) = 0;
  virtual Result<std::string> SubvolumeReceivedUUID(const std::string& path) = 0;
  virtual Result<std::string> SubvolumeUUID(const std::string& path) = 0;
};

// The two requests the service issues itself; replaceable for tests.
struct Requests {
  // Enables simple quotas on the file system holding path.
  std::function<Status(const std::string& path)> enable_simple_quota;
  // Sets the received UUID of the subvolume at path.
  std::function<Status(const std::string& path, const std::array<uint8_t, 16>& uuid)>
      set_received_uuid;
};

// The kernel's requests (BTRFS_IOC_QUOTA_CTL with the simple-quota command,
// BTRFS_IOC_SET_RECEIVED_SUBVOL with only the UUID set).
Status EnableSimpleQuotaRequest(const std::string& path);
Status SetReceivedUUIDRequest(const std::string& path, const std::array<uint8_t, 16>& uuid);

class Service final : public Interface {
 public:
  explicit Service(run::Runner& runner);
  Service(run::Runner& runner, Requests requests);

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
  Status Command(const run::Args& args);
  // Standard output of a command whose output is read as data.
  Result<std::string> Data(const run::Args& args);
  Result<std::string> ShowField(const std::string& path, std::string_view field);
  std::vector<std::string> Members(const std::string& path, const std::string& group);

  run::Runner& runner_;
  Requests requests_;
};

// Parsers of btrfs's text output that tests call too: the adapter's table
// tests, and tests above that read the real tool's output themselves.
// The value of a field of "btrfs subvolume show"; empty when absent or "-".
std::string ShowFieldValue(std::string_view output, std::string_view field);
std::vector<SubvolumeEntry> ParseSubvolumeList(std::string_view output);
// The table of "btrfs qgroup show -pce --raw".
Result<std::vector<Qgroup>> ParseQgroupTable(std::string_view output);

}  // namespace vennic::btrfs
