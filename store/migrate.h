// Schema migrations: an ordered list of SQL scripts, each applied once and
// recorded by its number in schema_version.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/db.h"

namespace vennic::store {

// The migrations in order; migration n is kMigrations()[n-1].
const std::vector<std::string_view>& Migrations();

// Brings the database to the last migration (or to `upto` when given, for
// tests).
Status Migrate(Conn& c);
Status MigrateTo(Conn& c, int64_t upto);

// The recorded version, 0 when none.
Result<int64_t> ReadSchemaVersion(Conn& c);

}  // namespace vennic::store
