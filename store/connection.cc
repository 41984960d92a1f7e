/*
 * Stores users' connections and the grants that open them to apps, and encodes both for JSON.
 * Reads of whole connections go through one column list and one scan routine, with each Store
 * method supplying only the joins, conditions and order. Writes turn database outcomes into the
 * store's own errors: a taken slug becomes ErrConnectionNameInUse and, where the affected rows are
 * checked, an unknown id becomes ErrConnectionNotFound. A grant is a row of app_connection pairing
 * an app's id with a connection's id, so grants can be added, revoked and counted without touching
 * the connection itself.
 */
#include "store/connection.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// The secret is the one stored column without a key here, so the JSON does not carry it. A column
// added to the table stays out of the JSON until it gets a line here.
Json ConnectionToJSON(const Connection& c) {
  return fields::Encode(c, [](auto& io, auto& r) -> Status {
    VN_TRY(io("ID", r.id));
    VN_TRY(io("UserID", r.user_id));
    VN_TRY(io("Slug", r.slug));
    VN_TRY(io("Provider", r.provider));
    VN_TRY(io("Kind", r.kind));
    VN_TRY(io("Label", r.label));
    VN_TRY(io("Scopes", r.scopes));
    VN_TRY(io("Meta", r.meta));
    VN_TRY(io("CreatedAt", r.created_at));
    VN_TRY(io("Status", r.status));
    VN_TRY(io("DefaultGrant", r.default_grant));
    VN_TRY(io("Icon", r.icon));
    return io("Managed", r.managed);
  });
}

Json GrantedAppRefToJSON(const GrantedAppRef& r) {
  return fields::Encode(r, [](auto& io, auto& r) -> Status {
    VN_TRY(io("Name", r.name));
    VN_TRY(io("Title", r.title));
    VN_TRY(io("Kind", r.kind));
    return io("Archived", r.archived);
  });
}

namespace {

// The fourteen columns of a connection table aliased c.
constexpr std::string_view kConnectionColumns =
    "c.id, c.user_id, c.slug, c.provider, c.kind, c.label, c.secret, c.scopes, c.meta, "
    "c.created_at, c.status, c.default_grant, c.icon, c.managed";

// Fields are filled by position, so this order must match kConnectionColumns. Swapping two text
// columns in just one of the places, say slug and label, would raise no error and put each value
// in the wrong field.
Status scanConnection(Row& row, Connection* c) {
  return row.Scan(&c->id, &c->user_id, &c->slug, &c->provider, &c->kind, &c->label, &c->secret,
                  &c->scopes, &c->meta, &c->created_at, &c->status, &c->default_grant, &c->icon,
                  &c->managed);
}

// The text in rest follows the FROM clause directly, so it may hold joins, a WHERE or just an
// ORDER BY. It becomes part of the SQL: write values as placeholders and pass them in args. Joined
// tables need an alias other than c.
Result<std::vector<Connection>> connectionList(Conn& c, std::string_view rest, Args args) {
  return queryList<Connection>(
      c, fmt::format("SELECT {} FROM connection c {}", kConnectionColumns, rest), args,
      scanConnection);
}

// Meant for conditions that pick out a single row, such as an id or a user with a slug; no match
// gives ErrConnectionNotFound.
Result<Connection> oneConnection(Conn& c, std::string_view where, Args args) {
  return queryOne<Connection>(
      c, fmt::format("SELECT {} FROM connection c WHERE {}", kConnectionColumns, where), args,
      ErrConnectionNotFound, scanConnection);
}

}  // namespace

// Fills in a missing id and status in the caller's object before the insert, so the caller can
// read the new id afterwards. Both stay set if the insert fails, and a retry with the same object,
// perhaps under another slug, reuses the id. The creation time is stored as given, so the caller
// must set it.
Status Store::AddConnection(store::Connection* conn) {
  if (conn->id.empty()) conn->id = randomID("cn_");
  if (conn->status.empty()) conn->status = "ok";
  return withConn([&](Conn& c) {
    return mapUnique(
        execStatus(c.Exec(
            "INSERT INTO connection (id, user_id, slug, provider, kind, label, secret, scopes, "
            "meta, created_at, status, default_grant, icon, managed) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {conn->id, conn->user_id, conn->slug, conn->provider, conn->kind, conn->label,
             conn->secret, conn->scopes, conn->meta, conn->created_at, conn->status,
             conn->default_grant, conn->icon, conn->managed})),
        ErrConnectionNameInUse);
  });
}

