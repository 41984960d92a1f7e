// Snapshot records, settings and the registry mirror.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/fields.h"
#include "store/internal.h"
#include "store/store.h"

namespace vennic::store {

namespace {

using SnapshotRecord = Snapshot;

// The shared SELECT of the snapshot reads; rest holds the WHERE and ORDER BY parts. It is pasted
// in as SQL, so values belong in bound parameters. The five columns must stay in the order
// scanSnapshot reads them.
std::string selectSnapshots(std::string_view rest) {
  return fmt::format("SELECT t.id, {}, t.label, t.created_at, t.auto FROM snapshot t {} {}",
                     kJoinedAppName, kChildAppJoin, rest);
}

Status scanSnapshot(Row& row, SnapshotRecord* s) {
  return row.Scan(&s->id, &s->app_name, &s->label, &s->created_at, &s->is_auto);
}

// Inserts or replaces one snapshot row under app_name, resolving its app_id.
std::string upsertSnapshotSQL() {
  // The kAppIDOfName fragment holds a placeholder of its own, so the statement takes six values
  // and the app name is bound twice in a row.
  return fmt::format(
      "INSERT OR REPLACE INTO snapshot (id, app_name, app_id, label, created_at, auto) "
      "VALUES (?, ?, {}, ?, ?, ?)",
      kAppIDOfName);
}

Status upsertSnapshots(Tx& tx, std::string_view app_name,
                       const std::vector<SnapshotRecord>& snapshots) {
  // Prepared once and bound anew for each snapshot. The app_name argument is used rather than the
  // name in each record, so snapshots recorded under another name end up under this one.
  VN_ASSIGN_OR_RETURN(Stmt st, tx.Prepare(upsertSnapshotSQL()));
  for (const auto& s : snapshots) {
    VN_TRY(st.Bind({s.id, app_name, app_name, s.label, s.created_at, boolToInt(s.is_auto)}));
    VN_TRY(st.Exec());
  }
  return Ok();
}

// The twelve app columns the mirror writes; every other column takes its default.
constexpr const char* kMirroredAppColumns[] = {"id",        "name",        "port", "host",
                                               "owner_id",  "disk_kb",     "created_at",
                                               "image_tag", "uid",         "powered_off",
                                               "kind",      "base_uuid"};

// An SQL condition that holds for a row whose every column outside the
// mirrored twelve still has its default value.
Result<std::string> otherColumnsAtDefault(Tx& tx) {
  // The columns are read from the live table, so one added by a later migration is covered without
  // a change here.
  VN_ASSIGN_OR_RETURN(Stmt info, tx.Prepare("SELECT name, dflt_value FROM pragma_table_info('app')"));
  // Starting from "1" lets each column append its own AND, and leaves a true condition if there is
  // none to add.
  std::string cond = "1";
  for (;;) {
    VN_ASSIGN_OR_RETURN(bool more, info.Step());
    if (!more) break;
    Row row = info.row();
    std::string name = row.Text(0);
    if (std::find(std::begin(kMirroredAppColumns), std::end(kMirroredAppColumns), name) !=
        std::end(kMirroredAppColumns)) {
      continue;
    }
    // dflt_value is the default as SQL text, so it can stand in the condition as it is. IS also
    // matches NULL with NULL, which = would not. A column x with default 0 and a column y without
    // one give: 1 AND "x" IS 0 AND "y" IS NULL.
    cond += fmt::format(" AND \"{}\" IS {}", name, row.IsNull(1) ? "NULL" : row.Text(1));
  }
  return cond;
}

// Leaves the app table holding exactly `apps`, as deleting every row and
// inserting each given app would. Control sends its whole mirror again and
// again, mostly unchanged, so a row that such an insert would write again
// as it is (its twelve columns equal, every other column at its default)
// stays, and only the others are deleted and inserted.
Status replaceApps(Tx& tx, const std::vector<store::App>& apps) {
  // Maps a name to its index in apps. The keys are views into apps, and of two apps with the same
  // name the first is entered, so the second is never marked as kept.
  std::unordered_map<std::string_view, size_t> given;
  given.reserve(apps.size());
  for (size_t i = 0; i < apps.size(); ++i) given.emplace(apps[i].name, i);
  std::vector<bool> kept(apps.size(), false);
  // Rowids are collected and deleted after the scan, so the table does not change while it is
  // being read.
  std::vector<int64_t> stale;
  size_t rows = 0;
  {
    VN_ASSIGN_OR_RETURN(std::string fresh, otherColumnsAtDefault(tx));
    VN_ASSIGN_OR_RETURN(
        Stmt st, tx.Prepare(fmt::format("SELECT rowid, id, name, port, host, owner_id, disk_kb, "
                                        "created_at, image_tag, uid, powered_off, kind, "
                                        "base_uuid, {} FROM app",
                                        fresh)));
    for (;;) {
      VN_ASSIGN_OR_RETURN(bool more, st.Step());
      if (!more) break;
      ++rows;
      Row r = st.row();
      std::string name = r.Text(2);
      auto it = given.find(name);
      bool same = false;
      // A given app can keep one row at most; a second row of the same name counts as stale.
      if (it != given.end() && !kept[it->second]) {
        const store::App& a = apps[it->second];
        // Column 0 is the rowid, 1 to 12 are the mirrored columns and 13 is the condition from
        // otherColumnsAtDefault. A row that differs in just one unmirrored column is therefore
        // written again, which resets that column.
        same = r.Text(1) == a.id && r.Int(3) == a.port && r.Text(4) == a.host &&
               r.Text(5) == a.owner_id && r.Int(6) == a.disk_kb &&
               r.Int(7) == a.created_at.Unix() && r.Text(8) == a.image_tag && r.Int(9) == a.uid &&
               r.Int(10) == boolToInt(a.powered_off) && r.Text(11) == a.kind &&
               r.Text(12) == a.base_uuid && r.Int(13) != 0;
      }
      if (same) {
        kept[it->second] = true;
      } else {
        // Covers rows of apps no longer given as well as changed ones; the latter are inserted
        // again below.
        stale.push_back(r.Int(0));
      }
    }
  }
  // When no row is kept, one statement does the work of a delete per row. This also holds for an
  // empty table, where both counts are 0.
  if (stale.size() == rows) {
    VN_TRY(tx.Exec("DELETE FROM app"));
  } else if (!stale.empty()) {
    VN_ASSIGN_OR_RETURN(Stmt del, tx.Prepare("DELETE FROM app WHERE rowid = ?"));
    for (int64_t rowid : stale) {
      VN_TRY(del.Bind({rowid}));
      VN_TRY(del.Exec());
    }
  }
  VN_ASSIGN_OR_RETURN(
      Stmt st, tx.Prepare("INSERT INTO app (id, name, port, host, owner_id, disk_kb, "
                          "created_at, image_tag, uid, powered_off, kind, base_uuid) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
  // Inserts come after the deletes because non-zero ports are unique. If two apps swap ports 10001
  // and 10002, both old rows are stale and already gone, so neither insert collides.
  for (size_t i = 0; i < apps.size(); ++i) {
    if (kept[i]) continue;
    const auto& a = apps[i];
    VN_TRY(st.Bind({a.id, a.name, a.port, a.host, a.owner_id, a.disk_kb, a.created_at,
                    a.image_tag, a.uid, boolToInt(a.powered_off), a.kind, a.base_uuid}));
    VN_TRY(st.Exec());
  }
  return Ok();
}

}  // namespace

// ---- JSON ----

namespace {

// One field list serves both encoding and reading, so the keys cannot drift apart; R is the const
// or the mutable record. The member is_auto goes under the key "auto".
template <typename IO, typename R>
Status SnapshotFields(IO& io, R& s) {
  VN_TRY(io("id", s.id));
  VN_TRY(io("app_name", s.app_name));
  VN_TRY(io.Omit("label", s.label));
  VN_TRY(io("created_at", s.created_at));
  VN_TRY(io("auto", s.is_auto));
  return Ok();
}

}  // namespace

Json SnapshotToJSON(const Snapshot& s) {
  return fields::Encode(s, [](auto& io, auto& r) { return SnapshotFields(io, r); });
}

Result<Snapshot> SnapshotFromJSON(const Json& j) {
  // Anything but an object is refused before the fields are read.
  if (!j.is_object()) return Error::New("snapshot: expected a JSON object");
  Snapshot s;
  VN_TRY(fields::Read(j, &s, [](auto& io, auto& r) { return SnapshotFields(io, r); }));
  return s;
}

// ---- snapshots ----

Status Store::AddSnapshot(const SnapshotRecord& s) {
  return withConn([&](Conn& c) -> Status {
    // A plain INSERT: an id already stored is an error here, whereas upsertSnapshots replaces the
    // row. The app's id is looked up within the same statement.
    VN_TRY(c.Exec(fmt::format("INSERT INTO snapshot (id, app_name, app_id, label, created_at, "
                              "auto) VALUES (?, ?, {}, ?, ?, ?)",
                              kAppIDOfName),
                  {s.id, s.app_name, s.app_name, s.label, s.created_at, boolToInt(s.is_auto)}));
    return Ok();
  });
}

// Inside the members of Store the name Snapshot means this method, which is why the bodies use the
// alias SnapshotRecord for the type.
Result<Snapshot> Store::Snapshot(std::string_view id) {
  return withConn([&](Conn& c) {
    return queryOne<SnapshotRecord>(c, selectSnapshots("WHERE t.id = ?"), {id},
                                    ErrSnapshotNotFound, scanSnapshot);
  });
}

Result<std::vector<Snapshot>> Store::Snapshots(std::string_view app_name) {
  return withConn([&](Conn& c) {
    // Rows are matched by the id of the app that has this name now, not by the name stored with
    // the snapshot. Newest come first; equal times have no fixed order.
    return queryList<SnapshotRecord>(
        c,
        selectSnapshots(
            fmt::format("WHERE t.app_id = {} ORDER BY t.created_at DESC", kIDOfNamedApp)),
        {app_name}, scanSnapshot);
  });
}

Result<std::vector<Snapshot>> Store::AllSnapshots() {
  return withConn([&](Conn& c) {
    return queryList<SnapshotRecord>(c, selectSnapshots("ORDER BY t.created_at DESC"), {},
                                     scanSnapshot);
  });
}

Status Store::DeleteSnapshot(std::string_view id) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("DELETE FROM snapshot WHERE id = ?", {id}), ErrSnapshotNotFound,
                         Affected::kUnchecked);
  });
}

