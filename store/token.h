// API tokens of users, optionally bound to one app.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

struct Token {
  std::string id;
  std::string user_id;
  std::string hash;  // the caller's hash of the token: the lookup key
  std::string prefix;
  std::string label;
  std::string app_name;  // '' for a token bound to no app; read as the app's current name
  std::string secret;   // kept in the form the caller gives
  Time created_at;
  std::optional<Time> last_used;  // absent until the token is first used
};

// Hash and Secret are never part of the JSON form.
Json TokenToJSON(const Token& t);

}  // namespace vennic::store
