// Looking up accounts and groups of the host's user and group database.
//
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vennic::users {

// The uid of the account called name, or -1 when there is no such account.
int64_t UID(const std::string& name);

struct User {
  std::string name;
  int64_t uid = -1;
  int64_t gid = -1;
  std::string home;
};

struct Group {
  std::string name;
  int64_t gid = -1;
  std::vector<std::string> members;
};

// nullopt when the database has no such entry (or cannot be read).
std::optional<User> LookupUser(const std::string& name);
std::optional<User> LookupUserID(int64_t uid);
std::optional<Group> LookupGroup(const std::string& name);
std::optional<Group> LookupGroupID(int64_t gid);

// The whole database as one read of it found it, for a pass over many
// accounts: each lookup is a map's, where one of the functions above reads
// the database from its top.
class Snapshot {
 public:
  // Reads every account, then every group, through the system's database.
  static Result<Snapshot> Read();
  Snapshot(std::vector<User> users, std::vector<Group> groups);

  const User* FindUser(const std::string& name) const;
  const User* FindUserID(int64_t uid) const;
  const Group* FindGroup(const std::string& name) const;
  const Group* FindGroupID(int64_t gid) const;
  // Every group, in the database's order.
  const std::vector<Group>& Groups() const { return groups_; }

 private:
  std::vector<User> users_;
  std::vector<Group> groups_;
  // The first entry of a name or id, as a lookup finds it.
  std::map<std::string, size_t> user_by_name_, group_by_name_;
  std::map<int64_t, size_t> user_by_id_, group_by_id_;
};

}  // namespace vennic::users
