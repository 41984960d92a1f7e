// Routines shared by the record families of the store. Not for use outside
// store/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/random.h"
#include "base/time.h"
#include "store/db.h"

namespace vennic::store {

// ---- value encodings ----

inline int64_t boolToInt(bool b) { return b ? 1 : 0; }
// 0 for the zero time, else its Unix seconds.
inline int64_t unixOrZero(Time t) { return UnixOrZero(t); }
// The zero time for 0, else the time of those seconds.
inline Time timeOrZero(int64_t seconds) { return TimeOrZero(seconds); }
// NULL when absent.
inline Arg nullableInt(const std::optional<int64_t>& v) { return Arg(v); }
// A list of texts joined by ",".
std::string joinList(const std::vector<std::string>& items);
// Split on ","; the empty text gives the empty list.
std::vector<std::string> splitList(std::string_view text);

// 12 lowercase hex digits from 6 random bytes, after an optional prefix
// ("u_", "tk_", ...).
inline std::string randomID(std::string_view prefix = {}) {
  return std::string(prefix) + RandomID();
}

// ---- changed rows and duplicates ----

enum class Affected {
  kChecked,    // 0 changed rows -> the not-found value
  kUnchecked,  // 0 changed rows -> success
  kLenient,    // like kChecked, but a count that cannot be read is success
};

// The statement's own failure passes unchanged; otherwise the changed-row
// count is judged by mode.
Status checkAffected(const Result<ExecResult>& res, const Error& not_found,
                     Affected mode = Affected::kChecked);

// A failure whose text contains "UNIQUE" becomes the fixed value; any other
// failure (and success) passes unchanged.
Status mapUnique(Status st, const Error& value);
template <typename T>
Result<T> mapUnique(Result<T> r, const Error& value) {
  if (!r.ok() && r.error().message().find("UNIQUE") != std::string::npos) return value;
  return r;
}

// ---- reads ----
// A scan routine reads one record from the current row:
//   Status scanX(Row& row, X* out)
// and serves both single-row and list reads.

// The first row of the query, or not_found when it gives none.
template <typename T, typename Scan>
Result<T> queryOne(Conn& c, std::string_view sql, Args args, const Error& not_found,
                   Scan&& scan) {
  VN_ASSIGN_OR_RETURN(Stmt st, c.Prepare(sql));
  VN_TRY(st.Bind(args));
  VN_ASSIGN_OR_RETURN(bool have, st.Step());
  if (!have) return not_found;
  T out{};
  Row row = st.row();
  VN_TRY(scan(row, &out));
  return out;
}

// Every row of the query, in its order; the first failing row ends the read.
template <typename T, typename Scan>
Result<std::vector<T>> queryList(Conn& c, std::string_view sql, Args args, Scan&& scan) {
  VN_ASSIGN_OR_RETURN(Stmt st, c.Prepare(sql));
  VN_TRY(st.Bind(args));
  std::vector<T> out;
  for (;;) {
    VN_ASSIGN_OR_RETURN(bool have, st.Step());
    if (!have) break;
    T v{};
    Row row = st.row();
    VN_TRY(scan(row, &v));
    out.push_back(std::move(v));
  }
  return out;
}

// Scan routine for a query of one column.
template <typename T>
Status scanOne(Row& row, T* out) {
  return row.Scan(out);
}

// ---- app references in child rows ----
// Child tables keep app_name (the name when written) and app_id.

// The identifier of the app with the name bound here, '' when there is none
// (or it has no identifier). One placeholder: the app name.
inline constexpr std::string_view kAppIDOfName =
    "COALESCE((SELECT id FROM app WHERE name = ? AND id != ''), '')";

// Rows of the app with the name bound here: "app_id = " this. No app, an app
// without identifier, and rows with an empty app_id all match nothing. One
// placeholder: the app name.
inline constexpr std::string_view kIDOfNamedApp =
    "(SELECT id FROM app WHERE name = ? AND id != '')";

// The app name to report for a child row aliased t: the current name of the
// app with t.app_id, else t.app_name. kChildAppJoin goes right after
// "FROM <child table> t" and kJoinedAppName is the column; no placeholder.
// The condition is put on a.id so that the partial index of app ids serves
// it (a listing would otherwise scan every app once per row). A join rather
// than a scalar subquery costs a listing about a fifth less; the app ids are
// unique, so it adds no rows.
inline constexpr std::string_view kChildAppJoin =
    "LEFT JOIN app a ON a.id = t.app_id AND a.id != ''";
inline constexpr std::string_view kJoinedAppName = "COALESCE(a.name, t.app_name)";

// Rows belonging to one app when deleting: its identifier, or an empty
// app_id with its name. An app whose identifier is empty matches only by
// name, never every id-less row. Three placeholders: id, id, name.
inline constexpr std::string_view kRowsOfApp =
    "((? != '' AND app_id = ?) OR (app_id = '' AND app_name = ?))";

// Rows of tables keyed by app_id alone. An empty identifier matches nothing.
// Two placeholders: id, id.
inline constexpr std::string_view kRowsOfAppID = "(? != '' AND app_id = ?)";

}  // namespace vennic::store
