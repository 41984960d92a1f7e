// Dismissals of alerts, pauses of alert types and the key/value state of
// the checks that raise alerts.
#include "store/alert.h"
#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// An empty audience_id or actor is left out of the object. A pause for the audience kind
// "instance" with no id therefore has neither an "audience_id" key nor a blank one. The times are
// written even when zero, so a reader sees a pause without an end as one with a zero until.
Json AlertPauseToJSON(const AlertPause& p) {
  return fields::Encode(p, [](auto& io, auto& r) -> Status {
    VN_TRY(io("audience_kind", r.audience_kind));
    VN_TRY(io.Omit("audience_id", r.audience_id));
    VN_TRY(io("type", r.type));
    VN_TRY(io("until", r.until));
    VN_TRY(io.Omit("actor", r.actor));
    return io("created_at", r.created_at);
  });
}

namespace {

// The scan targets follow the column order of kPauseSelect, so a column added or moved there must
// change here too. The end is read as a plain integer because 0 in the table stands for the zero
// time, a pause with no end.
Status scanAlertPause(Row& row, AlertPause* p) {
  int64_t until = 0;
  VN_TRY(row.Scan(&p->audience_kind, &p->audience_id, &p->type, &until, &p->actor,
                  &p->created_at));
  p->until = timeOrZero(until);
  return Ok();
}

// The trailing space lets callers append WHERE or ORDER BY directly.
constexpr std::string_view kPauseSelect =
    "SELECT audience_kind, audience_id, type, until_at, actor, created_at FROM alert_pause ";

}  // namespace

// This store keeps one dismissal per alert: the user id is always empty.
Status Store::SetAlertDismissal(const AlertDismissal& d) {
  return withConn([&](Conn& c) {
    // With the user id fixed to '', the conflict key comes down to the alert id. A dismissal at
    // version 2 by another actor overwrites the one at version 1 instead of adding a row.
    return execStatus(c.Exec(
        "INSERT INTO alert_dismissal (alert_id, user_id, version, dismissed_at, actor) "
        "VALUES (?, '', ?, ?, ?) ON CONFLICT(alert_id, user_id) DO UPDATE SET "
        "version = excluded.version, dismissed_at = excluded.dismissed_at, "
        "actor = excluded.actor",
        {d.alert_id, d.version, d.dismissed_at, d.actor}));
  });
}

// The error means no dismissal was stored for this id; the alert table is not consulted.
Status Store::ClearAlertDismissal(std::string_view alert_id) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("DELETE FROM alert_dismissal WHERE alert_id = ?", {alert_id}),
                         ErrAlertNotFound);
  });
}

Result<std::map<std::string, AlertDismissal>> Store::AlertDismissals() {
  return withConn([&](Conn& c) -> Result<std::map<std::string, AlertDismissal>> {
    VN_ASSIGN_OR_RETURN(
        auto rows,
        queryList<AlertDismissal>(
            c, "SELECT alert_id, actor, version, dismissed_at FROM alert_dismissal", {},
            [](Row& row, AlertDismissal* d) {
              return row.Scan(&d->alert_id, &d->actor, &d->version, &d->dismissed_at);
            }));
    std::map<std::string, AlertDismissal> out;
    // The key is copied into the map before the assignment moves d, so the move cannot empty it
    // first.
    for (AlertDismissal& d : rows) out[d.alert_id] = std::move(d);
    return out;
  });
}

// Pausing the same type again for the same audience replaces the end, the actor and created_at, so
// the time of the first pause is not kept.
Status Store::SetAlertPause(const AlertPause& p) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        "INSERT INTO alert_pause (audience_kind, audience_id, type, until_at, actor, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(audience_kind, audience_id, type) DO UPDATE SET "
        "until_at = excluded.until_at, actor = excluded.actor, created_at = excluded.created_at",
        {p.audience_kind, p.audience_id, p.type, unixOrZero(p.until), p.actor, p.created_at}));
  });
}

Status Store::ClearAlertPause(std::string_view audience_kind, std::string_view audience_id,
                              std::string_view type) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("DELETE FROM alert_pause WHERE audience_kind = ? AND audience_id = ? AND type = ?",
               {audience_kind, audience_id, type}),
        ErrAlertNotPaused);
  });
}

// Pauses whose end has passed are returned too; the caller must test each with Active.
Result<std::vector<AlertPause>> Store::AlertPauses(std::string_view audience_kind,
                                                   std::string_view audience_id) {
  return withConn([&](Conn& c) {
    return queryList<AlertPause>(
        c, fmt::format("{}WHERE audience_kind = ? AND audience_id = ? ORDER BY type", kPauseSelect),
        {audience_kind, audience_id}, scanAlertPause);
  });
}

Result<std::vector<AlertPause>> Store::AllAlertPauses() {
  return withConn([&](Conn& c) {
    return queryList<AlertPause>(
        c, fmt::format("{}ORDER BY audience_kind, audience_id, type", kPauseSelect), {},
        scanAlertPause);
  });
}

// A key that was never set reads as an empty string, the same as a key set to an empty value.
Result<std::string> Store::AlertCheckState(std::string_view key) {
  return withConn([&](Conn& c) {
    return textOrEmpty(c, "SELECT value FROM alert_check_state WHERE key = ?", {key});
  });
}

Status Store::SetAlertCheckState(std::string_view key, std::string_view value) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        "INSERT INTO alert_check_state (key, value, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {key, value, Time::Now()}));
  });
}

// The prefix is compared literally: no wildcards, letter case counts.
Result<std::vector<std::string>> Store::AlertCheckStateKeys(std::string_view prefix) {
  // ?1 is bound once and used twice. An empty prefix has length 0 and compares '' with '', so it
  // lists every key.
  return withConn([&](Conn& c) {
    return queryList<std::string>(
        c,
        "SELECT key FROM alert_check_state WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key",
        {prefix}, scanOne<std::string>);
  });
}

// Deleting a key that is not there succeeds, so callers need not look first.
Status Store::DeleteAlertCheckState(std::string_view key) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec("DELETE FROM alert_check_state WHERE key = ?", {key}));
  });
}

}  // namespace vennic::store
