/*
 * Keeps alerts and their history in the alert and alert_event tables. The insert and update
 * helpers take a bare Conn, so the same SQL serves single writes through withConn and the combined
 * write of RecordAlertTransition inside a transaction. That method carries ids across tables: the
 * alert's id goes into the event, and both ids go into each delivery. PruneResolvedAlerts later
 * removes old resolved alerts together with their events, dismissals and deliveries.
 */
#include "store/alert.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Json AlertToJSON(const Alert& a) {
  return fields::Encode(a, [](auto& io, auto& r) -> Status {
    VN_TRY(io("id", r.id));
    VN_TRY(io("fingerprint", r.fingerprint));
    VN_TRY(io("audience_kind", r.audience_kind));
    VN_TRY(io.Omit("audience_id", r.audience_id));
    VN_TRY(io("type", r.type));
    VN_TRY(io("resource_kind", r.resource_kind));
    VN_TRY(io("resource_id", r.resource_id));
    VN_TRY(io("resource_label", r.resource_label));
    VN_TRY(io("title", r.title));
    VN_TRY(io("message", r.message));
    VN_TRY(io.Omit("link", r.link));
    VN_TRY(io.Omit("evidence", r.evidence));
    VN_TRY(io("severity", r.severity));
    VN_TRY(io("status", r.status));
    VN_TRY(io("version", r.version));
    VN_TRY(io("first_seen", r.first_seen));
    VN_TRY(io("last_seen", r.last_seen));
    VN_TRY(io("resolved_at", r.resolved_at));
    return io.Omit("resolve_reason", r.resolve_reason);
  });
}

namespace {

// This order is shared by alertSelect, the targets in scanAlert and the values in insertAlert. A
// new column needs its target, its value and one more placeholder at the same position, now 19 of
// each; two swapped text columns would be misread without an error.
constexpr std::string_view kAlertColumns =
    "id, fingerprint, audience_kind, audience_id, type, resource_kind, resource_id, "
    "resource_label, title, message, link, evidence, severity, status, version, first_seen, "
    "last_seen, resolved_at, resolve_reason";

Status scanAlert(Row& row, Alert* a) {
  // Read as a number first, since an unresolved alert is stored with 0 in this column; timeOrZero
  // undoes the unixOrZero of the writes.
  int64_t resolved = 0;
  VN_TRY(row.Scan(&a->id, &a->fingerprint, &a->audience_kind, &a->audience_id, &a->type,
                  &a->resource_kind, &a->resource_id, &a->resource_label, &a->title,
                  &a->message, &a->link, &a->evidence, &a->severity, &a->status, &a->version,
                  &a->first_seen, &a->last_seen, &resolved, &a->resolve_reason));
  a->resolved_at = timeOrZero(resolved);
  return Ok();
}

std::string alertSelect(std::string_view rest) {
  return fmt::format("SELECT {} FROM alert {}", kAlertColumns, rest);
}

Status scanAlertEvent(Row& row, AlertEvent* e) {
  return row.Scan(&e->id, &e->alert_id, &e->created_at, &e->kind, &e->severity, &e->detail);
}

// The defaults of a new alert.
void fillNewAlert(Alert* a) {
  // Each default fills only an unset field, so a caller's own id, version or status is kept. The
  // two seen times get no default.
  if (a->id.empty()) a->id = randomID("al_");
  if (a->version == 0) a->version = 1;
  if (a->status.empty()) a->status = kAlertOpen;
}

}  // namespace

Status insertAlert(Conn& c, const Alert& a) {
  return execStatus(c.Exec(
      fmt::format("INSERT INTO alert ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                  "?, ?, ?, ?)",
                  kAlertColumns),
      {a.id, a.fingerprint, a.audience_kind, a.audience_id, a.type, a.resource_kind,
       a.resource_id, a.resource_label, a.title, a.message, a.link, a.evidence, a.severity,
       a.status, a.version, a.first_seen, a.last_seen, unixOrZero(a.resolved_at),
       a.resolve_reason}));
}

// What identifies an alert is fixed at insert: fingerprint, audience, type, resource kind and id,
// and first_seen are not written here, so a change to them in the struct is dropped without an
// error.
Status updateAlert(Conn& c, const Alert& a) {
  return checkAffected(
      c.Exec("UPDATE alert SET title = ?, message = ?, link = ?, evidence = ?, severity = ?, "
             "status = ?, version = ?, last_seen = ?, resolved_at = ?, resolve_reason = ?, "
             "resource_label = ? WHERE id = ?",
             {a.title, a.message, a.link, a.evidence, a.severity, a.status, a.version,
              a.last_seen, unixOrZero(a.resolved_at), a.resolve_reason, a.resource_label, a.id}),
      ErrAlertNotFound);
}

Status insertAlertEvent(Conn& c, AlertEvent* e) {
  VN_ASSIGN_OR_RETURN(
      ExecResult res,
      c.Exec("INSERT INTO alert_event (alert_id, created_at, kind, severity, detail) "
             "VALUES (?, ?, ?, ?, ?)",
             {e->alert_id, e->created_at, e->kind, e->severity, e->detail}));
  e->id = res.last_insert_id;
  // Keeps the newest events by id, not by created_at: with 100 stored, the insert makes 101 and
  // the lowest id goes. The inner query needs its own alert_id condition, or newer events of other
  // alerts would use up the limit.
  return execStatus(
      c.Exec(fmt::format("DELETE FROM alert_event WHERE alert_id = ? AND id NOT IN "
                         "(SELECT id FROM alert_event WHERE alert_id = ? ORDER BY id DESC "
                         "LIMIT {})",
                         kAlertEventsKept),
             {e->alert_id, e->alert_id}));
}

