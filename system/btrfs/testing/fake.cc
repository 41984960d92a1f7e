// Use in tests above the btrfs adapter that need no real file system.

#include "system/btrfs/testing/fake.h"

#include <filesystem>
#include <limits>
#include <sstream>
#include <utility>

#include "base/mutex.h"
#include "base/random.h"

namespace vennic::btrfs {
namespace {

namespace fs = std::filesystem;

// Cuts the random hex digits at 8, 12, 16 and 20 into the 8-4-4-4-12 shape of a UUID. No version
// or variant bits are set, so the text is good for comparing, not for a parser that checks them.
std::string NewUUID() {
  std::string h = RandomHex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// The last component of the path, which SendOne writes into the stream and Receive appends to its
// target directory.
std::string Base(const std::string& path) { return fs::path(path).filename().string(); }

// One wording for a path that is not in the model, shared by Find and the calls that look in
// subvolumes_ themselves.
Error Missing(const std::string& path) {
  return Errorf("ERROR: cannot access '{}': No such file or directory", path);
}

}  // namespace


// Records the call and answers the failure queued for it or given by the
// hook; over an inner adapter, then passes the call on as `forward`.
#define FAKE_ENTER(op, forward, ...)                                \
  if (auto injected = Enter(op, {__VA_ARGS__})) return *injected; \
  if (inner_ != nullptr) return inner_->forward

std::vector<std::string> FakeBtrfs::Calls() const { return log_.Calls(); }

void FakeBtrfs::FailNext(const std::string& op, Error err) { log_.FailNext(op, std::move(err)); }

// Takes effect for calls that reach Enter later. A call that has already copied the old hook still
// asks that one.
void FakeBtrfs::SetHook(Hook hook) {
  MutexLock lock(mu_);
  hook_ = std::move(hook);
}

// The gate in front of the adapter calls. The log comes first, so a call is recorded even when it
// then fails, and a failure queued for it returns before the hook is asked.
std::optional<Error> FakeBtrfs::Enter(const std::string& op, const std::vector<std::string>& args) {
  if (auto injected = log_.Enter(op, args)) return injected;
  // Copied under the lock so that SetHook can replace hook_ while a call is still inside the old
  // one.
  Hook hook;
  {
    MutexLock lock(mu_);
    hook = hook_;
  }
  // Without the lock: a hook may block to hold a test at this step.
  if (hook) return hook(op, args);
  return std::nullopt;
}

// Makes the identity only; the caller puts it into subvolumes_. Ids count up from 256, so the
// first subvolume is "256" and its quota group "0/256".
FakeBtrfs::Subvolume FakeBtrfs::NewSubvolume() {
  Subvolume sv;
  sv.id = std::to_string(next_id_++);
  sv.uuid = NewUUID();
  return sv;
}

// Plants a subvolume without going through Enter, so it is neither recorded nor hooked. It
// replaces an entry at the same path and, unlike CreateSubvolume, adds no "0/id" quota group. Over
// an inner adapter it changes only this object's maps, which the forwarded calls do not read.
void FakeBtrfs::AddSubvolume(const std::string& path, Subvolume sv) {
  MutexLock lock(mu_);
  // Only what the test left empty is filled in. An id given by hand does not move next_id_, so it
  // should keep clear of those counted from 256.
  if (sv.id.empty()) sv.id = std::to_string(next_id_++);
  if (sv.uuid.empty()) sv.uuid = NewUUID();
  subvolumes_[path] = std::move(sv);
  if (on_disk_) fs::create_directories(path);
}

// Answers a copy, so the test can keep it while other threads change the model.
std::optional<FakeBtrfs::Subvolume> FakeBtrfs::Get(const std::string& path) const {
  MutexLock lock(mu_);
  auto it = subvolumes_.find(path);
  if (it == subvolumes_.end()) return std::nullopt;
  return it->second;
}

// The paths come in the map's text order, not in the order of creation.
std::vector<std::string> FakeBtrfs::Subvolumes() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, _] : subvolumes_) out.push_back(p);
  return out;
}

std::set<std::string> FakeBtrfs::Groups() const {
  MutexLock lock(mu_);
  return groups_;
}

