// The app registry: the App record, its JSON form and the Store methods on
// the app table.
#include <fmt/format.h>

#include "base/fields.h"

#include "store/internal.h"
#include "store/store.h"

namespace vennic::store {

namespace {

using AppRecord = App;

// The 23 columns every app read selects, in this order.
constexpr std::string_view kAppColumns =
    "id, name, port, host, owner_id, disk_kb, created_at, image_tag, powered_off, uid, "
    "archived, private, memory_limit_mb, disk_limit_mb, cpu_milli, tabs, soft_deleted_at, "
    "listed, kind, title, pinned, last_active_at, base_uuid";

// The argument is pasted into the SQL as it stands, so callers pass fixed clauses with
// placeholders and bind the values separately.
std::string selectApps(std::string_view rest) {
  return fmt::format("SELECT {} FROM app {}", kAppColumns, rest);
}

// The targets must match kAppColumns one for one, in the same order; a mismatch between columns of
// the same type would fill the wrong fields without an error. The two times that may be unset are
// read as integers, so that 0 becomes the zero time.
Status scanApp(Row& row, AppRecord* a) {
  int64_t soft_deleted = 0, last_active = 0;
  VN_TRY(row.Scan(&a->id, &a->name, &a->port, &a->host, &a->owner_id, &a->disk_kb,
                  &a->created_at, &a->image_tag, &a->powered_off, &a->uid, &a->archived,
                  &a->is_private, &a->memory_limit_mb, &a->disk_limit_mb, &a->cpu_milli,
                  &a->tabs, &soft_deleted, &a->listed, &a->kind, &a->title, &a->pinned,
                  &last_active, &a->base_uuid));
  a->soft_deleted_at = timeOrZero(soft_deleted);
  a->last_active_at = timeOrZero(last_active);
  return Ok();
}

// Child tables that carry app_name and app_id, in the order an app's rows
// are removed.
constexpr std::string_view kNamedChildTables[] = {"app_key", "assistant_session", "snapshot",
                                                  "app_domain", "app_event"};
// Child tables keyed by app_id alone, in removal order.
constexpr std::string_view kIDChildTables[] = {"app_usage",  "app_collaborator",
                                               "pending_viewer", "app_viewer",
                                               "app_connection", "app_assistant"};

}  // namespace

// ---- JSON ----

namespace {

// Writing and reading share this one list, so a field added here appears in both directions under
// the same key. Omit leaves a field out when it holds its empty value, such as a false listed or a
// blank title.
template <typename IO, typename R>
Status AppFields(IO& io, R& a) {
  VN_TRY(io("id", a.id));
  VN_TRY(io("name", a.name));
  VN_TRY(io("port", a.port));
  VN_TRY(io("host", a.host));
  VN_TRY(io("owner_id", a.owner_id));
  VN_TRY(io("disk_kb", a.disk_kb));
  VN_TRY(io("created_at", a.created_at));
  VN_TRY(io("image_tag", a.image_tag));
  VN_TRY(io("uid", a.uid));
  VN_TRY(io("powered_off", a.powered_off));
  VN_TRY(io("archived", a.archived));
  VN_TRY(io("soft_deleted_at", a.soft_deleted_at));
  VN_TRY(io.Omit("listed", a.listed));
  VN_TRY(io.Omit("pinned", a.pinned));
  VN_TRY(io("last_active_at", a.last_active_at));
  VN_TRY(io("private", a.is_private));
  VN_TRY(io("memory_limit_mb", a.memory_limit_mb));
  VN_TRY(io("disk_limit_mb", a.disk_limit_mb));
  VN_TRY(io("cpu_milli", a.cpu_milli));
  VN_TRY(io("tabs", a.tabs));
  VN_TRY(io.Omit("title", a.title));
  VN_TRY(io.Omit("kind", a.kind));
  VN_TRY(io.Omit("base_uuid", a.base_uuid));
  return Ok();
}

}  // namespace

Json AppToJSON(const App& a) {
  return fields::Encode(a, [](auto& io, auto& r) { return AppFields(io, r); });
}

// Anything but an object is refused before the fields are read, and an error from a field is
// passed on, so the caller never gets a half-filled record.
Result<App> AppFromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("app: expected a JSON object");
  App a;
  VN_TRY(fields::Read(j, &a, [](auto& io, auto& r) { return AppFields(io, r); }));
  return a;
}

