/*
 * Runs the snapshot service against a temporary directory, a real store and fakes for btrfs,
 * systemd, podman and the host. The service's btrfs calls go through a hook that records them and
 * can make chosen ones fail, while the tests use the underlying fake directly to arrange a state.
 * Most checks compare the exact sequence of btrfs calls, the host calls and a one-line page whose
 * text, v1 or v2, tells which version of the app's files stands where. Recorded btrfs calls are
 * drained by each look, so a test drains the setup's calls before the action it checks.
 */
#include "snapshot/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "snapshot/testing/host.h"
#include "store/errors.h"
#include "store/testing/fixture.h"
#include "system/btrfs/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::snapshot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using workspace::ReadText;
using workspace::WriteText;

// Member order matters here: each initializer uses members declared above it, and the service
// comes last so that it is destroyed before the adapters, store and host it points to.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(apps);
    ASSERT_NE(db, nullptr);
    // Two apps exist so that tests can tell a refusal or deletion limited to "web" from one that
    // reaches another app's data.
    for (const char* name : {"web", "other"}) {
      store::App a;
      a.name = name;
      ASSERT_OK(db->AddApp(&a));
      // Made through the inner fake, which has no failure hook attached, so an injected failure
      // cannot break the arrangement.
      ASSERT_OK(fake.CreateSubvolume(live(name)));
    }
    WriteText(live("web") + "/home/app/index.html", "v1");
  }

  std::string live(const std::string& app = "web") const { return apps + "/" + app; }
  // The btrfs calls since the last look, with paths relative to the apps dir.
  std::vector<std::string> BtrfsCalls() { return failures.Take(); }
  // Unlike BtrfsCalls, this does not drain: host calls add up from SetUp onwards, so counts
  // include what the fixture and earlier steps caused.
  std::vector<std::string> HostCallsNamed(std::vector<std::string> prefixes) {
    return host.Calls(std::move(prefixes));
  }

  // A failed take is reported with EXPECT and gives an empty snapshot, since gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  store::Snapshot Take(const std::string& app = "web", bool automatic = false) {
    auto s = svc.TakeSnapshot(app, "label", automatic);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : store::Snapshot{};
  }

  testsupport::TempDir tmp;
  std::string apps = tmp.path() + "/apps";
  std::unique_ptr<store::Store> db = workspace::OpenStore(tmp.path() + "/node.db");
  btrfs::FakeBtrfs fake{/*on_disk=*/true};
  // Knows the apps directory so that it can record paths relative to it, which keeps expected
  // calls free of the temporary directory's name.
  btrfs::CallFailures failures{apps};
  // The adapter the service gets: it passes calls on to the on-disk fake unless the hook returns
  // an error first.
  btrfs::FakeBtrfs hooked{fake, failures.Hook()};
  podman::FakePodman podman;
  systemd::FakeSystemd systemd;
  FakeHost host{apps};
  Service svc{&hooked, &systemd, &podman, db.get(), &host};
};

TEST_F(SnapshotTest, TakeWithoutHooks) {
  BtrfsCalls();
  store::Snapshot s = Take("web", true);
  ASSERT_TRUE(ValidSnapshotID(s.id)) << s.id;
  EXPECT_THAT(s.id, HasSubstr("-auto-"));
  EXPECT_EQ(s.app_name, "web");
  EXPECT_TRUE(s.is_auto);
  // The call must ask for "ro", as a snapshot is read-only; a rollback's staged copy is expected
  // as "rw" instead, because it becomes the live subvolume.
  EXPECT_THAT(BtrfsCalls(),
              ElementsAre("Snapshot web .snapshots/web/" + s.id + " ro 1/1065536"));
  auto sv = fake.Get(host.SnapshotPathOf("web", s.id));
  ASSERT_TRUE(sv.has_value());
  EXPECT_TRUE(sv->read_only);
  // The mask keeps just the read, write and execute bits of owner, group and others, so special
  // mode bits do not matter; what remains must be 0700, closed to other users.
  EXPECT_EQ(fs::status(host.SnapshotsRootOf("web")).permissions() & fs::perms::all,
            fs::perms::owner_all);
  auto rows = db->Snapshots("web");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, s.id);
  EXPECT_TRUE((*rows)[0].is_auto);
  // With no hook commands set, no RunHook call may appear, and control is told exactly once.
  EXPECT_EQ(HostCallsNamed({"SnapshotsChanged", "RunHook"}), std::vector<std::string>{"SnapshotsChanged web"});
  EXPECT_THAT(HostCallsNamed({"LockApp", "Unlock"}), ElementsAre("LockApp web", "Unlock web"));
  EXPECT_EQ(host.Locked(), 0);
}

