// Front proxies registered with the control plane, keyed by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

struct Proxy {
  std::string name;
  std::string stats;  // last reported measurements, kept as one text
  std::string version;
  int64_t routes = 0;
  Time registered_at;
  Time last_seen;
  std::string status;  // "approved" or "pending"
  std::vector<std::string> addresses;
};

Json ProxyToJSON(const Proxy& p);

}  // namespace vennic::store