// A stored cap is above zero, since QgroupLimitExclusive erases the entry for zero or less.
std::optional<int64_t> FakeBtrfs::Limit(const std::string& group) const {
  MutexLock lock(mu_);
  auto it = limits_.find(group);
  if (it == limits_.end()) return std::nullopt;
  return it->second;
}

// An unknown group and a group without members both give the empty set; Groups tells them apart.
std::set<std::string> FakeBtrfs::Members(const std::string& group) const {
  MutexLock lock(mu_);
  auto it = members_.find(group);
  return it == members_.end() ? std::set<std::string>{} : it->second;
}

// The group need not exist. QgroupTable then shows a row for it all the same.
void FakeBtrfs::SetUsageKB(const std::string& group, int64_t kb) {
  MutexLock lock(mu_);
  usage_[group] = kb;
}

void FakeBtrfs::SetIsBtrfs(bool v) {
  MutexLock lock(mu_);
  is_btrfs_ = v;
}

bool FakeBtrfs::simple_quota() const {
  MutexLock lock(mu_);
  return simple_quota_;
}

// The pointer leads into the map, so use it only while mu_ is held and before the entry is erased.
// Inserting other entries leaves it valid, as std::map does not move its nodes.
Result<FakeBtrfs::Subvolume*> FakeBtrfs::Find(const std::string& path) {
  auto it = subvolumes_.find(path);
  if (it == subvolumes_.end()) return Missing(path);
  return &it->second;
}

// Shared by the four lookups of one text field, which pass the member to read. It locks mu_
// itself, so call it without the lock; the text is copied out before the lock goes.
Result<std::string> FakeBtrfs::Field(const std::string& path, std::string Subvolume::*field) {
  MutexLock lock(mu_);
  VN_ASSIGN_OR_RETURN(Subvolume * sv, Find(path));
  return sv->*field;
}

// Also makes the subvolume's own quota group, as btrfs does with quotas on: id 256 gives "0/256".
// Parent directories are not checked in the model, and on disk they are made as needed.
Status FakeBtrfs::CreateSubvolume(const std::string& path) {
  FAKE_ENTER("CreateSubvolume", CreateSubvolume(path), path);
  // Enter takes mu_ itself to copy the hook, so the lock can come only after it. The same order
  // holds in the other calls.
  MutexLock lock(mu_);
  if (subvolumes_.count(path) > 0) return Errorf("ERROR: target path already exists: {}", path);
  subvolumes_[path] = NewSubvolume();
  groups_.insert("0/" + subvolumes_[path].id);
  if (on_disk_) fs::create_directories(path);
  return Ok();
}

// Takes out the subvolume alone. Its "0/id" group stays in groups_, and in the member set of a
// parent group, until those groups are destroyed.
Status FakeBtrfs::DeleteSubvolume(const std::string& path) {
  FAKE_ENTER("DeleteSubvolume", DeleteSubvolume(path), path);
  MutexLock lock(mu_);
  auto it = subvolumes_.find(path);
  if (it == subvolumes_.end()) return Missing(path);
  subvolumes_.erase(it);
  if (on_disk_) {
    // With an error_code, remove_all reports instead of throwing. The result is not passed on: the
    // answer follows the model.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  return Ok();
}

// The whole entry moves to the new key, so id, UUIDs and the read-only flag stay the same and only
// the path changes.
Status FakeBtrfs::MoveSubvolume(const std::string& from, const std::string& to) {
  FAKE_ENTER("MoveSubvolume", MoveSubvolume(from, to), from, to);
  MutexLock lock(mu_);
  auto it = subvolumes_.find(from);
  if (it == subvolumes_.end()) return Missing(from);
  // The disk is asked too, because a rename can silently replace an existing file or empty
  // directory that the model knows nothing of.
  if (subvolumes_.count(to) > 0 || (on_disk_ && fs::exists(to))) {
    return Errorf("cannot move {} to {}: file exists", from, to);
  }
  // The disk goes first, so a failed rename leaves the model as it was.
  if (on_disk_) {
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) return Errorf("cannot move {} to {}: {}", from, to, ec.message());
  }
  subvolumes_[to] = it->second;
  subvolumes_.erase(from);
  return Ok();
}

