// Routines shared by the control plane's record families of the store
// (users, tokens, alerts, ...), which write their JSON through field lists.
// Not for use outside store/.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/fields.h"
#include "store/alert.h"
#include "store/alert_delivery.h"
#include "store/app.h"
#include "store/db.h"
#include "store/user.h"

namespace vennic::store {

// The outcome of a statement whose changed-row count does not matter.
inline Status execStatus(const Result<ExecResult>& res) {
  if (!res.ok()) return res.error();
  return Ok();
}

// A time that is known only once set: 0 (never) leaves the zero time.
inline Time timeIfSet(int64_t seconds) {
  return seconds > 0 ? Time::FromUnix(seconds) : Time();
}

// The single text of a query, or the empty text when it gives no row.
Result<std::string> textOrEmpty(Conn& c, std::string_view sql, Args args);

// The sixteen user columns, in scan order, of a user table aliased u.
inline constexpr std::string_view kUserColumns =
    "u.id, u.email, u.name, u.role, u.status, u.app_limit, u.memory_mb, u.disk_mb, "
    "u.memory_pool_mb, u.disk_pool_mb, u.created_at, u.tech_level, u.assistant_prompt, "
    "u.default_tabs, u.onboarded, u.password_hash";
Status scanUser(Row& row, User* u);

// Invitations are kept by address with surrounding white space removed and
// in lower case.
std::string normalizeEmail(std::string_view email);

// Collaborators and viewers: rows (app_id, user_id, created_at) of the
// given table. Adding an existing row keeps it as it is, with its time.
Status addAppUser(Conn& c, std::string_view table, std::string_view app_id,
                  std::string_view user_id);
Status removeAppUser(Conn& c, std::string_view table, std::string_view app_id,
                     std::string_view user_id);
// False also when the database cannot answer.
bool isAppUser(Conn& c, std::string_view table, std::string_view app_id,
               std::string_view user_id);
// The users of the app, by e-mail address.
Result<std::vector<User>> usersOfApp(Conn& c, std::string_view table, std::string_view app_id);
// The identifiers of the user's apps.
Result<std::set<std::string>> appIDsOfUser(Conn& c, std::string_view table,
                                           std::string_view user_id);
// The apps whose identifier is among ids, in their order.
std::vector<App> keepApps(std::vector<App> apps, const std::set<std::string>& ids);

// Alert rows shared by the single statements and by an alert transition.
Status insertAlert(Conn& c, const Alert& a);
Status updateAlert(Conn& c, const Alert& a);
// Inserts the event and sets its id, then keeps only the newest events of
// its alert.
Status insertAlertEvent(Conn& c, AlertEvent* e);
// INSERT OR IGNORE: sets the id only when a row was inserted.
Status insertAlertDelivery(Conn& c, AlertDelivery* d);

}  // namespace vennic::store
