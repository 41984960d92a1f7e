// SSH public keys of users. The keys granted to an app have no record of
// their own: they are plain key lines.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

struct UserKey {
  std::string id;
  std::string user_id;
  std::string label;
  std::string key;  // one public-key line, as given
  Time created_at;
};

Json UserKeyToJSON(const UserKey& k);

}  // namespace vennic::store