// The copy gets an id and UUID of its own and names the source's UUID as its parent. It does not
// inherit received_uuid, so a snapshot of a received subvolume can be stamped afresh.
Status FakeBtrfs::Snapshot(const std::string& source, const std::string& destination,
                           bool read_only, const std::string& group) {
  FAKE_ENTER("Snapshot", Snapshot(source, destination, read_only, group), source, destination, read_only ? "ro" : "rw", group);
  MutexLock lock(mu_);
  VN_ASSIGN_OR_RETURN(Subvolume * src, Find(source));
  if (subvolumes_.count(destination) > 0) {
    return Errorf("ERROR: target path already exists: {}", destination);
  }
  Subvolume sv = NewSubvolume();
  sv.parent_uuid = src->uuid;
  sv.read_only = read_only;
  // The group is not looked up in groups_, unlike in QgroupAssign: a name that was never created
  // still gets the member, but Groups does not list it.
  if (!group.empty()) members_[group].insert("0/" + sv.id);
  groups_.insert("0/" + sv.id);
  if (on_disk_) {
    std::error_code ec;
    // Symbolic links are copied as links; without copy_symlinks the copy would follow them. No
    // overwrite option is given, so a file already at the destination makes the copy fail.
    fs::copy(source, destination, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return Errorf("cannot copy {} to {}: {}", source, destination, ec.message());
  }
  // Entered only after the copy, so no subvolume appears at the destination when the copy fails.
  subvolumes_[destination] = sv;
  return Ok();
}

// Changes the flag in the model only: directory permissions stay as they are, and so does
// received_uuid. SendOne is what asks for the flag.
Status FakeBtrfs::SetReadOnly(const std::string& path, bool read_only) {
  FAKE_ENTER("SetReadOnly", SetReadOnly(path, read_only), path, read_only ? "true" : "false");
  MutexLock lock(mu_);
  VN_ASSIGN_OR_RETURN(Subvolume * sv, Find(path));
  sv->read_only = read_only;
  return Ok();
}

// The id is decimal text, and "0/" in front of it names the subvolume's quota group.
Result<std::string> FakeBtrfs::RootID(const std::string& path) {
  FAKE_ENTER("RootID", RootID(path), path);
  return Field(path, &Subvolume::id);
}

Result<std::string> FakeBtrfs::SubvolumeUUID(const std::string& path) {
  FAKE_ENTER("SubvolumeUUID", SubvolumeUUID(path), path);
  return Field(path, &Subvolume::uuid);
}

// Empty, not an error, for a subvolume that was created or received rather than snapshotted.
Result<std::string> FakeBtrfs::SubvolumeParentUUID(const std::string& path) {
  FAKE_ENTER("SubvolumeParentUUID", SubvolumeParentUUID(path), path);
  return Field(path, &Subvolume::parent_uuid);
}

Result<std::string> FakeBtrfs::SubvolumeReceivedUUID(const std::string& path) {
  FAKE_ENTER("SubvolumeReceivedUUID", SubvolumeReceivedUUID(path), path);
  return Field(path, &Subvolume::received_uuid);
}

// The path is only recorded; the ids of the whole model are answered, in the order of their paths.
Result<std::vector<std::string>> FakeBtrfs::SubvolumeIDs(const std::string& path) {
  FAKE_ENTER("SubvolumeIDs", SubvolumeIDs(path), path);
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [_, sv] : subvolumes_) out.push_back(sv.id);
  return out;
}

// Makes the subvolume's own UUID the one it is known by after a send. Stamping twice is harmless,
// but a received_uuid that came from elsewhere is refused, since overwriting it would cut the link
// to its origin.
Status FakeBtrfs::StampReceivedUUID(const std::string& path) {
  FAKE_ENTER("StampReceivedUUID", StampReceivedUUID(path), path);
  MutexLock lock(mu_);
  VN_ASSIGN_OR_RETURN(Subvolume * sv, Find(path));
  // Stamped before. The flag is set again because SetReadOnly may have cleared it since.
  if (sv->received_uuid == sv->uuid) {
    sv->read_only = true;
    return Ok();
  }
  if (!sv->received_uuid.empty()) {
    return Errorf("{} is a received subvolume (received_uuid {}); not restamping it", path,
                  sv->received_uuid);
  }
  sv->received_uuid = sv->uuid;
  sv->read_only = true;
  return Ok();
}