// ---- reads ----

Result<App> Store::App(std::string_view name) {
  return withConn([&](Conn& c) {
    return queryOne<AppRecord>(c, selectApps("WHERE name = ?"), {name}, ErrAppNotFound, scanApp);
  });
}

Result<App> Store::AppByUID(int64_t uid) {
  // uid is not unique: of several rows the one first by name, every time.
  return withConn([&](Conn& c) {
    return queryOne<AppRecord>(c, selectApps("WHERE uid = ? ORDER BY name LIMIT 1"), {uid},
                               ErrAppNotFound, scanApp);
  });
}

// Finds another app that occupies a uid, either directly or through its port. An app with uid 0
// that is not a chat counts as a holder when its port equals port_of_uid. For uid 7 and
// port_of_uid 9000, an app with uid 0 on port 9000 is therefore a match. Passing 0 as port_of_uid
// turns the second test off. The app named by except is never reported, and ErrAppNotFound means
// that the uid is free.
Result<std::string> Store::AppNameHoldingUID(int64_t uid, int64_t port_of_uid, std::string_view except) {
  return withConn([&](Conn& c) {
    return queryOne<std::string>(
        c,
        "SELECT name FROM app WHERE name != ?1 AND (uid = ?2 OR (uid = 0 AND kind != 'chat' AND ?3 != 0 AND port = ?3)) "
        "ORDER BY name LIMIT 1",
        {except, uid, port_of_uid}, ErrAppNotFound, scanOne<std::string>);
  });
}

Result<std::string> Store::AppHost(std::string_view name) {
  return withConn([&](Conn& c) {
    return queryOne<std::string>(c, "SELECT host FROM app WHERE name = ?", {name},
                                 ErrAppNotFound, scanOne<std::string>);
  });
}

Result<std::vector<App>> Store::Apps() {
  return withConn(
      [&](Conn& c) { return queryList<AppRecord>(c, selectApps("ORDER BY name"), {}, scanApp); });
}

// Soft-deleted apps are listed too, so the length of this list can exceed the counts below, which
// leave them out.
Result<std::vector<App>> Store::AppsByOwner(std::string_view owner_id) {
  return withConn([&](Conn& c) {
    return queryList<AppRecord>(c, selectApps("WHERE owner_id = ? ORDER BY name"), {owner_id},
                                scanApp);
  });
}

namespace {
// The kind is matched exactly: '' counts the apps without a kind, and an app of a kind other than
// '' and 'chat' appears in neither count. An aggregate without GROUP BY yields one row even when
// nothing matches, so an owner without apps gets 0 and not an error.
Result<int64_t> countApps(Conn& c, std::string_view owner_id, std::string_view kind) {
  return queryOne<int64_t>(
      c, "SELECT COUNT(*) FROM app WHERE owner_id = ? AND soft_deleted_at = 0 AND kind = ?",
      {owner_id, kind}, Error::New("count gave no row"), scanOne<int64_t>);
}
}  // namespace

Result<int64_t> Store::AppCountByOwner(std::string_view owner_id) {
  return withConn([&](Conn& c) { return countApps(c, owner_id, ""); });
}

Result<int64_t> Store::ChatCountByOwner(std::string_view owner_id) {
  return withConn([&](Conn& c) { return countApps(c, owner_id, "chat"); });
}

// There is no filter, so the port of an archived or soft-deleted app still counts as used until
// its row is removed. A port held by two rows appears twice.
Result<std::vector<int64_t>> Store::UsedPorts() {
  return withConn([&](Conn& c) {
    return queryList<int64_t>(c, "SELECT port FROM app ORDER BY port", {}, scanOne<int64_t>);
  });
}

