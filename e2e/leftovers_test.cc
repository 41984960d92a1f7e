// The real daemon killed (SIGKILL) at one step of an order, started again
// over the same host and sent the order again; and what a deleted app left
// (a unit, a stopped container, a group) removed after two leftover passes.
// These cases run after the rest of the suite, on the daemon they start
// again, and end by stopping it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "e2e/harness.h"

namespace vennic::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kID = "feed0000beef";
constexpr int kPort = 10003;
constexpr int kUID = 1196608;
// An app that control gave up: its unit, its stopped container and the
// group of an account creation cut short after groupadd.
constexpr const char* kGoneID = "dead0000beef";
constexpr int kGoneUID = 1262144;

// The suite's harness with its daemon running, or null (with the reason
// reported) when the suite cannot run here.
Harness* Up() {
  Harness* h = RunningHarness();
  if (h == nullptr || h->dir().empty()) return nullptr;
  if (h->daemon_pid() <= 0) {
    std::string why = h->Restart();
    if (!why.empty()) {
      ADD_FAILURE() << why << h->Log();
      return nullptr;
    }
  }
  return h;
}

#define LEFTOVERS_UP(h)                                          \
  Harness* h = Up();                                             \
  if (h == nullptr) {                                            \
    if (!HasFailure()) GTEST_SKIP() << "the suite did not start"; \
    return;                                                      \
  }

int g_seq = 100;

// The registry mirror: the suite's app when its account is still here, and
// this file's app under name.
std::string Sync(Harness* h, const std::string& name) {
  Json apps = Json::array();
  if (Sh("getent passwd blog").status == 0) {
    apps.push_back({{"id", "a1b2c3d4e5f6"}, {"name", "blog"}, {"port", 10001}, {"host", "e2e-1"},
                    {"uid", 1065536}, {"image_tag", h->image_tag()}});
  }
  apps.push_back({{"id", kID}, {"name", name}, {"port", kPort}, {"host", "e2e-1"}, {"uid", kUID},
                  {"image_tag", h->image_tag()}});
  return h->control().Post("/v1/sync", {{"apps", apps}, {"seq", ++g_seq}}).body;
}

// A stand-in for a real tool that, once the flag file exists, runs the
// real one and then holds still at the kill point until the test kills
// the daemon. when is a shell test of the arguments.
void KillAfter(Harness* h, const std::string& tool, const std::string& real, const std::string& when) {
  const std::string flag = h->dir() + "/state/kill-after-" + tool;
  std::ofstream(h->dir() + "/bin/" + tool)
      << "#!/bin/bash\n"
      << real << " \"$@\"; rc=$?\n"
      << "if [ -e " << flag << " ] && " << when << "; then rm -f " << flag << "; touch " << flag
      << ".reached; exec sleep 600; fi\n"
      << "exit $rc\n";
  fs::permissions(h->dir() + "/bin/" + tool, fs::perms(0755));
  std::ofstream(flag) << "";
}

