// The real vennic-node program, started once for the whole suite, driven
// by the stand-in control over the real link. The cases run in the order
// written: each builds on the host state the ones before left (the app
// "blog" is placed first and stays), and the last one stops the daemon.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "node/daemon/testing/daemon.h"
#include "testsupport/acl.h"
#include "testsupport/namespaces.h"
#include "workspace/container.h"

namespace vennic::e2e {
namespace {

namespace fs = std::filesystem;
using node::testing::CurlAs;
using node::testing::ParseCurl;

Harness* H = nullptr;
std::string g_skip;  // why the suite cannot run here
std::string g_fail;  // why the harness did not come up
int g_base_fds = -1;
int g_base_threads = -1;

#define E2E_READY()                             \
  do {                                          \
    if (!g_fail.empty()) FAIL() << g_fail;      \
    if (!g_skip.empty()) GTEST_SKIP() << g_skip; \
  } while (0)

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!g_skip.empty()) return;
    H = new Harness();
    std::string why = H->Start();
    if (why.starts_with("FAIL: ")) g_fail = why;
    else g_skip = why;
    if (!why.empty()) return;
    // The start-up work settles before the baseline is taken: the base
    // file system exported through the stand-in podman and the first state
    // refresh.
    if (!H->WaitLog("Base rootfs ready", 1, std::chrono::seconds(60))) {
      g_fail = "the workspace base never became ready:\n" + H->Log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    g_base_fds = H->Fds();
    g_base_threads = H->Threads();
  }
  void TearDown() override {
    if (H != nullptr) H->Teardown();
  }
};

// ---- the apps of the suite ----

constexpr const char* kBlogID = "a1b2c3d4e5f6";
constexpr int kBlogPort = 10001;
constexpr int kBlogUID = 1065536;
constexpr const char* kShopID = "0f0e0d0c0b0a";
constexpr int kShopPort = 10002;
constexpr int kShopUID = 1131072;

