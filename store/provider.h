// Providers of outside services: instance-wide ones (no owner) and users'
// own.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

struct Provider {
  std::string id;
  std::string owner_id;  // '' for a provider of the whole instance
  std::string name;     // unique per owner
  std::string label;
  std::string kind;
  std::string scopes;
  std::string issuer;
  std::string auth_url;
  std::string token_url;
  std::string client_id;
  std::string client_secret;
  std::string auth_params;
  bool long_lived = false;
  std::string url;
  std::string help;
  std::string name_hint;
  std::string scope_options;
  bool user_token = false;
  std::string short_description;
  std::string long_description;
  bool allow_multiple = false;
  std::string icon;
  bool suggested = false;
  Time created_at;

  // A suggested provider of the whole instance.
  bool InstanceSuggested() const { return suggested && owner_id.empty(); }
};

// The field names are the keys; the client secret is left out.
Json ProviderToJSON(const Provider& p);

}  // namespace vennic::store
