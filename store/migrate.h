// Schema migrations: an ordered list of SQL scripts, each applied once and
// recorded by its number in schema_version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace vennic::store {

// The migrations in order; migration n is Migrations()[n-1].
const std::vector<std::string_view>& Migrations();

// Brings the database to the last migration. A stored version at or past
// the last one applies nothing. Each migration runs in a write transaction
// (BEGIN IMMEDIATE) that reads the version first, so processes opening the
// same file at once apply each migration once and the version only grows.
// A failure other than "duplicate column name" rolls that migration back
// and reads "migration <n> failed: <cause>".
Status Migrate(Conn& c);
// The same, stopping after migration `upto` (to build old files in tests).
Status MigrateTo(Conn& c, int64_t upto);

// The recorded version; without one, 1 when the app table exists (an old
// file), else 0.
Result<int64_t> CurrentVersion(Conn& c);

}  // namespace vennic::store
