// Snapshots and rollback on a real btrfs file system (a loop device),
// including a rollback whose process is killed between its two moves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "snapshot/service.h"
#include "snapshot/testing/host.h"
#include "store/testing/fixture.h"
#include "system/btrfs/btrfs.h"
#include "system/btrfs/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/runner.h"
#include "system/run/spawn.h"
#include "system/systemd/testing/fake.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace vennic::snapshot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kChildEnv = "VENNIC_TEST_ROLLBACK_CHILD";

using workspace::ReadText;
using workspace::WriteText;

// Everything a rollback needs, over the real btrfs adapter (optionally
// behind a hook) and an apps directory on a btrfs file system.
struct Rig {
  Rig(const std::string& apps, const std::string& db_path, btrfs::FakeBtrfs::Hook hook)
      : host(apps), hooked(real, std::move(hook)) {
    auto s = store::NewStore(db_path);
    if (!s.ok()) {
      error = s.error().message();
      return;
    }
    db = std::move(s).value();
    svc = std::make_unique<Service>(&hooked, &systemd, &podman, db.get(), &host);
  }
  run::RootRunner runner;
  btrfs::Service real{runner};
  FakeHost host;
  btrfs::FakeBtrfs hooked;
  podman::FakePodman podman;
  systemd::FakeSystemd systemd;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Service> svc;
  std::string error;
};

// The child half of the kill test below, started by it in a process of its
// own: rolls back and stops for good just before the restored subvolume is
// moved into place, after telling the parent so through a marker file.
// Without the variable that the parent sets it does nothing.
TEST(RollbackChild, UntilKilled) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) return;
  std::istringstream in(spec);
  std::string apps, db_path, id, marker;
  std::getline(in, apps, '\n');
  std::getline(in, db_path, '\n');
  std::getline(in, id, '\n');
  std::getline(in, marker, '\n');
  Rig rig(apps, db_path, [&](const std::string& op, const std::vector<std::string>& args)
                             -> std::optional<Error> {
    if (op == "MoveSubvolume" && args[0].ends_with(".rollback-staged")) {
      std::ofstream(marker) << "at the second move\n";
      for (;;) ::pause();
    }
    return std::nullopt;
  });
  if (!rig.error.empty()) _exit(3);
  Status st = rig.svc->Rollback("web", id);
  _exit(st.ok() ? 0 : 4);
}

class RealSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    loop = workspace::LoopBtrfs::Make(&why);
    if (!loop) GTEST_SKIP() << "no btrfs on a loop device: " << why;
    apps = loop->Root() + "/apps";
    fs::create_directories(apps);
    db_path = tmp.path() + "/node.db";
    rig = std::make_unique<Rig>(apps, db_path, nullptr);
    ASSERT_TRUE(rig->error.empty()) << rig->error;
    store::App a;
    a.name = "web";
    ASSERT_OK(rig->db->AddApp(&a));
    ASSERT_OK(rig->real.CreateSubvolume(live()));
    WriteText(live() + "/home/app/index.html", "v1");
  }
  std::string live() const { return apps + "/web"; }
  std::string Index(const std::string& root) { return ReadText(root + "/home/app/index.html"); }
  bool ReadOnly(const std::string& path) {
    return rig->runner.Run({"btrfs", "property", "get", path, "ro"}).text.find("ro=true") !=
           std::string::npos;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<workspace::LoopBtrfs> loop;
  std::string apps;
  std::string db_path;
  std::unique_ptr<Rig> rig;
};

TEST_F(RealSnapshotTest, SnapshotAndRollback) {
  auto snap = rig->svc->TakeSnapshot("web", "first", false);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  const std::string path = rig->host.SnapshotPathOf("web", snap->id);
  EXPECT_TRUE(ReadOnly(path));
  EXPECT_EQ(Index(path), "v1");

  WriteText(live() + "/home/app/index.html", "v2");
  ASSERT_OK(rig->svc->Rollback("web", snap->id));
  EXPECT_EQ(Index(live()), "v1");
  EXPECT_FALSE(ReadOnly(live()));
  EXPECT_FALSE(fs::exists(live() + ".rollback-old"));
  EXPECT_FALSE(fs::exists(live() + ".rollback-staged"));
  auto rows = rig->db->Snapshots("web");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& r : *rows) {
    if (r.id == snap->id) continue;
    EXPECT_EQ(r.label, "Before rolling back to snapshot " + snap->id);
    EXPECT_EQ(Index(rig->host.SnapshotPathOf("web", r.id)), "v2");
  }

  ASSERT_OK(rig->svc->DeleteSnapshot("web", snap->id));
  EXPECT_FALSE(fs::exists(path));
  rig->svc->DeleteAppSubvolumes("web");
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_FALSE(fs::exists(rig->host.SnapshotsRootOf("web")));
}

