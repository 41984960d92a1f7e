// Connections of users to outside services, and their grants to apps.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

struct Connection {
  std::string id;
  std::string user_id;
  std::string slug;  // the connection's name, unique per user
  std::string provider;
  std::string kind;
  std::string label;
  std::string secret;  // the credential as the caller gives it
  std::string scopes;
  std::string meta;
  Time created_at;
  std::string status;  // "ok" unless the caller sets another
  bool default_grant = false;
  std::string icon;
  bool managed = false;
};

// One app that holds a grant of a connection.
struct GrantedAppRef {
  std::string name;
  std::string title;
  std::string kind;
  bool archived = false;
};

// One new secret for one record, for a secret rotation.
struct SecretUpdate {
  std::string id;
  std::string secret;
};

// The field names are the keys; the secret is left out.
Json ConnectionToJSON(const Connection& c);
Json GrantedAppRefToJSON(const GrantedAppRef& r);

}  // namespace vennic::store
