// Each user's default state per kind of alert.
#include "store/alert_delivery.h"
#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Json AlertDefaultToJSON(const AlertDefault& d) {
  return fields::Encode(d, [](auto& io, auto& r) -> Status {
    VN_TRY(io("UserID", r.user_id));
    VN_TRY(io("Kind", r.kind));
    VN_TRY(io("State", r.state));
    return io("UpdatedAt", r.updated_at);
  });
}

// ErrNoAlertDefault means that no state is stored for this user and kind, so callers must tell it
// apart from a failed query.
Result<store::AlertDefault> Store::AlertDefault(std::string_view user_id, std::string_view kind) {
  return withConn([&](Conn& c) {
    return queryOne<store::AlertDefault>(
        c, "SELECT user_id, kind, state, updated_at FROM alert_default WHERE user_id = ? AND kind = ?",
        {user_id, kind}, ErrNoAlertDefault, [](Row& row, store::AlertDefault* d) {
          return row.Scan(&d->user_id, &d->kind, &d->state, &d->updated_at);
        });
  });
}

Status Store::SetAlertDefault(const store::AlertDefault& d) {
  return withConn([&](Conn& c) {
    // Holds one row per user and kind: a second call for the same pair takes the conflict branch
    // and replaces state and time, excluded being the row just offered. The conflict target needs
    // a unique index on these two columns.
    return execStatus(c.Exec(
        "INSERT INTO alert_default (user_id, kind, state, updated_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(user_id, kind) DO UPDATE SET state = excluded.state, "
        "updated_at = excluded.updated_at",
        {d.user_id, d.kind, d.state, d.updated_at}));
  });
}

}  // namespace vennic::store
