// The app record: one row of the app registry, also the JSON record in
// which apps cross the control link.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

struct App {
  std::string id;
  std::string name;
  int64_t port = 0;
  std::string host;
  std::string owner_id;
  int64_t disk_kb = 0;
  Time created_at;
  std::string image_tag;
  int64_t uid = 0;
  bool powered_off = false;
  bool archived = false;
  Time soft_deleted_at;  // zero when not deleted
  bool listed = false;
  bool pinned = false;
  Time last_active_at;  // zero when never active
  bool is_private = false;  // JSON "private"
  int64_t memory_limit_mb = 0;
  int64_t disk_limit_mb = 0;
  int64_t cpu_milli = 0;
  std::string tabs;
  std::string title;
  std::string kind;  // "" for an ordinary app, "chat" for a chat workspace
  std::string base_uuid;

  bool operator==(const App&) const = default;
};

// JSON form: keys in field order; "listed", "pinned", "title", "kind" and
// "base_uuid" left out when empty; every time always written.
Json AppToJSON(const App& a);
// Lenient about missing keys (defaults), strict about types.
Result<App> AppFromJSON(const Json& j);

}  // namespace vennic::store