// A pre hook decides whether the snapshot is taken at all: a non-zero exit and a failure to run
// both abort it. A post hook runs too late for that, so neither outcome fails the take, and the
// warning is expected just when the hook could not run.
TEST_F(SnapshotTest, Hooks) {
  struct Case {
    const char* what;
    Hooks hooks;
    std::map<std::string, Result<int>> results;
    const char* want_error;  // empty: the snapshot is taken
    const char* want_log;    // a text the log must (or, with '!', must not) hold
  };
  // A command without an entry in the results counts as succeeding, which the last case relies on.
  const Case cases[] = {
      {"pre exits 3", {"pre-cmd", ""}, {{"pre-cmd", 3}},
       "snapshot pre hook failed (exit 3); snapshot aborted", ""},
      {"pre cannot run", {"pre-cmd", ""}, {{"pre-cmd", Error::New("app is powered off")}},
       "snapshot pre hook could not run: app is powered off", ""},
      {"post exits 1", {"", "post-cmd"}, {{"post-cmd", 1}}, "", "!Snapshot post hook failed"},
      {"post cannot run", {"", "post-cmd"}, {{"post-cmd", Error::New("no container")}}, "",
       "WARN Snapshot post hook failed app=web error=\"no container\""},
      {"both succeed", {"pre-cmd", "post-cmd"}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host.hooks = c.hooks;
    host.hook_results = c.results;
    // The cases share one store, so counts are compared with the previous one: the two aborted
    // takes leave 0 rows, then the three successful ones go from 0 to 1, 1 to 2 and 2 to 3.
    size_t before = db->Snapshots("web")->size();
    // A fresh capture for each case keeps one case's warning out of another's check.
    workspace::LogCapture logs;
    auto s = svc.TakeSnapshot("web", "l", false);
    if (*c.want_error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want_error);
      EXPECT_EQ(db->Snapshots("web")->size(), before);
      // An aborted take may or may not have created the snapshots root, but must leave nothing in
      // it. The existence test comes first because is_empty throws on a missing path.
      EXPECT_FALSE(fs::exists(host.SnapshotsRootOf("web")) &&
                   !fs::is_empty(host.SnapshotsRootOf("web")) && before == 0);
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(db->Snapshots("web")->size(), before + 1);
      EXPECT_TRUE(fs::exists(host.SnapshotPathOf("web", s->id)));
    }
    std::string want_log = c.want_log;
    // The leading '!' is cut off before the search; an empty text means the log is not checked.
    if (!want_log.empty() && want_log[0] == '!') {
      EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr(want_log.substr(1))));
    } else if (!want_log.empty()) {
      EXPECT_THAT(logs.Text(), HasSubstr(want_log));
    }
  }
  // Every hook ran in the app's container with the 30-second limit.
  for (const auto& c : HostCallsNamed({"RunHook"})) EXPECT_THAT(c, ::testing::EndsWith(" 30s"));
}

