/*
 * Stores front proxies in the proxy table, one row per name, and encodes them as JSON. Both reads
 * use one column list and one row decoder, so the two must agree in order. Rows are created by the
 * two Ensure calls, as approved or pending; the remaining writers change or delete a row found by
 * name and insert nothing.
 */
#include "store/proxy.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Json ProxyToJSON(const Proxy& p) {
  return fields::Encode(p, [](auto& io, auto& r) -> Status {
    VN_TRY(io("name", r.name));
    VN_TRY(io.Omit("stats", r.stats));
    VN_TRY(io("version", r.version));
    VN_TRY(io("routes", r.routes));
    VN_TRY(io("registered_at", r.registered_at));
    VN_TRY(io("last_seen", r.last_seen));
    VN_TRY(io("status", r.status));
    return io.Omit("addresses", r.addresses);
  });
}

namespace {

// scanProxy reads these by position, so a column added or moved here needs the same change in its
// Scan call.
constexpr std::string_view kProxyColumns =
    "name, registered_at, last_seen, version, routes, stats, status, addresses";

// Any failure to read a proxy row reads as "proxy not found".
Status scanProxy(Row& row, Proxy* p) {
  // Times are stored as Unix seconds and the address list as one text, so these three go through
  // locals before they are converted.
  int64_t registered = 0, seen = 0;
  std::string addresses;
  Status st = row.Scan(&p->name, &registered, &seen, &p->version, &p->routes, &p->stats,
                       &p->status, &addresses);
  if (!st.ok()) return ErrProxyNotFound;
  p->registered_at = timeIfSet(registered);
  p->last_seen = timeIfSet(seen);
  p->addresses = splitList(addresses);
  return Ok();
}

}  // namespace

Status Store::EnsureProxy(std::string_view name) {
  return withConn([&](Conn& c) {
    // A name already present is approved whatever its status was, and keeps its registered_at and
    // last report.
    return execStatus(c.Exec(
        "INSERT INTO proxy (name, registered_at, status) VALUES (?, ?, 'approved') "
        "ON CONFLICT(name) DO UPDATE SET status = 'approved'",
        {name, Time::Now()}));
  });
}

Status Store::EnsurePendingProxy(std::string_view name) {
  return withConn([&](Conn& c) {
    // An existing row is left alone, so an approved proxy that registers again does not fall back
    // to pending.
    return execStatus(c.Exec(
        "INSERT INTO proxy (name, registered_at, status) VALUES (?, ?, 'pending') "
        "ON CONFLICT(name) DO NOTHING",
        {name, Time::Now()}));
  });
}

Status Store::SetProxyApproval(std::string_view name, std::string_view status) {
  return withConn([&](Conn& c) {
    // The text is stored as given, so the caller must pass one of the two values of Proxy::status.
    return checkAffected(c.Exec("UPDATE proxy SET status = ? WHERE name = ?", {status, name}),
                         ErrProxyNotFound, Affected::kLenient);
  });
}

Result<store::Proxy> Store::Proxy(std::string_view name) {
  return withConn([&](Conn& c) -> Result<store::Proxy> {
    auto r = queryOne<store::Proxy>(
        c, fmt::format("SELECT {} FROM proxy WHERE name = ?", kProxyColumns), {name},
        ErrProxyNotFound, scanProxy);
    // A failed query gives the same error as an unknown name.
    if (!r.ok()) return ErrProxyNotFound;
    return r;
  });
}

Result<std::vector<store::Proxy>> Store::Proxies() {
  return withConn([&](Conn& c) {
    return queryList<store::Proxy>(
        c, fmt::format("SELECT {} FROM proxy ORDER BY name", kProxyColumns), {}, scanProxy);
  });
}

Status Store::SetProxySeen(std::string_view name, Time t) {
  return withConn([&](Conn& c) {
    // The row count is not looked at: an unknown name changes nothing and still returns Ok.
    return execStatus(c.Exec("UPDATE proxy SET last_seen = ? WHERE name = ?", {t, name}));
  });
}

Status Store::SetProxyStatus(std::string_view name, Time seen, std::string_view version,
                             int64_t routes, std::string_view stats) {
  return withConn([&](Conn& c) {
    // Approval and addresses are not part of a report, so they stay as they were.
    return execStatus(
        c.Exec("UPDATE proxy SET last_seen = ?, version = ?, routes = ?, stats = ? WHERE name = ?",
               {seen, version, routes, stats, name}));
  });
}

Status Store::SetProxyAddresses(std::string_view name,
                                const std::vector<std::string>& addresses) {
  return withConn([&](Conn& c) {
    // The given list replaces the stored one whole; scanProxy splits the text again.
    return execStatus(c.Exec("UPDATE proxy SET addresses = ? WHERE name = ?",
                             {joinList(addresses), name}));
  });
}

Status Store::DeleteProxy(std::string_view name) {
  return withConn([&](Conn& c) {
    // The approval goes with the row, so a later EnsurePendingProxy starts the name as pending.
    return checkAffected(c.Exec("DELETE FROM proxy WHERE name = ?", {name}), ErrProxyNotFound,
                         Affected::kLenient);
  });
}

}  // namespace vennic::store
