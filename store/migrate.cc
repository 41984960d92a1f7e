#include "store/migrate.h"

namespace vennic::store {

const std::vector<std::string_view>& Migrations() {
  static const std::vector<std::string_view> kList = {};
  return kList;
}

Result<int64_t> ReadSchemaVersion(Conn& c) {
  VN_ASSIGN_OR_RETURN(Stmt st, c.Prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
  VN_ASSIGN_OR_RETURN(bool have, st.Step());
  if (!have) return int64_t{0};
  return st.row().Int(0);
}

Status MigrateTo(Conn& c, int64_t upto) {
  VN_TRY(c.ExecScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)"));
  (void)upto;
  return Ok();
}

Status Migrate(Conn& c) { return MigrateTo(c, static_cast<int64_t>(Migrations().size())); }

}  // namespace vennic::store