// The steps share one fixture, and the checks at the end cover all of them: no failed take tells
// control of a change, and none keeps the lock.
TEST_F(SnapshotTest, TakeFailures) {
  {
    auto s = svc.TakeSnapshot("ghost", "l", false);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Is(store::ErrAppNotFound)) << s.error().message();
  }
  {
    // An injected failure is used up by its first match, so the take in the next step gets past
    // this call. The trailing space ends the source name, so the prefix matches "web" and no
    // longer name.
    failures.Set({"Snapshot web "});
    auto s = svc.TakeSnapshot("web", "l", false);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith("cannot snapshot the app subvolume: "));
  }
  {
    // A row that cannot be stored takes its subvolume with it.
    ASSERT_OK(store::StoreTestPeer::InTx(*db, [](store::Tx& tx) -> Status {
      // The trigger makes every later insert into the table fail, after the subvolume has already
      // been created. It stays in this test's database, which is why this step comes last.
      auto r = tx.Exec(
          "CREATE TRIGGER no_rows BEFORE INSERT ON snapshot BEGIN SELECT RAISE(FAIL, 'boom'); END");
      if (!r.ok()) return r.error();
      return Ok();
    }));
    BtrfsCalls();
    auto s = svc.TakeSnapshot("web", "l", false);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr("boom"));
    auto calls = BtrfsCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[0], StartsWith("Snapshot web .snapshots/web/"));
    // A failed take returns no identifier, so the path is cut from the first call: "Snapshot web "
    // is 13 characters long, and the path runs from there to " ro". The deletion must name that
    // same path.
    EXPECT_EQ(calls[1], "DeleteSubvolume " + calls[0].substr(13, calls[0].find(" ro") - 13));
    EXPECT_TRUE(fs::is_empty(host.SnapshotsRootOf("web")));
  }
  EXPECT_EQ(HostCallsNamed({"SnapshotsChanged"}).size(), 0u);
  EXPECT_EQ(host.Locked(), 0);
}

TEST_F(SnapshotTest, PreDeploySnapshotOnlyLogs) {
  host.hooks.pre = "pre";
  // Exit code 2 from the pre hook aborts the first snapshot; the call returns nothing, so the log
  // is the one place where that shows.
  host.hook_results.emplace("pre", 2);
  workspace::LogCapture logs;
  svc.PreDeploySnapshot("web");
  EXPECT_THAT(logs.Text(), HasSubstr("WARN Pre-deploy snapshot failed app=web error="));
  EXPECT_TRUE(HostCallsNamed({"LockApp"}).empty()) << "the deploy holds the lock already";
  host.hooks = {};
  svc.PreDeploySnapshot("web");
  auto rows = db->Snapshots("web");
  // One row after two calls: the aborted attempt stored nothing.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].label, "Automated snapshot before deploy");
  EXPECT_TRUE((*rows)[0].is_auto);
}

TEST_F(SnapshotTest, Delete) {
  store::Snapshot mine = Take("web");
  store::Snapshot theirs = Take("other");
  store::Snapshot gone = Take("web");
  store::Snapshot busy = Take("web");
  // Removes the subvolume behind the service's back and leaves its row, as a deletion cut short
  // between the two would.
  ASSERT_OK(fake.DeleteSubvolume(host.SnapshotPathOf("web", gone.id)));
  // The full identifier in the prefix confines the failure to this one snapshot.
  failures.Add("DeleteSubvolume .snapshots/web/" + busy.id);
  BtrfsCalls();

  struct Case {
    const char* what;
    std::string id;
    std::string want;  // error text prefix; empty for success
    bool not_found;
  };
  // The refused cases come first and must leave the store as it was, so the later deletions still
  // find their rows.
  const Case cases[] = {
      {"another app's snapshot", theirs.id, "snapshot not found", true},
      {"unknown id", "20200101-000000-manual-abcdef", "snapshot not found", true},
      {"malformed id", "../other", "snapshot not found: \"../other\" is not a snapshot identifier",
       true},
      {"subvolume that cannot be deleted", busy.id, "cannot delete the snapshot subvolume: ",
       false},
      {"subvolume already gone", gone.id, "", false},
      {"own snapshot", mine.id, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Status st = svc.DeleteSnapshot("web", c.id);
    if (c.want.empty()) {
      ASSERT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), StartsWith(c.want));
      // A deletion that btrfs refuses must not look like an unknown snapshot, because its row and
      // subvolume are both still there.
      EXPECT_EQ(st.error().Is(store::ErrSnapshotNotFound), c.not_found) << st.error().message();
    }
  }
  // Just three of the six cases reach btrfs. The subvolume that is already gone is among them: the
  // service still asks for its deletion and then drops the row.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("DeleteSubvolume .snapshots/web/" + busy.id,
                                        "DeleteSubvolume .snapshots/web/" + gone.id,
                                        "DeleteSubvolume .snapshots/web/" + mine.id));
  EXPECT_TRUE(fs::exists(host.SnapshotPathOf("other", theirs.id)));
  EXPECT_TRUE(db->Snapshot(theirs.id).ok());
  EXPECT_TRUE(fs::exists(host.SnapshotPathOf("web", busy.id)));
  EXPECT_TRUE(db->Snapshot(busy.id).ok()) << "a failed delete keeps the row";
  EXPECT_FALSE(db->Snapshot(gone.id).ok()) << "a gone subvolume leaves only its row to remove";
  EXPECT_FALSE(db->Snapshot(mine.id).ok());
  // The malformed id never reached a lock or a path.
  EXPECT_EQ(HostCallsNamed({"SnapshotPath web ../"}).size(), 0u);
  EXPECT_EQ(HostCallsNamed({"LockApp"}).size(), 4u + 5u);  // four takes, five checked deletes
  EXPECT_EQ(host.Locked(), 0);
}

