// Viewers of apps, and invitations of viewers by e-mail address.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// Surrounding white space removed, every letter lower-cased (the simple
// Unicode mapping, one code point for one). Bytes that are not UTF-8 become
// U+FFFD.
std::string normalizeEmail(std::string_view email) {
  // Works on code points instead of bytes, so that white space and capitals outside ASCII are
  // handled too.
  std::vector<UChar32> cps;
  int32_t i = 0, n = static_cast<int32_t>(email.size());
  const auto* s = reinterpret_cast<const uint8_t*>(email.data());
  while (i < n) {
    UChar32 c;
    // Moves i past the sequence it read and sets c negative if that was malformed, so the loop
    // advances even on bad bytes.
    U8_NEXT(s, i, n, c);
    cps.push_back(c < 0 ? 0xFFFD : c);
  }
  size_t b = 0, e = cps.size();
  while (b < e && u_isUWhiteSpace(cps[b])) ++b;
  while (e > b && u_isUWhiteSpace(cps[e - 1])) --e;
  std::string out;
  // Only a first guess at the size: a replaced byte takes three bytes in the output, and the
  // string then grows.
  out.reserve(email.size());
  for (size_t k = b; k < e; ++k) {
    uint8_t buf[U8_MAX_LENGTH];
    // U8_APPEND writes at len and advances it, so it starts at 0 for each code point.
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(buf, len, U8_MAX_LENGTH, u_tolower(cps[k]), err);
    (void)err;  // a valid code point always fits
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  }
  return out;
}

Status Store::AddAppViewer(std::string_view app_id, std::string_view user_id) {
  return withConn([&](Conn& c) { return addAppUser(c, "app_viewer", app_id, user_id); });
}

Status Store::RemoveAppViewer(std::string_view app_id, std::string_view user_id) {
  return withConn([&](Conn& c) { return removeAppUser(c, "app_viewer", app_id, user_id); });
}

// A failed query also gives false, so a database error denies access and cannot be told apart from
// not being a viewer.
bool Store::IsAppViewer(std::string_view app_id, std::string_view user_id) {
  auto r = withConn(
      [&](Conn& c) -> Result<bool> { return isAppUser(c, "app_viewer", app_id, user_id); });
  return r.ok() && *r;
}

Result<std::vector<store::User>> Store::AppViewers(std::string_view app_id) {
  return withConn([&](Conn& c) { return usersOfApp(c, "app_viewer", app_id); });
}

// Two separate reads: first the ids of the apps the user views, then the full app list, which is
// narrowed to those ids.
Result<std::vector<store::App>> Store::AppsByViewer(std::string_view user_id) {
  VN_ASSIGN_OR_RETURN(auto ids,
                      withConn([&](Conn& c) { return appIDsOfUser(c, "app_viewer", user_id); }));
  VN_ASSIGN_OR_RETURN(auto apps, Apps());
  return keepApps(std::move(apps), ids);
}

// Apps without viewers have no entry, so a missing key means zero.
Result<std::map<std::string, int64_t>> Store::ViewerCounts() {
  using Count = std::pair<std::string, int64_t>;
  return withConn([&](Conn& c) -> Result<std::map<std::string, int64_t>> {
    VN_ASSIGN_OR_RETURN(
        auto counts,
        queryList<Count>(c, "SELECT app_id, COUNT(*) FROM app_viewer GROUP BY app_id", {},
                         [](Row& row, Count* n) { return row.Scan(&n->first, &n->second); }));
    return std::map<std::string, int64_t>(counts.begin(), counts.end());
  });
}

// DISTINCT is needed because one user may view several apps of the same owner; viewing two of them
// still lists the address once.
Result<std::vector<std::string>> Store::ViewerEmailsForOwner(std::string_view owner_id) {
  return withConn([&](Conn& c) {
    return queryList<std::string>(
        c,
        "SELECT DISTINCT u.email FROM app_viewer r JOIN app a ON a.id = r.app_id "
        "JOIN user u ON u.id = r.user_id WHERE a.owner_id = ? AND a.id != '' ORDER BY u.email",
        {owner_id}, scanOne<std::string>);
  });
}

// Addresses that differ only in case or outer white space are one invitation. Inviting again
// changes nothing and keeps the first created_at, which is in seconds.
Status Store::AddPendingViewer(std::string_view app_id, std::string_view email) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        "INSERT INTO pending_viewer (app_id, email, created_at) "
        "VALUES (?, ?, CAST(strftime('%s', 'now') AS INTEGER)) "
        "ON CONFLICT(app_id, email) DO NOTHING",
        {app_id, normalizeEmail(email)}));
  });
}

// Removing an invitation that does not exist is no error.
Status Store::RemovePendingViewer(std::string_view app_id, std::string_view email) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec("DELETE FROM pending_viewer WHERE app_id = ? AND email = ?",
                             {app_id, normalizeEmail(email)}));
  });
}

Result<std::vector<std::string>> Store::PendingViewers(std::string_view app_id) {
  return withConn([&](Conn& c) {
    return queryList<std::string>(
        c, "SELECT email FROM pending_viewer WHERE app_id = ? ORDER BY email", {app_id},
        scanOne<std::string>);
  });
}

// Statement by statement, without a transaction: what was done before a
// failure stays done.
Result<int64_t> Store::ResolvePendingViewers(std::string_view email, std::string_view user_id) {
  // Normalised once, so the lookup and the deletes use the same form that AddPendingViewer stored.
  std::string address = normalizeEmail(email);
  return withConn([&](Conn& c) -> Result<int64_t> {
    // The list is read in full before the loop starts deleting from the same table.
    VN_ASSIGN_OR_RETURN(
        auto app_ids, queryList<std::string>(c, "SELECT app_id FROM pending_viewer WHERE email = ?",
                                             {address}, scanOne<std::string>));
    for (const std::string& app_id : app_ids) {
      // The viewer is added before the invitation is deleted. If the delete fails, the invitation
      // is still there for a later call; the other order could lose it without granting access.
      VN_TRY(addAppUser(c, "app_viewer", app_id, user_id));
      VN_TRY(execStatus(c.Exec("DELETE FROM pending_viewer WHERE app_id = ? AND email = ?",
                               {app_id, address})));
    }
    // Counts the invitations found, and is zero when the address has none.
    return static_cast<int64_t>(app_ids.size());
  });
}

}  // namespace vennic::store