std::string Home(const std::string& id = kBlogID) { return H->apps() + "/" + id + "/home/app"; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

Json AppRow(const std::string& id, const std::string& name, int port, int uid) {
  return {{"id", id}, {"name", name}, {"port", port}, {"host", "e2e-1"}, {"uid", uid},
          {"image_tag", H->image_tag()}};
}

// The answer's body as JSON text, exactly as the node wrote it.
std::string Body(const Answer& a) { return a.body; }

// The events control recorded since the last Drain, after waiting for at
// least n of them.
Json Drain(int n = 0, int timeout_ms = 10000) {
  Json j = H->control().Call({{"op", "events"}, {"n", n}, {"timeout_ms", timeout_ms}, {"clear", true}});
  return j.value("events", Json::array());
}

Json Callbacks(const Json& events, const std::string& path) {
  Json out = Json::array();
  for (const auto& e : events) {
    if (e.value("path", "") == path) out.push_back(e);
  }
  return out;
}

std::string VersionText() {
  std::string v = Sh(std::string(VENNIC_NODE_BIN) + " --version").out;
  return v.substr(20, v.size() - 21);
}

// What a bad request must leave alone: the accounts, the apps directory's
// tree, the firewall, the units and containers.
std::string HostState() {
  auto r = Sh("cat /etc/passwd /etc/group; find " + H->apps() +
              " -path '*/.bases' -prune -o -printf '%P %m %s %U\\n' | sort; "
              "nft list ruleset | sed 's/counter packets [0-9]* bytes [0-9]*/counter/'; "
              "grep -r . " + H->dir() + "/state/units " + H->dir() + "/state/podman");
  return r.out;
}

// ---- start-up and the link ----

TEST(Startup, ConnectHandshakeAndReadyLine) {
  E2E_READY();
  Json att = H->control().Call({{"op", "attempts"}});
  ASSERT_GE(att["attempts"].size(), 1u) << att.dump();
  const Json& first = att["attempts"][0];
  EXPECT_EQ(first["outcome"], "linked");
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["path"], "/internal/node/connect");
  EXPECT_EQ(first["host"], "control");
  EXPECT_EQ(first["node"], "e2e-1");
  EXPECT_EQ(first["role"], "node");
  EXPECT_EQ(first["length"], 0);
  EXPECT_EQ(first["peer_cn"], "node");  // the client certificate made by openssl
  std::string log = H->Log();
  EXPECT_EQ(H->CountLog("INFO Node ready; dialing control addr=127.0.0.1:2930 id=e2e-1"), 1u) << log;
  EXPECT_NE(log.find("INFO Connected to control addr=127.0.0.1:2930"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO Serving the app socket socket=/run/vennic/node/app/vennic.sock"),
            std::string::npos)
      << log;
  // The pre-flight asked the stand-ins for their versions.
  auto podman = H->Take("podman");
  ASSERT_GE(podman.size(), 2u);
  EXPECT_EQ(podman[0], (Call{"--version"}));
  EXPECT_EQ(podman[1], (Call{"info", "--format", "{{.Host.OCIRuntime.Path}}"}));
  EXPECT_EQ(H->Take("crun"), (std::vector<Call>{{"--version"}}));
}

TEST(StatusSocket, DocumentAndCommandBeforeAnyApp) {
  E2E_READY();
  struct stat st {};
  ASSERT_EQ(::stat("/run/vennic/node/node.sock", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat("/run/vennic/node/app/vennic.sock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  std::string version = Sh(std::string(VENNIC_NODE_BIN) + " --version").out;
  ASSERT_TRUE(version.starts_with("vennic-node version ")) << version;
  version = version.substr(20, version.size() - 21);
  auto json = Sh(std::string(VENNIC_NODE_BIN) + " status --json");
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "{\"node_id\":\"e2e-1\",\"version\":\"" + version +
                          "\",\"control_url\":\"127.0.0.1:2930\",\"connected\":true,\"apps\":[]}\n");
  auto report = Sh(std::string(VENNIC_NODE_BIN) + " status");
  EXPECT_EQ(report.status, 0);
  EXPECT_EQ(report.out, "NODE e2e-1\n  version  " + version +
                            "\n  control  127.0.0.1:2930 (connected)\n\nAPPS (0)\n  none placed on this node\n");
  // Only GET /v1/status is served.
  auto other = Sh("curl -s -o /dev/null -w '%{http_code}' --unix-socket /run/vennic/node/node.sock http://n/v1/other;"
                  "echo; curl -s -o /dev/null -w '%{http_code}' -X POST --unix-socket /run/vennic/node/node.sock "
                  "http://n/v1/status");
  EXPECT_EQ(other.out, "404\n405");
}

TEST(Metrics, ListenerAnswersAndRedirects) {
  E2E_READY();
  auto m = Sh("curl -s --max-time 10 http://127.0.0.1:9464/metrics");
  ASSERT_EQ(m.status, 0) << m.out;
  for (const char* want :
       {"# HELP vennic_node_apps Apps hosted on this node.\n# TYPE vennic_node_apps gauge\nvennic_node_apps 0\n",
        "# HELP vennic_node_execs_total Commands run in app containers on this node.\n"
        "# TYPE vennic_node_execs_total counter\n",
        "# TYPE vennic_node_memory_total_bytes gauge\n", "# TYPE vennic_node_disk_total_bytes gauge\n",
        "# TYPE vennic_node_load1 gauge\n"}) {
    EXPECT_NE(m.out.find(want), std::string::npos) << want << "\n" << m.out;
  }
  // The host figures are there from the first scrape: total memory and the
  // apps pool's size are above 0, whole multiples of 1 000 000.
  for (const char* gauge : {"vennic_node_memory_total_bytes ", "vennic_node_disk_total_bytes "}) {
    size_t at = m.out.find(std::string("\n") + gauge);
    ASSERT_NE(at, std::string::npos) << gauge;
    double v = std::stod(m.out.substr(at + 1 + std::strlen(gauge)));
    EXPECT_GT(v, 0) << gauge;
    EXPECT_EQ(std::fmod(v, 1e6), 0) << gauge;
  }
  auto r = Sh("curl -s -i --max-time 10 http://127.0.0.1:9464/anything");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 302")) << r.out;
  EXPECT_NE(r.out.find("Location: /metrics\r\n"), std::string::npos) << r.out;
}

TEST(Router, HeartbeatDefaultAnswersAndBadBodies) {
  E2E_READY();
  Control& c = H->control();
  Answer hb = c.Request("POST", "/v1/heartbeat", "{}");
  EXPECT_EQ(hb.status, 200);
  EXPECT_EQ(hb.Header("Content-Type"), "application/json");
  Json j = hb.JSON();
  ASSERT_TRUE(j.is_object()) << hb.body;
  ASSERT_TRUE(j.contains("heartbeat")) << hb.body;
  EXPECT_EQ(j.size(), 1u) << hb.body;
  const Json& h = j["heartbeat"];
  std::vector<std::string> keys;
  for (auto it = h.begin(); it != h.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "btrfs_capable", "stats", "address", "ssh_host",
                                             "ssh_host_key"}))
      << hb.body;
  EXPECT_EQ(h.value("version", ""), VersionText());
  EXPECT_EQ(h.value("btrfs_capable", false), true);
  // The measurement is of the apps directory: the 512 MiB loop file system.
  EXPECT_EQ(h["stats"].value("disk_total_mb", 0), 512) << hb.body;
  EXPECT_GT(h["stats"].value("memory_total_mb", 0), 0) << hb.body;
  EXPECT_TRUE(hb.body.ends_with("}\n"));
  // An empty body is no JSON value: the bad-request answer without a code.
  Answer empty = c.Request("POST", "/v1/heartbeat", "");
  EXPECT_EQ(empty.status, 200);
  Json e = empty.JSON();
  ASSERT_TRUE(e.is_object()) << empty.body;
  EXPECT_EQ(e.size(), 1u) << empty.body;
  EXPECT_TRUE(e.value("err", "").starts_with("bad request: ")) << empty.body;
  // The router's defaults.
  EXPECT_EQ(c.Request("GET", "/v1/heartbeat", "").status, 405);
  EXPECT_EQ(c.Request("POST", "/v1/no-such-route", "{}").status, 404);
  EXPECT_EQ(c.Request("DELETE", "/v1/file?name=blog&path=x", "").status, 405);
}

// ---- placing an app ----

// The first mirror releases the start-up work that waits for it: the
// leftover pass, the port rules and the after-upgrade pass, which on a
// fresh node deploys every powered-on app it lists (none here).
TEST(Startup, FirstMirrorReleasesTheStartupPass) {
  E2E_READY();
  Answer sync = H->control().Post("/v1/sync", {{"apps", Json::array()}, {"seq", 1}});
  EXPECT_EQ(Body(sync), "{\"ok\":true}\n");
  EXPECT_TRUE(H->WaitLog("INFO Registry mirror synced apps=0 snapshots=0")) << H->Log();
  // Control never sent proxy addresses to this fresh node, so the start-up
  // pass leaves the port rules as they are (none yet): rules written
  // without the proxies would cut them off. Provisioning loads them.
  EXPECT_NE(Sh("nft list table inet vennic_e2e_1").status, 0);
}

TEST(Provision, MirrorThenProvisionMakesTheHostState) {
  E2E_READY();
  Control& c = H->control();
  Answer sync = c.Post("/v1/sync", {{"apps", {AppRow(kBlogID, "blog", kBlogPort, kBlogUID)}}, {"seq", 2}});
  EXPECT_EQ(Body(sync), "{\"ok\":true}\n");

  auto key = Sh("ssh-keygen -q -t ed25519 -N '' -C owner@e2e -f " + H->dir() + "/owner && cat " + H->dir() +
                "/owner.pub");
  ASSERT_EQ(key.status, 0) << key.out;
  std::string pub = key.out.substr(0, key.out.find('\n'));
  Json spec = {{"id", kBlogID},       {"name", "blog"},  {"port", kBlogPort}, {"uid", 4242},
               {"ssh_keys", {pub}},   {"url", "https://blog.e2e.test"}};
  Answer prov = c.Post("/v1/provision", spec);
  ASSERT_EQ(Body(prov), "{\"ok\":true}\n") << H->Log();

  // The account: uid from the port (the uid sent is not read), its own
  // group, the apps group, the home in the raw apps view, the app shell.
  EXPECT_EQ(Sh("getent passwd blog").out,
            "blog:x:1065536:1065536:vennic app:/run/vennic/node/apps-raw/a1b2c3d4e5f6/home/app:"
            "/usr/lib/vennic/bin/vennic-shell\n");
  EXPECT_EQ(Sh("id -nG blog").out, "blog vennic-apps\n");
  // The subvolume, from the base the stand-in podman exported.
  auto sub = Sh("btrfs subvolume show " + H->apps() + "/" + kBlogID);
  EXPECT_EQ(sub.status, 0) << sub.out;
  EXPECT_EQ(ReadFile(H->apps() + "/" + kBlogID + "/etc/os-release"), "ID=e2e\n");
  // The skeleton.
  std::error_code ec;
  EXPECT_EQ(fs::file_size(Home() + "/.hushlogin", ec), 0u);
  EXPECT_EQ(fs::file_size(Home() + "/vennic.yml", ec), 927u);
  std::string page = ReadFile(Home() + "/public/index.html");
  EXPECT_NE(page.find("<title>vennic app</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("Nothing here yet"), std::string::npos) << page;
  std::string readme = ReadFile(Home() + "/README.md");
  EXPECT_TRUE(readme.starts_with("# blog\n")) << readme;
  EXPECT_NE(readme.find("https://blog.e2e.test"), std::string::npos) << readme;
  // The key in the managed block.
  EXPECT_NE(ReadFile(Home() + "/.ssh/authorized_keys").find(pub), std::string::npos);
  // The budget group, capped at the default 2048 MB.
  auto q = Sh("btrfs qgroup show -re --raw " + H->apps());
  EXPECT_NE(q.out.find("1/1065536"), std::string::npos) << q.out;
  EXPECT_NE(q.out.find("2147483648"), std::string::npos) << q.out;
  // The port rules in the node's table.
  auto nft = Sh("nft list table inet vennic_e2e_1");
  ASSERT_EQ(nft.status, 0) << nft.out;
  // nft prints an anonymous set sorted; the apps' entries are in named sets.
  std::vector<int> sorted = {0, H->proxy_uid()};
  std::sort(sorted.begin(), sorted.end());
  std::string guard = "tcp dport @app_ports meta skuid != { " + std::to_string(sorted[0]) + ", " +
                      std::to_string(sorted[1]) + " } tcp dport . meta skuid != @port_owners";
  EXPECT_NE(nft.out.find("ip daddr 127.0.0.0/8 " + guard), std::string::npos) << nft.out;
  EXPECT_NE(nft.out.find("ip6 daddr ::1 " + guard), std::string::npos) << nft.out;
  EXPECT_TRUE(NftSetHas(nft.out, "app_ports", "10001")) << nft.out;
  EXPECT_TRUE(NftSetHas(nft.out, "port_owners", "10001 . " + std::to_string(kBlogUID))) << nft.out;
  EXPECT_TRUE(NftSetHas(nft.out, "app_uids", "1065536")) << nft.out;
  EXPECT_NE(nft.out.find("meta skuid @app_uids ip daddr 10.9.0.0/16"), std::string::npos) << nft.out;

  // The same order again finds the app complete, and an order for another
  // app under the name finds the name taken: both are refused and change
  // nothing.
  std::string before = HostState();
  Json other = spec;
  other["id"] = "ffffffffff01";
  for (const Json& order : {spec, other}) {
    EXPECT_EQ(Body(c.Post("/v1/provision", order)),
              "{\"err\":\"app or user already exists: a unix account named \\\"blog\\\" already exists on this "
              "node\",\"err_code\":\"app_exists\"}\n");
    EXPECT_EQ(HostState(), before);
  }

  // The status document lists the app.
  auto status = Sh(std::string(VENNIC_NODE_BIN) + " status --json");
  EXPECT_NE(status.out.find("\"apps\":[{\"id\":\"a1b2c3d4e5f6\",\"name\":\"blog\",\"uid\":1065536,\"port\":10001}]"),
            std::string::npos)
      << status.out;
}

TEST(Files, WriteAndReadBack) {
  E2E_READY();
  Control& c = H->control();
  Answer put = c.Request("PUT", "/v1/file?name=blog&path=notes/a.txt&mode=640", "hello, node\n");
  EXPECT_EQ(Body(put), "{\"ok\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat((Home() + "/notes/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(Home() + "/notes/a.txt"), "hello, node\n");
  Answer get = c.Request("GET", "/v1/file?name=blog&path=notes/a.txt", "");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello, node\n");
}

// ---- deploy and power ----

bool HasCall(const std::vector<Call>& calls, const Call& want) {
  return std::find(calls.begin(), calls.end(), want) != calls.end();
}

TEST(Deploy, UpCreatesTheContainerAndEnablesTheUnit) {
  E2E_READY();
  PortListener app(kBlogPort);
  ASSERT_TRUE(app.ok());
  H->Take("podman");
  H->Take("systemctl");
  Answer up = H->control().Post("/v1/up", {{"name", "blog"}});
  EXPECT_EQ(Body(up), "{\"output\":\"deployed (container created and started)\"}\n") << H->Log();
  auto podman = H->Take("podman");
  Call create;
  for (const auto& c : podman) {
    if (!c.empty() && c[0] == "create") create = c;
  }
  ASSERT_FALSE(create.empty());
  // The recipe, with the label of its hash before "--rootfs".
  ASSERT_GE(create.size(), 15u);
  std::string network = create[14];
  EXPECT_TRUE(network == "slirp4netns" || network == "slirp4netns:enable_ipv6=true") << network;
  Call recipe = {"create", "--name", "vennic-app-a1b2c3d4e5f6", "--hostname", "blog", "--sdnotify", "conmon",
                 "--label", "vennic.version=" + VersionText(), "--uidmap", "0:1065536:65536", "--gidmap",
                 "0:1065536:65536", "--network", network, "--pids-limit", "512", "--security-opt",
                 "no-new-privileges", "--security-opt", "apparmor=unconfined", "--env", "PORT=80", "--env",
                 "HOME=/home/app", "--workdir", "/home/app", "--publish", "127.0.0.1:10001:80", "--volume",
                 "/usr/lib/vennic/bin/vennic-app:/usr/bin/vennic:ro", "--volume",
                 "/run/vennic/node/app:/run/vennic:ro", "--rootfs",
                 H->apps() + "/a1b2c3d4e5f6:idmap", "/usr/bin/vennic", "agent"};
  std::string hash = workspace::ConfigHash(recipe);
  Call labelled = recipe;
  labelled.insert(labelled.end() - 4, {"--label", "vennic.config=" + hash});
  EXPECT_EQ(create, labelled);
  // The container is recreated: the unit stopped and the old one removed first.
  EXPECT_TRUE(HasCall(podman, {"rm", "--force", "vennic-app-a1b2c3d4e5f6"}));
  auto systemctl = H->Take("systemctl");
  EXPECT_TRUE(HasCall(systemctl, {"stop", "vennic-app@a1b2c3d4e5f6"}));
  EXPECT_EQ(systemctl.back(), (Call{"enable", "--now", "vennic-app@a1b2c3d4e5f6"}));

  // A second deploy finds the container current and running: the supervisor reloads.
  Answer again = H->control().Post("/v1/up", {{"name", "blog"}});
  EXPECT_EQ(Body(again), "{\"output\":\"reloaded (agent restarted the run command)\"}\n");
  podman = H->Take("podman");
  EXPECT_TRUE(HasCall(podman, {"kill", "--signal", "HUP", "vennic-app-a1b2c3d4e5f6"}));
  for (const auto& c : podman) EXPECT_NE(c[0], "create");
  // An app the node does not have.
  EXPECT_EQ(Body(H->control().Post("/v1/up", {{"name", "ghost"}})),
            "{\"err\":\"app not found\",\"err_code\":\"app_notfound\"}\n");
}

TEST(Deploy, PowerOffAndOnPostTheCallbacks) {
  E2E_READY();
  Control& c = H->control();
  Drain();
  H->Take("systemctl");
  EXPECT_EQ(Body(c.Post("/v1/down", {{"name", "blog"}})), "{\"ok\":true}\n");
  EXPECT_TRUE(HasCall(H->Take("systemctl"), {"disable", "--now", "vennic-app@a1b2c3d4e5f6"}));
  Json ev = Callbacks(Drain(1), "/callback/power");
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["method"], "POST");
  EXPECT_EQ(ev[0]["body"], "{\"name\":\"blog\",\"powered_off\":true}");
  EXPECT_EQ(ev[0]["headers"]["Content-Type"][0], "application/json");

  // Powered off: the operations that need it running refuse with the code.
  const std::string off = "{\"err\":\"app is powered off; power it on first\",\"err_code\":\"powered_off\"}\n";
  EXPECT_EQ(Body(c.Post("/v1/ensure", {{"name", "blog"}})), off);
  EXPECT_EQ(Body(c.Post("/v1/startapp", {{"name", "blog"}})), off);
  auto exec = c.Post("/v1/exec", {{"name", "blog"}, {"command", "true"}});
  EXPECT_EQ(exec.JSON().value("err_code", ""), "powered_off") << exec.body;

  // Power on: the container is current, the unit is started again.
  EXPECT_EQ(Body(c.Post("/v1/poweron", {{"name", "blog"}})), "{\"output\":\"workspace started\"}\n");
  EXPECT_TRUE(HasCall(H->Take("systemctl"), {"enable", "--now", "vennic-app@a1b2c3d4e5f6"}));
  // Every power-on posts the callback, also when the app is already on.
  EXPECT_EQ(Body(c.Post("/v1/poweron", {{"name", "blog"}})), "{\"output\":\"workspace ready\"}\n");
  ev = Callbacks(Drain(2), "/callback/power");
  ASSERT_EQ(ev.size(), 2u) << ev.dump();
  EXPECT_EQ(ev[0]["body"], "{\"name\":\"blog\",\"powered_off\":false}");
  EXPECT_EQ(ev[1]["body"], "{\"name\":\"blog\",\"powered_off\":false}");
  EXPECT_EQ(Body(c.Post("/v1/ensure", {{"name", "blog"}})), "{\"output\":\"workspace ready\"}\n");
  Drain(1);
}

TEST(Deploy, RestartSignalsAndStatus) {
  E2E_READY();
  Control& c = H->control();
  H->Take("podman");
  H->Take("systemctl");
  EXPECT_EQ(Body(c.Post("/v1/restart", {{"name", "blog"}})), "{\"ok\":true}\n");
  EXPECT_TRUE(HasCall(H->Take("systemctl"), {"restart", "vennic-app@a1b2c3d4e5f6"}));
  for (auto [route, signal] : {std::pair{"/v1/startapp", "USR2"}, {"/v1/stopapp", "USR1"}, {"/v1/restartapp", "HUP"}}) {
    EXPECT_EQ(Body(c.Post(route, {{"name", "blog"}})), "{\"ok\":true}\n") << route;
    EXPECT_TRUE(HasCall(H->Take("podman"), {"kill", "--signal", signal, "vennic-app-a1b2c3d4e5f6"})) << route;
  }
  EXPECT_EQ(Body(c.Post("/v1/status", {{"name", "blog"}})),
            "{\"output\":\"* vennic-app@a1b2c3d4e5f6 - vennic app\\n     Active: active\\n\"}\n");
  // The state of the app as the cache measures it: the unit is active.
  Answer states = c.Post("/v1/states", {{"names", {"blog"}}, {"max_age_ms", 0}});
  Json st = states.JSON();
  ASSERT_TRUE(st.contains("states")) << states.body;
  EXPECT_EQ(st["states"]["blog"].value("running", false), true) << states.body;
  // A name the node lacks is measured as not running.
  Answer none = c.Post("/v1/states", {{"names", {"ghost"}}, {"max_age_ms", 0}});
  EXPECT_EQ(none.JSON()["states"]["ghost"].value("running", true), false) << none.body;
}

// ---- files ----

TEST(Files, ListStatMoveMakeDeleteExists) {
  E2E_READY();
  Control& c = H->control();
  Answer list = c.Post("/v1/listfiles", {{"name", "blog"}, {"path", ""}});
  Json l = list.JSON();
  ASSERT_TRUE(l.contains("listing")) << list.body;
  EXPECT_EQ(l["listing"]["path"], "");
  EXPECT_EQ(l["listing"]["truncated"], false);
  std::vector<std::string> names;
  for (const auto& f : l["listing"]["files"]) {
    names.push_back(f["path"]);
    std::vector<std::string> keys;
    for (auto it = f.begin(); it != f.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "type", "size", "modified"})) << f.dump();
  }
  // Sorted by name; dot-files and the managed directories hidden.
  EXPECT_EQ(names, (std::vector<std::string>{"README.md", "notes", "public", "vennic.yml"})) << list.body;

  Answer stat = c.Post("/v1/statfile", {{"name", "blog"}, {"path", "public/index.html"}});
  Json sj = stat.JSON();
  ASSERT_TRUE(sj.contains("stat")) << stat.body;
  EXPECT_EQ(sj["stat"]["path"], "public/index.html");
  EXPECT_EQ(sj["stat"]["type"], "file");
  EXPECT_TRUE(sj["stat"].value("mime", "").starts_with("text/html")) << stat.body;
  Answer dir = c.Post("/v1/statfile", {{"name", "blog"}, {"path", "public"}});
  EXPECT_EQ(dir.JSON()["stat"]["type"], "dir") << dir.body;
  EXPECT_EQ(dir.JSON()["stat"]["size"], 0) << dir.body;
  EXPECT_FALSE(dir.JSON()["stat"].contains("mime")) << dir.body;

  // Move into a missing directory; onto an existing file; from nowhere.
  EXPECT_EQ(Body(c.Post("/v1/movefile", {{"name", "blog"}, {"path", "notes/a.txt"}, {"to", "notes/b/c.txt"}})),
            "{\"ok\":true}\n");
  EXPECT_EQ(ReadFile(Home() + "/notes/b/c.txt"), "hello, node\n");
  EXPECT_FALSE(fs::exists(Home() + "/notes/a.txt"));
  EXPECT_EQ(Body(c.Post("/v1/movefile", {{"name", "blog"}, {"path", "notes/b/c.txt"}, {"to", "README.md"}})),
            "{\"err\":\"cannot move to README.md: a file already exists there\"}\n");
  EXPECT_EQ(c.Post("/v1/movefile", {{"name", "blog"}, {"path", "nowhere.txt"}, {"to", "x.txt"}})
                .JSON()
                .value("err_code", ""),
            "file_notfound");

  EXPECT_EQ(Body(c.Post("/v1/makedir", {{"name", "blog"}, {"path", "made/deep"}})), "{\"ok\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat((Home() + "/made/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Body(c.Post("/v1/makedir", {{"name", "blog"}, {"path", "made/deep"}})),
            "{\"err\":\"invalid request: made/deep already exists\",\"err_code\":\"invalid\"}\n");

  EXPECT_EQ(Body(c.Post("/v1/fileexists", {{"name", "blog"}, {"path", "made/deep"}})), "{\"ok\":true}\n");
  EXPECT_EQ(Body(c.Post("/v1/fileexists", {{"name", "blog"}, {"path", "made/none"}})), "{}\n");
  EXPECT_EQ(Body(c.Post("/v1/deletefile", {{"name", "blog"}, {"path", "made"}})), "{\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(Home() + "/made"));
  EXPECT_EQ(Body(c.Post("/v1/deletefile", {{"name", "blog"}, {"path", "made"}})), "{\"ok\":true}\n");
}

TEST(Files, DownloadErrorsTravelInHeaders) {
  E2E_READY();
  Control& c = H->control();
  Answer missing = c.Request("GET", "/v1/file?name=blog&path=none.txt", "");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "");
  EXPECT_EQ(missing.Header("X-Vennic-Err-Code"), "file_notfound");
  EXPECT_NE(missing.Header("X-Vennic-Err"), "");
  // A cap below the file's size refuses; one above or none reads it.
  Answer capped = c.Request("GET", "/v1/file?name=blog&path=notes/b/c.txt&max=5", "");
  EXPECT_EQ(capped.status, 500);
  EXPECT_EQ(capped.Header("X-Vennic-Err"), "invalid request: notes/b/c.txt is larger than 5 bytes");
  EXPECT_EQ(capped.Header("X-Vennic-Err-Code"), "invalid");
  for (const char* max : {"12", "0", "-3", "many"}) {
    Answer a = c.Request("GET", std::string("/v1/file?name=blog&path=notes/b/c.txt&max=") + max, "");
    EXPECT_EQ(a.status, 200) << max;
    EXPECT_EQ(a.body, "hello, node\n") << max;
  }
  // A mode that is no octal number writes 0644; 777 becomes 0755.
  EXPECT_EQ(Body(c.Request("PUT", "/v1/file?name=blog&path=bin/run&mode=rwx", "#!/bin/sh\n")), "{\"ok\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat((Home() + "/bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Body(c.Request("PUT", "/v1/file?name=blog&path=bin/run&mode=777", "#!/bin/sh\n")), "{\"ok\":true}\n");
  ASSERT_EQ(::stat((Home() + "/bin/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // No temporary file is left beside it.
  auto left = Sh("ls -A " + Home() + "/bin");
  EXPECT_EQ(left.out, "run\n");
}

TEST(Files, TarExtractionAndArchiveExport) {
  E2E_READY();
  Control& c = H->control();
  std::string src = H->dir() + "/tarsrc";
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/x.txt") << "x\n";
  std::ofstream(src + "/sub/y.txt") << "y\n";
  std::string tar = Sh("tar -C " + src + " --owner=0 --group=0 --no-recursion -cf - x.txt sub sub/y.txt").out;
  Answer ok = c.Request("POST", "/v1/tar?name=blog", tar);
  EXPECT_EQ(Body(ok), "{\"paths\":[\"x.txt\",\"sub/y.txt\"]}\n");
  EXPECT_EQ(ReadFile(Home() + "/sub/y.txt"), "y\n");
  // A link entry is refused at that entry; what came before stays.
  fs::create_symlink("/etc/passwd", src + "/link");
  std::ofstream(src + "/z.txt") << "z\n";
  tar = Sh("tar -C " + src + " -cf - z.txt link").out;
  EXPECT_EQ(Body(c.Request("POST", "/v1/tar?name=blog", tar)),
            "{\"err\":\"invalid request: archive entry \\\"link\\\" has an unsupported type\",\"err_code\":\"invalid\"}\n");
  EXPECT_EQ(ReadFile(Home() + "/z.txt"), "z\n");
  EXPECT_FALSE(fs::exists(Home() + "/link"));
  // Not a tar archive at all.
  EXPECT_EQ(c.Request("POST", "/v1/tar?name=blog", "this is not a tar archive, not at all, no").JSON().value("err_code", ""),
            "invalid");

  // The live home as a zip and as a gzip-compressed tar.
  Answer zip = c.Request("GET", "/v1/export?name=blog&format=zip", "");
  EXPECT_EQ(zip.status, 200);
  EXPECT_TRUE(zip.body.starts_with("PK\x03\x04")) << zip.body.substr(0, 8);
  Answer tgz = c.Request("GET", "/v1/export?name=blog", "");
  EXPECT_EQ(tgz.status, 200);
  std::ofstream(H->dir() + "/export.tgz", std::ios::binary) << tgz.body;
  auto names = Sh("tar -tzf " + H->dir() + "/export.tgz");
  EXPECT_EQ(names.status, 0) << names.out;
  EXPECT_NE(names.out.find("README.md"), std::string::npos) << names.out;
  EXPECT_NE(names.out.find("sub/y.txt"), std::string::npos) << names.out;
  // The export snapshot is gone once the stream has been written out.
  for (int i = 0; i < 100 && !Sh("ls -d " + H->apps() + "/.export-* 2>/dev/null").out.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Sh("ls -d " + H->apps() + "/.export-* 2>/dev/null").out, "");
  Answer ghost = c.Request("GET", "/v1/export?name=ghost&format=zip", "");
  EXPECT_EQ(ghost.status, 500);
  EXPECT_EQ(ghost.Header("X-Vennic-Err-Code"), "app_notfound") << ghost.Header("X-Vennic-Err");
}

// Control's requests run side by side, each on a stream and in a task of
// its own: many reads and a large upload at once all come back whole.
TEST(Files, ManyRequestsAtOnce) {
  E2E_READY();
  Control& c = H->control();
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7) % 26);
  Json reads = c.Call({{"op", "parallel"}, {"n", 24}, {"method", "GET"},
                       {"path", "/v1/file?name=blog&path=notes/b/c.txt"}, {"body", ""}, {"timeout_ms", 60000}});
  ASSERT_EQ(reads["answers"].size(), 24u) << reads.dump();
  for (const auto& a : reads["answers"]) {
    EXPECT_EQ(a.value("status", 0), 200) << a.dump();
    EXPECT_EQ(Unbase64(a.value("body", "")), "hello, node\n");
  }
  Json puts = c.Call({{"op", "parallel"}, {"n", 4}, {"method", "PUT"}, {"path", "/v1/file?name=blog&path=big.bin"},
                      {"body", Base64(big)}, {"timeout_ms", 120000}});
  for (const auto& a : puts["answers"]) EXPECT_EQ(Unbase64(a.value("body", "")), "{\"ok\":true}\n") << a.dump();
  // Each write replaced the file whole; no temporary name is left.
  EXPECT_EQ(ReadFile(Home() + "/big.bin"), big);
  EXPECT_EQ(Sh("ls -A " + Home() + " | grep -c vennic-upload").out, "0\n");
  Answer back = c.Request("GET", "/v1/file?name=blog&path=big.bin", "");
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == big);
  EXPECT_EQ(Body(c.Post("/v1/deletefile", {{"name", "blog"}, {"path", "big.bin"}})), "{\"ok\":true}\n");
}

