// Use in tests above the account adapter that change no accounts.
//
// An in-memory account database standing in for the account adapter, for
// the layers above. Records every call with its arguments. Safe for
// concurrent use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "system/unixuser/unixuser.h"

namespace vennic::unixuser {

class FakeService : public Interface {
 public:
  struct Call {
    std::string op;                  // "Create", "Delete", ...
    std::vector<std::string> args;   // the arguments as text, in order
    bool operator==(const Call&) const = default;
  };
  struct Entry {
    std::string home;
    int64_t uid = -1;
    int64_t gid = -1;
    bool app = true;  // member of the apps group
  };

  // Puts an account in place without recording a call; its group, when it
  // should have one, goes in with AddGroup.
  void Add(const std::string& name, Entry entry);
  std::optional<Entry> Get(const std::string& name) const;
  // Puts a group in place without recording a call.
  void AddGroup(const std::string& name, int64_t gid);
  // The groups by name, with their gids.
  std::map<std::string, int64_t> groups() const;
  // The next call of op fails with err (once per call to FailNext).
  void FailNext(const std::string& op, Error err);
  std::vector<Call> calls() const;
  // Files WriteSkeleton was asked to write, by home.
  std::map<std::string, std::map<std::string, std::string>> skeletons() const;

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
  // Not recorded: a read that orders make before they change anything.
  std::optional<std::string> NameOfUID(int64_t uid) override;
  Status Rename(const std::string& old_name, const std::string& new_name) override;
  Status SetHome(const std::string& name, const std::string& home) override;
  Status WriteSkeleton(const std::string& home, const std::map<std::string, std::string>& files) override;

 private:
  // Records the call; gives the scripted failure for op, if any.
  std::optional<Error> Record(const std::string& op, std::vector<std::string> args) REQUIRES(mu_);
  // The name of the group with gid, "" when none.
  std::string GroupOf(int64_t gid) const REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<std::string, Entry> accounts_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> groups_ GUARDED_BY(mu_);  // gid by name
  std::vector<std::string> order_ GUARDED_BY(mu_);  // names in creation order
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::multimap<std::string, Error> failures_ GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, std::string>> skeletons_ GUARDED_BY(mu_);
  int64_t next_stub_uid_ GUARDED_BY(mu_) = 2000;
};

}  // namespace vennic::unixuser
