// Floods on every listener of the real daemon, and the paths its app socket
// refuses to relay. The cases join the suites of e2e_test.cc (a suite runs
// where its first case was written), so they run with the app "blog"
// placed and before the daemon is stopped.
#include <sys/socket.h>
#include <unistd.h>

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
