// The real vennic-node program, started once for the whole suite, driven
// by the stand-in control over the real link. The cases run in the order
// written: each builds on the host state the ones before left (the app
// "blog" is placed first and stays), and the last one stops the daemon.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "node/daemon_testing.h"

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
[[maybe_unused]] Json Drain(int n = 0, int timeout_ms = 10000) {
  Json j = H->control().Call({{"op", "events"}, {"n", n}, {"timeout_ms", timeout_ms}, {"clear", true}});
  return j.value("events", Json::array());
}

[[maybe_unused]] Json Callbacks(const Json& events, const std::string& path) {
  Json out = Json::array();
  for (const auto& e : events) {
    if (e.value("path", "") == path) out.push_back(e);
  }
  return out;
}

// A listener on the app's published port, standing in for the app, so that
// a deploy's wait for the port ends at once.
class PortListener {
 public:
  explicit PortListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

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
  // The port rules were loaded: the node's table exists, with no app port yet.
  for (int i = 0; i < 200 && Sh("nft list table inet vennic_e2e_1").status != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto nft = Sh("nft list table inet vennic_e2e_1");
  EXPECT_EQ(nft.status, 0) << nft.out;
  EXPECT_EQ(nft.out.find("dport"), std::string::npos) << nft.out;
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

  // The account: uid from the port (the spec's uid is not read), its own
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
  // nft prints the set sorted.
  std::vector<int> sorted = {0, kBlogUID, H->proxy_uid()};
  std::sort(sorted.begin(), sorted.end());
  std::string uids = "{ " + std::to_string(sorted[0]) + ", " + std::to_string(sorted[1]) + ", " +
                     std::to_string(sorted[2]) + " }";
  EXPECT_NE(nft.out.find("ip daddr 127.0.0.0/8 tcp dport 10001 meta skuid != " + uids), std::string::npos)
      << nft.out;
  EXPECT_NE(nft.out.find("ip6 daddr ::1 tcp dport 10001 meta skuid != " + uids), std::string::npos) << nft.out;
  EXPECT_NE(nft.out.find("meta skuid 1065536 ip daddr 10.9.0.0/16"), std::string::npos) << nft.out;

  // The same name again is refused before anything is made.
  std::string before = HostState();
  Answer again = c.Post("/v1/provision", spec);
  EXPECT_EQ(Body(again),
            "{\"err\":\"app or user already exists: a unix account named \\\"blog\\\" already exists on this "
            "node\",\"err_code\":\"app_exists\"}\n");
  EXPECT_EQ(HostState(), before);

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

// ---- the end ----

TEST(Shutdown, SigtermEndsCleanly) {
  E2E_READY();
  // Whatever the cases started has ended: the descriptors and threads are
  // back to what the daemon had once it was up (the follow-up state
  // refreshes run for 40 seconds after the last change).
  int fds = -1, threads = -1;
  for (int i = 0; i < 600; ++i) {
    fds = H->Fds();
    threads = H->Threads();
    if (fds <= g_base_fds && threads <= g_base_threads) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LE(fds, g_base_fds) << Sh("ls -l /proc/" + std::to_string(H->daemon_pid()) + "/fd").out;
  EXPECT_LE(threads, g_base_threads);

  size_t lost_before = H->CountLog("Control connection lost; redialing");
  std::vector<std::string> ns = H->namespaces();
  pid_t pid = H->daemon_pid();
  int status = H->Terminate(std::chrono::seconds(20));
  EXPECT_EQ(status, 0) << H->Log();
  // SIGTERM while connected ends the loop without the redial line.
  EXPECT_EQ(H->CountLog("Control connection lost; redialing"), lost_before);
  EXPECT_EQ(H->control().Call({{"op", "wait_unlinked"}, {"timeout_ms", 10000}}).value("ok", false), true);
  // No process is left in the daemon's namespaces, and no mount of it.
  EXPECT_NE(::kill(pid, 0), 0);
  ASSERT_EQ(ns.size(), 3u);
  auto left = Sh("for p in /proc/[0-9]*; do for n in pid mnt; do readlink $p/ns/$n; done; done | sort -u");
  EXPECT_EQ(left.out.find(ns[0]), std::string::npos) << left.out;
  EXPECT_EQ(left.out.find(ns[1]), std::string::npos) << left.out;
  EXPECT_EQ(Sh("cat /proc/[0-9]*/mountinfo 2>/dev/null | grep -c apps-raw").out, "0\n");
}

}  // namespace
}  // namespace vennic::e2e

int main(int argc, char** argv) {
  // Before any thread exists: every thread and child of this process then
  // lives in the private mount and network namespaces.
  vennic::e2e::g_skip = vennic::e2e::EnterPrivateNamespaces();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vennic::e2e::Env());
  return RUN_ALL_TESTS();
}