// A deletion killed after btrfs removed the subvolume left the row: the next
// one removes it, where real btrfs no longer finds the path.
TEST_F(RealSnapshotTest, DeleteAgainAfterTheSubvolumeWentDropsTheRow) {
  auto snap = rig->svc->TakeSnapshot("web", "first", false);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  const std::string path = rig->host.SnapshotPathOf("web", snap->id);
  ASSERT_OK(rig->real.DeleteSubvolume(path));
  ASSERT_OK(rig->svc->DeleteSnapshot("web", snap->id));
  EXPECT_FALSE(rig->db->Snapshot(snap->id).ok());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(rig->host.SnapshotsRootOf("web")));
}

// Subvolumes the store does not know of, read-only ones included, go with
// the app: a snapshot cut short before its row and a rollback's leftovers.
TEST_F(RealSnapshotTest, DeleteAppSubvolumesRemovesUnrecordedLeftovers) {
  auto snap = rig->svc->TakeSnapshot("web", "first", false);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  const std::string root = rig->host.SnapshotsRootOf("web");
  const std::string unrecorded = root + "/20260101-000000-manual-abcdef";
  ASSERT_OK(rig->real.Snapshot(live(), unrecorded, true, ""));
  ASSERT_TRUE(ReadOnly(unrecorded));
  ASSERT_OK(rig->real.Snapshot(live(), live() + ".rollback-old", false, ""));
  ASSERT_OK(rig->real.Snapshot(rig->host.SnapshotPathOf("web", snap->id), live() + ".rollback-staged",
                               false, ""));
  ASSERT_OK(rig->real.CreateSubvolume(apps + "/web2"));

  rig->svc->DeleteAppSubvolumes("web");
  for (const std::string& gone : {live(), root, live() + ".rollback-old", live() + ".rollback-staged"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(apps + "/web2"));
}

TEST_F(RealSnapshotTest, KilledBetweenTheMovesAndRecovered) {
  auto snap = rig->svc->TakeSnapshot("web", "first", false);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  WriteText(live() + "/home/app/index.html", "v2");

  const std::string marker = tmp.path() + "/marker";
  std::string spec = apps + "\n" + db_path + "\n" + snap->id + "\n" + marker + "\n";
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; e++) env_store.emplace_back(*e);
  env_store.push_back(std::string(kChildEnv) + "=" + spec);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  auto spawned = run::SpawnChild({.args = {self, "--gtest_filter=RollbackChild.UntilKilled"},
                                  .env = &env_store,
                                  .group = run::Spawn::Group::kSame});
  ASSERT_TRUE(spawned.ok()) << spawned.error().message();
  const pid_t pid = *spawned;

  bool reached = false;
  for (int i = 0; i < 600 && !reached; i++) {
    reached = fs::exists(marker);
    int status;
    if (!reached && ::waitpid(pid, &status, WNOHANG) == pid) {
      FAIL() << "the rollback child ended early with status " << status;
    }
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the rollback child never reached its second move";

  // What the kill left: no live subvolume, the previous one aside, the
  // restored copy staged.
  EXPECT_FALSE(fs::exists(live()));
  EXPECT_EQ(Index(live() + ".rollback-old"), "v2");
  EXPECT_EQ(Index(live() + ".rollback-staged"), "v1");

  ASSERT_OK(rig->svc->RecoverRollback("web"));
  EXPECT_EQ(Index(live()), "v2");
  EXPECT_FALSE(fs::exists(live() + ".rollback-old"));
  EXPECT_FALSE(fs::exists(live() + "/web.rollback-old"));

  // The next rollback clears the staged leftover and completes.
  ASSERT_OK(rig->svc->Rollback("web", snap->id));
  EXPECT_EQ(Index(live()), "v1");
  EXPECT_FALSE(fs::exists(live() + ".rollback-old"));
  EXPECT_FALSE(fs::exists(live() + ".rollback-staged"));
}

}  // namespace
}  // namespace vennic::snapshot