TEST_F(SnapshotTest, ListAndDeleteAppSubvolumes) {
  store::Snapshot a = Take("web");
  store::Snapshot b = Take("web");
  auto list = svc.ListSnapshots("web");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 2u);
  // A mirrored row with an identifier that would leave the snapshots root.
  ASSERT_OK(db->AddSnapshot(store::Snapshot{"../../other", "web", "", Time::Now(), false}));
  BtrfsCalls();
  workspace::LogCapture logs;
  svc.DeleteAppSubvolumes("web");
  auto calls = BtrfsCalls();
  // The order among the snapshots is left open, so those calls are sorted and compared with the
  // smaller and larger identifier. The last call stays out of the sort, since the live subvolume
  // must go after its snapshots.
  std::sort(calls.begin(), calls.end() - 1);
  EXPECT_THAT(calls, ElementsAre("DeleteSubvolume .snapshots/web/" + std::min(a.id, b.id),
                                 "DeleteSubvolume .snapshots/web/" + std::max(a.id, b.id),
                                 "DeleteSubvolume web"));
  EXPECT_FALSE(fs::exists(host.SnapshotsRootOf("web")));
  EXPECT_FALSE(fs::exists(live("web")));
  // Joined to the snapshots root, the bad identifier would give .snapshots/web/../../other, which
  // is this app's live subvolume. The service must skip the row and log its identifier instead.
  EXPECT_TRUE(fs::exists(live("other")));
  EXPECT_THAT(logs.Text(), HasSubstr("id=../../other"));
}

// Starts each test with a snapshot holding v1 and a live subvolume changed to v2, so v1 in the
// live place means the rollback happened and v2 means the previous state was kept.
class RollbackTest : public SnapshotTest {
 protected:
  void SetUp() override {
    SnapshotTest::SetUp();
    target = Take("web");
    WriteText(live() + "/home/app/index.html", "v2");
    BtrfsCalls();
  }
  std::string Index(const std::string& root) { return ReadText(root + "/home/app/index.html"); }
  // Systemd's calls are listed before podman's whatever their real order, so tests use this just
  // to see whether anything was called at all.
  std::vector<std::string> Stops() {
    std::vector<std::string> out;
    for (const auto& c : systemd.Calls()) out.push_back(c);
    for (const auto& c : podman.Calls()) out.push_back(c);
    return out;
  }
  store::Snapshot target;
};