// Soft-deleted chats are included, so their uids stay taken as long as the row exists.
Result<std::vector<int64_t>> Store::UsedChatUIDs() {
  return withConn([&](Conn& c) {
    return queryList<int64_t>(c, "SELECT uid FROM app WHERE kind = 'chat' ORDER BY uid", {},
                              scanOne<int64_t>);
  });
}

// Tags of archived and soft-deleted apps count as in use, since those rows still refer to the
// image. The blank tag is skipped because it names none.
Result<std::set<std::string>> Store::ImageTagsInUse() {
  return withConn([&](Conn& c) -> Result<std::set<std::string>> {
    VN_ASSIGN_OR_RETURN(auto tags,
                        queryList<std::string>(
                            c, "SELECT DISTINCT image_tag FROM app WHERE image_tag != ''", {},
                            scanOne<std::string>));
    return std::set<std::string>(tags.begin(), tags.end());
  });
}

// ---- writes ----

Status Store::AddApp(AppRecord* a) {
  // Both defaults are written into the caller's record before the insert, so the caller can read
  // the id afterwards; they stay there even if the insert fails.
  if (a->created_at.IsZero()) a->created_at = Time::Now();
  if (a->id.empty()) a->id = randomID();
  return changeApps(
      [&](Conn& c) -> Status {
        // Only these twelve columns are taken from the record. Limits, tabs, flags such as
        // archived and pinned, and the usage start from the defaults of the table, whatever the
        // record holds; the setters below change them.
        VN_TRY(c.Exec(
            "INSERT INTO app (id, name, port, host, owner_id, created_at, image_tag, uid, "
            "private, kind, title, base_uuid) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {a->id, a->name, a->port, a->host, a->owner_id, a->created_at, a->image_tag, a->uid,
             boolToInt(a->is_private), a->kind, a->title, a->base_uuid}));
        return Ok();
      },
      [&] { app_index_.Put(a->name, a->uid); });
}

namespace {
// One "UPDATE app SET <column> = ? WHERE name = ?".
template <typename V>
Status setColumn(Conn& c, std::string_view column, const V& value, std::string_view name,
                 Affected mode) {
  // The column name becomes part of the SQL text, since a placeholder can stand for a value but
  // not for a column. It must be a fixed name from this code. The value and the app name are
  // bound.
  return checkAffected(
      c.Exec(fmt::format("UPDATE app SET {} = ? WHERE name = ?", column), {value, name}),
      ErrAppNotFound, mode);
}
}  // namespace

// Each use defines one Store method. expr is evaluated inside that method and may refer to its
// parameter value, which is how flags become integers and times become seconds. It suits just the
// columns that the uid index does not hold: a change of name or uid has to go through changeApps.
#define VN_APP_SETTER(Method, Type, column, expr, mode)                          \
  Status Store::Method(std::string_view name, Type value) {                       \
    return withConn([&](Conn& c) { return setColumn(c, column, expr, name, mode); }); \
  }

VN_APP_SETTER(SetAppTitle, std::string_view, "title", value, Affected::kChecked)
VN_APP_SETTER(SetAppKind, std::string_view, "kind", value, Affected::kChecked)
VN_APP_SETTER(UpdateAppHost, std::string_view, "host", value, Affected::kChecked)
VN_APP_SETTER(SetAppPort, int64_t, "port", value, Affected::kChecked)
VN_APP_SETTER(SetAppArchived, bool, "archived", boolToInt(value), Affected::kUnchecked)
VN_APP_SETTER(SetAppSoftDeleted, Time, "soft_deleted_at", unixOrZero(value), Affected::kChecked)
VN_APP_SETTER(SetAppTabs, std::string_view, "tabs", value, Affected::kChecked)
VN_APP_SETTER(SetAppPrivate, bool, "private", boolToInt(value), Affected::kUnchecked)
VN_APP_SETTER(SetAppListed, bool, "listed", boolToInt(value), Affected::kChecked)
VN_APP_SETTER(SetAppPinned, bool, "pinned", boolToInt(value), Affected::kChecked)
VN_APP_SETTER(SetAppLastActive, Time, "last_active_at", value.Unix(), Affected::kChecked)
VN_APP_SETTER(SetAppPoweredOff, bool, "powered_off", boolToInt(value), Affected::kUnchecked)
VN_APP_SETTER(UpdateAppUsage, int64_t, "disk_kb", value, Affected::kChecked)

