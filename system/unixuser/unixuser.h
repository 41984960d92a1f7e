// The Unix account adapter: every app has an account on the host, whose uid
// (also its gid) is the first id of the app's block of ids, whose login
// shell is the entry program and whose home lies in the app's subvolume.
//
// The adapter drives the shadow tools itself (useradd, usermod, userdel,
// groupadd, groupdel, groupmod, pkill, getent), started as described in
// system/run/process.h, and reads accounts through the system's user and
// group database. A failed tool reads "<program> <arguments> failed:
// <cause>: <output>" with the tool's own words in it ("currently used",
// "already exists").
//
// Account names are app names; a name outside the app-name pattern is
// refused before any tool runs, so no name can pass for an option.
//
// Service holds no state besides its fixed fields and takes no lock; keeping
// operations on one account apart is the caller's business.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "system/run/process.h"
#include "system/users/users.h"

namespace vennic::unixuser {

// The login shell and the group of app accounts that the daemon uses.
inline constexpr const char* kAppShell = "/usr/lib/vennic/bin/vennic-shell";
inline constexpr const char* kAppsGroup = "vennic-apps";

struct Account {
  std::string name;
  std::string home;
  bool operator==(const Account&) const = default;
};

struct IDs {
  int64_t uid = -1;
  int64_t gid = -1;
  bool operator==(const IDs&) const = default;
};

// True when name may be an app account's name.
bool ValidName(const std::string& name);

// List's answer from a snapshot: the members of group that are accounts,
// in member order.
std::vector<Account> AppAccounts(const users::Snapshot& snap, const std::string& group = kAppsGroup);

class Interface {
 public:
  virtual ~Interface() = default;
  // Makes the group name with gid id and the account with uid and gid id.
  virtual Status Create(const std::string& name, const std::string& home, int64_t id) = 0;
  // Makes an account without a pinned uid or group of its own.
  virtual Status CreateStub(const std::string& name, const std::string& home) = 0;
  // Ends the account's processes, deletes it and its own group.
  virtual Status Delete(const std::string& name) = 0;
  // Deletes a group; groupdel refuses the primary group of an account.
  virtual Status DeleteGroup(const std::string& name) = 0;
  virtual bool Exists(const std::string& name) = 0;
  // Every group of the group database, members included.
  virtual Result<std::vector<users::Group>> Groups() = 0;
  // The home directory; nullopt when there is no such account.
  virtual std::optional<std::string> Home(const std::string& name) = 0;
  virtual Status KillProcesses(const std::string& name) = 0;
  // The accounts that are members of the apps group, in member order.
  virtual Result<std::vector<Account>> List() = 0;
  virtual Result<IDs> LookupIDs(const std::string& name) = 0;
  virtual Result<int64_t> LookupUID(const std::string& name) = 0;
  // Every account and group, read once: what a pass over many accounts
  // looks them up in.
  virtual Result<users::Snapshot> ReadAll() = 0;
  // The name of the account whose uid is uid, of any group; nullopt when
  // there is none.
  virtual std::optional<std::string> NameOfUID(int64_t uid) = 0;
  // Renames the account, and its own group when it has one. When old_name
  // is gone and new_name exists (a rename cut short), only the group is
  // renamed: the caller makes sure new_name is the account it renamed.
  virtual Status Rename(const std::string& old_name, const std::string& new_name) = 0;
  virtual Status SetHome(const std::string& name, const std::string& home) = 0;
  // Writes the files (relative path to content) beneath home that are not
  // there yet: parents 0755, files 0644. Nothing leaves home.
  virtual Status WriteSkeleton(const std::string& home, const std::map<std::string, std::string>& files) = 0;
};

// The accounts for one pass over many apps: the database is read once, at
// the first lookup, and each lookup is a map's. Without that read (it
// failed) every lookup asks the database, as the Interface does. Not safe
// for concurrent use; made and used on one thread.
class PassView {
 public:
  explicit PassView(Interface& users);
  // Whether the read found the account.
  bool Exists(const std::string& name) const;
  // From the read; an account it did not find (one made since) is asked for.
  Result<IDs> LookupIDs(const std::string& name) const;
  Result<std::vector<Account>> List() const;
  Result<std::vector<users::Group>> Groups() const;

 private:
  // The read; null when it failed.
  const users::Snapshot* Snap() const;

  Interface& users_;
  mutable bool read_ = false;
  mutable std::optional<users::Snapshot> snap_;
};

class Service : public Interface {
 public:
  // How the service starts a program and waits; replaceable for tests.
  struct Host {
    std::function<run::Outcome(const run::Command&)> execute = run::Execute;
    std::function<void(Duration)> sleep;  // defaults to a real sleep
  };

  Service(std::string shell, std::string group);
  Service(std::string shell, std::string group, Host host);

  Status Create(const std::string& name, const std::string& home, int64_t id) override;
  Status CreateStub(const std::string& name, const std::string& home) override;
  Status Delete(const std::string& name) override;
  Status DeleteGroup(const std::string& name) override;
  bool Exists(const std::string& name) override;
  Result<std::vector<users::Group>> Groups() override;
  std::optional<std::string> Home(const std::string& name) override;
  Status KillProcesses(const std::string& name) override;
  Result<std::vector<Account>> List() override;
  Result<IDs> LookupIDs(const std::string& name) override;
  Result<int64_t> LookupUID(const std::string& name) override;
  Result<users::Snapshot> ReadAll() override;
  std::optional<std::string> NameOfUID(int64_t uid) override;
  Status Rename(const std::string& old_name, const std::string& new_name) override;
  Status SetHome(const std::string& name, const std::string& home) override;
  Status WriteSkeleton(const std::string& home, const std::map<std::string, std::string>& files) override;

 private:
  // Runs a tool; its error in the adapter's form.
  Status Tool(const run::Args& args);
  // The name of the account's primary group, "" when unknown.
  std::string PrimaryGroup(const std::string& name);

  std::string shell_;
  std::string group_;
  Host host_;
};

}  // namespace vennic::unixuser