// Writes one line, "fake-btrfs-stream", a UUID and the name, and no file contents. A parent must
// exist when given, but the line does not mention it.
Status FakeBtrfs::SendOne(const std::string& path, const std::string& parent, Writer& out) {
  std::string line;
  {
    MutexLock lock(mu_);
    VN_ASSIGN_OR_RETURN(Subvolume * sv, Find(path));
    if (!sv->read_only) return Errorf("ERROR: subvolume {} is not read-only", path);
    if (!parent.empty() && subvolumes_.count(parent) == 0) return Missing(parent);
    // A received_uuid goes before the own UUID, so the identity survives several hops: a copy
    // received with U and sent on arrives with U again.
    line = "fake-btrfs-stream " + (sv->received_uuid.empty() ? sv->uuid : sv->received_uuid) + " " +
           Base(path) + "\n";
  }
  // Written without the lock, since a writer may wait for its reader, and a Receive of this same
  // fake needs mu_.
  return out.Write(line);
}

// The context is asked after Enter, so a cancel that comes while a hook holds the call still stops
// it.
Status FakeBtrfs::Send(const Context& ctx, const std::string& path, Writer& out) {
  FAKE_ENTER("Send", Send(ctx, path, out), path);
  if (auto err = ctx.Err()) return *err;
  return SendOne(path, "", out);
}

// Sends a chain: for parent p and subvolumes a, b, c it sends a against p, b against a and c
// against b. An empty list writes nothing and succeeds. If a later one fails, the lines before it
// are already in out.
Status FakeBtrfs::SendMove(const Context& ctx, const std::string& parent,
                           const std::vector<std::string>& subvolumes, Writer& out) {
  // The argument list has no fixed length, so Enter is called by hand here instead of through
  // FAKE_ENTER.
  std::vector<std::string> args = {parent};
  args.insert(args.end(), subvolumes.begin(), subvolumes.end());
  if (auto injected = Enter("SendMove", args)) return *injected;
  if (inner_ != nullptr) return inner_->SendMove(ctx, parent, subvolumes, out);
  for (size_t i = 0; i < subvolumes.size(); ++i) {
    if (auto err = ctx.Err()) return *err;
    VN_TRY(SendOne(subvolumes[i], i == 0 ? parent : subvolumes[i - 1], out));
  }
  return Ok();
}

// Reads the stream to its end, then makes one read-only subvolume for each group of three words.
// Each gets a new id and UUID, with the UUID from the stream as received_uuid, and no quota group.
// An empty stream succeeds and makes nothing. Subvolumes made before a bad word or a taken path
// stay.
Status FakeBtrfs::Receive(const Context& ctx, const std::string& dir, Reader& in) {
  FAKE_ENTER("Receive", Receive(ctx, dir, in), dir);
  StringWriter all;
  VN_TRY(Copy(all, in).ok() ? Ok() : Status(Error::New("cannot read the stream")));
  if (auto err = ctx.Err()) return *err;
  std::istringstream lines(all.data());
  std::string word, uuid, name;
  while (lines >> word) {
    // A stream cut off after the first word or the UUID fails here too. Words end at white space,
    // so a name cannot contain any.
    if (word != "fake-btrfs-stream" || !(lines >> uuid >> name)) {
      return Error::New("ERROR: stream is not a send stream");
    }
    MutexLock lock(mu_);
    std::string path = dir + "/" + name;
    if (subvolumes_.count(path) > 0) return Errorf("ERROR: {} already exists", path);
    Subvolume sv = NewSubvolume();
    sv.received_uuid = uuid;
    sv.read_only = true;
    subvolumes_[path] = sv;
    // The directory stays empty, as the stream carries no files.
    if (on_disk_) fs::create_directories(path);
  }
  return Ok();
}

Status FakeBtrfs::EnsureSimpleQuota(const std::string& path) {
  FAKE_ENTER("EnsureSimpleQuota", EnsureSimpleQuota(path), path);
  MutexLock lock(mu_);
  simple_quota_ = true;
  return Ok();
}