Status Store::ReplaceNodeMirror(const std::vector<store::App>& apps,
                                const std::vector<SnapshotRecord>& snapshots) {
  // Apps and snapshots change in one transaction. The apps go first, since both the id lookup and
  // the final delete depend on the new app table.
  auto replace = [&](Tx& tx) -> Status {
    VN_TRY(replaceApps(tx, apps));
    {
      // The app table now holds exactly the given apps, so each snapshot's
      // app_id is looked up among them here rather than by a sub-select.
      std::unordered_map<std::string_view, std::string_view> id_of;
      id_of.reserve(apps.size());
      for (const auto& a : apps) {
        // An app without an id is left out, so its snapshots are treated below like those of an
        // unknown app and get an empty app_id.
        if (!a.id.empty()) id_of.emplace(a.name, a.id);
      }
      // Insert or replace the whole row; a row that already holds these
      // values is left as it is rather than deleted and written again.
      VN_ASSIGN_OR_RETURN(
          Stmt st, tx.Prepare("INSERT INTO snapshot (id, app_name, app_id, label, created_at, "
                              "auto) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
                              "app_name = excluded.app_name, app_id = excluded.app_id, "
                              "label = excluded.label, created_at = excluded.created_at, "
                              "auto = excluded.auto WHERE app_name IS NOT excluded.app_name OR "
                              "app_id IS NOT excluded.app_id OR label IS NOT excluded.label OR "
                              "created_at IS NOT excluded.created_at OR "
                              "auto IS NOT excluded.auto"));
      // The WHERE of the statement compares with IS NOT because <> against NULL gives NULL, which
      // would skip a needed update when one side is NULL.
      for (const auto& s : snapshots) {
        auto it = id_of.find(s.app_name);
        std::string_view app_id = it == id_of.end() ? std::string_view() : it->second;
        VN_TRY(st.Bind({s.id, s.app_name, app_id, s.label, s.created_at, boolToInt(s.is_auto)}));
        VN_TRY(st.Exec());
      }
    }
    // Removal goes by app, not by the given list: a snapshot whose app is gone is deleted, even
    // one just inserted, while a stored snapshot missing from the list stays as long as its app
    // does.
    VN_TRY(tx.Exec("DELETE FROM snapshot WHERE app_name NOT IN (SELECT name FROM app)"));
    return Ok();
  };
  return changeApps([&](Conn& c) { return runTx(c, replace); },
                    [&] {
                      std::vector<std::pair<std::string, int64_t>> index;
                      index.reserve(apps.size());
                      for (const auto& a : apps) index.emplace_back(a.name, a.uid);
                      // The in-memory index from app name to uid is replaced whole, to match the
                      // table that was just replaced.
                      app_index_.Reset(std::move(index));
                    });
}

