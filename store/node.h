// Nodes registered with the control plane, keyed by name.
#pragma once

#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

// One node of the platform. `joined_at` and `last_seen` are the zero time until
// they are known.
struct Node {
  std::string name;
  std::string address;
  std::string stats;  // last reported measurements, kept as one text
  Time joined_at;
  Time last_seen;
  std::string ssh_host;
  std::string host_key;
  std::string version;
  std::string status;  // "approved" or "pending"
};

Json NodeToJSON(const Node& n);

}  // namespace vennic::store