#undef VN_APP_SETTER

Status Store::SetAppUID(std::string_view name, int64_t uid) {
  // The index maps uids to names, so it must follow this column. That is why this setter is not
  // made by the macro above.
  return changeApps(
      [&](Conn& c) { return setColumn(c, "uid", uid, name, Affected::kUnchecked); },
      [&] { app_index_.SetUID(name, uid); });
}

// One statement sets all three limits, so a reader never sees a mix of old and new ones. To change
// one of them, the caller must pass the current values of the others.
Status Store::UpdateAppLimits(std::string_view name, int64_t memory_mb, int64_t disk_mb,
                              int64_t cpu_milli) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("UPDATE app SET memory_limit_mb = ?, disk_limit_mb = ?, "
                                "cpu_milli = ? WHERE name = ?",
                                {memory_mb, disk_mb, cpu_milli, name}),
                         ErrAppNotFound);
  });
}

Status Store::SetAppOwner(std::string_view name, std::string_view owner_id) {
  // The app's connection grants belong to its owner and go with the change.
  return inTx([&](Tx& tx) -> Status {
    // The grants are found through the app's name and deleted in the same transaction as the owner
    // change, so a failure of either step keeps both the old owner and the grants.
    VN_TRY(tx.Exec(fmt::format("DELETE FROM app_connection WHERE app_id = {}", kIDOfNamedApp),
                   {name}));
    VN_TRY(tx.Exec("UPDATE app SET owner_id = ? WHERE name = ?", {owner_id, name}));
    return Ok();
  });
}

Status Store::RenameApp(std::string_view old_name, std::string_view new_name) {
  auto rename = [&](Tx& tx) -> Status {
    auto res = tx.Exec("UPDATE app SET name = ? WHERE name = ?", {new_name, old_name});
    // A clash on the unique name becomes ErrAppNameInUse, which a caller can tell apart from other
    // database errors; those pass through mapUnique unchanged.
    if (!res.ok()) return mapUnique(Status(res.error()), ErrAppNameInUse);
    // An unknown old name must stop here. The steps below look at the new name alone and could
    // otherwise touch the session of a different app.
    VN_TRY(checkAffected(res, ErrAppNotFound));
    // The assistant session is keyed by name. A row without an identifier
    // under the new name belongs to no app (saved for a name that had no
    // app, or left by renaming an app without one); it gives way to the
    // renamed app, whose own session takes the name and whose later saves
    // would otherwise land in it. An app without an identifier has no
    // session of its own to carry over, and the id-less sessions of other
    // apps are never touched.
    VN_TRY(tx.Exec(fmt::format("DELETE FROM assistant_session WHERE app_id = '' AND app_name = ? "
                               "AND EXISTS {}",
                               kIDOfNamedApp),
                   {new_name, new_name}));
    // The app already has its new name at this point, so its id is looked up under that name. The
    // first value is the name to store and the second one serves the lookup. The delete above must
    // come first to clear the name.
    VN_TRY(tx.Exec(fmt::format("UPDATE assistant_session SET app_name = ? WHERE app_id = {}",
                               kIDOfNamedApp),
                   {new_name, new_name}));
    return Ok();
  };
  // The three statements commit together, and the index takes over the new name only after runTx
  // has succeeded.
  return changeApps([&](Conn& c) { return runTx(c, rename); },
                    [&] { app_index_.Rename(old_name, new_name); });
}

