// The event log of an app, and the running totals of its assistant usage.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

// The number of events kept per app; older ones are pruned on insert.
inline constexpr int kAppEventsKept = 500;

struct Event {
  int64_t id = 0;       // assigned by the database, increasing
  std::string app_name;  // on read, the app's current name
  Time created_at;       // stored as given
  std::string actor;
  std::string level;  // stored as given; an empty level stays empty
  std::string action;
  std::string detail;
};

// Events have no key names of their own: the field names are the keys.
Json EventToJSON(const Event& e);

}  // namespace vennic::store
