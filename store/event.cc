/*
 * Writes and lists the event log of an app. AddEvent inserts an event and then trims that app's
 * log to the newest kAppEventsKept; AppEvents reads it back newest first under the app's current
 * name.
 */
#include "store/event.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Json EventToJSON(const Event& e) {
  return fields::Encode(e, [](auto& io, auto& r) -> Status {
    VN_TRY(io("ID", r.id));
    VN_TRY(io("AppName", r.app_name));
    VN_TRY(io("CreatedAt", r.created_at));
    VN_TRY(io("Actor", r.actor));
    VN_TRY(io("Level", r.level));
    VN_TRY(io("Action", r.action));
    return io("Detail", r.detail);
  });
}

namespace {

// Reads by position, so the order must match the SELECT in AppEvents.
Status scanEvent(Row& row, Event* e) {
  return row.Scan(&e->id, &e->app_name, &e->created_at, &e->actor, &e->level, &e->action,
                  &e->detail);
}

}  // namespace

// Events written when no app had the name carry an empty identifier: they
// are neither listed nor pruned here, and go with the removal of an app of
// that name.
Status Store::AddEvent(const store::Event& e) {
  return withConn([&](Conn& c) -> Status {
    // The name is bound twice: for its own column and for the app_id lookup. If the insert fails,
    // nothing is pruned.
    VN_TRY(execStatus(c.Exec(
        fmt::format("INSERT INTO app_event (app_name, app_id, created_at, actor, level, action, "
                    "detail) VALUES (?, {}, ?, ?, ?, ?, ?)",
                    kAppIDOfName),
        {e.app_name, e.app_name, e.created_at, e.actor, e.level, e.action, e.detail})));
    // Newest here means highest id, while AppEvents sorts by created_at, so a backdated event is
    // kept as long as its id is recent. The identifier lookup appears twice, hence the name twice.
    return execStatus(c.Exec(
        fmt::format("DELETE FROM app_event WHERE app_id = {0} AND id NOT IN "
                    "(SELECT id FROM app_event WHERE app_id = {0} ORDER BY id DESC LIMIT {1})",
                    kIDOfNamedApp, kAppEventsKept),
        {e.app_name, e.app_name}));
  });
}

Result<std::vector<store::Event>> Store::AppEvents(std::string_view app_name, int64_t limit) {
  return withConn([&](Conn& c) {
    return queryList<store::Event>(
        c,
        fmt::format("SELECT t.id, {}, t.created_at, t.actor, t.level, t.action, t.detail "
                    "FROM app_event t {} WHERE t.app_id = {} "
                    "ORDER BY t.created_at DESC, t.id DESC LIMIT ?",
                    kJoinedAppName, kChildAppJoin, kIDOfNamedApp),
        {app_name, limit}, scanEvent);
  });
}

}  // namespace vennic::store
