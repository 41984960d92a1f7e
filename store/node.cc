/*
 * Stores nodes by name and turns them into JSON. Registration is an insert that becomes an update
 * when the name exists, which lets it be repeated without losing the join time. After that, small
 * setters each change one column, and they differ in how they treat a name with no row: approval
 * reports it, while the others and removal succeed without effect. Reads go through scanNode,
 * which folds failures into ErrNodeNotFound.
 */
#include "store/node.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// Empty stats, ssh_host, host_key and version get no key. Both times are written even when unset,
// as 0001-01-01T00:00:00Z.
Json NodeToJSON(const Node& n) {
  return fields::Encode(n, [](auto& io, auto& r) -> Status {
    VN_TRY(io("name", r.name));
    VN_TRY(io("address", r.address));
    VN_TRY(io.Omit("stats", r.stats));
    VN_TRY(io("joined_at", r.joined_at));
    VN_TRY(io("last_seen", r.last_seen));
    VN_TRY(io.Omit("ssh_host", r.ssh_host));
    VN_TRY(io.Omit("host_key", r.host_key));
    VN_TRY(io.Omit("version", r.version));
    return io("status", r.status);
  });
}

namespace {

// Must list the columns in the order scanNode reads them. The token columns are left out: they are
// filled on insert and not read back here.
constexpr std::string_view kNodeColumns =
    "name, address, joined_at, last_seen, stats, ssh_host, host_key, version, status";

// Any failure to read a node row reads as "node not found".
Status scanNode(Row& row, Node* n) {
  // The times are read as plain integers and converted afterwards, so a node that has not been
  // seen yet comes out with the zero time.
  int64_t joined = 0, seen = 0;
  Status st = row.Scan(&n->name, &n->address, &joined, &seen, &n->stats, &n->ssh_host,
                       &n->host_key, &n->version, &n->status);
  if (!st.ok()) return ErrNodeNotFound;
  n->joined_at = timeIfSet(joined);
  n->last_seen = timeIfSet(seen);
  return Ok();
}

}  // namespace

namespace {

// Inserts a node first seen now with the given status; on an existing name
// runs the given update instead.
Status ensureNode(Conn& c, std::string_view name, std::string_view address,
                  std::string_view status, std::string_view on_conflict) {
  // The update clause becomes part of the SQL text, so it has to be a fixed string, as in the two
  // callers below. In it, "excluded" means the row that could not be inserted. Neither caller's
  // clause names joined_at, so a node that joined at 1000 still shows 1000 after registering
  // again.
  return execStatus(c.Exec(
      fmt::format("INSERT INTO node (name, address, token_hash, token_expires_at, joined_at, "
                  "status) VALUES (?, ?, '', 0, ?, ?) ON CONFLICT(name) DO UPDATE SET {}",
                  on_conflict),
      {name, address, Time::Now(), status}));
}

}  // namespace

Status Store::EnsureNode(std::string_view name, std::string_view address) {
  return withConn([&](Conn& c) {
    return ensureNode(c, name, address, "approved",
                      "address = excluded.address, status = 'approved'");
  });
}

// An approved node stays approved.
Status Store::EnsurePendingNode(std::string_view name, std::string_view address) {
  return withConn([&](Conn& c) {
    return ensureNode(c, name, address, "pending", "address = excluded.address");
  });
}

// The status is stored as given, with no check that it is "approved" or "pending".
Status Store::SetNodeApproval(std::string_view name, std::string_view status) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("UPDATE node SET status = ? WHERE name = ?", {status, name}),
                         ErrNodeNotFound, Affected::kLenient);
  });
}

Result<store::Node> Store::Node(std::string_view name) {
  return withConn([&](Conn& c) -> Result<store::Node> {
    auto r = queryOne<store::Node>(
        c, fmt::format("SELECT {} FROM node WHERE name = ?", kNodeColumns), {name},
        ErrNodeNotFound, scanNode);
    // Covers failures of the query itself as well as of the row, so a caller cannot tell a missing
    // node from a failed read.
    if (!r.ok()) return ErrNodeNotFound;
    return r;
  });
}

// A single unreadable row fails the whole list with ErrNodeNotFound; no partial list is returned.
Result<std::vector<store::Node>> Store::Nodes() {
  return withConn([&](Conn& c) {
    return queryList<store::Node>(
        c, fmt::format("SELECT {} FROM node ORDER BY name", kNodeColumns), {}, scanNode);
  });
}

namespace {

// The unchecked single-column updates of a node.
Status setNodeColumn(Conn& c, std::string_view column, const Arg& value, std::string_view name) {
  // A placeholder can stand for a value but not for a column name, so the column is formatted into
  // the text and must be a literal from the callers. The affected rows are not checked: an unknown
  // name changes nothing and returns ok.
  return execStatus(
      c.Exec(fmt::format("UPDATE node SET {} = ? WHERE name = ?", column), {value, name}));
}

}  // namespace

Status Store::SetNodeSeen(std::string_view name, Time t) {
  return withConn([&](Conn& c) { return setNodeColumn(c, "last_seen", t, name); });
}

Status Store::SetNodeStats(std::string_view name, std::string_view stats) {
  return withConn([&](Conn& c) { return setNodeColumn(c, "stats", stats, name); });
}

Status Store::SetNodeVersion(std::string_view name, std::string_view version) {
  return withConn([&](Conn& c) { return setNodeColumn(c, "version", version, name); });
}

Status Store::SetNodeSSHHost(std::string_view name, std::string_view ssh_host) {
  return withConn([&](Conn& c) { return setNodeColumn(c, "ssh_host", ssh_host, name); });
}

Status Store::SetNodeHostKey(std::string_view name, std::string_view host_key) {
  return withConn([&](Conn& c) { return setNodeColumn(c, "host_key", host_key, name); });
}

// Removing a name that has no row succeeds, so the call can be repeated.
Status Store::RemoveNode(std::string_view name) {
  return withConn(
      [&](Conn& c) { return execStatus(c.Exec("DELETE FROM node WHERE name = ?", {name})); });
}

}  // namespace vennic::store