TEST_F(RollbackTest, Succeeds) {
  ASSERT_OK(svc.Rollback("web", target.id));
  EXPECT_EQ(Index(live()), "v1");
  EXPECT_FALSE(fs::exists(live() + ".rollback-old"));
  EXPECT_FALSE(fs::exists(live() + ".rollback-staged"));
  auto calls = BtrfsCalls();
  // Both leftover names are cleared before they are used, even when nothing stands there, because
  // a move must not land inside an existing directory. The copy is staged and the safety snapshot
  // taken before the live subvolume moves, so a failure up to then leaves the app in place.
  ASSERT_EQ(calls.size(), 7u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "DeleteSubvolume web.rollback-staged");
  EXPECT_EQ(calls[1], "Snapshot .snapshots/web/" + target.id + " web.rollback-staged rw 1/1065536");
  EXPECT_THAT(calls[2], StartsWith("Snapshot web .snapshots/web/"));  // the safety snapshot
  EXPECT_EQ(calls[3], "DeleteSubvolume web.rollback-old");
  EXPECT_EQ(calls[4], "MoveSubvolume web web.rollback-old");
  EXPECT_EQ(calls[5], "MoveSubvolume web.rollback-staged web");
  EXPECT_EQ(calls[6], "DeleteSubvolume web.rollback-old");

  auto rows = db->Snapshots("web");
  ASSERT_EQ(rows->size(), 2u);
  // Picks the row that is not the target, without relying on the order in which the store lists
  // them.
  const store::Snapshot& safety = (*rows)[0].id == target.id ? (*rows)[1] : (*rows)[0];
  EXPECT_EQ(safety.label, "Before rolling back to snapshot " + target.id);
  EXPECT_TRUE(safety.is_auto);
  EXPECT_EQ(Index(host.SnapshotPathOf("web", safety.id)), "v2");

  EXPECT_EQ(HostCallsNamed({"Up", "StateChanged"}),
            (std::vector<std::string>{"Up web", "StateChanged web"}));
  // The cached state must be dropped before the lock is released, or another operation on the app
  // could start from the old state.
  EXPECT_TRUE(host.StateChangedWhileLocked());
  EXPECT_EQ(host.Locked(), 0);
  EXPECT_FALSE(Stops().empty());
}

TEST_F(RollbackTest, RefusedBeforeTouchingAnything) {
  store::Snapshot theirs = Take("other");
  BtrfsCalls();
  // In turn: a snapshot of another app, a well-formed identifier that is not stored, a malformed
  // one and an empty one.
  for (const std::string& id : {theirs.id, std::string("20200101-000000-auto-000000"),
                                std::string("../other"), std::string("")}) {
    SCOPED_TRACE(id);
    Status st = svc.Rollback("web", id);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(store::ErrSnapshotNotFound)) << st.error().message();
  }
  EXPECT_TRUE(BtrfsCalls().empty());
  EXPECT_TRUE(Stops().empty());
  // A refusal does not even drop the cached state, unlike a rollback that fails after it has
  // begun.
  EXPECT_TRUE(HostCallsNamed({"Up", "StateChanged"}).empty());
  EXPECT_EQ(Index(live()), "v2");
}

// When the machine cannot say what the app's paths and names are (its
// record could not be read), nothing is taken, deleted, stopped or moved.
TEST_F(RollbackTest, UnknownNamesTouchNothing) {
  store::Snapshot other = Take("web");
  BtrfsCalls();
  // Taking the snapshots has already told control, so the later check is that this count stays the
  // same, not that it is zero.
  const size_t told = HostCallsNamed({"Up", "SnapshotsChanged"}).size();
  // From here on the host fails to resolve the app, and each call must pass that error on or,
  // where it returns nothing, do nothing.
  host.names = Error::New("database is closed");
  auto taken = svc.TakeSnapshot("web", "label", false);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "database is closed");
  for (const std::string& id : {target.id, other.id}) {
    Status deleted = svc.DeleteSnapshot("web", id);
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message(), "database is closed");
  }
  Status rolled = svc.Rollback("web", target.id);
  ASSERT_FALSE(rolled.ok());
  EXPECT_EQ(rolled.error().message(), "database is closed");
  EXPECT_FALSE(svc.RecoverRollback("web").ok());
  svc.DeleteAppSubvolumes("web");

  EXPECT_TRUE(BtrfsCalls().empty());
  EXPECT_TRUE(Stops().empty());
  EXPECT_EQ(HostCallsNamed({"Up", "SnapshotsChanged"}).size(), told);
  EXPECT_EQ(db->Snapshots("web")->size(), 2u);
  EXPECT_EQ(Index(live()), "v2");
  EXPECT_EQ(host.Locked(), 0);
}

