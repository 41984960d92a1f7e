// Use in tests above the account adapter that change no accounts.

#include "system/unixuser/testing/fake.h"

#include <algorithm>

#include "base/mutex.h"

namespace vennic::unixuser {

// Runs first in the operations that call it, so a call that then fails is still in calls_. The
// error is copied out before erase destroys its entry, and the erase is what makes one FailNext
// good for one failure.
std::optional<Error> FakeService::Record(const std::string& op, std::vector<std::string> args) {
  calls_.push_back(Call{op, std::move(args)});
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  Error err = it->second;
  failures_.erase(it);
  return err;
}

// Searches by value, since groups_ is keyed by name. Should two groups share a gid, the first by
// name wins.
std::string FakeService::GroupOf(int64_t gid) const {
  for (const auto& [name, id] : groups_) {
    if (id == gid) return name;
  }
  return "";
}

void FakeService::AddGroup(const std::string& name, int64_t gid) {
  MutexLock lock(mu_);
  groups_[name] = gid;
}

std::map<std::string, int64_t> FakeService::groups() const {
  MutexLock lock(mu_);
  return groups_;
}

void FakeService::Add(const std::string& name, Entry entry) {
  MutexLock lock(mu_);
  // Keeps order_ at one entry per account: adding a known name again replaces its entry but not
  // its place. List and ReadAll look up each name of order_ with at(), which throws if the account
  // is gone.
  if (!accounts_.contains(name)) order_.push_back(name);
  accounts_[name] = std::move(entry);
}

std::optional<FakeService::Entry> FakeService::Get(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

void FakeService::FailNext(const std::string& op, Error err) {
  MutexLock lock(mu_);
  // A multimap holds several failures for one op, so two calls to FailNext make two later calls
  // fail.
  failures_.emplace(op, std::move(err));
}

std::vector<FakeService::Call> FakeService::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

std::map<std::string, std::map<std::string, std::string>> FakeService::skeletons() const {
  MutexLock lock(mu_);
  return skeletons_;
}

// Gives the account a group of its own name, with id as both uid and gid. The checks on name and
// uid come before the first change, so a refused duplicate leaves the groups as they were.
Status FakeService::Create(const std::string& name, const std::string& home, int64_t id) {
  MutexLock lock(mu_);
  if (auto err = Record("Create", {name, home, std::to_string(id)})) return *err;
  if (accounts_.contains(name)) return Errorf("useradd: user '{}' already exists", name);
  for (const auto& [other, e] : accounts_) {
    if (e.uid == id) return Errorf("useradd: UID {} is not unique", id);
  }
  // A group left behind with this gid gives way to the new one: with "old" at 5000, creating app1
  // with id 5000 drops "old" and enters "app1" at 5000. The apps group is spared, as its other
  // members still need it.
  if (std::string stale = GroupOf(id); !stale.empty() && stale != kAppsGroup) groups_.erase(stale);
  if (groups_.contains(name)) return Errorf("groupadd: group '{}' already exists", name);
  groups_[name] = id;
  order_.push_back(name);
  accounts_[name] = Entry{home, id, id, true};
  return Ok();
}

Status FakeService::CreateStub(const std::string& name, const std::string& home) {
  MutexLock lock(mu_);
  if (auto err = Record("CreateStub", {name, home})) return *err;
  if (accounts_.contains(name)) return Errorf("useradd: user '{}' already exists", name);
  order_.push_back(name);
  // The first stub gets 2000, the next 2001. The counter does not go back on Delete, so a later
  // stub never gets the number of a deleted one from here. Nothing is entered in groups_ for a
  // stub.
  int64_t uid = next_stub_uid_++;
  accounts_[name] = Entry{home, uid, uid, true};
  return Ok();
}

Status FakeService::Delete(const std::string& name) {
  MutexLock lock(mu_);
  if (auto err = Record("Delete", {name})) return *err;
  // The group is found through the account's gid, so this must come before the account is erased.
  // A name that is not there is no error: the call succeeds and changes nothing.
  if (auto it = accounts_.find(name); it != accounts_.end()) {
    if (std::string own = GroupOf(it->second.gid); !own.empty() && own != kAppsGroup) groups_.erase(own);
  }
  accounts_.erase(name);
  order_.erase(std::remove(order_.begin(), order_.end(), name), order_.end());
  return Ok();
}

Status FakeService::DeleteGroup(const std::string& name) {
  MutexLock lock(mu_);
  if (auto err = Record("DeleteGroup", {name})) return *err;
  auto it = groups_.find(name);
  if (it == groups_.end()) return Errorf("groupdel: group '{}' does not exist", name);
  // A group that is some account's primary group stays, so the account has to be deleted or given
  // another gid first.
  for (const auto& [user, e] : accounts_) {
    if (e.gid == it->second) return Errorf("groupdel: cannot remove the primary group of user '{}'", user);
  }
  groups_.erase(it);
  return Ok();
}

Result<std::vector<users::Group>> FakeService::Groups() {
  MutexLock lock(mu_);
  if (auto err = Record("Groups", {})) return *err;
  std::vector<users::Group> out;
  // Members are left empty here, even for the apps group; ReadAll is the call that fills those in.
  for (const auto& [name, gid] : groups_) out.push_back(users::Group{name, gid, {}});
  return out;
}

bool FakeService::Exists(const std::string& name) {
  MutexLock lock(mu_);
  Record("Exists", {name});
  return accounts_.contains(name);
}

std::optional<std::string> FakeService::Home(const std::string& name) {
  MutexLock lock(mu_);
  Record("Home", {name});
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return std::nullopt;
  return it->second.home;
}

Status FakeService::KillProcesses(const std::string& name) {
  MutexLock lock(mu_);
  // The fake has no processes, so the recorded call and a scripted failure are all there is to
  // observe.
  if (auto err = Record("KillProcesses", {name})) return *err;
  return Ok();
}

Result<std::vector<Account>> FakeService::List() {
  MutexLock lock(mu_);
  if (auto err = Record("List", {})) return *err;
  std::vector<Account> out;
  for (const auto& name : order_) {
    const Entry& e = accounts_.at(name);
    // Accounts added with app set to false are left out, while ReadAll still has them among its
    // users.
    if (e.app) out.push_back(Account{name, e.home});
  }
  return out;
}

Result<IDs> FakeService::LookupIDs(const std::string& name) {
  MutexLock lock(mu_);
  if (auto err = Record("LookupIDs", {name})) return *err;
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return Errorf("unknown user {}", name);
  return IDs{it->second.uid, it->second.gid};
}

Result<int64_t> FakeService::LookupUID(const std::string& name) {
  MutexLock lock(mu_);
  if (auto err = Record("LookupUID", {name})) return *err;
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return Errorf("unknown user {}", name);
  return it->second.uid;
}

Result<users::Snapshot> FakeService::ReadAll() {
  MutexLock lock(mu_);
  if (auto err = Record("ReadAll", {})) return *err;
  std::vector<users::User> users;
  // The apps group is in the snapshot even when no test added it, then with gid 0. PassView::List
  // needs to find that group before it answers from a snapshot.
  users::Group apps{kAppsGroup, groups_.contains(kAppsGroup) ? groups_.at(kAppsGroup) : 0, {}};
  for (const auto& name : order_) {
    const Entry& e = accounts_.at(name);
    users.push_back(users::User{name, e.uid, e.gid, e.home});
    if (e.app) apps.members.push_back(name);
  }
  std::vector<users::Group> groups{apps};
  for (const auto& [name, gid] : groups_) {
    // Already placed at the front with its members; a second copy would have none.
    if (name != kAppsGroup) groups.push_back(users::Group{name, gid, {}});
  }
  return users::Snapshot(std::move(users), std::move(groups));
}

std::optional<std::string> FakeService::NameOfUID(int64_t uid) {
  MutexLock lock(mu_);
  for (const auto& [name, e] : accounts_) {
    if (e.uid == uid) return name;
  }
  return std::nullopt;
}

Status FakeService::Rename(const std::string& old_name, const std::string& new_name) {
  MutexLock lock(mu_);
  if (auto err = Record("Rename", {old_name, new_name})) return *err;
  // As the real adapter: a rename cut short has only its group left.
  if (accounts_.contains(old_name) || !accounts_.contains(new_name)) {
    auto it = accounts_.find(old_name);
    if (it == accounts_.end()) return Errorf("usermod: user '{}' does not exist", old_name);
    if (accounts_.contains(new_name)) return Errorf("usermod: user '{}' already exists", new_name);
    // Copied before the erase, which invalidates the iterator.
    Entry e = it->second;
    accounts_.erase(it);
    accounts_[new_name] = e;
    // The account keeps its place in the creation order under its new name.
    std::replace(order_.begin(), order_.end(), old_name, new_name);
  }
  std::string primary = GroupOf(accounts_.at(new_name).gid);
  // Renames the account's own group along with it, keeping the gid. The shared apps group keeps
  // its name, and a group already called new_name is not overwritten.
  if (!primary.empty() && primary != new_name && primary != kAppsGroup && !groups_.contains(new_name)) {
    groups_[new_name] = groups_[primary];
    groups_.erase(primary);
  }
  return Ok();
}

Status FakeService::SetHome(const std::string& name, const std::string& home) {
  MutexLock lock(mu_);
  if (auto err = Record("SetHome", {name, home})) return *err;
  auto it = accounts_.find(name);
  if (it == accounts_.end()) return Errorf("usermod: user '{}' does not exist", name);
  it->second.home = home;
  return Ok();
}

Status FakeService::WriteSkeleton(const std::string& home, const std::map<std::string, std::string>& files) {
  MutexLock lock(mu_);
  std::vector<std::string> args{home};
  // Only the paths are recorded, in the map's sorted order; the contents are read through
  // skeletons().
  for (const auto& [path, content] : files) args.push_back(path);
  if (auto err = Record("WriteSkeleton", std::move(args))) return *err;
  auto& written = skeletons_[home];
  // emplace keeps a file already there, as the real adapter does: writing "a" as "1" and then as
  // "2" leaves "1".
  for (const auto& [path, content] : files) written.emplace(path, content);
  return Ok();
}

}  // namespace vennic::unixuser
