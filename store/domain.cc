/*
 * Keeps the domains attached to apps in app_domain and a separate list of allowed names in
 * allowed_domain, with each method running its SQL inside withConn. An app_domain row is tied to
 * its app by app_id, which the insert looks up from the given name; reads share one SELECT that
 * reports the app's current name. Rows turn into records through the two scan functions, and the
 * JSON functions turn records into output.
 */
#include "store/domain.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// Omit leaves its key out of the object when there is nothing to report: an empty last_error or an
// absent active_at gives no key at all. The other keys are written even when empty.
Json DomainToJSON(const Domain& d) {
  return fields::Encode(d, [](auto& io, auto& r) -> Status {
    VN_TRY(io("domain", r.domain));
    VN_TRY(io("app_name", r.app_name));
    VN_TRY(io("status", r.status));
    VN_TRY(io.Omit("last_error", r.last_error));
    VN_TRY(io("created_at", r.created_at));
    return io.Omit("active_at", r.active_at);
  });
}

Json AllowedDomainToJSON(const AllowedDomain& d) {
  return fields::Encode(d, [](auto& io, auto& r) -> Status {
    VN_TRY(io("domain", r.domain));
    return io("created_at", r.created_at);
  });
}

namespace {

// Selects app domains aliased t, reporting each under its app's current name.
std::string domainSelect(std::string_view rest) {
  // The column order here must match scanDomain, which reads by position. The text in rest becomes
  // part of the SQL, so callers put only fixed text there and pass values through ? parameters.
  return fmt::format(
      "SELECT t.domain, {}, t.status, t.last_error, t.created_at, t.active_at "
      "FROM app_domain t {} {}",
      kJoinedAppName, kChildAppJoin, rest);
}

Status scanDomain(Row& row, Domain* d) {
  // active_at is NULL until a time is set, so it is read into an optional first. On NULL the
  // record's field is left untouched, which means d must arrive with it empty.
  std::optional<int64_t> active;
  VN_TRY(row.Scan(&d->domain, &d->app_name, &d->status, &d->last_error, &d->created_at,
                  &active));
  if (active) d->active_at = Time::FromUnix(*active);
  return Ok();
}

Status scanAllowedDomain(Row& row, AllowedDomain* d) {
  return row.Scan(&d->domain, &d->created_at);
}

}  // namespace

Status Store::AddDomain(const store::Domain& d) {
  return withConn([&](Conn& c) {
    // The app name is bound twice, once for the app_name column and once for the lookup that
    // yields app_id. The record's last_error and active_at are ignored: a new row starts with an
    // empty error and no active time.
    return mapUnique(
        execStatus(c.Exec(
            fmt::format("INSERT INTO app_domain (domain, app_name, app_id, status, last_error, "
                        "created_at) VALUES (?, ?, {}, ?, '', ?)",
                        kAppIDOfName),
            {d.domain, d.app_name, d.app_name, d.status, d.created_at})),
        ErrDomainInUse);
  });
}

Result<store::Domain> Store::Domain(std::string_view name) {
  return withConn([&](Conn& c) {
    return queryOne<store::Domain>(c, domainSelect("WHERE t.domain = ?"), {name},
                                   ErrDomainNotFound, scanDomain);
  });
}

Result<std::vector<store::Domain>> Store::Domains(std::string_view app_name) {
  return withConn([&](Conn& c) {
    // Filters by the app's identifier rather than the stored name, so an unknown app gives an
    // empty list, not an error.
    return queryList<store::Domain>(
        c, domainSelect(fmt::format("WHERE t.app_id = {} ORDER BY t.created_at", kIDOfNamedApp)),
        {app_name}, scanDomain);
  });
}

Result<std::vector<store::Domain>> Store::AllDomains() {
  // Without an ORDER BY, the order of the result is not fixed.
  return withConn(
      [&](Conn& c) { return queryList<store::Domain>(c, domainSelect(""), {}, scanDomain); });
}

Result<std::map<std::string, std::vector<std::string>>> Store::ActiveDomains() {
  return withConn([&](Conn& c) -> Result<std::map<std::string, std::vector<std::string>>> {
    VN_ASSIGN_OR_RETURN(auto domains,
                        queryList<store::Domain>(
                            c, domainSelect("WHERE t.status = 'active' ORDER BY t.created_at"),
                            {}, scanDomain));
    std::map<std::string, std::vector<std::string>> out;
    // Rows arrive oldest first, so each app's names keep that order. An app without active domains
    // gets no entry.
    for (store::Domain& d : domains) out[d.app_name].push_back(std::move(d.domain));
    return out;
  });
}

Status Store::SetDomainStatus(std::string_view name, std::string_view status,
                              std::string_view last_error, std::optional<Time> active_at) {
  std::optional<int64_t> active;
  if (active_at) active = active_at->Unix();
  return withConn([&](Conn& c) {
    // Every call overwrites all three columns: passing no active_at clears a time recorded
    // earlier, so a caller that wants to keep it must pass it again.
    return checkAffected(
        c.Exec("UPDATE app_domain SET status = ?, last_error = ?, active_at = ? WHERE domain = ?",
               {status, last_error, nullableInt(active), name}),
        ErrDomainNotFound);
  });
}

Status Store::DeleteDomain(std::string_view name) {
  return withConn([&](Conn& c) {
    // Deleting an absent name succeeds, unlike RemoveAllowedDomain.
    return execStatus(c.Exec("DELETE FROM app_domain WHERE domain = ?", {name}));
  });
}

// One statement: a name already present keeps its first time, and the
// record gets the stored time either way.
Status Store::AddAllowedDomain(store::AllowedDomain* d) {
  return withConn([&](Conn& c) -> Status {
    // Setting domain to itself changes nothing, but makes RETURNING yield the existing row; DO
    // NOTHING would return no row for a duplicate. The created_at passed in is ignored and
    // overwritten.
    VN_ASSIGN_OR_RETURN(
        d->created_at,
        queryOne<Time>(c,
                       "INSERT INTO allowed_domain (domain, created_at) VALUES (?, ?) "
                       "ON CONFLICT(domain) DO UPDATE SET domain = domain RETURNING created_at",
                       {d->domain, Time::Now()}, ErrAllowedDomainNotFound, scanOne<Time>));
    return Ok();
  });
}

Result<std::vector<store::AllowedDomain>> Store::AllowedDomains() {
  return withConn([&](Conn& c) {
    return queryList<store::AllowedDomain>(
        c, "SELECT domain, created_at FROM allowed_domain ORDER BY domain", {},
        scanAllowedDomain);
  });
}

Result<bool> Store::DomainAllowed(std::string_view name) {
  return withConn([&](Conn& c) -> Result<bool> {
    // Reads a list rather than one row so that an absent name gives false instead of an error.
    VN_ASSIGN_OR_RETURN(auto rows,
                        queryList<int64_t>(c, "SELECT 1 FROM allowed_domain WHERE domain = ?",
                                           {name}, scanOne<int64_t>));
    return !rows.empty();
  });
}

Status Store::RemoveAllowedDomain(std::string_view name) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("DELETE FROM allowed_domain WHERE domain = ?", {name}),
                         ErrAllowedDomainNotFound);
  });
}

}  // namespace vennic::store