// A failure injected at each step: the error, the exact btrfs calls (with
// what the service did to undo), and where the app's files are afterwards.
struct FailCase {
  const char* what;
  std::vector<std::string> fail;   // btrfs calls that fail, by prefix, once each
  bool pre_hook_fails = false;
  bool old_in_the_way = false;     // a plain directory stands at the old name
  bool up_fails = false;
  std::string want_error;          // prefix
  std::vector<std::string> calls;  // prefixes of every btrfs call, in order
  bool stopped = false;            // the unit was stopped and the container removed
  bool up = false;                 // Up ran afterwards
  std::string live;                // the live home's page; "" when absent
  std::string old;                 // the page at the old name; "" when absent
  bool staged = false;             // the staged copy is left behind
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailCase; without it a failing case would be printed as raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.what; }

class RollbackFailure : public RollbackTest, public ::testing::WithParamInterface<FailCase> {};

// Prefixes of the recorded calls. The source name tells them apart: staging reads from
// .snapshots/web/, the safety snapshot from web, and the space after "web" keeps kAside from
// matching a move of web.rollback-staged or web.rollback-old.
const char kDelStaged[] = "DeleteSubvolume web.rollback-staged";
const char kStage[] = "Snapshot .snapshots/web/";
const char kSafety[] = "Snapshot web .snapshots/web/";
const char kDelOld[] = "DeleteSubvolume web.rollback-old";
const char kAside[] = "MoveSubvolume web web.rollback-old";
const char kInPlace[] = "MoveSubvolume web.rollback-staged web";
const char kBack[] = "MoveSubvolume web.rollback-old web";

// The cases follow the rollback's steps. Failures up to the safety snapshot leave the unit running
// and need no Up; later ones come after the stop, so Up must run whatever happened. When the old
// name is taken, no move is even attempted. When the second move fails, the first is undone and
// the staged copy stays; if undoing fails too, v2 remains at the old name, where RecoverRollback
// can find it. A failing Up does not undo the swap: v1 stays live and the old subvolume is
// deleted.
INSTANTIATE_TEST_SUITE_P(
    Steps, RollbackFailure,
    ::testing::Values(
        FailCase{"stage", {kStage}, false, false, false,
                 "cannot stage the snapshot for rollback: ", {kDelStaged, kStage}, false, false,
                 "v2", "", false},
        FailCase{"safety aborted by the pre hook", {}, true, false, false,
                 "cannot take a safety snapshot before rolling back: snapshot pre hook failed "
                 "(exit 1); snapshot aborted",
                 {kDelStaged, kStage, kDelStaged}, false, false, "v2", "", false},
        FailCase{"safety subvolume", {kSafety}, false, false, false,
                 "cannot take a safety snapshot before rolling back: cannot snapshot the app "
                 "subvolume: ",
                 {kDelStaged, kStage, kSafety, kDelStaged}, false, false, "v2", "", false},
        FailCase{"move aside", {kAside}, false, false, false,
                 "cannot move the current app subvolume aside: ",
                 {kDelStaged, kStage, kSafety, kDelOld, kAside, kDelStaged}, true, true, "v2", "",
                 false},
        FailCase{"old name taken", {}, false, true, false,
                 "cannot move the current app subvolume aside: ",
                 {kDelStaged, kStage, kSafety, kDelOld, kDelStaged}, true, true, "v2", "stray",
                 false},
        FailCase{"move in place", {kInPlace}, false, false, false,
                 "cannot put the restored app subvolume in place: ",
                 {kDelStaged, kStage, kSafety, kDelOld, kAside, kInPlace, kBack}, true, true, "v2",
                 "", true},
        FailCase{"move in place and move back", {kInPlace, kBack}, false, false, false,
                 "cannot put the restored app subvolume in place: ",
                 {kDelStaged, kStage, kSafety, kDelOld, kAside, kInPlace, kBack}, true, true, "",
                 "v2", true},
        FailCase{"up after the swap", {}, false, false, true, "vennic.yml is invalid",
                 {kDelStaged, kStage, kSafety, kDelOld, kAside, kInPlace, kDelOld}, true, true,
                 "v1", "", false}),
    [](const auto& info) { return workspace::CaseName(info.param.what); });