// ---- transfers ----

// The move routes over real btrfs: the app's base key, the checks, the
// send streams of the base and of the app, and a base received back.
TEST(Transfer, SendStreamsOfTheBaseAndTheApp) {
  E2E_READY();
  Control& c = H->control();
  Answer key = c.Post("/v1/appbaseuuid", {{"name", "blog"}, {"id", kBlogID}});
  std::string uuid = key.JSON().value("output", "");
  ASSERT_EQ(uuid.size(), 36u) << key.body << H->Log();
  EXPECT_EQ(Body(c.Post("/v1/baseexists", {{"uuid", uuid}})), "{\"ok\":true}\n");
  EXPECT_EQ(Body(c.Post("/v1/subvolexists", {{"name", "blog"}, {"id", kBlogID}})), "{\"ok\":true}\n");
  EXPECT_EQ(Body(c.Post("/v1/subvolexists", {{"name", "blog"}, {"id", "ffffffffffff"}})), "{}\n");
  EXPECT_EQ(Body(c.Post("/v1/appbaseuuid", {{"name", "blog"}, {"id", "ffffffffffff"}})), "{}\n");

  Answer base = c.Request("GET", "/v1/base-send?uuid=" + uuid, "");
  EXPECT_EQ(base.status, 200) << base.Header("X-Vennic-Err");
  EXPECT_TRUE(base.body.starts_with(std::string("btrfs-stream\0", 13))) << base.body.substr(0, 16);
  Answer app = c.Request("GET", std::string("/v1/subvol-send?name=blog&id=") + kBlogID, "");
  EXPECT_EQ(app.status, 200) << app.Header("X-Vennic-Err");
  EXPECT_TRUE(app.body.starts_with(std::string("btrfs-stream\0", 13))) << app.body.substr(0, 16);
  // The send basis is gone once the stream is out.
  EXPECT_EQ(Sh("ls -A " + H->apps() + "/.moves").out, "");
  // Failures before the first byte travel in the headers.
  Answer none = c.Request("GET", "/v1/base-send?uuid=00000000-0000-0000-0000-000000000000", "");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.Header("X-Vennic-Err"),
            "cannot send base 00000000-0000-0000-0000-000000000000: not on this node");
  Answer bad = c.Request("GET", "/v1/base-send?uuid=..%2F.bases", "");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.Header("X-Vennic-Err"), "cannot send base \"../.bases\": not a uuid");
  // A base that exists drains the stream and succeeds without writing.
  EXPECT_EQ(Body(c.Request("POST", "/v1/base-receive?uuid=" + uuid, base.body)), "{\"ok\":true}\n");
  // A stream that is not btrfs's fails: no base comes of it (its
  // receive directory stays, empty).
  std::string other = "11111111-2222-3333-4444-555555555555";
  Answer junk = c.Request("POST", "/v1/base-receive?uuid=" + other, "not a send stream");
  EXPECT_TRUE(junk.JSON().value("err", "").starts_with("cannot receive base " + other + ": ")) << junk.body;
  EXPECT_EQ(Sh("ls -A " + H->apps() + "/.recvbases/" + other).out, "");
  EXPECT_EQ(Body(c.Post("/v1/baseexists", {{"uuid", other}})), "{}\n");
}