// The result type has no room for an error, so an injected failure reads like a group without
// usage. That is also why FAKE_ENTER, which returns the error itself, is not used.
int64_t FakeBtrfs::ExclusiveUsageKB(const std::string& path, const std::string& group) {
  if (Enter("ExclusiveUsageKB", {path, group})) return 0;
  if (inner_ != nullptr) return inner_->ExclusiveUsageKB(path, group);
  MutexLock lock(mu_);
  auto it = usage_.find(group);
  return it == usage_.end() ? 0 : it->second;
}

bool FakeBtrfs::IsBtrfs(const std::string& path) {
  if (Enter("IsBtrfs", {path})) return false;
  if (inner_ != nullptr) return inner_->IsBtrfs(path);
  MutexLock lock(mu_);
  return is_btrfs_;
}

// Text order, so "1/10" comes before "1/7".
Result<std::vector<std::string>> FakeBtrfs::ListQgroups(const std::string& path) {
  FAKE_ENTER("ListQgroups", ListQgroups(path), path);
  MutexLock lock(mu_);
  return std::vector<std::string>(groups_.begin(), groups_.end());
}

// Builds one row per group by joining the four containers on the group's id. The map keeps rows
// unique and sorted whichever container names the group first.
Result<std::vector<Qgroup>> FakeBtrfs::QgroupTable(const std::string& path) {
  FAKE_ENTER("QgroupTable", QgroupTable(path), path);
  MutexLock lock(mu_);
  std::map<std::string, Qgroup> table;
  for (const auto& g : groups_) table[g].id = g;
  // members_ is keyed by parent, while a row lists its parents, so the relation is turned round
  // here. A member missing from groups_ gets a row as well.
  for (const auto& [parent, members] : members_) {
    for (const auto& m : members) {
      table[m].id = m;
      table[m].parents.push_back(parent);
    }
  }
  // Saturated: the node sets no cap beyond int64_t bytes.
  constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() >> 20;
  for (const auto& [g, mib] : limits_) {
    // MiB to bytes: 2048 becomes 2147483648. From 8796093022208 MiB on, the shift would pass the
    // largest int64_t. The id is already set, because a limit exists only for a group in groups_.
    table[g].max_exclusive = mib > kMaxMiB ? std::numeric_limits<int64_t>::max() : mib << 20;
  }
  // Usage may name a group that groups_ lacks, so the id is set here. 5 KB becomes 5120 bytes.
  for (const auto& [g, kb] : usage_) {
    table[g].id = g;
    table[g].exclusive = kb * 1024;
  }
  std::vector<Qgroup> out;
  for (auto& [_, g] : table) out.push_back(std::move(g));
  return out;
}

// Leading slashes are cut: "/apps/a" is listed as "apps/a".
Result<std::vector<SubvolumeEntry>> FakeBtrfs::ListSubvolumes(const std::string& path) {
  FAKE_ENTER("ListSubvolumes", ListSubvolumes(path), path);
  MutexLock lock(mu_);
  // Paths from the top level, which is "/" here.
  std::vector<SubvolumeEntry> out;
  for (const auto& [p, sv] : subvolumes_) {
    out.push_back(SubvolumeEntry{sv.id, p.substr(p.find_first_not_of('/'))});
  }
  return out;
}

Result<std::vector<std::string>> FakeBtrfs::ListBudgetGroups(const std::string& path) {
  FAKE_ENTER("ListBudgetGroups", ListBudgetGroups(path), path);
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& g : groups_) {
    // The slash belongs to the test: "1/7" passes, "0/256" and "10/3" do not.
    if (g.starts_with("1/")) out.push_back(g);
  }
  return out;
}

Status FakeBtrfs::QgroupCreate(const std::string& path, const std::string& group) {
  FAKE_ENTER("QgroupCreate", QgroupCreate(path, group), path, group);
  MutexLock lock(mu_);
  // The insert is also the test for a duplicate, as it tells whether the group was new.
  if (!groups_.insert(group).second) {
    return Error::New("ERROR: unable to create quota group: File exists");
  }
  return Ok();
}

// Only the parent must exist; the member is taken as given. Assigning the same member again
// changes nothing.
Status FakeBtrfs::QgroupAssign(const std::string& path, const std::string& member,
                               const std::string& parent) {
  FAKE_ENTER("QgroupAssign", QgroupAssign(path, member, parent), path, member, parent);
  MutexLock lock(mu_);
  if (groups_.count(parent) == 0) {
    return Error::New("ERROR: unable to assign quota group: No such file or directory");
  }
  members_[parent].insert(member);
  return Ok();
}

