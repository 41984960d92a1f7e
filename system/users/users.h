// Looking up accounts and groups of the host's user and group database.
//
// Every function is safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace vennic::users
