// Users of the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

using Role = std::string;        // "admin" marks an administrator
using UserStatus = std::string;  // "active" marks a user whose access counts

struct User {
  std::string id;
  std::string email;  // unique; stored and matched exactly as given
  std::string name;
  std::string role;    // a Role
  std::string status;  // a UserStatus
  std::optional<int64_t> app_limit;
  std::optional<int64_t> memory_mb;      // per app
  std::optional<int64_t> disk_mb;        // per app
  std::optional<int64_t> memory_pool_mb;  // all the user's apps together
  std::optional<int64_t> disk_pool_mb;    // all the user's apps together
  Time created_at;
  std::string password_hash;  // the caller's hash; '' when the user has none
  std::string tech_level;
  std::string assistant_prompt;
  std::string default_tabs;
  bool onboarded = false;

  bool HasPassword() const { return !password_hash.empty(); }
};

// The password hash is never part of the JSON form.
Json UserToJSON(const User& u);

}  // namespace vennic::store