// ---- snapshots ----

TEST(Snapshots, TakeRollBackExportDelete) {
  E2E_READY();
  Control& c = H->control();
  ASSERT_EQ(Body(c.Request("PUT", "/v1/file?name=blog&path=state.txt", "before\n")), "{\"ok\":true}\n");
  Drain();
  Answer taken = c.Post("/v1/snapshot", {{"name", "blog"}, {"label", "before"}});
  Json snap = taken.JSON().value("snapshot", Json());
  ASSERT_TRUE(snap.is_object()) << taken.body << H->Log();
  std::string id = snap.value("id", "");
  EXPECT_EQ(id.size(), 29u) << id;  // 20261216-162000-manual-0a1b2c
  EXPECT_NE(id.find("-manual-"), std::string::npos) << id;
  EXPECT_EQ(snap.value("label", ""), "before");
  std::string path = H->apps() + "/.snapshots/a1b2c3d4e5f6/" + id;
  EXPECT_EQ(Sh("btrfs property get " + path + " ro").out, "ro=true\n");
  Json ev = Callbacks(Drain(1), "/callback/snapshots");
  ASSERT_EQ(ev.size(), 1u);
  Json body = Json::parse(ev[0].value("body", ""), nullptr, false);
  EXPECT_EQ(body.value("name", ""), "blog");
  // The app's whole list: this one and the deploys' own.
  ASSERT_TRUE(body["snapshots"].is_array()) << body.dump();
  EXPECT_NE(ev[0].value("body", "").find("\"id\":\"" + id + "\""), std::string::npos) << body.dump();

  // A change, then the rollback brings the snapshot's home back.
  ASSERT_EQ(Body(c.Request("PUT", "/v1/file?name=blog&path=state.txt", "after\n")), "{\"ok\":true}\n");
  EXPECT_EQ(Body(c.Post("/v1/rollback", {{"name", "blog"}, {"id", id}})), "{\"ok\":true}\n") << H->Log();
  EXPECT_EQ(ReadFile(Home() + "/state.txt"), "before\n");
  EXPECT_EQ(Sh("btrfs subvolume show " + H->apps() + "/a1b2c3d4e5f6 >/dev/null && echo ok").out, "ok\n");
  EXPECT_EQ(Sh("ls -d " + H->apps() + "/*rollback* 2>/dev/null").out, "");
  Answer list = c.Post("/v1/snapshots", Json::object());
  EXPECT_NE(list.body.find(id), std::string::npos) << list.body;

  // The snapshot's home as an archive.
  Answer tgz = c.Request("GET", "/v1/snapshot-export?name=blog&id=" + id, "");
  EXPECT_EQ(tgz.status, 200);
  std::ofstream(H->dir() + "/snap.tgz", std::ios::binary) << tgz.body;
  EXPECT_NE(Sh("tar -xzOf " + H->dir() + "/snap.tgz ./state.txt state.txt 2>/dev/null").out.find("before"),
            std::string::npos);
  Answer other = c.Request("GET", "/v1/snapshot-export?name=ghost&id=" + id, "");
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(other.Header("X-Vennic-Err-Code"), "snap_notfound");

  // Deleting every snapshot of the app: the last callback carries null.
  Json all = c.Post("/v1/snapshots", Json::object()).JSON().value("snapshots", Json::array());
  ASSERT_FALSE(all.empty());
  Drain();
  for (const auto& one : all) {
    EXPECT_EQ(Body(c.Post("/v1/deletesnapshot", {{"name", "blog"}, {"id", one["id"]}})), "{\"ok\":true}\n");
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Sh("ls -A " + H->apps() + "/.snapshots/a1b2c3d4e5f6").out, "");
  ev = Callbacks(Drain(static_cast<int>(all.size())), "/callback/snapshots");
  ASSERT_EQ(ev.size(), all.size());
  EXPECT_EQ(ev.back()["body"], "{\"name\":\"blog\",\"snapshots\":null}");
  EXPECT_EQ(Body(c.Post("/v1/snapshots", Json::object())), "{}\n");
  EXPECT_EQ(Body(c.Post("/v1/rollback", {{"name", "blog"}, {"id", id}})),
            "{\"err\":\"snapshot not found\",\"err_code\":\"snap_notfound\"}\n");
}

// ---- exec and logs ----

TEST(Exec, RunsInTheContainerAndCounts) {
  E2E_READY();
  Control& c = H->control();
  auto before = Sh("curl -s http://127.0.0.1:9464/metrics | grep '^vennic_node_execs_total '").out;
  H->Take("podman");
  Answer ex = c.Post("/v1/exec", {{"name", "blog"}, {"command", "echo out; echo err >&2; exit 3"}, {"timeout_sec", 10}});
  Json e = ex.JSON().value("exec", Json());
  ASSERT_TRUE(e.is_object()) << ex.body;
  EXPECT_EQ(e.value("exit_code", 0), 3) << ex.body;
  EXPECT_EQ(e.value("output", ""), "out\nerr\n") << ex.body;
  auto podman = H->Take("podman");
  EXPECT_TRUE(HasCall(podman, {"exec", "--workdir", "/home/app", "vennic-app-a1b2c3d4e5f6", "timeout", "--kill-after",
                               "5s", "10", "/bin/sh", "-lc", "echo out; echo err >&2; exit 3"}))
      << H->Log();
  EXPECT_EQ(Body(c.Post("/v1/exec", {{"name", "blog"}, {"command", "   "}})),
            "{\"err\":\"invalid request: no command given\",\"err_code\":\"invalid\"}\n");
  auto after = Sh("curl -s http://127.0.0.1:9464/metrics | grep '^vennic_node_execs_total '").out;
  ASSERT_TRUE(before.starts_with("vennic_node_execs_total ")) << before;
  EXPECT_EQ(std::stod(after.substr(24)), std::stod(before.substr(24)) + 2) << before << after;
}

TEST(Exec, AppLogsAndTheNodeJournal) {
  E2E_READY();
  Control& c = H->control();
  EXPECT_EQ(c.Post("/v1/logs", {{"name", "blog"}, {"lines", 2}}).JSON().value("err", "").rfind("no logs yet: ", 0), 0u);
  ASSERT_EQ(Body(c.Request("PUT", "/v1/file?name=blog&path=log/app.log", "a\nb\nc\n")), "{\"ok\":true}\n");
  EXPECT_EQ(Body(c.Post("/v1/logs", {{"name", "blog"}, {"lines", 2}})), "{\"output\":\"b\\nc\\n\"}\n");
  EXPECT_EQ(Body(c.Post("/v1/logs", {{"name", "blog"}, {"lines", 0}})), "{\"output\":\"\\n\"}\n");
  H->Take("journalctl");
  EXPECT_EQ(Body(c.Post("/v1/system-logs", {{"lines", 0}})),
            "{\"output\":\"Dec 16 16:00:01 e2e vennic-node[1]: first line\\nDec 16 16:00:02 e2e vennic-node[1]: "
            "second line\\n\"}\n");
  EXPECT_EQ(H->Take("journalctl"),
            (std::vector<Call>{{"-u", "vennic-node", "-n", "400", "--no-pager", "-o", "short-iso"}}));
}

// ---- the terminal ----

Json TermSend(int id, char type, const std::string& payload) {
  return H->control().Call({{"op", "terminal_send"}, {"id", id}, {"type", std::string(1, type)},
                            {"payload", Base64(payload)}});
}

Json TermRead(int id, const std::string& until, int timeout_ms = 20000) {
  return H->control().Call({{"op", "terminal_read"}, {"id", id}, {"until", until}, {"timeout_ms", timeout_ms}});
}

