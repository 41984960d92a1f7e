// Where alerts are sent.
#include "store/alert_delivery.h"
#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Json AlertDestinationToJSON(const AlertDestination& d) {
  return fields::Encode(d, [](auto& io, auto& r) -> Status {
    VN_TRY(io("id", r.id));
    VN_TRY(io("audience_kind", r.audience_kind));
    VN_TRY(io.Omit("audience_id", r.audience_id));
    VN_TRY(io("provider", r.provider));
    VN_TRY(io("label", r.label));
    VN_TRY(io("config", r.config));
    VN_TRY(io("min_severity", r.min_severity));
    VN_TRY(io("enabled", r.enabled));
    VN_TRY(io("source", r.source));
    VN_TRY(io("created_at", r.created_at));
    VN_TRY(io.Omit("last_status", r.last_status));
    VN_TRY(io.Omit("last_error", r.last_error));
    VN_TRY(io("last_sent_at", r.last_sent_at));
    return io.Omit("muted_types", r.muted_types);
  });
}

namespace {

// The order must match scanDestination and the values bound in AddAlertDestination, 15 of each.
// The secret is among them, so each read through destinationSelect returns it to the caller.
constexpr std::string_view kDestinationColumns =
    "id, audience_kind, audience_id, provider, label, config, secret, min_severity, enabled, "
    "source, created_at, last_status, last_error, last_sent_at, muted_types";

// "enabled" reads as true only for 1.
Status scanDestination(Row& row, AlertDestination* d) {
  int64_t enabled = 0, sent = 0;
  std::string muted;
  VN_TRY(row.Scan(&d->id, &d->audience_kind, &d->audience_id, &d->provider, &d->label,
                  &d->config, &d->secret, &d->min_severity, &enabled, &d->source,
                  &d->created_at, &d->last_status, &d->last_error, &sent, &muted));
  d->enabled = enabled == 1;
  d->last_sent_at = timeOrZero(sent);
  d->muted_types = splitList(muted);
  return Ok();
}

std::string destinationSelect(std::string_view rest) {
  return fmt::format("SELECT {} FROM alert_destination {}", kDestinationColumns, rest);
}

}  // namespace

Status Store::AddAlertDestination(store::AlertDestination* d) {
  // Written back to d, so the caller learns the new id; an id already set is kept.
  if (d->id.empty()) d->id = randomID("ad_");
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        fmt::format("INSERT INTO alert_destination ({}) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    kDestinationColumns),
        {d->id, d->audience_kind, d->audience_id, d->provider, d->label, d->config, d->secret,
         d->min_severity, d->enabled, d->source, d->created_at, d->last_status, d->last_error,
         unixOrZero(d->last_sent_at), joinList(d->muted_types)}));
  });
}

// Overwrites each column it names, so an empty secret in d replaces the stored one; load the
// destination first and change that copy. Audience, provider and created_at stay as inserted. The
// last status, error and sending time are left to SetAlertDestinationHealth, so an edit from an
// older copy does not undo them.
Status Store::UpdateAlertDestination(const store::AlertDestination& d) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE alert_destination SET label = ?, config = ?, secret = ?, "
               "min_severity = ?, enabled = ?, source = ?, muted_types = ? WHERE id = ?",
               {d.label, d.config, d.secret, d.min_severity, d.enabled, d.source,
                joinList(d.muted_types), d.id}),
        ErrAlertDestinationNotFound);
  });
}

// The time of the last sending is kept unless a time after 1970 is given.
Status Store::SetAlertDestinationHealth(std::string_view id, std::string_view status,
                                        std::string_view error, Time sent_at) {
  // The number is bound twice, for the test and for the value. After a failed sending the caller
  // can pass the zero time: sent is 0, the CASE keeps a stored 1000, and only status and error
  // change. With 2000 the column becomes 2000.
  int64_t sent = sent_at.IsZero() ? 0 : sent_at.Unix();
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE alert_destination SET last_status = ?, last_error = ?, "
               "last_sent_at = CASE WHEN ? > 0 THEN ? ELSE last_sent_at END WHERE id = ?",
               {status, error, sent, sent, id}),
        ErrAlertDestinationNotFound);
  });
}

Result<store::AlertDestination> Store::AlertDestination(std::string_view id) {
  return withConn([&](Conn& c) {
    return queryOne<store::AlertDestination>(c, destinationSelect("WHERE id = ?"), {id},
                                             ErrAlertDestinationNotFound, scanDestination);
  });
}

Result<std::vector<store::AlertDestination>> Store::AlertDestinations(
    std::string_view audience_kind, std::string_view audience_id) {
  // The id breaks ties between destinations created at the same time, so the order is stable.
  // Disabled ones are returned too; callers must look at enabled themselves.
  return withConn([&](Conn& c) {
    return queryList<store::AlertDestination>(
        c,
        destinationSelect("WHERE audience_kind = ? AND audience_id = ? ORDER BY created_at, id"),
        {audience_kind, audience_id}, scanDestination);
  });
}

Result<std::vector<store::AlertDestination>> Store::AllAlertDestinations() {
  return withConn([&](Conn& c) {
    return queryList<store::AlertDestination>(
        c, destinationSelect("ORDER BY audience_kind, audience_id, created_at, id"), {},
        scanDestination);
  });
}

// Sent and suppressed deliveries stay as history; pending ones go.
Status Store::DeleteAlertDestination(std::string_view id) {
  return inTx([&](Tx& tx) -> Status {
    // Left in place, pending rows would still be returned by DueAlertDeliveries for a destination
    // that can no longer be looked up. Having none is normal, so the count is not checked here.
    VN_TRY(execStatus(tx.Exec(
        "DELETE FROM alert_delivery WHERE destination_id = ? AND status = 'pending'", {id})));
    // Here a missing row is an error: an unknown id gives ErrAlertDestinationNotFound. Both
    // deletes share one transaction, so the queue and the destination go together.
    return checkAffected(tx.Exec("DELETE FROM alert_destination WHERE id = ?", {id}),
                         ErrAlertDestinationNotFound);
  });
}

}  // namespace vennic::store