Result<store::Connection> Store::Connection(std::string_view id) {
  return withConn([&](Conn& c) { return oneConnection(c, "c.id = ?", {id}); });
}

// A slug is looked up within one user's connections; on its own it does not identify a connection.
Result<store::Connection> Store::ConnectionBySlug(std::string_view user_id,
                                                  std::string_view slug) {
  return withConn(
      [&](Conn& c) { return oneConnection(c, "c.user_id = ? AND c.slug = ?", {user_id, slug}); });
}

Result<std::vector<store::Connection>> Store::Connections(std::string_view user_id) {
  return withConn([&](Conn& c) {
    return connectionList(c, "WHERE c.user_id = ? ORDER BY c.provider, c.slug", {user_id});
  });
}

// This only lists the connections marked for default granting. It creates no grants; that takes a
// GrantConnection call for each app and connection.
Result<std::vector<store::Connection>> Store::DefaultConnections(std::string_view user_id) {
  return withConn([&](Conn& c) {
    return connectionList(
        c, "WHERE c.user_id = ? AND c.default_grant = 1 ORDER BY c.provider, c.slug", {user_id});
  });
}

// Spans all users, as do ConnectionsByKind and AllConnections. The returned structs include the
// secrets, so a caller showing them to one user has to filter by user_id.
Result<std::vector<store::Connection>> Store::ManagedConnections(std::string_view provider) {
  return withConn([&](Conn& c) {
    return connectionList(c, "WHERE c.provider = ? AND c.managed = 1 ORDER BY c.user_id",
                          {provider});
  });
}

Result<std::vector<store::Connection>> Store::ConnectionsByKind(std::string_view kind) {
  return withConn([&](Conn& c) {
    return connectionList(c, "WHERE c.kind = ? ORDER BY c.user_id, c.slug", {kind});
  });
}

Result<std::vector<store::Connection>> Store::AllConnections() {
  return withConn([&](Conn& c) { return connectionList(c, "ORDER BY c.user_id, c.slug", {}); });
}

// Only connections of the app's current owner count: grants of other users'
// connections stay in the table but are not listed.
Result<std::vector<store::Connection>> Store::AppConnections(std::string_view app_id) {
  return withConn([&](Conn& c) {
    // Ownership is compared at query time. If an app passes from u1 to u2, connections of u1 drop
    // out of this list at once, and they come back if u1 owns the app again, because the grant
    // rows are untouched. An app id that is empty or unknown finds no app row and yields an empty
    // list.
    return connectionList(c,
                          "JOIN app_connection g ON g.connection_id = c.id "
                          "JOIN app a ON a.id = g.app_id AND a.id != '' "
                          "WHERE g.app_id = ? AND c.user_id = a.owner_id "
                          "ORDER BY c.provider, c.slug",
                          {app_id});
  });
}

// Unlike the updates below, this does not check whether a row matched, so an unknown id is not
// reported. The status text is stored as given.
Status Store::SetConnectionStatus(std::string_view id, std::string_view status) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec("UPDATE connection SET status = ? WHERE id = ?", {status, id}));
  });
}

// Only the flag changes; grants already made for this connection stay as they are.
Status Store::SetConnectionDefaultGrant(std::string_view id, bool default_grant) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE connection SET default_grant = ? WHERE id = ?", {default_grant, id}),
        ErrConnectionNotFound);
  });
}

// Leaves scopes and meta alone, for a new secret with the same reach.
Status Store::UpdateConnectionSecretOnly(std::string_view id, std::string_view secret) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("UPDATE connection SET secret = ? WHERE id = ?", {secret, id}),
                         ErrConnectionNotFound);
  });
}