// Sends the order, waits until the stand-in of tool holds at its kill
// point, kills the daemon and starts it again.
std::string KilledAt(Harness* h, const std::string& tool, const std::string& route, const Json& body) {
  const std::string reached = h->dir() + "/state/kill-after-" + tool + ".reached";
  auto answer = std::async(std::launch::async, [&] { return h->control().Post(route, body); });
  bool held = false;
  for (int i = 0; i < 600 && !held; ++i) {
    held = fs::exists(reached);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  h->Kill();
  Answer cut = answer.get();
  fs::remove(reached);
  fs::remove(h->dir() + "/bin/" + tool);
  if (!held) return "the order never reached the kill point: " + cut.body + cut.error;
  return h->Restart();
}

TEST(Leftovers, ARenameKilledAfterUsermodIsFinishedWhenSentAgain) {
  LEFTOVERS_UP(h);
  Control& c = h->control();
  ASSERT_EQ(Sync(h, "left"), "{\"ok\":true}\n");
  ASSERT_EQ(c.Post("/v1/provision", {{"id", kID}, {"name", "left"}, {"port", kPort}}).body, "{\"ok\":true}\n")
      << h->Log();

  KillAfter(h, "usermod", "/usr/sbin/usermod", "[ \"$1\" = --login ]");
  ASSERT_EQ(KilledAt(h, "usermod", "/v1/rename", {{"name", "left"}, {"to", "right"}, {"id", kID}}), "")
      << h->Log();
  // The account took its new name; its group did not.
  EXPECT_EQ(Sh("getent passwd right | cut -d: -f3").out, std::to_string(kUID) + "\n");
  EXPECT_EQ(Sh("getent group " + std::to_string(kUID)).out, "left:x:" + std::to_string(kUID) + ":\n");

  // Control still knows the old name and sends the order again.
  ASSERT_EQ(Sync(h, "left"), "{\"ok\":true}\n");
  EXPECT_EQ(c.Post("/v1/rename", {{"name", "left"}, {"to", "right"}, {"id", kID}}).body, "{\"ok\":true}\n")
      << h->Log();
  EXPECT_EQ(Sh("getent passwd right | cut -d: -f3,4").out,
            std::to_string(kUID) + ":" + std::to_string(kUID) + "\n");
  EXPECT_EQ(Sh("getent group " + std::to_string(kUID)).out, "right:x:" + std::to_string(kUID) + ":\n");
  EXPECT_NE(Sh("getent passwd left").status, 0);
  EXPECT_NE(Sh("getent group left").status, 0);
  EXPECT_EQ(Sync(h, "right"), "{\"ok\":true}\n");
}

TEST(Leftovers, ASnapshotDeletionKilledAfterTheBtrfsDeleteEndsWhenSentAgain) {
  LEFTOVERS_UP(h);
  Control& c = h->control();
  ASSERT_EQ(Sync(h, "right"), "{\"ok\":true}\n");
  Answer taken = c.Post("/v1/snapshot", {{"name", "right"}, {"label", "doomed"}});
  const std::string id = taken.JSON().value("snapshot", Json::object()).value("id", "");
  ASSERT_FALSE(id.empty()) << taken.body << h->Log();
  const std::string path = h->apps() + "/.snapshots/" + kID + "/" + id;

  KillAfter(h, "btrfs", "/usr/bin/btrfs", "[ \"$1 $2\" = 'subvolume delete' ] && [[ $3 == */.snapshots/* ]]");
  ASSERT_EQ(KilledAt(h, "btrfs", "/v1/deletesnapshot", {{"name", "right"}, {"id", id}}), "") << h->Log();
  EXPECT_FALSE(fs::exists(path)) << "btrfs deleted it before the kill";

  ASSERT_EQ(Sync(h, "right"), "{\"ok\":true}\n");
  EXPECT_NE(c.Post("/v1/snapshots", Json::object()).body.find(id), std::string::npos) << "the row outlived it";
  EXPECT_EQ(c.Post("/v1/deletesnapshot", {{"name", "right"}, {"id", id}}).body, "{\"ok\":true}\n") << h->Log();
  EXPECT_EQ(c.Post("/v1/snapshots", Json::object()).body.find(id), std::string::npos);
  EXPECT_EQ(c.Post("/v1/deletesnapshot", {{"name", "right"}, {"id", id}}).body,
            "{\"err\":\"snapshot not found\",\"err_code\":\"snap_notfound\"}\n");
}

TEST(Leftovers, AGoneAppsUnitStoppedContainerAndGroupGoAfterTwoPasses) {
  LEFTOVERS_UP(h);
  Control& c = h->control();
  ASSERT_EQ(Sync(h, "right"), "{\"ok\":true}\n");
  // Enabled and stopped, as a unit that failed on its own; the container
  // stopped with it; both rooted in this node's apps directory.
  const std::string unit = std::string("vennic-app@") + kGoneID;
  const std::string container = std::string("vennic-app-") + kGoneID;
  std::ofstream(h->dir() + "/state/units/" + unit) << "inactive\n";
  fs::create_directories(h->dir() + "/state/units.enabled");
  std::ofstream(h->dir() + "/state/units.enabled/" + unit) << "";
  std::ofstream(h->dir() + "/state/podman/" + container) << "0123\n";
  fs::create_directories(h->dir() + "/state/podman.mounts");
  std::ofstream(h->dir() + "/state/podman.mounts/" + container)
      << h->apps() << "/" << kGoneID << ":idmap\n/usr/lib/vennic/bin/vennic-app\n";
  ASSERT_EQ(Sh("groupadd --gid " + std::to_string(kGoneUID) + " gone").status, 0);
  // What the node reads, as the real tools print it.
  const std::string bin = h->dir() + "/bin/";
  EXPECT_NE(Sh(bin + "systemctl list-units 'vennic-app@*' --all --no-legend --plain").out.find(
                unit + ".service loaded inactive dead"),
            std::string::npos);
  EXPECT_NE(Sh(bin + "podman ps --all --format '{{.Names}}'").out.find(container), std::string::npos);
  EXPECT_EQ(Sh(bin + "podman ps --format '{{.Names}}'").out.find(container), std::string::npos);

  Json apps = Json::array();
  if (Sh("getent passwd blog").status == 0) {
    apps.push_back({{"id", "a1b2c3d4e5f6"}, {"name", "blog"}, {"port", 10001}});
  }
  apps.push_back({{"id", kID}, {"name", "right"}, {"port", kPort}});
  Json desired = {{"apps", apps}, {"proxy_addresses", {"10.0.0.5"}}, {"seq", ++g_seq}};
  h->Take("systemctl");
  h->Take("podman");
  // A pass that ran since they were made (the start-up one) may have
  // recorded them already: by the second reconcile they are gone.
  ASSERT_EQ(c.Post("/v1/reconcile", desired).body, "{\"ok\":true}\n");
  desired["seq"] = ++g_seq;
  ASSERT_EQ(c.Post("/v1/reconcile", desired).body, "{\"ok\":true}\n");
  auto has = [](const std::vector<Call>& calls, const Call& want) {
    for (const auto& call : calls) {
      if (call == want) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(h->Take("systemctl"), {"disable", "--now", unit}));
  EXPECT_TRUE(has(h->Take("podman"), {"rm", "--force", container}));
  EXPECT_FALSE(fs::exists(h->dir() + "/state/units.enabled/" + unit));
  EXPECT_FALSE(fs::exists(h->dir() + "/state/podman/" + container));
  EXPECT_NE(Sh("getent group gone").status, 0);
  EXPECT_TRUE(h->WaitLog("Removed leftovers of deleted apps")) << h->Log();
  EXPECT_NE(h->Log().find(std::string(kGoneID) + "]"), std::string::npos);
  // The kept app lost nothing.
  EXPECT_EQ(Sh("getent group right").out, "right:x:" + std::to_string(kUID) + ":\n");
  EXPECT_TRUE(fs::exists(h->apps() + "/" + kID + "/home/app/README.md"));
  EXPECT_EQ(h->Terminate(std::chrono::seconds(20)), 0) << h->Log();
}

}  // namespace
}  // namespace vennic::e2e
