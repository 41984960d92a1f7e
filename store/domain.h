// Domain names of apps, and the list of allowed domain names.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

using DomainStatus = std::string;
inline constexpr const char* kDomainPending = "pending";
inline constexpr const char* kDomainActive = "active";

struct Domain {
  std::string domain;  // the domain itself; stored and compared exactly as given
  std::string app_name;  // on read, the app's current name
  std::string status;   // a DomainStatus
  std::string last_error;
  Time created_at;
  std::optional<Time> active_at;  // absent while the domain was never active
};

struct AllowedDomain {
  std::string domain;
  Time created_at;  // the first time the name was added
};

Json DomainToJSON(const Domain& d);
Json AllowedDomainToJSON(const AllowedDomain& d);

}  // namespace vennic::store
