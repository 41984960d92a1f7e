/*
 * Keeps the queue of alert deliveries in the alert_delivery table. A row is inserted, on its own
 * or by RecordAlertTransition, and DueAlertDeliveries hands it out while it is pending and its
 * time has come. The caller reports the outcome through UpdateAlertDelivery, which can end the
 * row's wait or move its next attempt.
 */
#include "store/alert_delivery.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Json AlertDeliveryToJSON(const AlertDelivery& d) {
  return fields::Encode(d, [](auto& io, auto& r) -> Status {
    VN_TRY(io("id", r.id));
    VN_TRY(io("alert_id", r.alert_id));
    VN_TRY(io("event_id", r.event_id));
    VN_TRY(io("destination_id", r.destination_id));
    VN_TRY(io("status", r.status));
    VN_TRY(io("attempts", r.attempts));
    VN_TRY(io("next_attempt", r.next_attempt));
    VN_TRY(io.Omit("last_error", r.last_error));
    VN_TRY(io("created_at", r.created_at));
    return io("updated_at", r.updated_at);
  });
}

namespace {

// Leaves out id, which the database assigns on insert. deliverySelect puts it in front, so
// scanDelivery reads ten values where insertAlertDelivery binds nine.
constexpr std::string_view kDeliveryColumns =
    "alert_id, event_id, destination_id, status, attempts, next_attempt, last_error, "
    "created_at, updated_at";

Status scanDelivery(Row& row, AlertDelivery* d) {
  int64_t updated = 0;
  VN_TRY(row.Scan(&d->id, &d->alert_id, &d->event_id, &d->destination_id, &d->status,
                  &d->attempts, &d->next_attempt, &d->last_error, &d->created_at, &updated));
  d->updated_at = timeOrZero(updated);
  return Ok();
}

std::string deliverySelect(std::string_view rest) {
  return fmt::format("SELECT id, {} FROM alert_delivery {}", kDeliveryColumns, rest);
}

}  // namespace

Status insertAlertDelivery(Conn& c, AlertDelivery* d) {
  VN_ASSIGN_OR_RETURN(
      ExecResult res,
      c.Exec(fmt::format("INSERT OR IGNORE INTO alert_delivery ({}) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         kDeliveryColumns),
             {d->alert_id, d->event_id, d->destination_id, d->status, d->attempts,
              d->next_attempt, d->last_error, d->created_at, unixOrZero(d->updated_at)}));
  // OR IGNORE skips a row that breaks a uniqueness rule and still succeeds. Then no row is
  // affected and last_insert_id would belong to some earlier insert, so d->id stays as it came, 0
  // by default.
  if (res.rows_affected == 1) d->id = res.last_insert_id;
  return Ok();
}

Status Store::AddAlertDelivery(AlertDelivery* d) {
  return withConn([&](Conn& c) { return insertAlertDelivery(c, d); });
}

// A delivery that matches no row reports the alerts' own "alert not found".
Status Store::UpdateAlertDelivery(AlertDelivery* d) {
  // Fills in the caller's struct too. A time already set is kept, so a delivery read with one is
  // written back with it unless the caller changes it.
  if (d->updated_at.IsZero()) d->updated_at = Time::Now();
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE alert_delivery SET status = ?, attempts = ?, next_attempt = ?, "
               "last_error = ?, updated_at = ? WHERE id = ?",
               {d->status, d->attempts, d->next_attempt, d->last_error,
                unixOrZero(d->updated_at), d->id}),
        ErrAlertNotFound);
  });
}

Result<std::vector<AlertDelivery>> Store::DueAlertDeliveries(Time now, int64_t limit) {
  // Only reads and claims nothing: the same rows come back on the next call until their status or
  // next_attempt is changed. A delivery due exactly at now is included.
  return withConn([&](Conn& c) {
    return queryList<AlertDelivery>(
        c,
        deliverySelect("WHERE status = 'pending' AND next_attempt <= ? "
                       "ORDER BY next_attempt, id LIMIT ?"),
        {now, limit}, scanDelivery);
  });
}

Result<std::vector<AlertDelivery>> Store::AlertDeliveries(std::string_view alert_id) {
  return withConn([&](Conn& c) {
    return queryList<AlertDelivery>(c, deliverySelect("WHERE alert_id = ? ORDER BY id"),
                                    {alert_id}, scanDelivery);
  });
}

Result<bool> Store::AlertDeliverySent(std::string_view alert_id,
                                      std::string_view destination_id) {
  return withConn([&](Conn& c) -> Result<bool> {
    // Looks for a sent delivery of any event of the alert, not just the latest. A list is used
    // because finding no row is the answer false, not an error.
    VN_ASSIGN_OR_RETURN(auto rows, queryList<int64_t>(c,
                                                      "SELECT 1 FROM alert_delivery WHERE "
                                                      "alert_id = ? AND destination_id = ? AND "
                                                      "status = 'sent' LIMIT 1",
                                                      {alert_id, destination_id},
                                                      scanOne<int64_t>));
    return !rows.empty();
  });
}

Status Store::SuppressPendingAlertDeliveries(std::string_view alert_id, std::string_view reason) {
  return withConn([&](Conn& c) {
    // Having nothing pending is a success, so the row count is not checked. The reason replaces
    // the error of an earlier attempt.
    return execStatus(c.Exec(
        "UPDATE alert_delivery SET status = 'suppressed', last_error = ?, updated_at = ? "
        "WHERE alert_id = ? AND status = 'pending'",
        {reason, Time::Now(), alert_id}));
  });
}

}  // namespace vennic::store
