// Floods on every listener of the real daemon, and the paths its app socket
// refuses to relay. The cases join the suites of e2e_test.cc (a suite runs
// where its first case was written), so they run with the app "blog"
// placed and before the daemon is stopped.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/testing/peer.h"
#include "e2e/harness.h"
#include "node/daemon/appsocket.h"
#include "node/daemon/testing/daemon.h"

namespace vennic::e2e {
namespace {

using cluster::testing::ConnectAs;
using cluster::testing::EndedByPeer;
using node::testing::CurlAs;
using node::testing::ParseCurl;

constexpr const char* kAppSocket = "/run/vennic/node/app/vennic.sock";
constexpr uid_t kBlogUID = 1065536;  // the app "blog" that e2e_test.cc places
constexpr uid_t kStranger = 4242;    // a host user that no app has

#define LISTENERS_READY()                                                  \
  do {                                                                     \
    if (RunningHarness() == nullptr) GTEST_SKIP() << "the daemon is not running"; \
  } while (0)

// The app's own request, relayed to control and answered.
void ExpectAppServed() {
  RunningHarness()->control().Call({{"op", "relay_reply"}, {"status", 200}, {"body", Base64("ok\n")}});
  auto a = ParseCurl(CurlAs(kBlogUID, kAppSocket, "/v1/self"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "ok\n");
}

// n connections that send nothing; each is kept open by the caller.
struct Idle {
  std::vector<int> fds;
  ~Idle() {
    for (int fd : fds) ::close(fd);
  }
  // How many the daemon closed at once.
  int Closed() const {
    int n = 0;
    for (int fd : fds) n += EndedByPeer(fd, std::chrono::milliseconds(fds.size() > 100 ? 5 : 200));
    return n;
  }
};

TEST(AppSocket, AStrangersIdleFloodLeavesTheAppServed) {
  LISTENERS_READY();
  Idle flood;
  for (int i = 0; i < 700; ++i) {
    int fd = ConnectAs(kStranger, kAppSocket);
    if (fd >= 0) flood.fds.push_back(fd);
  }
  ASSERT_EQ(flood.fds.size(), 700u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Past the stranger's cap every connection is closed at once.
  EXPECT_GE(flood.Closed(), 700 - static_cast<int>(node::kAppSocketMaxPerApp));
  ExpectAppServed();
  // The app's own idle connections count against its own cap only.
  Idle own;
  for (size_t i = 0; i < node::kAppSocketMaxPerApp; ++i) own.fds.push_back(ConnectAs(kBlogUID, kAppSocket));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(own.Closed(), 0);
  auto refused = ParseCurl(CurlAs(kBlogUID, kAppSocket, "/v1/self"));
  EXPECT_EQ(refused.status, 0) << "past its cap the app's next connection is closed";
}

// Eight other apps, each at its own cap, fill every place of the app
// socket with idle connections: the app's own request takes the place of
// the connection idle longest and is served.
TEST(AppSocket, OtherAppsFillingEveryPlaceLeaveTheAppServed) {
  LISTENERS_READY();
  constexpr uid_t kRange = 65536;
  Idle others;
  for (uid_t app = 1; app <= node::kAppSocketMaxConns / node::kAppSocketMaxPerApp; ++app) {
    for (size_t i = 0; i < node::kAppSocketMaxPerApp; ++i) {
      int fd = ConnectAs(kBlogUID + app * kRange, kAppSocket);
      if (fd >= 0) others.fds.push_back(fd);
    }
  }
  ASSERT_EQ(others.fds.size(), node::kAppSocketMaxConns);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(others.Closed(), 0);
  ExpectAppServed();
  EXPECT_TRUE(EndedByPeer(others.fds.front())) << "the idlest connection made room";
}

TEST(AppSocket, UncleanPathsAreRefusedAndNotRelayed) {
  LISTENERS_READY();
  Control& c = RunningHarness()->control();
  c.Call({{"op", "events"}, {"clear", true}, {"timeout_ms", 1}});
  for (std::string extra : {"/../callback/power", "/v1/%2e%2e/%2e%2e/callback/power",
                            "/v1/%2E%2e/callback/power",
                            "/ --request-target http://control/callback/power"}) {
    size_t space = extra.find(' ');
    std::string target = extra.substr(0, space);
    std::string more = "--path-as-is" + (space == std::string::npos ? "" : extra.substr(space));
    auto a = ParseCurl(CurlAs(kBlogUID, kAppSocket, target, more));
    EXPECT_EQ(a.status, 400) << extra;
    EXPECT_TRUE(a.body.starts_with("{\"error\": ")) << a.body;
  }
  Json ev = c.Call({{"op", "events"}, {"clear", true}, {"timeout_ms", 200}});
  EXPECT_EQ(ev.value("events", Json::array()).size(), 0u) << ev.dump();
}

// Scrapers that open connections and send nothing, again and again, are
// capped: the daemon keeps its descriptors and the app is served.
TEST(AppSocket, AMetricsFloodLeavesTheAppServed) {
  LISTENERS_READY();
  int before = RunningHarness()->Fds();
  Idle flood;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 350; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(9464);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        flood.fds.push_back(fd);
      } else {
        ::close(fd);
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(RunningHarness()->Fds(), before + 2 * 32 + 16);
  EXPECT_GE(flood.Closed(), 700 - 32 - 16);
  ExpectAppServed();
}

// A control that opens 2000 streams and leaves them open: past the cap they
// are reset, the app's requests still reach control, and once control lets
// go of its streams its requests are served again.
TEST(Link, IdleStreamsFromControlAreCapped) {
  LISTENERS_READY();
  Control& c = RunningHarness()->control();
  Json r = c.Call({{"op", "idle_streams"}, {"n", 2000}, {"timeout_ms", 3000}});
  EXPECT_EQ(r.value("opened", 0), 2000) << r.dump();
  EXPECT_GE(r.value("reset", 0), 2000 - static_cast<int>(cluster::kMaxServedStreams)) << r.dump();
  ExpectAppServed();
  c.Call({{"op", "close_idle"}});
  Answer hb;
  for (int i = 0; i < 100; ++i) {
    hb = c.Post("/v1/heartbeat", Json::object());
    if (hb.JSON().contains("heartbeat")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(hb.JSON().contains("heartbeat")) << hb.error << hb.body;
}

// The heartbeat, answered within `timeout_ms`.
bool Heartbeat(int timeout_ms = 5000) {
  Answer hb = RunningHarness()->control().Request("POST", "/v1/heartbeat", "{}", Json::object(), timeout_ms);
  return hb.JSON().contains("heartbeat");
}

// Waits up to `limit` for ok().
template <typename F>
bool Eventually(F ok, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Control's own load: 300 downloads it never reads, 300 uploads it
// trickles a byte at a time and 300 execs of a slow command. Heartbeats
// and state calls are answered throughout; once control closes those
// streams, the daemon's threads go back to what it had before.
TEST(Link, ControlsOwnLoadLeavesHeartbeatsAnsweredAndItsThreadsReturn) {
  LISTENERS_READY();
  Harness* h = RunningHarness();
  Control& c = h->control();
  Answer put = c.Request("PUT", "/v1/file?name=blog&path=load/big.bin", std::string(768 * 1024, 'd'));
  ASSERT_EQ(put.body, "{\"ok\":true}\n") << put.error;
  int idle = h->Threads();
  Json r = c.Call({{"op", "hold"}, {"n", 300},
                   {"raw", Base64("GET /v1/file?name=blog&path=load/big.bin HTTP/1.1\r\nHost: node\r\n\r\n")}});
  EXPECT_EQ(r.value("opened", 0), 300) << r.dump();
  r = c.Call({{"op", "hold"}, {"n", 300},
              {"raw", Base64("PUT /v1/file?name=blog&path=load/up.bin HTTP/1.1\r\nHost: node\r\n"
                             "Content-Length: 1000\r\n\r\n")},
              {"payload", Base64(std::string(1000, 'u'))}, {"timeout_ms", 200}});
  EXPECT_EQ(r.value("opened", 0), 300) << r.dump();
  // Long enough that execs run one at a time could never all end in time:
  // only giving up the closed ones brings the threads back.
  std::string exec = Json({{"name", "blog"}, {"timeout_sec", 60}, {"command", "sleep 40"}}).dump();
  r = c.Call({{"op", "hold"}, {"n", 300},
              {"raw", Base64("POST /v1/exec HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                             std::to_string(exec.size()) + "\r\n\r\n" + exec)}});
  EXPECT_EQ(r.value("opened", 0), 300) << r.dump();
  int loaded = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(Heartbeat()) << i;
    Answer st = c.Request("POST", "/v1/states", "{\"names\":[\"blog\"]}", Json::object(), 5000);
    EXPECT_TRUE(st.error.empty() && st.JSON().is_object()) << st.error << st.body;
    loaded = std::max(loaded, h->Threads());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  c.Call({{"op", "close_idle"}});
  EXPECT_TRUE(Heartbeat());
  EXPECT_TRUE(Eventually([&] { return h->Threads() <= idle + 8; }, std::chrono::seconds(180)))
      << "threads at rest " << idle << ", under load " << loaded << ", now " << h->Threads();
  EXPECT_TRUE(Heartbeat());
}

// 1,100 streams that each send half a request head: the node ends them
// once the head is overdue and serves new streams again, long before the
// idle time of a stream waiting for its request.
TEST(Link, HalfSentHeadsGiveTheirPlacesBack) {
  LISTENERS_READY();
  Control& c = RunningHarness()->control();
  Json r = c.Call({{"op", "hold"}, {"n", 1100},
                   {"raw", Base64("POST /v1/heartbeat HTTP/1.1\r\nHost: node\r\nContent-Le")}});
  EXPECT_EQ(r.value("opened", 0), 1100) << r.dump();
  EXPECT_TRUE(Eventually([] { return Heartbeat(); }, std::chrono::seconds(60)));
  c.Call({{"op", "close_idle"}});
}

// A control that stops answering the node's pings, with its connection
// still open: the node's keep-alive ends the link and the node dials again.
TEST(Link, AControlThatStopsAnsweringPingsIsLeftAndDialedAgain) {
  LISTENERS_READY();
  Harness* h = RunningHarness();
  Control& c = h->control();
  Json up = c.Call({{"op", "wait_links"}, {"n", 1}});
  ASSERT_TRUE(up.value("ok", false)) << up.dump();
  int links = up.value("links", 0);
  size_t failed = h->CountLog("Multiplexer keepalive failed");
  ASSERT_TRUE(c.Call({{"op", "freeze"}}).value("ok", false));
  Json again = c.Call({{"op", "wait_links"}, {"n", links + 1}, {"timeout_ms", 120000}});
  c.Call({{"op", "thaw"}});
  EXPECT_TRUE(again.value("ok", false)) << again.dump();
  EXPECT_GT(h->CountLog("Multiplexer keepalive failed"), failed) << h->Log();
  EXPECT_TRUE(Eventually([] { return Heartbeat(); }, std::chrono::seconds(30)));
}

// One local user holds 40 connections to the metrics listener and opens
// each again as soon as it is cut: a scraper is served all the same.
TEST(Metrics, AFloodThatRetakesEveryPlaceLeavesTheScraperServed) {
  LISTENERS_READY();
  auto dial = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9464);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<int> held(40, -1);
    while (!stop) {
      for (int& fd : held) {
        if (fd >= 0 && !EndedByPeer(fd, std::chrono::milliseconds(0))) continue;
        if (fd >= 0) ::close(fd);
        fd = dial();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int fd : held) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int answered = 0;
  for (int i = 0; i < 30; ++i) {
    auto m = Sh("curl -s --max-time 5 http://127.0.0.1:9464/metrics");
    answered += m.out.find("vennic_node_execs_total") != std::string::npos ? 1 : 0;
  }
  stop = true;
  flood.join();
  EXPECT_EQ(answered, 30);
}

// The daemon runs with the descriptor limit raised to the hard limit.
TEST(Link, DescriptorLimitIsRaisedToTheHardLimit) {
  LISTENERS_READY();
  std::ifstream f("/proc/" + std::to_string(RunningHarness()->daemon_pid()) + "/limits");
  std::string line;
  while (std::getline(f, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard) << line;
}

}  // namespace
}  // namespace vennic::e2e
