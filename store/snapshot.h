// The snapshot record: the registry entry of one snapshot subvolume, also
// the JSON record in which snapshots cross the control link.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

struct Snapshot {
  std::string id;
  // On write: the app's name, from which its identifier is resolved. On
  // read: the app's current name, or the stored name when no app has the
  // stored identifier.
  std::string app_name;
  std::string label;
  Time created_at;
  bool is_auto = false;  // JSON "auto"

  bool operator==(const Snapshot&) const = default;
};

// JSON form: "id", "app_name", "label" (left out when empty), "created_at",
// "auto".
Json SnapshotToJSON(const Snapshot& s);
Result<Snapshot> SnapshotFromJSON(const Json& j);

}  // namespace vennic::store
