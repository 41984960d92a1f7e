/*
 * Tests how the store keeps snapshots, mirrors apps and snapshots, and holds settings, all against
 * a real database. The snapshot tests start from two apps written with ReplaceNodeMirror, change
 * state through Store methods, and compare the rows read back, order included. Where a state or a
 * column is out of reach of those methods, raw SQL goes through StoreTestPeer, for example to
 * plant rows with an empty app_id or to read a query plan. The last tests cover the JSON form,
 * settings, and reopening a database file.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/internal.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace vennic::store {
namespace {

using P = StoreTestPeer;

// Sets only fields that ReplaceNodeMirror stores, so a record built here can be compared whole
// with the row read back. powered_off is mirrored too and stays at its default.
App mirrored(const std::string& name, const std::string& id, int64_t port) {
  App a;
  a.id = id;
  a.name = name;
  a.port = port;
  a.host = "node-1";
  a.owner_id = "u_1";
  a.disk_kb = 10;
  a.created_at = Time::FromUnix(1700000000);
  a.image_tag = "img";
  // Each port gets its own block of 65536 uids: 10001 gives 1065536 and 10002 gives 1131072. Two
  // apps on one port therefore share a uid as well.
  a.uid = 1000000 + (port - 10000) * 65536;
  a.kind = "";
  a.base_uuid = "b-uuid";
  return a;
}

Snapshot snap(const std::string& id, const std::string& app, int64_t at, bool is_auto = true,
              const std::string& label = "") {
  // The values follow the field order of Snapshot, not the parameter order: the label comes before
  // the time.
  return Snapshot{id, app, label, Time::FromUnix(at), is_auto};
}

// Keeps the order of the list, so comparing the result also checks how a listing is sorted.
std::vector<std::string> ids(const std::vector<Snapshot>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

class SnapshotTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    a = mirrored("a", "aaaaaaaaaaaa", 10001);
    b = mirrored("b", "bbbbbbbbbbbb", 10002);
    // Written through the mirror so that the rows equal a and b in full; later tests compare whole
    // records against them.
    ASSERT_OK(store->ReplaceNodeMirror({a, b}, {}));
  }
  App a, b;
};

TEST_F(SnapshotTest, AddReadListDelete) {
  ASSERT_OK(store->AddSnapshot(snap("s-old", "a", 100, true, "before deploy")));
  ASSERT_OK(store->AddSnapshot(snap("s-new", "a", 300, false)));
  ASSERT_OK(store->AddSnapshot(snap("s-b", "b", 200)));
  auto s = store->Snapshot("s-old");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, snap("s-old", "a", 100, true, "before deploy"));
  // Listings run newest first: the times 300, 200 and 100 give s-new, s-b, s-old, although s-old
  // was added first.
  EXPECT_EQ(ids(*store->Snapshots("a")), (std::vector<std::string>{"s-new", "s-old"}));
  EXPECT_EQ(ids(*store->AllSnapshots()), (std::vector<std::string>{"s-new", "s-b", "s-old"}));

  EXPECT_TRUE(store->Snapshot("nope").error().Is(ErrSnapshotNotFound));
  // An unknown app name gives an empty list and deleting an unknown id succeeds; only reading a
  // single unknown id is an error.
  auto none = store->Snapshots("unknown-app");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_OK(store->DeleteSnapshot("nope"));
  ASSERT_OK(store->DeleteSnapshot("s-old"));
  EXPECT_TRUE(store->Snapshot("s-old").error().Is(ErrSnapshotNotFound));

  // The id alone must be unique: another time does not help, and SQLite's own message reaches the
  // caller unchanged.
  Status dup = store->AddSnapshot(snap("s-new", "a", 1));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: snapshot.id");
}

TEST_F(SnapshotTest, MirrorReplacesAppsWithControlsFields) {
  // These calls move both kinds of field away from a's values: powered_off and the disk usage are
  // mirrored, while archived, private, the limits and the title are not.
  ASSERT_OK(store->SetAppPoweredOff("a", true));
  ASSERT_OK(store->UpdateAppUsage("a", 999));
  ASSERT_OK(store->SetAppArchived("a", true));
  ASSERT_OK(store->SetAppPrivate("a", true));
  ASSERT_OK(store->UpdateAppLimits("a", 1, 2, 3));
  ASSERT_OK(store->SetAppTitle("a", "t"));
  App a2 = a;
  a2.powered_off = false;
  // Fields control does not mirror are dropped on the way in.
  a2.archived = true;
  a2.title = "ignored";
  a2.memory_limit_mb = 77;
  // b is not in the list, so its row goes. The disk usage falls from 999 back to the 10 that a2
  // carries.
  ASSERT_OK(store->ReplaceNodeMirror({a2}, {}));
  auto got = store->Apps();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], a);  // exactly the mirrored twelve fields, the rest defaults
}

// The tables already hold what control sends again: only the fields it
// does not mirror changed locally, and they still go back to their defaults.
TEST_F(SnapshotTest, RepeatedMirrorStillResetsLocalFields) {
  ASSERT_OK(store->SetAppArchived("a", true));
  ASSERT_OK(store->SetAppPrivate("a", true));
  ASSERT_OK(store->UpdateAppLimits("a", 1, 2, 3));
  ASSERT_OK(store->SetAppTitle("a", "t"));
  ASSERT_OK(store->ReplaceNodeMirror({a, b}, {}));
  auto got = store->Apps();
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], a);
  EXPECT_EQ((*got)[1], b);
  // The same list again with one name twice fails as a whole and keeps the rows.
  Status dup = store->ReplaceNodeMirror({a, b, a}, {});
  ASSERT_FALSE(dup.ok());
  // rfind with position 0 tests for a prefix. The column is left open because the repeated app
  // clashes on name, port and id at once.
  EXPECT_EQ(dup.error().message().rfind("UNIQUE constraint failed: app.", 0), 0u)
      << dup.error().message();
  got = store->Apps();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 2u);
}

TEST_F(SnapshotTest, MirrorCases) {
  struct Case {
    const char* what;
    std::vector<Snapshot> before;  // rows the node has (added under their app)
    std::vector<App> apps;
    std::vector<Snapshot> given;
    std::vector<Snapshot> want;  // AllSnapshots afterwards
  } cases[] = {
      {"empty mirror empties both tables", {snap("s1", "a", 1)}, {}, {}, {}},
      {"known snapshot takes control's fields, unlisted one of a present app stays",
       {snap("s1", "a", 1, true), snap("s2", "a", 2)},
       {a},
       {snap("s1", "a", 1, false, "from control")},
       {snap("s2", "a", 2), snap("s1", "a", 1, false, "from control")}},
      {"snapshot of an app not listed is inserted and then dropped",
       {},
       {a},
       {snap("s1", "a", 1), snap("sx", "zzz", 2)},
       {snap("s1", "a", 1)}},
      {"rows of an app that is gone are dropped", {snap("s1", "b", 1)}, {a}, {}, {}},
  };
  for (const auto& tc : cases) {
    ASSERT_OK(store->ReplaceNodeMirror({a, b}, {}));
    // The mirror keeps unlisted snapshots of apps that are present, so without this delete rows
    // would leak between cases: s1 left by the third case would make the fourth case's AddSnapshot
    // fail as a duplicate.
    ASSERT_OK(P::Exec(*store, "DELETE FROM snapshot"));
    for (const auto& s : tc.before) ASSERT_OK(store->AddSnapshot(s));
    ASSERT_OK(store->ReplaceNodeMirror(tc.apps, tc.given));
    EXPECT_EQ(*store->AllSnapshots(), tc.want) << tc.what;
    EXPECT_EQ(store->Apps()->size(), tc.apps.size()) << tc.what;
  }
}

TEST_F(SnapshotTest, SnapshotUnderAnEarlierNameIsDroppedUnlessRewritten) {
  ASSERT_OK(store->AddSnapshot(snap("s1", "a", 1)));
  ASSERT_OK(store->AddSnapshot(snap("s2", "a", 2)));
  App renamed = a;
  // Only the name changes and the identifier stays. Matching by identifier alone would keep s1,
  // yet it is dropped because its row still says "a"; s2 survives because the mirror gives it
  // again under "a2".
  renamed.name = "a2";
  ASSERT_OK(store->ReplaceNodeMirror({renamed}, {snap("s2", "a2", 2)}));
  EXPECT_EQ(*store->AllSnapshots(), (std::vector<Snapshot>{snap("s2", "a2", 2)}));
}

TEST_F(SnapshotTest, FailingMirrorChangesNothing) {
  ASSERT_OK(store->AddSnapshot(snap("s1", "a", 1)));
  // Each pair below is built for one clash: x and x differ in id and port, 10003 is shared under
  // different names and ids, and the repeated id comes with its own name and port.
  App dup_name = mirrored("x", "cccccccccccc", 10003);
  App dup_port = mirrored("y", "dddddddddddd", 10003);
  App dup_id = mirrored("z", "cccccccccccc", 10004);
  App same_name = mirrored("x", "eeeeeeeeeeee", 10005);
  struct Case {
    std::vector<App> apps;
    std::string want;
  } cases[] = {
      {{dup_name, same_name}, "UNIQUE constraint failed: app.name"},
      {{dup_name, dup_port}, "UNIQUE constraint failed: app.port"},
      {{dup_name, dup_id}, "UNIQUE constraint failed: app.id"},
  };
  for (const auto& tc : cases) {
    Status st = store->ReplaceNodeMirror(tc.apps, {snap("s9", "x", 9)});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), tc.want);
    // Neither a nor b is in the failing list, so finding both shows that the removal of old rows
    // is undone along with the inserts.
    EXPECT_EQ(*store->Apps(), (std::vector<App>{a, b}));
    EXPECT_EQ(*store->AllSnapshots(), (std::vector<Snapshot>{snap("s1", "a", 1)}));
  }
}

TEST_F(SnapshotTest, PutMovedSnapshotsStoresUnderTheGivenName) {
  ASSERT_OK(store->PutMovedSnapshots("b", {snap("m1", "somewhere-else", 5), snap("m2", "a", 6)}));
  EXPECT_EQ(ids(*store->Snapshots("b")), (std::vector<std::string>{"m2", "m1"}));
  // DISTINCT folds the two rows into one only if both carry b's name and b's identifier, whatever
  // app name the records came with.
  EXPECT_EQ(P::Rows(*store, "SELECT DISTINCT app_name, app_id FROM snapshot"),
            (Rows{{"b", b.id}}));
}

TEST_F(SnapshotTest, ReplaceAppSnapshots) {
  ASSERT_OK(store->AddSnapshot(snap("a1", "a", 1)));
  ASSERT_OK(store->AddSnapshot(snap("b1", "b", 1)));
  ASSERT_OK(P::Exec(*store,
                    "INSERT INTO snapshot (id, app_name, app_id, created_at) VALUES "
                    "('a-legacy', 'a', '', 1), ('other-legacy', 'q', '', 1)"));
  // Replaces the rows with a's identifier and also the id-less row written under the name "a".
  // other-legacy has no identifier either but another name, so it stays. The new row is stored
  // under "a", not the "x" it carries.
  ASSERT_OK(store->ReplaceAppSnapshots("a", {snap("a2", "x", 2)}));
  EXPECT_EQ(P::Rows(*store, "SELECT id, app_name FROM snapshot ORDER BY id"),
            (Rows{{"a2", "a"}, {"b1", "b"}, {"other-legacy", "q"}}));
  // An unknown app is an error here, not an empty replacement, and n1 must not be left behind.
  Status missing = store->ReplaceAppSnapshots("nope", {snap("n1", "nope", 1)});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNoRows));
  EXPECT_TRUE(store->Snapshot("n1").error().Is(ErrSnapshotNotFound));

  // An app without an identifier replaces only its own id-less rows, never
  // those of other apps.
  ASSERT_OK(P::Exec(*store, "INSERT INTO app (name, port, host, created_at) VALUES ('old', 0, 'n', 1)"));
  ASSERT_OK(P::Exec(*store,
                    "INSERT INTO snapshot (id, app_name, app_id, created_at) VALUES "
                    "('old-1', 'old', '', 1)"));
  ASSERT_OK(store->ReplaceAppSnapshots("old", {snap("old-2", "old", 2)}));
  EXPECT_EQ(P::Rows(*store, "SELECT id, app_name, app_id FROM snapshot ORDER BY id"),
            (Rows{{"a2", "a", a.id}, {"b1", "b", b.id}, {"old-2", "old", ""},
                  {"other-legacy", "q", ""}}));
}

// Listings name each row's app by its identifier: one index search per row,
// not a scan of every app.
TEST_F(SnapshotTest, ChildRowsFindTheirAppByIndex) {
  std::string plan;
  for (const auto& row : P::Rows(*store, fmt::format("EXPLAIN QUERY PLAN SELECT {} FROM snapshot t {}",
                                                       kJoinedAppName, kChildAppJoin))) {
    // The last column of EXPLAIN QUERY PLAN holds the readable step, such as a SCAN or a SEARCH
    // with its index.
    plan += row.back() + "\n";
  }
  EXPECT_NE(plan.find("SEARCH a USING INDEX app_id_idx"), std::string::npos) << plan;
}

// A listing names each row by the current name of the app with its app_id,
// and by the name it was written under when that id is empty or matches no
// app; an app without identifier never claims the id-less rows.
TEST_F(SnapshotTest, RowsAreNamedByTheirAppsCurrentName) {
  ASSERT_OK(P::Exec(*store, "INSERT INTO app (name, port, host, created_at) VALUES ('noid', 0, 'n', 1)"));
  // The times fall from 6 to 1, so the newest-first listing returns the rows in the order written
  // here. The placeholder {0} is a's identifier, which s-before-rename carries under the older
  // name "old-a".
  ASSERT_OK(P::Exec(*store,
                    fmt::format("INSERT INTO snapshot (id, app_name, app_id, created_at) VALUES "
                                "('s-a', 'a', '{0}', 6), ('s-before-rename', 'old-a', '{0}', 5), "
                                "('s-empty-id', 'legacy', '', 4), ('s-empty-id-b', 'b', '', 3), "
                                "('s-noid', 'noid', '', 2), ('s-gone', 'gone', 'cccccccccccc', 1)",
                                a.id)));
  ASSERT_OK(store->RenameApp("a", "a2"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"s-a", "a2"},           {"s-before-rename", "a2"}, {"s-empty-id", "legacy"},
      {"s-empty-id-b", "b"},   {"s-noid", "noid"},        {"s-gone", "gone"}};
  auto all = store->AllSnapshots();
  ASSERT_TRUE(all.ok()) << all.error().message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& s : *all) got.emplace_back(s.id, s.app_name);
  EXPECT_EQ(got, want);
  // Reading one snapshot must resolve the name by the same rule as the listing.
  for (const auto& [id, name] : want) {
    auto one = store->Snapshot(id);
    ASSERT_TRUE(one.ok()) << id;
    EXPECT_EQ(one->app_name, name) << id;
  }
  // s-before-rename was written as "old-a", so it is found through the app's identifier. The
  // id-less rows stay out.
  EXPECT_EQ(ids(*store->Snapshots("a2")), (std::vector<std::string>{"s-a", "s-before-rename"}));
}

// The join that names child rows searches the app ids' index once per row
// in every child table.
TEST_F(SnapshotTest, ChildRowJoinSearchesTheAppIndex) {
  for (std::string_view table : {"snapshot", "token", "app_domain", "app_event"}) {
    std::string plan;
    for (const auto& row : P::Rows(*store, fmt::format("EXPLAIN QUERY PLAN SELECT {} FROM {} t {}",
                                                         kJoinedAppName, table, kChildAppJoin))) {
      plan += row.back() + "\n";
    }
    // The child table must be the outer loop, so that each of its rows drives one lookup in app.
    EXPECT_NE(plan.find("SCAN t"), std::string::npos) << table << "\n" << plan;
    // LEFT-JOIN matters as much as the index: a row whose app is gone must stay in the listing
    // under its stored name. The text is SQLite's own wording and may change with the library.
    EXPECT_NE(plan.find("SEARCH a USING INDEX app_id_idx (id=?) LEFT-JOIN"), std::string::npos)
        << table << "\n" << plan;
  }
}

TEST(SnapshotJSONTest, KeysAndOmittedLabel) {
  Snapshot s = snap("20261216-045216-manual-a1b2c3", "blog", 0, false);
  // Comparing the whole text fixes the key order too, and shows that an empty label leaves no key
  // behind.
  EXPECT_EQ(DumpJSON(SnapshotToJSON(s)),
            "{\"id\":\"20261216-045216-manual-a1b2c3\",\"app_name\":\"blog\",\"created_at\":\"" +
                Time::FromUnix(0).RFC3339() + "\",\"auto\":false}");
  s.label = "v1";
  s.is_auto = true;
  Json j = SnapshotToJSON(s);
  EXPECT_EQ(j["label"], "v1");
  // Goes through text rather than the Json value, so the time is also parsed back from its written
  // form.
  auto back = SnapshotFromJSON(*ParseJSON(DumpJSON(j)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);
}

using SettingTest = StoreFixture;

TEST_F(SettingTest, SetReadAndList) {
  // An absent key reads as empty text without an error, just like "other", which is stored empty.
  // Only Settings tells the two apart.
  auto absent = store->Setting("agent_version");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(*absent, "");
  ASSERT_OK(store->SetSetting("agent_version", "0.48.0"));
  ASSERT_OK(store->SetSetting("agent_version", "0.48.1"));
  ASSERT_OK(store->SetSetting("other", ""));
  EXPECT_EQ(*store->Setting("agent_version"), "0.48.1");
  EXPECT_EQ(*store->Settings(),
            (std::map<std::string, std::string>{{"agent_version", "0.48.1"}, {"other", ""}}));
}

TEST_F(SettingTest, ReopeningAtTheCurrentVersionChangesNothing) {
  ASSERT_OK(store->SetSetting("k", "v"));
  // SQLite raises this number on every schema change, so an equal value after reopening shows that
  // the second open altered no table or index.
  auto cookie = P::Rows(*store, "PRAGMA schema_version");
  ASSERT_OK(store->Close());
  auto again = NewStore(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(P::Rows(**again, "PRAGMA schema_version"), cookie);
  EXPECT_EQ(P::Rows(**again, "SELECT version FROM schema_version"), (Rows{{"64"}}));
  EXPECT_EQ(*(*again)->Settings(), (std::map<std::string, std::string>{{"k", "v"}}));
}

}  // namespace
}  // namespace vennic::store