Status Store::PutMovedSnapshots(std::string_view app_name,
                                const std::vector<SnapshotRecord>& snapshots) {
  // All rows are written or none. Snapshots of the app with other ids stay, unlike in
  // ReplaceAppSnapshots.
  return inTx([&](Tx& tx) { return upsertSnapshots(tx, app_name, snapshots); });
}

Status Store::ReplaceAppSnapshots(std::string_view app_name,
                                  const std::vector<SnapshotRecord>& snapshots) {
  return inTx([&](Tx& tx) -> Status {
    // The lookup comes first so that an unknown app ends with ErrNoRows before anything is
    // deleted.
    VN_ASSIGN_OR_RETURN(std::string id,
                        queryOne<std::string>(tx.conn(), "SELECT id FROM app WHERE name = ?",
                                              {app_name}, ErrNoRows, scanOne<std::string>));
    // Deleting before the insert drops snapshots absent from the new list; an empty list leaves
    // the app with none.
    VN_TRY(tx.Exec(fmt::format("DELETE FROM snapshot WHERE {}", kRowsOfApp),
                   {id, id, app_name}));
    return upsertSnapshots(tx, app_name, snapshots);
  });
}

// ---- settings ----

Status Store::SetSetting(std::string_view key, std::string_view value) {
  return withConn([&](Conn& c) -> Status {
    // One row per key: setting a key again overwrites its value.
    VN_TRY(c.Exec("INSERT INTO setting (key, value) VALUES (?, ?) "
                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  {key, value}));
    return Ok();
  });
}

Result<std::map<std::string, std::string>> Store::Settings() {
  return withConn([&](Conn& c) -> Result<std::map<std::string, std::string>> {
    using Pair = std::pair<std::string, std::string>;
    VN_ASSIGN_OR_RETURN(auto pairs, queryList<Pair>(c, "SELECT key, value FROM setting", {},
                                                    [](Row& row, Pair* p) {
                                                      return row.Scan(&p->first, &p->second);
                                                    }));
    return std::map<std::string, std::string>(pairs.begin(), pairs.end());
  });
}

Result<std::string> Store::Setting(std::string_view key) {
  return withConn([&](Conn& c) -> Result<std::string> {
    auto v = queryOne<std::string>(c, "SELECT value FROM setting WHERE key = ?", {key}, ErrNoRows,
                                   scanOne<std::string>);
    // A key never set reads as the empty text, the same as one set to an empty value. Other errors
    // are passed on.
    if (!v.ok() && v.error().Is(ErrNoRows)) return std::string();
    return v;
  });
}

}  // namespace vennic::store