// True once the daemon holds no pseudo-terminal and has no child left.
bool WaitNoTerminal() {
  std::string pid = std::to_string(H->daemon_pid());
  for (int i = 0; i < 200; ++i) {
    bool ptmx = Sh("ls -l /proc/" + pid + "/fd | grep -q /dev/ptmx").status == 0;
    bool child = Sh("ps -o pid= --ppid " + pid + " | grep -q .").status == 0;
    if (!ptmx && !child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(Terminal, SwitchFramesResizeAndClose) {
  E2E_READY();
  Control& c = H->control();
  Json open = c.Call({{"op", "terminal_open"}, {"path", "/v1/terminal/blog"}});
  ASSERT_TRUE(open.contains("id")) << open.dump() << H->Log();
  // Exactly the status line and an empty line, no header.
  EXPECT_EQ(open["head"], "HTTP/1.1 101 Switching Protocols\r\n\r\n");
  int id = open["id"];
  // The shell runs as the app's account.
  TermSend(id, 'd', "echo uid=$(id -u) $((6*7))x\n");
  Json out = TermRead(id, "uid=1065536 42x");
  EXPECT_TRUE(out.value("ok", false)) << out.dump();
  // A frame of another type and resize frames of the wrong length are
  // skipped whole; an empty data frame changes nothing.
  TermSend(id, 'z', "0123456789");
  TermSend(id, 'r', std::string("\x00\x10\x00", 3));
  TermSend(id, 'r', std::string("\x00\x10\x00\x10\x00", 5));
  TermSend(id, 'd', "");
  TermSend(id, 'r', std::string("\x00\x50\x00\x18", 4));
  TermSend(id, 'd', "stty size | sed 's/^/size=/'\n");
  out = TermRead(id, "size=24 80");
  EXPECT_TRUE(out.value("ok", false)) << out.dump();
  // The shell exits; once control's side ends as well, the node closes
  // the session: its pseudo-terminal and its child are gone. (This yamux
  // stops reading once it has closed its own side, so the end is watched
  // on the node.)
  TermSend(id, 'd', "exit\n");
  for (int i = 0; i < 100 && !H->DaemonProcessesOf(kBlogUID).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  c.Call({{"op", "terminal_close_write"}, {"id", id}});
  EXPECT_TRUE(WaitNoTerminal()) << Sh("ls -l /proc/" + std::to_string(H->daemon_pid()) + "/fd").out;

  // A second terminal whose input ends in the middle of a frame, after a
  // last command that ends the shell: the input loop ends at the cut frame
  // and the terminal closes once the shell's output has ended.
  open = c.Call({{"op", "terminal_open"}, {"path", "/v1/terminal/blog"}});
  ASSERT_TRUE(open.contains("id")) << open.dump();
  id = open["id"];
  TermSend(id, 'd', "echo bye; exit\n");
  out = TermRead(id, "bye\r\n");
  EXPECT_TRUE(out.value("ok", false)) << out.dump();
  c.Call({{"op", "terminal_send"}, {"id", id}, {"raw", Base64(std::string("d\x00\x10" "ab", 5))}});
  c.Call({{"op", "terminal_close_write"}, {"id", id}});
  EXPECT_TRUE(WaitNoTerminal()) << Sh("ls -l /proc/" + std::to_string(H->daemon_pid()) + "/fd").out;

  // A terminal for an app the node lacks: an ordinary 500 answer.
  Json ghost = c.Call({{"op", "terminal_open"}, {"path", "/v1/terminal/ghost"}});
  EXPECT_EQ(ghost.value("status", 0), 500) << ghost.dump();
  EXPECT_EQ(Unbase64(ghost.value("body", "")), "app not found\n");
  EXPECT_EQ(ghost["headers"]["Content-Type"][0].get<std::string>().rfind("text/plain", 0), 0u) << ghost.dump();
  // No shell of the app is left (among the daemon's processes: the machine
  // may run others of that uid).
  for (int i = 0; i < 100 && !H->DaemonProcessesOf(kBlogUID).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(H->DaemonProcessesOf(kBlogUID), "");

  // A process of that uid elsewhere on the machine is none of the daemon's.
  ShellResult stray =
      Sh("setpriv --reuid=1065536 --regid=1065536 --clear-groups sleep 30 >/dev/null 2>&1 & echo $!");
  pid_t pid = std::atoi(stray.out.c_str());
  ASSERT_GT(pid, 0) << stray.out;
  bool switched = false;
  for (int i = 0; i < 200 && !switched; ++i) {
    switched = Sh("grep -q '^Uid:.*1065536' /proc/" + std::to_string(pid) + "/status").status == 0;
    if (!switched) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string counted = H->DaemonProcessesOf(kBlogUID);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(switched);
  EXPECT_EQ(counted, "");
}

// ---- the app socket ----

TEST(AppSocket, RelaysAppRequestsWithThePeerUid) {
  E2E_READY();
  Control& c = H->control();
  const std::string sock = "/run/vennic/node/app/vennic.sock";
  c.Call({{"op", "relay_reply"}, {"status", 404}, {"headers", {{"Content-Type", "application/json"}, {"X-From", "control"}}},
          {"body", Base64("{\"error\":\"no such thing\"}\n")}});
  Drain();
  auto a = ParseCurl(CurlAs(kBlogUID, sock, "/v1/self/logs?lines=50", "-H 'X-Vennic-App: evil' -H 'X-Extra: 1'"));
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"error\":\"no such thing\"}\n");
  EXPECT_EQ(a.Header("X-From"), "control");
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  Json ev = Drain(1);
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["kind"], "relay");
  EXPECT_EQ(ev[0]["method"], "GET");
  EXPECT_EQ(ev[0]["path"], "/apprelay/v1/self/logs");
  EXPECT_EQ(ev[0]["query"], "lines=50");
  EXPECT_EQ(ev[0]["headers"]["X-Vennic-App"], Json::array({"blog"}));
  EXPECT_EQ(ev[0]["headers"]["X-Extra"], Json::array({"1"}));

  // A body travels through; no query, no "?".
  c.Call({{"op", "relay_reply"}, {"status", 200}, {"body", Base64("done\n")}});
  a = ParseCurl(CurlAs(kBlogUID, sock, "/api/container/files", "-X POST --data-binary 'payload'"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "done\n");
  ev = Drain(1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["path"], "/apprelay/api/container/files");
  EXPECT_EQ(ev[0]["query"], "");
  EXPECT_EQ(ev[0]["body"], "payload");

  // The refusals, none of which reaches control.
  struct Case {
    int uid;
    const char* target;
    int status;
    const char* error;
  } cases[] = {
      {kBlogUID, "/api/apps", 501,
       "operator commands moved to vennic-control (or pass --host/--token); this socket serves apps"},
      {kBlogUID, "/api/../api/apps", 501,
       "operator commands moved to vennic-control (or pass --host/--token); this socket serves apps"},
      {0, "/v1/self", 403, "this socket serves apps; operator commands go through vennic-control"},
      {4321, "/v1/self", 403, "no app for uid 4321 on this node"},
  };
  for (const auto& k : cases) {
    auto r = ParseCurl(CurlAs(k.uid, sock, k.target, "--path-as-is"));
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << k.target;
    EXPECT_EQ(r.body, std::string("{\"error\": \"") + k.error + "\"}\n") << k.target;
  }
  EXPECT_EQ(Drain(0, 200).size(), 0u);
}

// ---- the engines, as far as the stand-in podman lets them ----

// The stand-in podman's sandbox prints nothing and ends cleanly: the turn
// adds no event of its own. When the sandbox fails, the one event is the
// error with podman's words.
TEST(Engines, AssistantTurnThroughTheSandbox) {
  E2E_READY();
  Control& c = H->control();
  const std::string spec = Json({{"name", "blog"}, {"prompt", "hello"}, {"oauth_token", "t"}}).dump();
  H->Take("podman");
  Answer turn = c.Request("POST", "/v1/assistant-turn", spec, Json::object(), 30000);
  EXPECT_EQ(turn.status, 200);
  EXPECT_EQ(turn.Header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(turn.body, "");
  Call run;
  for (const auto& call : H->Take("podman")) {
    if (!call.empty() && call[0] == "run") run = call;
  }
  ASSERT_GE(run.size(), 4u);
  EXPECT_EQ(run[1], "--rm");
  EXPECT_TRUE(run[3].starts_with("vennic-assistant-a1b2c3d4e5f6-")) << run[3];
  EXPECT_NE(std::find(run.begin(), run.end(), "0:1065536:65536"), run.end());
  EXPECT_NE(std::find(run.begin(), run.end(), "/usr/lib/vennic/bin/vennic-app:/usr/bin/vennic:ro"), run.end());
  EXPECT_NE(std::find(run.begin(), run.end(), "/run/vennic/node/app:/run/vennic:ro"), run.end());

  std::ofstream(H->dir() + "/state/podman.run-fails") << "no sandbox here\n";
  turn = c.Request("POST", "/v1/assistant-turn", spec, Json::object(), 30000);
  fs::remove(H->dir() + "/state/podman.run-fails");
  EXPECT_EQ(turn.status, 200);
  ASSERT_TRUE(turn.body.ends_with("\n")) << turn.body;
  EXPECT_EQ(std::count(turn.body.begin(), turn.body.end(), '\n'), 1) << turn.body;
  Json ev = Json::parse(turn.body, nullptr, false);
  EXPECT_EQ(ev.value("type", ""), "error") << turn.body;
  EXPECT_NE(turn.body.find("no sandbox here"), std::string::npos) << turn.body;
  // The session log of the app's last turn.
  struct stat st {};
  EXPECT_EQ(::stat((H->dir() + "/data/assistant/a1b2c3d4e5f6.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The one-shot answer without a sandbox result.
  Answer ans = c.Request("POST", "/v1/assistant-answer", spec, Json::object(), 30000);
  EXPECT_EQ(Body(ans), "{\"err\":\"the assistant backend could not answer right now\"}\n");
}

// ---- bad input ----

// A tar archive holding one file under the given name, made by Python's
// tarfile so that the name is kept as it is.
std::string TarWithName(const std::string& name) {
  return Sh("python3 -c 'import io,sys,tarfile\n"
            "b=io.BytesIO()\n"
            "t=tarfile.open(fileobj=b,mode=\"w\")\n"
            "i=tarfile.TarInfo(sys.argv[1]); i.size=2\n"
            "t.addfile(i,io.BytesIO(b\"x\\n\")); t.close()\n"
            "sys.stdout.buffer.write(b.getvalue())' " +
            ShQuote(name))
      .out;
}

// Every refusal is answered with its error code and text and changes
// nothing on the host.
TEST(BadInput, RefusedWithTheirCodesAndNothingChanges) {
  E2E_READY();
  Control& c = H->control();
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;  // the exact body, or a prefix when it ends with "*"
    std::string code = "";  // the err_code a prefix answer carries
  } cases[] = {
      // Bodies that do not decode: the bad-request answer, no code.
      {"POST", "/v1/provision", "{\"name\":\"x\"", 200, "{\"err\":\"bad request: *"},
      {"POST", "/v1/provision", "{\"id\":\"abcdefabcdef\",\"name\":\"other\",\"port\":\"10003\"}", 200,
       "{\"err\":\"bad request: *"},
      {"POST", "/v1/deprovision", "[]", 200, "{\"err\":\"bad request: *"},
      {"POST", "/v1/sync", "{\"apps\":{}}", 200, "{\"err\":\"bad request: *"},
      {"POST", "/v1/logs", "{\"name\":\"blog\",\"lines\":\"5\"}", 200, "{\"err\":\"bad request: *"},
      {"POST", "/v1/exec", "{\"name\":5,\"command\":\"true\"}", 200, "{\"err\":\"bad request: *"},
      {"POST", "/v1/states", "{\"names\":\"blog\"}", 200, "{\"err\":\"bad request: *"},
      {"POST", "/v1/snapshots", "", 200, "{\"err\":\"bad request: *"},
      // Orders the node refuses.
      {"POST", "/v1/provision", "{\"id\":\"abcdefabcdef\",\"name\":\"root\",\"port\":10009}", 200,
       "{\"err\":\"app or user already exists: a unix account named \\\"root\\\" already exists on this "
       "node\",\"err_code\":\"app_exists\"}\n"},
      {"POST", "/v1/listfiles", "{\"name\":\"blog\",\"path\":\"../etc\"}", 200,
       "{\"err\":\"invalid request: path must not leave the app directory, got \\\"../etc\\\"\",\"err_code\":"
       "\"invalid\"}\n"},
      {"POST", "/v1/statfile", "{\"name\":\"blog\",\"path\":\"/etc/passwd\"}", 200,
       "{\"err\":\"invalid request: path must be relative to the app directory, got \\\"/etc/passwd\\\"\","
       "\"err_code\":\"invalid\"}\n"},
      {"POST", "/v1/deletefile", "{\"name\":\"blog\",\"path\":\".ssh\"}", 200,
       "{\"err\":\"invalid request: \\\".ssh\\\" is managed by vennic\",\"err_code\":\"invalid\"}\n"},
      {"POST", "/v1/deletefile", "{\"name\":\"blog\",\"path\":\"./\"}", 200,
       "{\"err\":\"invalid request: invalid path \\\"./\\\"\",\"err_code\":\"invalid\"}\n"},
      {"POST", "/v1/movefile", "{\"name\":\"blog\",\"path\":\"README.md\",\"to\":\"a/../../README.md\"}", 200,
       "{\"err\":\"invalid request: path must not leave the app directory, got \\\"a/../../README.md\\\"\","
       "\"err_code\":\"invalid\"}\n"},
      {"POST", "/v1/makedir", "{\"name\":\"blog\",\"path\":\".vennic/x\"}", 200,
       "{\"err\":\"invalid request: \\\".vennic/x\\\" is managed by vennic\",\"err_code\":\"invalid\"}\n"},
      {"PUT", "/v1/file?name=blog&path=..%2Fescape.txt", "x", 200,
       "{\"err\":\"invalid request: path must not leave the app directory, got \\\"../escape.txt\\\"\","
       "\"err_code\":\"invalid\"}\n"},
      {"PUT", "/v1/file?name=blog&path=notes/.vennic-upload-0123456789abcdef", "x", 200,
       "{\"err\":\"invalid request: \\\"notes/.vennic-upload-0123456789abcdef\\\" is reserved\",\"err_code\":"
       "\"invalid\"}\n"},
      {"POST", "/v1/tar?name=blog", TarWithName("../evil.txt"), 200,
       "{\"err\":\"invalid request: path must not leave the app directory, got \\\"../evil.txt\\\"\","
       "\"err_code\":\"invalid\"}\n"},
      {"POST", "/v1/tar?name=blog", TarWithName("/etc/evil.txt"), 200,
       "{\"err\":\"invalid request: path must be relative to the app directory, got \\\"/etc/evil.txt\\\"\","
       "\"err_code\":\"invalid\"}\n"},
      {"POST", "/v1/snapshot", "{\"name\":\"ghost\",\"label\":\"x\"}", 200, "{\"err\":\"app not found*",
       "app_notfound"},
      {"POST", "/v1/rollback", "{\"name\":\"blog\",\"id\":\"../../a1b2c3d4e5f6\"}", 200,
       "{\"err\":\"snapshot not found*", "snap_notfound"},
      {"POST", "/v1/deletesnapshot", "{\"name\":\"blog\",\"id\":\"../a1b2c3d4e5f6\"}", 200,
       "{\"err\":\"snapshot not found*", "snap_notfound"},
      {"GET", "/v1/snapshot-export?name=blog&id=..%2F..%2Fa1b2c3d4e5f6", "", 500, "*"},
      {"POST", "/v1/subvol-receive", "", 200, "{\"err\":\"bad move spec: *"},
      // Unknown routes and methods.
      {"GET", "/v1/nope", "", 404, "*"},
      {"PUT", "/v1/provision", "{}", 405, "*"},
      {"POST", "/v2/heartbeat", "{}", 404, "*"},
  };
  std::string before = HostState();
  for (const auto& k : cases) {
    Answer a = c.Request(k.method, k.target, k.body);
    EXPECT_EQ(a.status, k.status) << k.method << " " << k.target << " " << k.body;
    if (k.answer.ends_with("*")) {
      EXPECT_TRUE(a.body.starts_with(k.answer.substr(0, k.answer.size() - 1)))
          << k.target << " " << k.body << " -> " << a.body;
      if (k.status == 200) {
        Json j = a.JSON();
        // Decoding failures carry no code.
        if (k.answer.find("bad ") != std::string::npos) {
          EXPECT_FALSE(j.contains("err_code")) << a.body;
        }
        if (!k.code.empty()) {
          EXPECT_EQ(j.value("err_code", ""), k.code) << a.body;
        }
      }
    } else {
      EXPECT_EQ(a.body, k.answer) << k.target << " " << k.body;
    }
  }
  // A screenshot body that is no JSON: the stream error.
  Answer shot = c.Request("POST", "/v1/screenshot", "not json");
  EXPECT_EQ(shot.status, 500);
  EXPECT_EQ(shot.body, "");
  EXPECT_TRUE(shot.Header("X-Vennic-Err").starts_with("bad request: ")) << shot.Header("X-Vennic-Err");
  // Keys the record lacks are ignored.
  Answer extra = c.Post("/v1/heartbeat", {{"bogus", 1}, {"name", "blog"}});
  EXPECT_TRUE(extra.JSON().contains("heartbeat")) << extra.body;
  EXPECT_EQ(HostState(), before);
  EXPECT_FALSE(fs::exists(H->apps() + "/a1b2c3d4e5f6/home/escape.txt"));
  EXPECT_FALSE(fs::exists(H->apps() + "/a1b2c3d4e5f6/home/evil.txt"));
  EXPECT_EQ(Sh("getent passwd root").out.substr(0, 7), "root:x:");
}

TEST(BadInput, NulBytesInPaths) {
  E2E_READY();
  Control& c = H->control();
  std::string before = HostState();
  for (const char* path : {"a\\u0000b.txt", "notes\\u0000/../../x"}) {
    Answer a = c.Request("POST", "/v1/makedir", std::string("{\"name\":\"blog\",\"path\":\"") + path + "\"}");
    EXPECT_EQ(a.JSON().value("err_code", ""), "invalid") << path << " -> " << a.body;
  }
  Answer put = c.Request("PUT", "/v1/file?name=blog&path=a%00b.txt", "x");
  EXPECT_EQ(put.JSON().value("err_code", ""), "invalid") << put.body;
  Answer get = c.Request("GET", "/v1/file?name=blog&path=README.md%00.txt", "");
  EXPECT_EQ(get.status, 500);
  EXPECT_EQ(get.Header("X-Vennic-Err-Code"), "invalid");
  EXPECT_EQ(HostState(), before);
}

TEST(BadInput, OversizedBodiesAreNotReadWhole) {
  E2E_READY();
  // One JSON value, then 16 MiB that the router must not read.
  std::string body = "{}" + std::string(16 << 20, ' ') + "x";
  Answer a = H->control().Request("POST", "/v1/heartbeat", body);
  EXPECT_TRUE(a.JSON().contains("heartbeat")) << a.body.substr(0, 200);
  EXPECT_EQ(::kill(H->daemon_pid(), 0), 0);
}

TEST(BadInput, HugeNumbers) {
  E2E_READY();
  Control& c = H->control();
  for (const char* body : {"{\"name\":\"blog\",\"lines\":1e300}", "{\"name\":\"blog\",\"lines\":99999999999999999999}",
                           "{\"name\":\"blog\",\"lines\":-1e300}"}) {
    Answer a = c.Request("POST", "/v1/logs", body);
    EXPECT_TRUE(a.body.starts_with("{\"err\":\"bad request: ")) << body << " -> " << a.body;
  }
  Answer t = c.Request("POST", "/v1/exec", "{\"name\":\"blog\",\"command\":\"true\",\"timeout_sec\":1e30}");
  EXPECT_TRUE(t.body.starts_with("{\"err\":\"bad request: ")) << t.body;
  Answer m = c.Request("GET", "/v1/file?name=blog&path=README.md&max=99999999999999999999999", "");
  EXPECT_EQ(m.status, 200);  // the nearest end of the range: no cap in effect
  EXPECT_EQ(::kill(H->daemon_pid(), 0), 0) << H->Log();
}

// ---- desired state ----

Call LastCreate(const std::vector<Call>& calls) {
  Call last;
  for (const auto& c : calls) {
    if (!c.empty() && c[0] == "create") last = c;
  }
  return last;
}


std::string OwnerKey(const std::string& name) {
  std::string path = H->dir() + "/" + name;
  if (!fs::exists(path + ".pub")) Sh("ssh-keygen -q -t ed25519 -N '' -C " + name + "@e2e -f " + path);
  std::string pub = ReadFile(path + ".pub");
  return pub.substr(0, pub.find('\n'));
}

Json BlogDesired(int memory_mb, int cpu_milli, int disk_mb) {
  return {{"id", kBlogID},          {"name", "blog"},         {"port", kBlogPort}, {"uid", kBlogUID},
          {"ssh_keys", {OwnerKey("owner")}}, {"disk_mb", disk_mb}, {"memory_mb", memory_mb},
          {"cpu_milli", cpu_milli}, {"powered_off", false}};
}

TEST(Reconcile, KeysLimitsAndProxyAddressesReachTheHost) {
  E2E_READY();
  Control& c = H->control();
  Json desired = {{"apps", {BlogDesired(256, 1500, 1024)}},
                  {"proxy_addresses", {"10.0.0.5", "10.0.0.5/32", "10.0.0.0/24", "127.0.0.1", "2001:db8::1", "proxy.example"}},
                  {"seq", 1}};
  EXPECT_EQ(Body(c.Post("/v1/reconcile", desired)), "{\"ok\":true}\n") << H->Log();
  // The proxies that pass the cleaning, per family, on ports 80 and 443.
  auto nft = Sh("nft list table inet vennic_e2e_1");
  EXPECT_TRUE(NftSetHas(nft.out, "app_uids", "1065536")) << nft.out;
  EXPECT_NE(nft.out.find("meta skuid @app_uids ip daddr 10.0.0.5 tcp dport { 80, 443 } counter"), std::string::npos)
      << nft.out;
  EXPECT_NE(nft.out.find("meta skuid @app_uids ip6 daddr 2001:db8::1 tcp dport { 80, 443 } counter"),
            std::string::npos)
      << nft.out;
  EXPECT_EQ(nft.out.find("10.0.0.0/24"), std::string::npos) << nft.out;
  // The limits, as the status socket reads them, and the disk budget.
  auto status = Sh(std::string(VENNIC_NODE_BIN) + " status --json");
  EXPECT_NE(status.out.find("{\"id\":\"a1b2c3d4e5f6\",\"name\":\"blog\",\"uid\":1065536,\"port\":10001,"
                            "\"memory_mb\":256,\"disk_mb\":1024}"),
            std::string::npos)
      << status.out;
  auto q = Sh("btrfs qgroup show -re --raw " + H->apps() + " | grep '^1/1065536 '");
  EXPECT_NE(q.out.find(" 1073741824"), std::string::npos) << q.out;
  // The set-limit routes change the maps at once.
  EXPECT_EQ(Body(c.Post("/v1/setmemorylimit", {{"name", "blog"}, {"memory_mb", 512}})), "{\"ok\":true}\n");
  EXPECT_EQ(Body(c.Post("/v1/setcpulimit", {{"name", "blog"}, {"cpu_milli", 250}})), "{\"ok\":true}\n");
  status = Sh(std::string(VENNIC_NODE_BIN) + " status");
  EXPECT_NE(status.out.find("│ a1b2c3d4e5f6 │ blog │ app  │ 1065536 │ 10001 │ 512 │ 1024 │"), std::string::npos)
      << status.out;

  // A restart recreates the container with the limits in its recipe.
  {
    PortListener app(kBlogPort);
    H->Take("podman");
    EXPECT_EQ(Body(c.Post("/v1/restart", {{"name", "blog"}})), "{\"ok\":true}\n");
    Call create = LastCreate(H->Take("podman"));
    ASSERT_GE(create.size(), 22u);
    EXPECT_EQ(Call(create.begin() + 15, create.begin() + 21),
              (Call{"--cpus", "0.25", "--memory", "512m", "--memory-swap", "512m"}));
  }

  // Keys: the app's and the owner's profile keys in the managed block.
  std::string app_key = OwnerKey("deploy"), profile_key = OwnerKey("profile");
  EXPECT_EQ(Body(c.Post("/v1/setkeys", {{"name", "blog"}, {"app_keys", {app_key}}, {"profile_keys", {profile_key}}})),
            "{\"ok\":true}\n");
  std::string keys = ReadFile(Home() + "/.ssh/authorized_keys");
  EXPECT_NE(keys.find(app_key), std::string::npos) << keys;
  EXPECT_NE(keys.find(profile_key), std::string::npos) << keys;
}

// Provisioning reloads the port rules; the proxy addresses that control
// last sent stay in them.
TEST(Reconcile, ProvisionKeepsTheProxyAddresses) {
  E2E_READY();
  Control& c = H->control();
  Answer sync = c.Post("/v1/sync", {{"apps", {AppRow(kBlogID, "blog", kBlogPort, kBlogUID),
                                              AppRow(kShopID, "shop", kShopPort, kShopUID)}},
                                    {"seq", 3}});
  EXPECT_EQ(Body(sync), "{\"ok\":true}\n");
  Answer prov = c.Post("/v1/provision", {{"id", kShopID}, {"name", "shop"}, {"port", kShopPort}, {"disk_mb", 500}});
  ASSERT_EQ(Body(prov), "{\"ok\":true}\n") << H->Log();
  auto nft = Sh("nft list table inet vennic_e2e_1");
  EXPECT_NE(nft.out.find("10002 . 1131072"), std::string::npos) << nft.out;
  EXPECT_NE(nft.out.find("ip daddr 10.0.0.5 tcp dport { 80, 443 }"), std::string::npos) << nft.out;
  auto q = Sh("btrfs qgroup show -re --raw " + H->apps() + " | grep '^1/1131072 '");
  EXPECT_NE(q.out.find(" 524288000"), std::string::npos) << q.out;
}

// ---- removing an app ----

TEST(Deprovision, RemovesEverythingOfTheApp) {
  E2E_READY();
  Control& c = H->control();
  ASSERT_EQ(Sh("getent passwd shop").status, 0);
  H->Take("systemctl");
  H->Take("podman");
  Json spec = {{"name", "shop"}, {"id", kShopID}, {"port", kShopPort}, {"uid", kShopUID}, {"uid_known", true},
               {"unit", "vennic-app@0f0e0d0c0b0a"}, {"container", "vennic-app-0f0e0d0c0b0a"}};
  EXPECT_EQ(Body(c.Post("/v1/deprovision", spec)), "{\"ok\":true}\n");
  EXPECT_TRUE(H->WaitLog("INFO App teardown complete app=shop")) << H->Log();
  EXPECT_NE(Sh("getent passwd shop").status, 0);
  EXPECT_NE(Sh("getent group shop").status, 0);
  EXPECT_FALSE(fs::exists(H->apps() + "/" + kShopID));
  EXPECT_TRUE(HasCall(H->Take("systemctl"), {"disable", "--now", "vennic-app@0f0e0d0c0b0a"}));
  EXPECT_TRUE(HasCall(H->Take("podman"), {"rm", "--force", "vennic-app-0f0e0d0c0b0a"}));
  // The budget group goes in the background, retried until btrfs has
  // cleaned the deleted subvolume up.
  Sh("btrfs filesystem sync " + H->apps() + " && btrfs subvolume sync " + H->apps());
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = Sh("btrfs qgroup show " + H->apps() + " | grep -q '^1/1131072 '").status != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  // The other app is untouched.
  EXPECT_EQ(Sh("getent passwd blog").status, 0);
  EXPECT_TRUE(fs::exists(Home() + "/README.md"));
  // The mirror drops the row.
  EXPECT_EQ(Body(c.Post("/v1/sync", {{"apps", {AppRow(kBlogID, "blog", kBlogPort, kBlogUID)}}, {"seq", 4}})),
            "{\"ok\":true}\n");
}

TEST(Deprovision, ForeignAccountsAndUnitsAreLeftAlone) {
  E2E_READY();
  Control& c = H->control();
  H->Take("systemctl");
  // An account that is no app of this node, and a unit and container that
  // are not an app's.
  Json spec = {{"name", "vennic-proxy"}, {"id", "ffffffffffff"}, {"uid", H->proxy_uid()}, {"uid_known", true},
               {"unit", "ssh.service"}, {"container", "postgres"}};
  EXPECT_EQ(Body(c.Post("/v1/deprovision", spec)), "{\"ok\":true}\n");
  EXPECT_TRUE(H->WaitLog("app=vennic-proxy")) << H->Log();
  EXPECT_EQ(Sh("getent passwd vennic-proxy").status, 0);
  for (const auto& call : H->Take("systemctl")) {
    EXPECT_EQ(std::find(call.begin(), call.end(), "ssh.service"), call.end());
  }
}

// ---- the link's life ----

Json Attempts() { return H->control().Call({{"op", "attempts"}})["attempts"]; }

// Waits until control has seen n connect requests; the list.
Json WaitAttempts(size_t n, int timeout_ms = 30000) {
  Json j = H->control().Call({{"op", "wait_attempts"}, {"n", n}, {"timeout_ms", timeout_ms}});
  return j.value("attempts", Json::array());
}

int Links() { return H->control().Call({{"op", "attempts"}}).value("links", 0); }

bool WaitLinks(int n) {
  return H->control().Call({{"op", "wait_links"}, {"n", n}, {"timeout_ms", 30000}}).value("ok", false);
}

TEST(Link, CallbackRefusedByControlIsLoggedOnce) {
  E2E_READY();
  Control& c = H->control();
  c.Call({{"op", "callback_status"}, {"status", 404}});
  Drain();
  EXPECT_TRUE(c.Post("/v1/poweron", {{"name", "blog"}}).JSON().contains("output"));
  EXPECT_TRUE(H->WaitLog("WARN Control callback refused kind=power status=\"404 Not Found\"")) << H->Log();
  EXPECT_EQ(Callbacks(Drain(1), "/callback/power").size(), 1u);  // not repeated
  c.Call({{"op", "callback_status"}, {"status", 200}});
}

TEST(Link, StalledHandshakeHoldsTheNodeUntilReleased) {
  E2E_READY();
  Control& c = H->control();
  size_t seen = Attempts().size();
  int links = Links();
  size_t failed = H->CountLog("WARN Control connection failed");
  c.Call({{"op", "stall"}, {"n", 1}});
  c.Call({{"op", "drop"}});
  Json att = WaitAttempts(seen + 1);
  ASSERT_GT(att.size(), seen) << att.dump();
  EXPECT_EQ(att[seen]["outcome"], "stalled");
  // Between links: not connected, and the apps hear so at once.
  auto status = Sh(std::string(VENNIC_NODE_BIN) + " status --json");
  EXPECT_NE(status.out.find("\"connected\":false"), std::string::npos) << status.out;
  auto report = Sh(std::string(VENNIC_NODE_BIN) + " status");
  EXPECT_NE(report.out.find("  control  127.0.0.1:2930 (NOT CONNECTED)\n"), std::string::npos) << report.out;
  auto relay = ParseCurl(CurlAs(kBlogUID, "/run/vennic/node/app/vennic.sock", "/v1/self"));
  EXPECT_EQ(relay.status, 502);
  EXPECT_EQ(relay.body, "{\"error\": \"control is unreachable; retry in a moment\"}\n");
  // The node waits for the answer as long as the connection lasts: no
  // further attempt while it is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(Attempts().size(), seen + 1);
  // Released, the handshake fails, and the node dials again.
  c.Call({{"op", "release_stalled"}});
  ASSERT_TRUE(WaitLinks(links + 1)) << H->Log();
  EXPECT_EQ(H->CountLog("WARN Control connection failed"), failed + 1);
}

TEST(Link, RefusalIsRedialedAfterTwoSeconds) {
  E2E_READY();
  Control& c = H->control();
  size_t seen = Attempts().size();
  int links = Links();
  size_t lost = H->CountLog("WARN Control connection lost; redialing");
  c.Call({{"op", "refuse"}, {"n", 1}});
  c.Call({{"op", "drop"}});
  ASSERT_TRUE(WaitLinks(links + 1)) << H->Log();
  Json att = Attempts();
  ASSERT_GE(att.size(), seen + 2) << att.dump();
  EXPECT_EQ(att[seen]["outcome"], "refused");
  EXPECT_EQ(att[seen + 1]["outcome"], "linked");
  // The redial waits its 2 seconds.
  EXPECT_GE(att[seen + 1]["at_ms"].get<int64_t>() - att[seen]["at_ms"].get<int64_t>(), 1500) << att.dump();
  std::string log = H->Log();
  EXPECT_NE(log.find("connect refused: 403 Forbidden"), std::string::npos) << log;
  // Once for the dropped link, once for the refused one.
  EXPECT_EQ(H->CountLog("WARN Control connection lost; redialing"), lost + 2);
  // Connected again: the status says so and the relay works.
  auto status = Sh(std::string(VENNIC_NODE_BIN) + " status --json");
  EXPECT_NE(status.out.find("\"connected\":true"), std::string::npos) << status.out;
}

TEST(Link, EachNewLinkAppliesControlsFirstMirror) {
  E2E_READY();
  Control& c = H->control();
  Json blog = {{"apps", {AppRow(kBlogID, "blog", kBlogPort, kBlogUID)}}};
  blog["seq"] = 10;
  size_t synced = H->CountLog("INFO Registry mirror synced");
  EXPECT_EQ(Body(c.Post("/v1/sync", blog)), "{\"ok\":true}\n");
  EXPECT_EQ(H->CountLog("INFO Registry mirror synced"), synced + 1);
  // Not above the last one: ignored.
  blog["seq"] = 9;
  EXPECT_EQ(Body(c.Post("/v1/sync", blog)), "{\"ok\":true}\n");
  EXPECT_EQ(H->CountLog("INFO Registry mirror synced"), synced + 1);
  // A new link starts from nothing again.
  int links = Links();
  c.Call({{"op", "drop"}});
  ASSERT_TRUE(WaitLinks(links + 1));
  blog["seq"] = 5;
  EXPECT_EQ(Body(c.Post("/v1/sync", blog)), "{\"ok\":true}\n");
  EXPECT_EQ(H->CountLog("INFO Registry mirror synced"), synced + 2) << H->Log();
}

TEST(Link, GoAwayStopsTheNodesOwnStreamsOnly) {
  E2E_READY();
  Control& c = H->control();
  Drain();
  size_t failed = H->CountLog("WARN Control callback failed kind=power");
  ASSERT_TRUE(c.Call({{"op", "goaway"}}).value("ok", false));
  // Control's own streams are still served.
  EXPECT_TRUE(c.Post("/v1/heartbeat", Json::object()).JSON().contains("heartbeat"));
  // The node can open none: its callback fails and the relay answers 502.
  EXPECT_EQ(Body(c.Post("/v1/poweron", {{"name", "blog"}})), "{\"output\":\"workspace ready\"}\n");
  EXPECT_EQ(H->CountLog("WARN Control callback failed kind=power"), failed + 1) << H->Log();
  auto relay = ParseCurl(CurlAs(kBlogUID, "/run/vennic/node/app/vennic.sock", "/v1/self"));
  EXPECT_EQ(relay.status, 502);
  EXPECT_EQ(Drain(0, 200).size(), 0u);
  // A new link brings the callbacks back.
  int links = Links();
  c.Call({{"op", "drop"}});
  ASSERT_TRUE(WaitLinks(links + 1));
  EXPECT_EQ(Body(c.Post("/v1/poweron", {{"name", "blog"}})), "{\"output\":\"workspace ready\"}\n");
  EXPECT_EQ(Callbacks(Drain(1), "/callback/power").size(), 1u);
}

// ---- a second start over the same host ----

// Whatever the cases started has ended: the daemon's descriptors and
// threads are back to what it had once it was up (the follow-up state
// refreshes run for 40 seconds after the last change).
void ExpectBackToBaseline() {
  int fds = -1, threads = -1;
  for (int i = 0; i < 600; ++i) {
    fds = H->Fds();
    threads = H->Threads();
    if (fds <= g_base_fds && threads <= g_base_threads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(fds, g_base_fds) << Sh("ls -l /proc/" + std::to_string(H->daemon_pid()) + "/fd").out;
  EXPECT_LE(threads, g_base_threads);
}

// Whether a connection to the app's port on loopback, from a process of
// uid (in the calling thread's network namespace), comes through.
bool ReachesAs(int uid, int port) {
  return Sh("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
            " --clear-groups timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "'")
             .status == 0;
}

constexpr int kStrangerUID = 4343;  // a host user who is no app account

// A boot leaves no table, and control may be out of reach for as long as it
// likes: the daemon loads the port rules from its database before it serves
// anything, and the copy it keeps for the package's boot unit fences the
// port on its own, before any daemon runs.
TEST(Restart, PortRulesComeFirstWithoutControl) {
  E2E_READY();
  PortListener app(kBlogPort);
  ASSERT_TRUE(app.ok());
  ASSERT_EQ(H->Terminate(std::chrono::seconds(20)), 0) << H->Log();

  const std::string kept = H->dir() + "/data/firewall.nft";
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0) << kept;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto booted = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
    ASSERT_TRUE(testsupport::LoopbackUp().ok());
    PortListener fresh(kBlogPort);
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(ReachesAs(kStrangerUID, kBlogPort)) << "no table yet";
    auto loaded = Sh("nft -f " + kept);
    ASSERT_EQ(loaded.status, 0) << loaded.out;
    EXPECT_FALSE(ReachesAs(kStrangerUID, kBlogPort));
    EXPECT_TRUE(ReachesAs(kBlogUID, kBlogPort));
    EXPECT_TRUE(ReachesAs(0, kBlogPort));
  });
  ASSERT_TRUE(booted.ok()) << booted.error().message();

  // As after a boot without that unit: no table, and control holds back.
  ASSERT_EQ(Sh("nft delete table inet vennic_e2e_1").status, 0);
  ASSERT_TRUE(ReachesAs(kStrangerUID, kBlogPort));
  H->control().Call({{"op", "stall"}, {"n", 1000000}});
  const std::string status_socket = "/run/vennic/node/node.sock";
  fs::remove(status_socket);
  int links = Links();
  ASSERT_EQ(H->Restart(false), "") << H->Log();
  bool served = false;
  for (int i = 0; i < 3000 && !(served = fs::exists(status_socket)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(served) << H->Log();
  // By the time it serves its first socket, the table is there.
  auto nft = Sh("nft list table inet vennic_e2e_1");
  ASSERT_EQ(nft.status, 0) << nft.out << H->Log();
  // With the proxy addresses control sent before the restart.
  EXPECT_NE(nft.out.find("10.0.0.5"), std::string::npos) << nft.out;
  EXPECT_FALSE(ReachesAs(kStrangerUID, kBlogPort));
  EXPECT_TRUE(ReachesAs(kBlogUID, kBlogPort));
  EXPECT_TRUE(ReachesAs(0, kBlogPort));
  EXPECT_EQ(Links(), links) << "control was held back";

  H->control().Call({{"op", "stall"}, {"n", 0}});
  H->control().Call({{"op", "release_stalled"}});
  ASSERT_TRUE(WaitLinks(links + 1)) << H->Log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  g_base_fds = H->Fds();
  g_base_threads = H->Threads();
}

// What sshd needs of the app's account after a start, before any order:
// its root names the account and shuts the apps group out, and the account
// reads its keys through the raw view as the login does.
void ExpectTheAccountReachesItsKeys(const std::string& when) {
  auto group = Sh("getent group vennic-apps | cut -d: -f3");
  ASSERT_EQ(group.status, 0);
  std::string gid = group.out.substr(0, group.out.find('\n'));
  EXPECT_EQ(testsupport::AccessACL(H->apps() + "/" + kBlogID),
            "user::rwx,user:" + std::to_string(kBlogUID) + ":--x,group::r-x,group:" + gid +
                ":---,mask::r-x,other::r-x")
      << when;
  auto keys = H->OnHost(AsUser(kBlogUID) + "cat /run/vennic/node/apps-raw/" + kBlogID +
                        "/home/app/.ssh/authorized_keys");
  EXPECT_EQ(keys.status, 0) << when << keys.out;
  EXPECT_NE(keys.out.find("ssh-ed25519 "), std::string::npos) << when << keys.out;
}

TEST(Restart, SigtermThenStartAgainOverTheSameHost) {
  E2E_READY();
  ExpectBackToBaseline();
  ExpectTheAccountReachesItsKeys("before the restart: ");
  size_t lost = H->CountLog("Control connection lost; redialing");
  ASSERT_EQ(H->Terminate(std::chrono::seconds(20)), 0) << H->Log();
  EXPECT_EQ(H->CountLog("Control connection lost; redialing"), lost);
  std::string why = H->Restart();
  ASSERT_EQ(why, "") << H->Log();
  ExpectTheAccountReachesItsKeys("after the restart: ");
  // A daemon that was killed starts over the same host the same way.
  H->Kill();
  ASSERT_EQ(H->Restart(), "") << H->Log();
  ExpectTheAccountReachesItsKeys("after a kill: ");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  g_base_fds = H->Fds();
  g_base_threads = H->Threads();
  // The limits control set outlive the restart.
  auto status = Sh(std::string(VENNIC_NODE_BIN) + " status --json");
  EXPECT_NE(status.out.find("{\"id\":\"a1b2c3d4e5f6\",\"name\":\"blog\",\"uid\":1065536,\"port\":10001,"
                            "\"memory_mb\":512,\"disk_mb\":1024}"),
            std::string::npos)
      << status.out;
  // The first mirror of this start: the version is the one the last pass
  // recorded, so no app is deployed again.
  H->Take("podman");
  size_t synced = H->CountLog("INFO Registry mirror synced");
  EXPECT_EQ(Body(H->control().Post("/v1/sync", {{"apps", {AppRow(kBlogID, "blog", kBlogPort, kBlogUID)}}, {"seq", 1}})),
            "{\"ok\":true}\n");
  EXPECT_TRUE(H->WaitLog("INFO Registry mirror synced", static_cast<int>(synced) + 1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(LastCreate(H->Take("podman")).empty());
  // Files and snapshots of the app are where they were.
  EXPECT_EQ(ReadFile(Home() + "/state.txt"), "before\n");
}

TEST(Restart, FirewallKeepsTheProxyAddresses) {
  E2E_READY();
  // The start-up pass after the first mirror rewrote the port rules.
  auto nft = Sh("nft list table inet vennic_e2e_1");
  EXPECT_NE(nft.out.find("ip daddr 10.0.0.5 tcp dport { 80, 443 }"), std::string::npos) << nft.out;
}

TEST(Restart, RecreatedContainersKeepTheirLimits) {
  E2E_READY();
  PortListener app(kBlogPort);
  // The container still carries the limits of before the restart, so its
  // recipe is unchanged and a restart keeps it.
  H->Take("podman");
  EXPECT_EQ(Body(H->control().Post("/v1/restart", {{"name", "blog"}})), "{\"ok\":true}\n");
  EXPECT_TRUE(LastCreate(H->Take("podman")).empty());
  // A limit that control changes reaches the running app at once.
  Json desired = {{"apps", {BlogDesired(768, 250, 1024)}}, {"proxy_addresses", {"10.0.0.5"}}, {"seq", 2}};
  EXPECT_EQ(Body(H->control().Post("/v1/reconcile", desired)), "{\"ok\":true}\n") << H->Log();
  Call create = LastCreate(H->Take("podman"));
  ASSERT_FALSE(create.empty()) << H->Log();
  auto has = [&](const std::string& flag, const std::string& value) {
    for (size_t i = 0; i + 1 < create.size(); ++i) {
      if (create[i] == flag && create[i + 1] == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("--memory", "768m"));
  EXPECT_TRUE(has("--cpus", "0.25"));
}

// ---- the end ----

TEST(Shutdown, SigtermEndsCleanly) {
  E2E_READY();
  // The metrics count the app rows (sampled every 15 seconds).
  std::string apps;
  for (int i = 0; i < 200; ++i) {
    apps = Sh("curl -s http://127.0.0.1:9464/metrics | grep '^vennic_node_apps '").out;
    if (apps == "vennic_node_apps 1\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(apps, "vennic_node_apps 1\n");
  ExpectBackToBaseline();

  size_t lost_before = H->CountLog("Control connection lost; redialing");
  pid_t pid = H->daemon_pid();
  int status = H->Terminate(std::chrono::seconds(20));
  EXPECT_EQ(status, 0) << H->Log();
  // SIGTERM while connected ends the loop without the redial line.
  EXPECT_EQ(H->CountLog("Control connection lost; redialing"), lost_before);
  EXPECT_EQ(H->control().Call({{"op", "wait_unlinked"}, {"timeout_ms", 10000}}).value("ok", false), true);
  // No process is left in the daemon's namespaces, and none of its mounts
  // leaked into the test's own (other tests on the host may hold mounts of
  // the same name in namespaces of theirs).
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(H->LeftInDaemonNamespaces(), "");
  EXPECT_EQ(Sh("grep -c apps-raw /proc/self/mountinfo").out, "0\n");
}

}  // namespace

Harness* Suite(std::string* why) {
  *why = !g_fail.empty() ? g_fail : g_skip;
  return why->empty() ? H : nullptr;
}

}  // namespace vennic::e2e

int main(int argc, char** argv) {
  // Before any thread exists: every thread and child of this process then
  // lives in the private mount and network namespaces.
  vennic::e2e::g_skip = vennic::e2e::EnterPrivateNamespaces();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vennic::e2e::Env());
  return RUN_ALL_TESTS();
}