// One statement replaces all three values, so no reader sees the new secret beside the old scopes.
// Empty arguments overwrite too; pass the current values to keep them.
Status Store::UpdateConnectionSecret(std::string_view id, std::string_view secret,
                                     std::string_view scopes, std::string_view meta) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE connection SET secret = ?, scopes = ?, meta = ? WHERE id = ?",
               {secret, scopes, meta, id}),
        ErrConnectionNotFound);
  });
}

Status Store::RenameConnection(std::string_view id, std::string_view slug,
                               std::string_view label, std::string_view icon) {
  return withConn([&](Conn& c) {
    auto res = c.Exec("UPDATE connection SET slug = ?, label = ?, icon = ? WHERE id = ?",
                      {slug, label, icon, id});
    // Two outcomes are told apart: a slug that clashes is mapped first, on the raw result, and an
    // update that ran but matched no row then becomes ErrConnectionNotFound. Saving a connection
    // under the slug it already has is no clash.
    return checkAffected(mapUnique(std::move(res), ErrConnectionNameInUse),
                         ErrConnectionNotFound);
  });
}

// Two statements without a transaction: a failure after the first leaves
// the connection without grants.
Status Store::DeleteConnection(std::string_view id) {
  return withConn([&](Conn& c) -> Status {
    // Grants go first, so a failure between the statements cannot leave grants pointing at a
    // deleted connection. For an unknown id, the second delete is the one that reports it.
    VN_TRY(execStatus(c.Exec("DELETE FROM app_connection WHERE connection_id = ?", {id})));
    return checkAffected(c.Exec("DELETE FROM connection WHERE id = ?", {id}),
                         ErrConnectionNotFound);
  });
}

// Granting twice keeps the first row and its time. Ownership is not compared here; AppConnections
// does that when it reads.
Status Store::GrantConnection(std::string_view app_id, std::string_view connection_id) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        "INSERT INTO app_connection (app_id, connection_id, created_at) VALUES (?, ?, ?) "
        "ON CONFLICT(app_id, connection_id) DO NOTHING",
        {app_id, connection_id, Time::Now()}));
  });
}

Status Store::RevokeConnection(std::string_view app_id, std::string_view connection_id) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec("DELETE FROM app_connection WHERE app_id = ? AND connection_id = ?",
                             {app_id, connection_id}));
  });
}

// Counts grant rows without looking at the app, so it can exceed what GrantedAppRefs returns: with
// three grants, one of them for an app that no longer has a row, this gives 3 and that list has 2
// entries. COUNT always returns a row, so an unknown connection gives 0, not kNone.
Result<int64_t> Store::CountGrants(std::string_view connection_id) {
  return withConn([&](Conn& c) {
    static const Error kNone = Error::New("no row");
    return queryOne<int64_t>(c, "SELECT COUNT(*) FROM app_connection WHERE connection_id = ?",
                             {connection_id}, kNone, scanOne<int64_t>);
  });
}

// Apps that are not archived come first, as false sorts before true. The app's owner is not
// compared with the connection's, so an app can appear here although AppConnections omits this
// connection for it.
Result<std::vector<GrantedAppRef>> Store::GrantedAppRefs(std::string_view connection_id) {
  return withConn([&](Conn& c) {
    return queryList<GrantedAppRef>(
        c,
        "SELECT a.name, a.title, a.kind, a.archived FROM app_connection g "
        "JOIN app a ON a.id = g.app_id AND a.id != '' WHERE g.connection_id = ? "
        "ORDER BY a.archived, a.kind, a.name",
        {connection_id},
        [](Row& row, GrantedAppRef* r) { return row.Scan(&r->name, &r->title, &r->kind, &r->archived); });
  });
}

// Covers the same apps as GrantedAppRefs, but sorted by name alone, so archived apps are mixed in
// with the rest.
Result<std::vector<std::string>> Store::GrantedAppNames(std::string_view connection_id) {
  return withConn([&](Conn& c) {
    return queryList<std::string>(c,
                                  "SELECT a.name FROM app_connection g "
                                  "JOIN app a ON a.id = g.app_id AND a.id != '' "
                                  "WHERE g.connection_id = ? ORDER BY a.name",
                                  {connection_id}, scanOne<std::string>);
  });
}

}  // namespace vennic::store
