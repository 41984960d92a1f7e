/*
 * Checks the store's app methods by writing through them and reading back, either through other
 * store methods or by raw SQL through P. Tests build rows with add, which goes through AddApp, or
 * with addWithoutID, which skips it to leave the id empty. That split matters to the rename and
 * removal tests, where child rows belong to an app by its id or, when they carry none, by its
 * name. RemoveAppTest seeds child tables on top of the same fixture, and the AppJSONTest cases
 * need no store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "store/store.h"
#include "store/testing/fixture.h"

namespace vennic::store {
namespace {

using P = StoreTestPeer;

class AppTest : public StoreFixture {
 protected:
  // With id left empty AddApp generates one and writes it into a, so the returned record carries
  // the id that child rows need. A failed insert is reported but does not stop the test.
  App add(const std::string& name, int64_t port = 0, const std::string& id = "") {
    App a;
    a.name = name;
    a.port = port;
    a.id = id;
    a.host = "node-1";
    a.owner_id = "u_owner";
    a.created_at = Time::FromUnix(1700000000);
    Status st = store->AddApp(&a);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return a;
  }
  // An app row without an identifier, as files from before identifiers have.
  void addWithoutID(const std::string& name) {
    // AddApp would generate an id, so the row is written directly. Several such rows can exist
    // together, as legacy and other do below, so an empty id does not identify an app.
    EXPECT_OK(P::Exec(*store, "INSERT INTO app (name, port, host, created_at) VALUES (?, 0, 'n', 1)",
                      {name}));
  }
};

TEST_F(AppTest, UnknownAndEmpty) {
  auto a = store->App("nope");
  ASSERT_FALSE(a.ok());
  EXPECT_TRUE(a.error().Is(ErrAppNotFound));
  EXPECT_TRUE(store->AppHost("nope").error().Is(ErrAppNotFound));
  EXPECT_TRUE(store->AppByUID(5).error().Is(ErrAppNotFound));
  auto all = store->Apps();
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
}

// Whose a uid is, in one query: a recorded uid, or an ordinary app's port
// when it has none recorded; never the asking app's own, never a port 0.
TEST_F(AppTest, AppNameHoldingUID) {
  add("web", 10001);  // no uid recorded: its port's
  add("talk");
  add("idle", 10002);
  add("zero");
  add("rec", 10003);
  // Raw SQL gives each row the mix under test: talk is a chat with a uid, idle a chat with just a
  // port, rec an ordinary app with both.
  ASSERT_OK(P::Exec(*store, "UPDATE app SET kind = 'chat', uid = 3000000 WHERE name = 'talk'", {}));
  ASSERT_OK(P::Exec(*store, "UPDATE app SET kind = 'chat' WHERE name = 'idle'", {}));
  ASSERT_OK(P::Exec(*store, "UPDATE app SET uid = 5000000 WHERE name = 'rec'", {}));
  struct Case {
    int64_t uid, port;
    std::string except, want;  // "" for none
  } cases[] = {
      {1065536, 10001, "x", "web"},  // its port's
      {1065536, 10001, "web", ""},   // the asking app's own
      {1065536, 0, "x", ""},         // no port given: a port 0 is no one's
      {3000000, 0, "x", "talk"},     // a chat's recorded uid
      {1131072, 10002, "x", ""},     // a chat's port gives none
      {1196608, 10003, "x", ""},     // a recorded uid, not the port's
      {5000000, 0, "x", "rec"},
  };
  // For (1196608, 10003) the port is rec's, but rec has uid 5000000 recorded, so its port no
  // longer counts and nothing is found; (5000000, 0) finds rec by uid alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.uid, c.port, c.except));
    auto got = store->AppNameHoldingUID(c.uid, c.port, c.except);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_TRUE(got.error().Is(ErrAppNotFound));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// AddApp takes a pointer because it writes back what it generated: here the id and the creation
// time that were left empty.
TEST_F(AppTest, AddAppFillsIdentifierAndCreationTime) {
  App a;
  a.name = "blog";
  a.host = "n";
  Time before = Time::Now();
  ASSERT_OK(store->AddApp(&a));
  ASSERT_EQ(a.id.size(), 12u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GE(a.created_at, before);
  auto got = store->App("blog");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, a);
  // A new app has every other field at its default.
  EXPECT_EQ(got->disk_kb, 0);
  EXPECT_FALSE(got->powered_off);
  EXPECT_TRUE(got->soft_deleted_at.IsZero());
  EXPECT_TRUE(got->last_active_at.IsZero());
}

// Each case clashes in one column and is free in the others, so the message can name only that
// column. Two of the cases reuse port 0 without a clash on it: uniqueness covers non-zero ports.
TEST_F(AppTest, AddAppConstraints) {
  add("a", 0, "aaaaaaaaaaaa");
  add("b", 0);  // port 0 is shared freely
  add("c", 10001);
  struct Case {
    const char* what;
    std::string name;
    int64_t port;
    std::string id;
    std::string want;
  } cases[] = {
      {"same name", "a", 0, "", "UNIQUE constraint failed: app.name"},
      {"same non-zero port", "d", 10001, "", "UNIQUE constraint failed: app.port"},
      {"same identifier", "e", 0, "aaaaaaaaaaaa", "UNIQUE constraint failed: app.id"},
  };
  for (const auto& tc : cases) {
    App x;
    x.name = tc.name;
    x.port = tc.port;
    x.id = tc.id;
    x.host = "n";
    Status st = store->AddApp(&x);
    ASSERT_FALSE(st.ok()) << tc.what;
    EXPECT_EQ(st.error().message(), tc.want) << tc.what;
  }
}

// The checked flag tells two kinds of setter apart: true means a missing app gives ErrAppNotFound,
// false means the call still succeeds. A new setter needs an entry here with whichever it
// promises.
TEST_F(AppTest, SettersWriteTheirColumnAndReportMissingAppsAsTheySay) {
  add("a", 10001);
  struct Case {
    const char* what;
    std::function<Status(Store&, std::string_view)> set;
    bool checked;
    std::function<bool(const App&)> applied;
  } cases[] = {
      {"uid", [](Store& s, std::string_view n) { return s.SetAppUID(n, 1065536); }, false,
       [](const App& a) { return a.uid == 1065536; }},
      {"title", [](Store& s, std::string_view n) { return s.SetAppTitle(n, "My blog"); }, true,
       [](const App& a) { return a.title == "My blog"; }},
      {"kind", [](Store& s, std::string_view n) { return s.SetAppKind(n, "chat"); }, true,
       [](const App& a) { return a.kind == "chat"; }},
      {"host", [](Store& s, std::string_view n) { return s.UpdateAppHost(n, "node-2"); }, true,
       [](const App& a) { return a.host == "node-2"; }},
      {"port", [](Store& s, std::string_view n) { return s.SetAppPort(n, 10002); }, true,
       [](const App& a) { return a.port == 10002; }},
      {"archived", [](Store& s, std::string_view n) { return s.SetAppArchived(n, true); }, false,
       [](const App& a) { return a.archived; }},
      {"soft deleted",
       [](Store& s, std::string_view n) { return s.SetAppSoftDeleted(n, Time::FromUnix(1800000000)); },
       true, [](const App& a) { return a.soft_deleted_at == Time::FromUnix(1800000000); }},
      {"tabs", [](Store& s, std::string_view n) { return s.SetAppTabs(n, "[\"logs\"]"); }, true,
       [](const App& a) { return a.tabs == "[\"logs\"]"; }},
      {"private", [](Store& s, std::string_view n) { return s.SetAppPrivate(n, true); }, false,
       [](const App& a) { return a.is_private; }},
      {"listed", [](Store& s, std::string_view n) { return s.SetAppListed(n, true); }, true,
       [](const App& a) { return a.listed; }},
      {"pinned", [](Store& s, std::string_view n) { return s.SetAppPinned(n, true); }, true,
       [](const App& a) { return a.pinned; }},
      {"last active",
       [](Store& s, std::string_view n) { return s.SetAppLastActive(n, Time::FromUnix(1750000000)); },
       true, [](const App& a) { return a.last_active_at == Time::FromUnix(1750000000); }},
      {"powered off", [](Store& s, std::string_view n) { return s.SetAppPoweredOff(n, true); },
       false, [](const App& a) { return a.powered_off; }},
      {"limits",
       [](Store& s, std::string_view n) { return s.UpdateAppLimits(n, 512, 4096, 1500); }, true,
       [](const App& a) {
         return a.memory_limit_mb == 512 && a.disk_limit_mb == 4096 && a.cpu_milli == 1500;
       }},
      {"usage", [](Store& s, std::string_view n) { return s.UpdateAppUsage(n, 123456); }, true,
       [](const App& a) { return a.disk_kb == 123456; }},
  };
  // The cases share app a and nothing is reset between them, so changes pile up: from the tabs
  // case on, a is an archived, soft-deleted chat. The setters and App must keep working on such a
  // row.
  for (const auto& tc : cases) {
    ASSERT_OK(tc.set(*store, "a"));
    auto a = store->App("a");
    ASSERT_TRUE(a.ok());
    EXPECT_TRUE(tc.applied(*a)) << tc.what;
    Status missing = tc.set(*store, "nope");
    if (tc.checked) {
      EXPECT_TRUE(!missing.ok() && missing.error().Is(ErrAppNotFound)) << tc.what;
    } else {
      EXPECT_TRUE(missing.ok()) << tc.what;
    }
  }
  // No setter may create an app for the unknown name, not even those that report success.
  EXPECT_EQ(P::Rows(*store, "SELECT COUNT(*) FROM app"), (Rows{{"1"}}));
}

// Chats and apps are counted apart: chat1 leaves the app count at 2. Soft-deleting b lowers that
// count to 1 although its row stays, and clearing the mark brings it back to 2.
TEST_F(AppTest, SoftDeleteAndCountsByKind) {
  add("a");
  add("b");
  add("chat1");
  ASSERT_OK(store->SetAppKind("chat1", "chat"));
  EXPECT_EQ(*store->AppCountByOwner("u_owner"), 2);
  EXPECT_EQ(*store->ChatCountByOwner("u_owner"), 1);
  ASSERT_OK(store->SetAppSoftDeleted("b", Time::FromUnix(1800000000)));
  EXPECT_EQ(*store->AppCountByOwner("u_owner"), 1);
  // The zero Time undoes a soft deletion. It must reach the column as 0 and read back as IsZero.
  ASSERT_OK(store->SetAppSoftDeleted("b", Time()));
  EXPECT_EQ(P::Rows(*store, "SELECT soft_deleted_at FROM app WHERE name = 'b'"), (Rows{{"0"}}));
  EXPECT_TRUE(store->App("b")->soft_deleted_at.IsZero());
  EXPECT_EQ(*store->AppCountByOwner("u_owner"), 2);
  EXPECT_EQ(*store->AppCountByOwner("someone else"), 0);
}

TEST_F(AppTest, ListsAndOrders) {
  add("zeta", 10003);
  add("alpha", 0);
  add("mid", 10001);
  add("beta", 0);
  ASSERT_OK(store->SetAppKind("zeta", "chat"));
  ASSERT_OK(store->SetAppUID("zeta", 70000));
  ASSERT_OK(store->SetAppKind("beta", "chat"));
  ASSERT_OK(store->SetAppUID("beta", 60000));
  ASSERT_OK(P::Exec(*store, "UPDATE app SET image_tag = 'v1' WHERE name IN ('alpha', 'mid')"));
  ASSERT_OK(P::Exec(*store, "UPDATE app SET image_tag = 'v2', owner_id = 'u_2' WHERE name = 'beta'"));
  std::vector<std::string> names;
  auto all = store->Apps();
  ASSERT_TRUE(all.ok());
  for (const auto& a : *all) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "mid", "zeta"}));
  names.clear();
  auto owned = store->AppsByOwner("u_owner");
  ASSERT_TRUE(owned.ok());
  for (const auto& a : *owned) names.push_back(a.name);
  // zeta is a chat and still listed: AppsByOwner does not filter by kind, unlike AppCountByOwner.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "mid", "zeta"}));
  // One entry per app, chats included and duplicates kept: alpha and beta both give 0, so callers
  // must expect repeated zeros.
  EXPECT_EQ(*store->UsedPorts(), (std::vector<int64_t>{0, 0, 10001, 10003}));
  EXPECT_EQ(*store->UsedChatUIDs(), (std::vector<int64_t>{60000, 70000}));
  // v1 is on two apps and comes once; zeta has no tag, and the empty string is left out.
  EXPECT_EQ(*store->ImageTagsInUse(), (std::set<std::string>{"v1", "v2"}));
  EXPECT_EQ(*store->AppHost("mid"), "node-1");
}

// Three apps share one uid, and the smallest name must win each time. Without a fixed order the
// query could return whichever row it met first.
TEST_F(AppTest, AppByUIDGivesTheSameRowEveryTime) {
  // Rows inserted in the opposite order of their names, and a third one
  // rewritten so its physical position changes.
  add("zeta");
  add("alpha");
  add("beta");
  for (const char* n : {"zeta", "alpha", "beta"}) ASSERT_OK(store->SetAppUID(n, 1065536));
  ASSERT_OK(store->RenameApp("beta", "omega"));
  for (int i = 0; i < 5; ++i) {
    auto a = store->AppByUID(1065536);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->name, "alpha");
  }
}

// The index by uid against the table, after each kind of write: every
// lookup gives what AppByUID reads from the table at that moment.
TEST_F(AppTest, AppNameByUIDFollowsEveryWriteToTheTable) {
  const std::vector<int64_t> uids = {0, 1065536, 1131072, 1196608};
  // The table is the reference: AppNameByUID must agree with AppByUID on both the name and the
  // failure. A failed ASSERT leaves just this lambda, so later steps still run.
  auto exact = [&](const std::string& step) {
    for (int64_t uid : uids) {
      auto want = store->AppByUID(uid);
      auto got = store->AppNameByUID(uid);
      ASSERT_EQ(got.ok(), want.ok()) << step << " uid " << uid;
      if (want.ok()) {
        EXPECT_EQ(*got, want->name) << step << " uid " << uid;
      } else {
        EXPECT_TRUE(got.error().Is(ErrAppNotFound)) << step << " uid " << uid;
      }
    }
  };
  auto app = [](const std::string& name, int64_t uid) {
    App a;
    a.name = name;
    a.host = "node-1";
    a.uid = uid;
    a.created_at = Time::FromUnix(1700000000);
    return a;
  };
  // Steps build on each other, so their order matters. For 1065536 the answer goes from blog to
  // aaa once the second app exists, back to blog when aaa becomes zzz, then to zzz when blog takes
  // 1131072, and to none after zzz is removed.
  struct Step {
    const char* what;
    std::function<Status()> write;
    bool ok;
  } steps[] = {
      {"provision", [&] { App a = app("blog", 1065536); return store->AddApp(&a); }, true},
      {"provision a second with the same uid, first by name",
       [&] { App a = app("aaa", 1065536); return store->AddApp(&a); }, true},
      {"a name in use", [&] { App a = app("blog", 1131072); return store->AddApp(&a); }, false},
      {"rename the first away", [&] { return store->RenameApp("aaa", "zzz"); }, true},
      {"rename onto a name in use", [&] { return store->RenameApp("zzz", "blog"); }, false},
      {"rename a missing app", [&] { return store->RenameApp("none", "x"); }, false},
      {"a new uid", [&] { return store->SetAppUID("blog", 1131072); }, true},
      {"a new uid for a missing app", [&] { return store->SetAppUID("none", 1196608); }, true},
      {"delete", [&] { return store->RemoveApp("zzz"); }, true},
      {"delete a missing app", [&] { return store->RemoveApp("zzz"); }, false},
      {"mirror moves apps in and away",
       [&] {
         // This mirror keeps blog and brings in shop on 1196608 and cafe on 1065536. The next one
         // leaves cafe out and gives shop 1065536, so 1196608 must then have no name.
         return store->ReplaceNodeMirror({app("blog", 1131072), app("shop", 1196608),
                                          app("cafe", 1065536)},
                                         {});
       },
       true},
      {"mirror keeps one, changes one's uid",
       [&] { return store->ReplaceNodeMirror({app("blog", 1131072), app("shop", 1065536)}, {}); },
       true},
      {"a mirror that cannot be written",
       [&] { return store->ReplaceNodeMirror({app("x", 1065536), app("x", 1196608)}, {}); },
       false},
      {"a row written behind the store's methods",
       [&] { return P::Exec(*store, "UPDATE app SET uid = 1196608 WHERE name = 'shop'"); }, true},
      {"an empty mirror", [&] { return store->ReplaceNodeMirror({}, {}); }, true},
  };
  exact("at the start");
  // Failed steps are compared too. The mirror that lists x twice breaks the unique name, and
  // lookups must still match the table afterwards.
  for (auto& s : steps) {
    Status st = s.write();
    EXPECT_EQ(st.ok(), s.ok) << s.what << ": " << (st.ok() ? "" : st.error().message());
    exact(s.what);
  }
  // The table is empty by now, so a lookup that ignored Close would answer ErrAppNotFound instead.
  ASSERT_OK(store->Close());
  EXPECT_TRUE(store->AppNameByUID(1065536).error().Is(ErrStoreClosed));
}

// Lookups while apps are provisioned, renamed and removed: each answer is
// one the table held at some moment, and the writer's own lookup after
// each write is exact.
TEST_F(AppTest, AppNameByUIDWhileWritesGoOn) {
  // This app stays in the table for the whole run, so each reader lookup of its uid must succeed,
  // even in the middle of a write to other apps.
  App fixed;
  fixed.name = "fixed";
  fixed.host = "n";
  fixed.uid = 1065536;
  ASSERT_OK(store->AddApp(&fixed));
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        auto a = store->AppNameByUID(1065536);
        if (!a.ok() || *a != "fixed") ++bad;
        auto b = store->AppNameByUID(1131072);
        // The uid 1131072 goes from a to b to nobody in each round. Those three answers are right
        // at some moment; another name or another error counts as bad.
        if (b.ok() ? (*b != "a" && *b != "b") : !b.error().Is(ErrAppNotFound)) ++bad;
      }
    });
  }
  // Each round ends with the uid unheld and the name a free, so the next AddApp does not clash.
  for (int i = 0; i < 50; ++i) {
    App a;
    a.name = "a";
    a.host = "n";
    a.uid = 1131072;
    ASSERT_OK(store->AddApp(&a));
    EXPECT_EQ(*store->AppNameByUID(1131072), "a");
    ASSERT_OK(store->RenameApp("a", "b"));
    EXPECT_EQ(*store->AppNameByUID(1131072), "b");
    ASSERT_OK(store->RemoveApp("b"));
    EXPECT_TRUE(store->AppNameByUID(1131072).error().Is(ErrAppNotFound));
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Follows an app and its child rows through a refused rename, a missing app and a successful
// rename. The id stays the same throughout, which is what lets a child row keep its old name and
// still belong to the app.
TEST_F(AppTest, RenameApp) {
  App a = add("old", 10001);
  add("taken", 10002);
  ASSERT_OK(store->AddSnapshot({"snap1", "old", "", Time::FromUnix(1), true}));
  ASSERT_OK(P::Exec(*store,
                    "INSERT INTO assistant_session (app_name, transcript, updated_at, app_id) "
                    "VALUES ('old', 't', 1, ?)",
                    {a.id}));
  ASSERT_OK(P::Exec(*store, "INSERT INTO app_key (app_name, key, app_id) VALUES ('old', 'k', ?)",
                    {a.id}));

  Status in_use = store->RenameApp("old", "taken");
  ASSERT_FALSE(in_use.ok());
  EXPECT_TRUE(in_use.error().Is(ErrAppNameInUse));
  EXPECT_TRUE(store->App("old").ok());
  EXPECT_TRUE(store->RenameApp("nope", "x").error().Is(ErrAppNotFound));

  ASSERT_OK(store->RenameApp("old", "new"));
  EXPECT_TRUE(store->App("old").error().Is(ErrAppNotFound));
  EXPECT_EQ(store->App("new")->id, a.id);
  auto snaps = store->Snapshots("new");
  ASSERT_TRUE(snaps.ok());
  ASSERT_EQ(snaps->size(), 1u);
  EXPECT_EQ((*snaps)[0].app_name, "new");  // reported under the current name
  EXPECT_EQ(P::Rows(*store, "SELECT app_name FROM assistant_session"), (Rows{{"new"}}));
  // Other child rows keep the name they were written with and follow the id.
  EXPECT_EQ(P::Rows(*store, "SELECT app_name, app_id FROM app_key"), (Rows{{"old", a.id}}));
}

// The session of other has an empty app_id, and legacy has an empty id. A rename that moved
// sessions by id alone would match '' and hand this row to renamed.
TEST_F(AppTest, RenameOfAnAppWithoutIdentifierLeavesOtherSessionsAlone) {
  addWithoutID("legacy");
  addWithoutID("other");
  ASSERT_OK(P::Exec(*store,
                    "INSERT INTO assistant_session (app_name, transcript, updated_at, app_id) "
                    "VALUES ('other', 't', 1, '')"));
  ASSERT_OK(store->RenameApp("legacy", "renamed"));
  EXPECT_EQ(P::Rows(*store, "SELECT app_name, app_id FROM assistant_session"),
            (Rows{{"other", ""}}));
}

// A session row without an identifier under the target name belongs to no
// app; it never blocks a rename, and gives way to the renamed app's own
// session.
TEST_F(AppTest, RenameOverAStaleSessionOfTheTargetName) {
  struct Case {
    std::string name;
    std::function<void()> leave_stale;  // leaves an id-less session row under "target"
    bool own_session;
  };
  std::vector<Case> cases = {
      {"saved for a name without an app",
       [&] { ASSERT_OK(store->SaveAssistantSession("target", "stale")); }, true},
      {"left by renaming an app without an identifier",
       [&] {
         addWithoutID("target");
         // Saved while target exists without an id, this session stays behind under that name when
         // the app becomes retired.
         ASSERT_OK(store->SaveAssistantSession("target", "stale"));
         ASSERT_OK(store->RenameApp("target", "retired"));
       },
       true},
      {"renamed app without a session of its own",
       [&] { ASSERT_OK(store->SaveAssistantSession("target", "stale")); }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store and reuse the names web and target, so both tables are emptied
    // first.
    ASSERT_OK(P::Exec(*store, "DELETE FROM assistant_session"));
    ASSERT_OK(P::Exec(*store, "DELETE FROM app"));
    c.leave_stale();
    App web = add("web");
    if (c.own_session) ASSERT_OK(store->SaveAssistantSession("web", "mine"));
    ASSERT_OK(store->RenameApp("web", "target"));
    // The stale text must not show in any case: the renamed app reads its own session, or an empty
    // string when it had none.
    EXPECT_EQ(*store->LoadAssistantSession("target"), c.own_session ? "mine" : "");
    Rows want;
    // Without a session of its own, no row may remain under target: the stale one must be deleted,
    // not merely passed over by the load.
    if (c.own_session) want.push_back({"target", web.id});
    EXPECT_EQ(P::Rows(*store, "SELECT app_name, app_id FROM assistant_session WHERE app_name = "
                              "'target'"),
              want);
    ASSERT_OK(store->SaveAssistantSession("target", "next"));
    EXPECT_EQ(*store->LoadAssistantSession("target"), "next");
  }
  // A name that an app holds is still refused, whatever sessions it has.
  addWithoutID("held");
  ASSERT_OK(store->SaveAssistantSession("held", "theirs"));
  // Here target is the app from the last case. The refusal must leave both sessions as they were:
  // held keeps its id-less row, target keeps next under its own id.
  Status in_use = store->RenameApp("target", "held");
  ASSERT_FALSE(in_use.ok());
  EXPECT_TRUE(in_use.error().Is(ErrAppNameInUse));
  EXPECT_EQ(P::Rows(*store, "SELECT app_name, app_id, transcript FROM assistant_session ORDER BY "
                            "app_name"),
            (Rows{{"held", "", "theirs"}, {"target", store->App("target")->id, "next"}}));
}

// Child rows of three apps: "a" with an identifier, "legacy" and "other"
// without one, plus a row written for no app at all.
class RemoveAppTest : public AppTest {
 protected:
  // Seeds five tables with the same five name and id pairs, then the others separately. The row
  // for a with an empty id is the telling one: it belongs to a by name only, so RemoveApp must
  // find it differently from the row with a.id.
  void SetUp() override {
    AppTest::SetUp();
    a = add("a", 10001);
    addWithoutID("legacy");
    addWithoutID("other");
    for (const auto& [name, id] : std::vector<std::pair<std::string, std::string>>{
             {"a", a.id}, {"a", ""}, {"legacy", ""}, {"other", ""}, {"ghost", ""}}) {
      // Different for each pair, so one string can serve as key, snapshot id, domain, token id and
      // token hash without a clash.
      std::string key = name + "/" + id;
      ASSERT_OK(P::Exec(*store, "INSERT INTO app_key (app_name, key, app_id) VALUES (?, ?, ?)",
                        {name, key, id}));
      ASSERT_OK(P::Exec(*store,
                        "INSERT INTO snapshot (id, app_name, app_id, created_at) VALUES (?, ?, ?, 1)",
                        {key, name, id}));
      ASSERT_OK(P::Exec(*store,
                        "INSERT INTO app_event (app_name, created_at, action, app_id) "
                        "VALUES (?, 1, 'x', ?)",
                        {name, id}));
      ASSERT_OK(P::Exec(*store,
                        "INSERT INTO app_domain (domain, app_name, created_at, app_id) "
                        "VALUES (?, ?, 1, ?)",
                        {key, name, id}));
      ASSERT_OK(P::Exec(*store,
                        "INSERT INTO token (id, user_id, hash, prefix, label, created_at, "
                        "app_name, app_id) VALUES (?, 'u', ?, 'p', 'l', 1, ?, ?)",
                        {key, key, name, id}));
    }
    // There is no id-less row for a and none for ghost here, which is why the assistant_session
    // lines expected below are shorter.
    ASSERT_OK(P::Exec(*store,
                      "INSERT INTO assistant_session (app_name, transcript, updated_at, app_id) "
                      "VALUES ('a', 't', 1, ?), ('legacy', 't', 1, ''), ('other', 't', 1, '')",
                      {a.id}));
    // From here on rows are tied by app_id alone. The one with an empty id names no app and must
    // outlive both removals.
    for (const char* table : {"app_usage", "app_assistant"}) {
      ASSERT_OK(P::Exec(*store, std::string("INSERT INTO ") + table + " (app_id) VALUES (?), ('')",
                        {a.id}));
    }
    for (const char* table : {"app_collaborator", "app_viewer"}) {
      ASSERT_OK(P::Exec(*store,
                        std::string("INSERT INTO ") + table +
                            " (app_id, user_id, created_at) VALUES (?, 'u1', 1), ('', 'u1', 1)",
                        {a.id}));
    }
    ASSERT_OK(P::Exec(*store,
                      "INSERT INTO pending_viewer (app_id, email, created_at) VALUES (?, 'e', 1), "
                      "('', 'e', 1)",
                      {a.id}));
    ASSERT_OK(P::Exec(*store,
                      "INSERT INTO app_connection (app_id, connection_id, created_at) VALUES "
                      "(?, 'c', 1), ('', 'c', 1)",
                      {a.id}));
  }
  // For every child table: the app_name (or app_id) of the rows left.
  std::string left() {
    std::string out;
    for (const char* t : {"app_key", "assistant_session", "snapshot", "app_domain", "app_event",
                          "token"}) {
      out += std::string(t) + ":";
      for (const auto& r : P::Rows(*store, std::string("SELECT app_name, app_id = '' FROM ") + t +
                                               " ORDER BY app_name, app_id")) {
        // The query turns app_id into 1 for empty and 0 otherwise, so the generated id itself
        // never reaches the text. The empty id sorts first, which puts a/- before a/id.
        out += " " + r[0] + (r[1] == "1" ? "/-" : "/id");
      }
      out += "\n";
    }
    for (const char* t : {"app_usage", "app_collaborator", "pending_viewer", "app_viewer",
                          "app_connection", "app_assistant"}) {
      out += std::string(t) + ":";
      for (const auto& r :
           P::Rows(*store, std::string("SELECT app_id = '' FROM ") + t + " ORDER BY app_id")) {
        out += r[0] == "1" ? " -" : " id";
      }
      out += "\n";
    }
    return out;
  }
  App a;
};

// Both ways of matching are needed: a/id goes by the identifier and a/- by the name. Rows of
// legacy, other and ghost share the empty id with a/- and must stay, so an empty id alone may not
// select a row.
TEST_F(RemoveAppTest, RemovesTheAppsRowsByIdentifierAndItsIdLessRowsByName) {
  ASSERT_OK(store->RemoveApp("a"));
  EXPECT_TRUE(store->App("a").error().Is(ErrAppNotFound));
  EXPECT_EQ(left(),
            "app_key: ghost/- legacy/- other/-\n"
            "assistant_session: legacy/- other/-\n"
            "snapshot: ghost/- legacy/- other/-\n"
            "app_domain: ghost/- legacy/- other/-\n"
            "app_event: ghost/- legacy/- other/-\n"
            "token: ghost/- legacy/- other/-\n"
            "app_usage: -\napp_collaborator: -\npending_viewer: -\napp_viewer: -\n"
            "app_connection: -\napp_assistant: -\n");
  EXPECT_TRUE(store->RemoveApp("a").error().Is(ErrAppNotFound));
}

// With no id, the rows of legacy can be found by name alone. Deleting by its id would match '' and
// take the id-less rows of a, other and ghost too, as well as the "-" entries of the tables listed
// without a name.
TEST_F(RemoveAppTest, AnAppWithoutIdentifierTakesOnlyItsOwnRows) {
  ASSERT_OK(store->RemoveApp("legacy"));
  EXPECT_EQ(left(),
            "app_key: a/- a/id ghost/- other/-\n"
            "assistant_session: a/id other/-\n"
            "snapshot: a/- a/id ghost/- other/-\n"
            "app_domain: a/- a/id ghost/- other/-\n"
            "app_event: a/- a/id ghost/- other/-\n"
            "token: a/- a/id ghost/- other/-\n"
            "app_usage: - id\napp_collaborator: - id\npending_viewer: - id\napp_viewer: - id\n"
            "app_connection: - id\napp_assistant: - id\n");
}

// A snapshot saved for ghost before the app exists gets an empty app_id. The app added later has
// an id of its own and does not adopt the row, so Snapshots is empty. RemoveApp still clears it,
// by name.
TEST_F(AppTest, ChildRowForAMissingAppHasNoIdentifierAndIsRemovedByName) {
  ASSERT_OK(store->AddSnapshot({"s1", "ghost", "", Time::FromUnix(5), false}));
  EXPECT_EQ(P::Rows(*store, "SELECT app_id FROM snapshot"), (Rows{{""}}));
  add("ghost");
  EXPECT_TRUE(store->Snapshots("ghost")->empty());
  ASSERT_OK(store->RemoveApp("ghost"));
  EXPECT_TRUE(store->AllSnapshots()->empty());
}

// Changing the owner deletes the app's own app_connection rows. b shares connection c1 and the
// third row has an empty id; both must stay.
TEST_F(AppTest, SetAppOwnerDropsTheAppsGrants) {
  App a = add("a");
  App b = add("b");
  ASSERT_OK(P::Exec(*store,
                    "INSERT INTO app_connection (app_id, connection_id, created_at) VALUES "
                    "(?, 'c1', 1), (?, 'c1', 1), ('', 'c2', 1)",
                    {a.id, b.id}));
  ASSERT_OK(store->SetAppOwner("a", "u_new"));
  EXPECT_EQ(store->App("a")->owner_id, "u_new");
  EXPECT_EQ(P::Rows(*store, "SELECT app_id FROM app_connection ORDER BY app_id"),
            (Rows{{""}, {b.id}}));
  EXPECT_OK(store->SetAppOwner("nope", "u_new"));
}

// Compares the exact text, so key order counts as well as content. The five optional keys must be
// absent, while uid 0, false flags such as archived and the empty tabs are still written.
TEST(AppJSONTest, KeysInRecordOrderOptionalOnesLeftOut) {
  App a;
  a.id = "0123456789ab";
  a.name = "blog";
  a.port = 10001;
  // Unix second 0 is a real moment in 1970; the zero Time is a different value and prints as year
  // 0001, as the two unset times below do.
  a.created_at = Time::FromUnix(0);
  std::string got = DumpJSON(AppToJSON(a));
  std::string want = std::string("{\"id\":\"0123456789ab\",\"name\":\"blog\",\"port\":10001,") +
                     "\"host\":\"\",\"owner_id\":\"\",\"disk_kb\":0,\"created_at\":\"" +
                     Time::FromUnix(0).RFC3339() +
                     "\",\"image_tag\":\"\",\"uid\":0,\"powered_off\":false,\"archived\":false,"
                     "\"soft_deleted_at\":\"0001-01-01T00:00:00Z\","
                     "\"last_active_at\":\"0001-01-01T00:00:00Z\",\"private\":false,"
                     "\"memory_limit_mb\":0,\"disk_limit_mb\":0,\"cpu_milli\":0,\"tabs\":\"\"}";
  EXPECT_EQ(got, want);
}

// Each field gets a non-default value, so one that the writer or the reader dropped would come
// back different. A new field in App must be set here as well, or the final comparison proves
// nothing about it.
TEST(AppJSONTest, FullRecordRoundTrips) {
  App a;
  a.id = "0123456789ab";
  a.name = "blog";
  a.port = 10001;
  a.host = "n1";
  a.owner_id = "u_1";
  a.disk_kb = 7;
  a.created_at = Time::FromUnix(1700000000);
  a.image_tag = "t";
  a.uid = 1065536;
  a.powered_off = true;
  a.archived = true;
  a.soft_deleted_at = Time::FromUnix(1700000100);
  a.listed = true;
  a.pinned = true;
  a.last_active_at = Time::FromUnix(1700000200);
  a.is_private = true;
  a.memory_limit_mb = 1;
  a.disk_limit_mb = 2;
  a.cpu_milli = 3;
  a.tabs = "x";
  a.title = "Blog";
  a.kind = "chat";
  a.base_uuid = "uuid";
  Json j = AppToJSON(a);
  // Iteration must give the keys in record order, not alphabetically; all 23 appear because no
  // optional field is empty.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "name", "port", "host", "owner_id", "disk_kb", "created_at",
                      "image_tag", "uid", "powered_off", "archived", "soft_deleted_at", "listed",
                      "pinned", "last_active_at", "private", "memory_limit_mb", "disk_limit_mb",
                      "cpu_milli", "tabs", "title", "kind", "base_uuid"}));
  auto back = AppFromJSON(*ParseJSON(DumpJSON(j)));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, a);
}

// The input has no last_active_at and gives soft_deleted_at the zero text; both must read as the
// zero Time.
TEST(AppJSONTest, ReaderTakesMissingOrZeroTextAsZeroTimeAndRefusesWrongTypes) {
  auto a = AppFromJSON(*ParseJSON(
      R"({"name":"x","soft_deleted_at":"0001-01-01T00:00:00Z","created_at":"2026-12-16T04:52:16Z"})"));
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->soft_deleted_at.IsZero());
  EXPECT_TRUE(a->last_active_at.IsZero());
  // The date is 20803 days after the epoch, or 1797379200 seconds, and 04:52:16 adds 17536, which
  // gives 1797396736.
  EXPECT_EQ(a->created_at, Time::FromUnix(1797396736));
  EXPECT_FALSE(AppFromJSON(*ParseJSON(R"({"port":"10001"})")).ok());
}

// Each text is compared whole. null is refused like an array, not read as an empty record. In the
// last case id and port are both wrong, and the error tells of id, which comes first in the
// record.
TEST(AppJSONTest, ReaderRefusalTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"null", "app: expected a JSON object"},
      {"[]", "app: expected a JSON object"},
      {R"({"port":"10001"})", "json: cannot read string as integer for field \"port\""},
      {R"({"listed":1})", "json: cannot read number as boolean for field \"listed\""},
      {R"({"created_at":5})", "json: cannot read number as time for field \"created_at\""},
      {R"({"id":1,"port":"x"})", "json: cannot read number as string for field \"id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto a = AppFromJSON(*ParseJSON(c.json));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vennic::store