Status Store::AddAlert(store::Alert* a) {
  fillNewAlert(a);
  return withConn([&](Conn& c) { return insertAlert(c, *a); });
}

Status Store::UpdateAlert(const store::Alert& a) {
  return withConn([&](Conn& c) { return updateAlert(c, a); });
}

Result<store::Alert> Store::Alert(std::string_view id) {
  return withConn([&](Conn& c) {
    return queryOne<store::Alert>(c, alertSelect("WHERE id = ?"), {id}, ErrAlertNotFound,
                                  scanAlert);
  });
}

Result<store::Alert> Store::OpenAlertByFingerprint(std::string_view audience_kind,
                                                   std::string_view audience_id,
                                                   std::string_view fingerprint) {
  // A resolved alert with the same fingerprint does not match, so a problem that returns after
  // being resolved gives ErrAlertNotFound here.
  return withConn([&](Conn& c) {
    return queryOne<store::Alert>(
        c,
        alertSelect("WHERE audience_kind = ? AND audience_id = ? AND fingerprint = ? AND "
                    "status = 'open'"),
        {audience_kind, audience_id, fingerprint}, ErrAlertNotFound, scanAlert);
  });
}

Result<std::vector<store::Alert>> Store::OpenAlerts() {
  return withConn([&](Conn& c) {
    return queryList<store::Alert>(
        c, alertSelect("WHERE status = 'open' ORDER BY last_seen DESC"), {}, scanAlert);
  });
}

Result<std::vector<store::Alert>> Store::Alerts(std::string_view audience_kind,
                                                std::string_view audience_id, bool open_only,
                                                int64_t limit) {
  // The CASE ranks open alerts before the rest whatever their time: one open and last seen at 100
  // precedes one resolved and last seen at 200. The limit cuts after this order, so 12 open alerts
  // and a limit of 10 leave no room for resolved ones.
  std::string sql =
      open_only ? alertSelect("WHERE audience_kind = ? AND audience_id = ? AND status = 'open' "
                              "ORDER BY last_seen DESC LIMIT ?")
                : alertSelect("WHERE audience_kind = ? AND audience_id = ? "
                              "ORDER BY CASE WHEN status = 'open' THEN 0 ELSE 1 END, "
                              "last_seen DESC LIMIT ?");
  return withConn([&](Conn& c) {
    return queryList<store::Alert>(c, sql, {audience_kind, audience_id, limit}, scanAlert);
  });
}

Status Store::RecordAlertTransition(store::Alert* a, bool is_new, AlertEvent* e,
                                    std::vector<AlertDelivery>* deliveries) {
  // Runs first because the event and the deliveries copy a->id. For an existing alert nothing is
  // filled in, and a->id must name its row or updateAlert fails before an event is written.
  if (is_new) fillNewAlert(a);
  return inTx([&](Tx& tx) -> Status {
    Conn& c = tx.conn();
    VN_TRY(is_new ? insertAlert(c, *a) : updateAlert(c, *a));
    e->alert_id = a->id;
    VN_TRY(insertAlertEvent(c, e));
    // Comes after the event's insert, which assigns e->id. A delivery that insertAlertDelivery
    // ignores as a duplicate does not fail the transition.
    for (AlertDelivery& d : *deliveries) {
      d.alert_id = a->id;
      d.event_id = e->id;
      VN_TRY(insertAlertDelivery(c, &d));
    }
    return Ok();
  });
}

Result<int64_t> Store::PruneResolvedAlerts(Time before, int64_t limit) {
  static constexpr std::string_view kRowsOfAlert[] = {
      "DELETE FROM alert_event WHERE alert_id = ?",
      "DELETE FROM alert_dismissal WHERE alert_id = ?",
      "DELETE FROM alert_delivery WHERE alert_id = ?",
      "DELETE FROM alert WHERE id = ?",
  };
  return withConn([&](Conn& c) -> Result<int64_t> {
    VN_ASSIGN_OR_RETURN(
        auto ids, queryList<std::string>(c,
                                         "SELECT id FROM alert WHERE status = 'resolved' AND "
                                         "resolved_at < ? LIMIT ?",
                                         {before, limit}, scanOne<std::string>));
    // One transaction per alert, with the alert's own row deleted last. If one fails, the alerts
    // handled before it stay deleted, but the caller gets the error and no count.
    for (const std::string& id : ids) {
      VN_TRY(runTx(c, [&](Tx& tx) -> Status {
        for (std::string_view sql : kRowsOfAlert) VN_TRY(execStatus(tx.Exec(sql, {id})));
        return Ok();
      }));
    }
    return static_cast<int64_t>(ids.size());
  });
}

Status Store::AddAlertEvent(AlertEvent* e) {
  return withConn([&](Conn& c) { return insertAlertEvent(c, e); });
}

Result<std::vector<AlertEvent>> Store::AlertEvents(std::string_view alert_id) {
  return withConn([&](Conn& c) {
    return queryList<AlertEvent>(c,
                                 "SELECT id, alert_id, created_at, kind, severity, detail "
                                 "FROM alert_event WHERE alert_id = ? ORDER BY id",
                                 {alert_id}, scanAlertEvent);
  });
}

}  // namespace vennic::store
