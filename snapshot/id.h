// Snapshot identifiers: "20261216-061300-manual-a1b2c3".
//
// The UTC date (eight digits), a dash, the UTC time (six digits), a dash,
// "auto" or "manual", a dash and six lowercase hex digits from the system's
// cryptographic random source. Identifiers sort by time to the second.
//
// An identifier names a directory under the app's snapshots root, so one that
// comes from outside (control, a move, the registry mirror) must pass
// ValidSnapshotID before it is joined into a path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace vennic::snapshot {

std::string NewSnapshotID(Time created, bool automatic);

// True when text has exactly the form above.
bool ValidSnapshotID(std::string_view text);

// ValidSnapshotID as a refusal: "snapshot not found: %q is not a snapshot
// identifier", which matches the store's ErrSnapshotNotFound, since no
// snapshot can carry such a name.
Status CheckSnapshotID(std::string_view text);

}  // namespace vennic::snapshot