// Zero or less lifts the cap, but even then the group must exist.
Status FakeBtrfs::QgroupLimitExclusive(const std::string& path, const std::string& group,
                                       int64_t size_mib) {
  FAKE_ENTER("QgroupLimitExclusive", QgroupLimitExclusive(path, group, size_mib), path, group, std::to_string(size_mib));
  MutexLock lock(mu_);
  if (groups_.count(group) == 0) {
    return Error::New("ERROR: unable to limit requested quota group: No such file or directory");
  }
  // btrfs counts the size in a u64 of bytes.
  if (size_mib > 0 && static_cast<uint64_t>(size_mib) > std::numeric_limits<uint64_t>::max() >> 20) {
    // The largest size accepted is 17592186044415 MiB; one more would make 2^64 bytes. Sizes too
    // large for int64_t bytes but below this are stored, and QgroupTable saturates them.
    return Error::New(fmt::format("ERROR: size value '{}M' is too large for u64", size_mib));
  }
  if (size_mib > 0) {
    limits_[group] = size_mib;
  } else {
    limits_.erase(group);
  }
  return Ok();
}

// Erases the group with its limit, members and usage, so a group made later under the same name
// starts empty. It does not look whether members remain; that is QgroupTryDestroy's part.
Status FakeBtrfs::DestroyLocked(const std::string& group) {
  if (groups_.erase(group) == 0) {
    return Error::New("ERROR: unable to destroy quota group: No such file or directory");
  }
  limits_.erase(group);
  members_.erase(group);
  usage_.erase(group);
  return Ok();
}

// The careful form: a group that still has members is refused as busy and nothing changes.
Status FakeBtrfs::QgroupTryDestroy(const std::string& path, const std::string& group) {
  FAKE_ENTER("QgroupTryDestroy", QgroupTryDestroy(path, group), path, group);
  MutexLock lock(mu_);
  auto it = members_.find(group);
  if (it != members_.end() && !it->second.empty()) {
    return Error::New("ERROR: unable to destroy quota group: Device or resource busy");
  }
  return DestroyLocked(group);
}

// The forceful form: the member list goes with the group.
Status FakeBtrfs::QgroupDestroy(const std::string& path, const std::string& group) {
  FAKE_ENTER("QgroupDestroy", QgroupDestroy(path, group), path, group);
  MutexLock lock(mu_);
  return DestroyLocked(group);
}

// Cuts out each occurrence of the root and its slash, so it also works on a whole call: with root
// "/apps", "Snapshot /apps/a /apps/b" becomes "Snapshot a b". The bare "/apps" has no slash after
// it and stays.
std::string CallFailures::Rel(const std::string& path) const {
  std::string out = path;
  const std::string prefix = root_ + "/";
  for (size_t at; (at = out.find(prefix)) != std::string::npos;) out.erase(at, prefix.size());
  return out;
}

std::vector<std::string> CallFailures::RelAll(const std::vector<std::string>& calls) const {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(Rel(c));
  return out;
}

// Reads and empties the list under one lock, so a call recorded meanwhile lands in this Take or
// the next.
std::vector<std::string> CallFailures::Take() {
  MutexLock g(mu_);
  return std::exchange(calls_, {});
}

// The function keeps a pointer to this object, so the object must outlive each fake that holds the
// hook.
FakeBtrfs::Hook CallFailures::Hook() {
  return [this](const std::string& op, const std::vector<std::string>& args)
             -> std::optional<Error> {
    std::string c = op;
    for (const auto& a : args) c += " " + Rel(a);
    MutexLock g(mu_);
    // Recorded before the prefixes are tried, so that failed calls are in the list too.
    calls_.push_back(c);
    for (auto it = prefixes_.begin(); it != prefixes_.end(); ++it) {
      // Matches at the start of the text only. One call uses up one prefix, so listing a prefix
      // twice fails two calls.
      if (c.rfind(*it, 0) == 0) {
        prefixes_.erase(it);
        return Errorf("{} failed: injected", op);
      }
    }
    return std::nullopt;
  };
}

}  // namespace vennic::btrfs