TEST_P(RollbackFailure, LeavesTheAppWhole) {
  const FailCase& c = GetParam();
  failures.Set(c.fail);
  if (c.pre_hook_fails) {
    host.hooks.pre = "pre";
    host.hook_results.emplace("pre", 1);
  }
  // This makes a plain directory, not a subvolume, so the deletion of the old name cannot clear it
  // and its file must survive the rollback.
  if (c.old_in_the_way) WriteText(live() + ".rollback-old/stray", "stray");
  if (c.up_fails) host.up = Error::New("vennic.yml is invalid");

  Status st = svc.Rollback("web", target.id);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith(c.want_error));

  auto calls = BtrfsCalls();
  // The length must match before the loop indexes both lists; it also catches an extra call at the
  // end.
  ASSERT_EQ(calls.size(), c.calls.size()) << ::testing::PrintToString(calls);
  for (size_t i = 0; i < calls.size(); i++) EXPECT_THAT(calls[i], StartsWith(c.calls[i]));

  EXPECT_EQ(!Stops().empty(), c.stopped);
  EXPECT_EQ(HostCallsNamed({"Up"}).size(), c.up ? 1u : 0u);
  // Once a rollback has begun, the cached state is dropped exactly once, even if the failure came
  // before anything was stopped.
  EXPECT_EQ(HostCallsNamed({"StateChanged"}).size(), 1u);
  EXPECT_TRUE(host.StateChangedWhileLocked());
  EXPECT_EQ(host.Locked(), 0);

  const std::string old = live() + ".rollback-old";
  if (c.live.empty()) {
    EXPECT_FALSE(fs::exists(live()));
  } else {
    EXPECT_EQ(Index(live()), c.live);
  }
  if (c.old.empty()) {
    EXPECT_FALSE(fs::exists(old));
  } else if (c.old == "stray") {
    EXPECT_EQ(ReadText(old + "/stray"), "stray");
  } else {
    EXPECT_EQ(Index(old), c.old);
  }
  // Nothing ever ends up inside another subvolume.
  EXPECT_FALSE(fs::exists(old + "/web"));
  // A plain rename tool would put the source inside a target directory that exists; these paths
  // are where a subvolume moved that way would turn up.
  EXPECT_FALSE(fs::exists(live() + "/web"));
  EXPECT_FALSE(fs::exists(live() + "/web.rollback-staged"));
  EXPECT_EQ(fs::exists(live() + ".rollback-staged"), c.staged);
}

TEST_F(RollbackTest, RecoversAnInterruptedSwap) {
  // What a daemon killed between the two moves leaves behind.
  ASSERT_OK(fake.Snapshot(host.SnapshotPathOf("web", target.id), live() + ".rollback-staged", false, ""));
  // With the live subvolume aside and the copy staged, the state is that of a rollback stopped
  // just before its second move.
  ASSERT_OK(fake.MoveSubvolume(live(), live() + ".rollback-old"));
  BtrfsCalls();
  workspace::LogCapture logs;
  ASSERT_OK(svc.RecoverRollback("web"));
  EXPECT_EQ(Index(live()), "v2");
  // Recovery makes this one move and leaves the staged copy alone; clearing that is up to the next
  // rollback.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("MoveSubvolume web.rollback-old web"));
  EXPECT_THAT(logs.Text(), HasSubstr("WARN Restoring the app subvolume"));
  ASSERT_OK(svc.RecoverRollback("web"));  // nothing left to do
  EXPECT_TRUE(BtrfsCalls().empty());

  // The same state found by the next rollback: restored first, then rolled back.
  ASSERT_OK(fake.MoveSubvolume(live(), live() + ".rollback-old"));
  BtrfsCalls();
  // The staged copy from the start of the test is still there, so this run has to restore v2
  // first, then clear the leftover and stage v1 afresh.
  ASSERT_OK(svc.Rollback("web", target.id));
  EXPECT_EQ(Index(live()), "v1");
  auto calls = BtrfsCalls();
  ASSERT_FALSE(calls.empty());
  // The move back must come before everything else, since the safety snapshot needs a live
  // subvolume to copy and clearing the old name would delete the app's current files.
  EXPECT_EQ(calls[0], "MoveSubvolume web.rollback-old web");
  EXPECT_FALSE(fs::exists(live() + ".rollback-old"));
  EXPECT_FALSE(fs::exists(live() + ".rollback-staged"));
}

}  // namespace
}  // namespace vennic::snapshot