Status Store::RemoveApp(std::string_view name) {
  return changeApps(
      [&](Conn& c) -> Status {
        // The record is read before anything is deleted, because the child rows are found by its
        // id and name, which are gone with the app row. An unknown name ends here with
        // ErrAppNotFound and nothing deleted.
        VN_ASSIGN_OR_RETURN(AppRecord a, queryOne<AppRecord>(c, selectApps("WHERE name = ?"),
                                                             {name}, ErrAppNotFound, scanApp));
        VN_TRY(c.Exec("DELETE FROM app WHERE name = ?", {name}));
        // These tables carry the name as well as the id, so the condition is given both: the id
        // twice and then the name. Rows of an app without an id can thus be found by name.
        for (std::string_view table : kNamedChildTables) {
          VN_TRY(c.Exec(fmt::format("DELETE FROM {} WHERE {}", table, kRowsOfApp),
                        {a.id, a.id, a.name}));
        }
        // Keyed by identifier alone: an app without one owns none of these rows.
        for (std::string_view table : kIDChildTables) {
          VN_TRY(c.Exec(fmt::format("DELETE FROM {} WHERE {}", table, kRowsOfAppID),
                        {a.id, a.id}));
        }
        // Tokens use the same condition by id and name as the first group of tables and go last.
        VN_TRY(c.Exec(fmt::format("DELETE FROM token WHERE {}", kRowsOfApp),
                      {a.id, a.id, a.name}));
        return Ok();
      },
      [&] { app_index_.Erase(name); });
}

// ---- the index by uid ----

Result<std::string> Store::AppNameByUID(int64_t uid) {
  std::string name;
  // A yes or no from the index is final and needs no database access. This holds only as long as
  // each write to a name or uid goes through changeApps.
  switch (app_index_.NameByUID(uid, &name)) {
    case AppIndex::Found::kYes:
      return name;
    case AppIndex::Found::kNo:
      return ErrAppNotFound;
    case AppIndex::Found::kUnknown:
      break;
  }
  // Not read yet, or the store is closed (which the turn reports).
  return withConn([&](Conn& c) -> Result<std::string> {
    // The index is filled for later calls, but this call is answered by its own query. The result
    // is thus right even when loading fails. If several apps share the uid, the first by name is
    // returned, as in AppByUID.
    loadAppIndex(c);
    return queryOne<std::string>(c, "SELECT name FROM app WHERE uid = ? ORDER BY name LIMIT 1",
                                 {uid}, ErrAppNotFound, scanOne<std::string>);
  });
}

// Replaces the whole index with what the table holds now. If the read fails, the index is
// invalidated rather than left with old pairs that may no longer match, and lookups go to the
// table again.
void Store::loadAppIndex(Conn& c) {
  auto rows = queryList<std::pair<std::string, int64_t>>(
      c, "SELECT name, uid FROM app", {}, [](Row& row, std::pair<std::string, int64_t>* out) {
        return row.Scan(&out->first, &out->second);
      });
  if (rows.ok()) {
    app_index_.Reset(std::move(*rows));
  } else {
    app_index_.Invalidate();
  }
}

// Runs a write that touches names or uids and keeps the index in step with it. applied runs only
// after write has succeeded and within the same withConn call, so it should change the index
// exactly as the write changed the table. Callers therefore put the SQL in the first function and
// the index change in the second.
Status Store::changeApps(const std::function<Status(Conn&)>& write,
                         const std::function<void()>& applied) {
  return withConn([&](Conn& c) -> Status {
    Status st = write(c);
    if (st.ok()) {
      applied();
    } else {
      // A failed write may have changed some rows before its error, so the index is read again
      // from the table instead of being assumed unchanged. The caller still gets the error of the
      // write, not one from the reload.
      loadAppIndex(c);
    }
    return st;
  });
}

}  // namespace vennic::store
