/*
 * Tests the registry's text format, the sampling of host and app figures, and the HTTP listener,
 * the last over real loopback sockets. The fixture opens a store in a temporary directory, and a
 * fake host records each measurement, so the recorded calls show whether a sample ran. Metrics
 * live in the process-wide registry, so values set by one test are still there for later tests in
 * the same process. The golden text relies on this: its counter holds only the two CountExec calls
 * made in that test.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <cmath>

#include "cluster/http.h"
#include "cluster/socket_server.h"
#include "metrics/node.h"
#include "metrics/server.h"
#include "store/store.h"
#include "system/stats/testing/fake.h"

namespace vennic::metrics {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a golden comparison then
// fails as a plain mismatch.
std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a test checks of a response. Status stays 0 when the round trip failed, which matches no
// HTTP status.
struct Answer {
  int status = 0;
  std::string location;
  std::string content_type;
  std::string body;
};

// The loopback address with the port of "127.0.0.1:port".
sockaddr_in Loopback(const std::string& address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  return addr;
}

// One GET over a fresh TCP connection to "127.0.0.1:port".
Answer Get(const std::string& address, const std::string& target) {
  sockaddr_in addr = Loopback(address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto conn = std::make_shared<cluster::SocketStream>(fd);
  cluster::ClientRequest req;
  req.url = "http://metrics" + target;
  auto resp = cluster::RoundTrip(conn, std::move(req));
  EXPECT_TRUE(resp.ok()) << resp.error().message();
  Answer a;
  // There is no response to read here. The caller gets the default Answer and fails on its own
  // status check.
  if (!resp.ok()) return a;
  a.status = resp->status;
  a.location = std::string(resp->headers["Location"]);
  a.content_type = std::string(resp->headers["Content-Type"]);
  a.body = resp->ReadBody().value_or("");
  return a;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process share this path, so TearDown has to empty it for the next one.
    dir_ = std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto s = store::NewStore((dir_ / "node.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store goes first, so that it is gone before its files are deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void AddApp(const std::string& name, int64_t port) {
    store::App a;
    a.name = name;
    a.port = port;
    ASSERT_TRUE(store_->AddApp(&a).ok());
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
};

// The whole exposition after one sample, against the golden text: byte
// gauges in decimal megabytes, the soft-deleted app counted, the counter.
TEST_F(MetricsTest, ExpositionAfterSample) {
  AddApp("alpha", 10001);
  AddApp("beta", 10002);
  ASSERT_TRUE(store_->SetAppSoftDeleted("beta", Time::Now()).ok());
  stats::Stats host;
  // Sample multiplies the megabyte figures by 1000000, so 2048 here is exposed as 2048000000.
  host.memory_used_mb = 2048;
  host.memory_total_mb = 7936;
  host.disk_used_mb = 1500;
  host.disk_total_mb = 20480;
  host.load1 = 0.42;
  stats::FakeService fake(host);
  Sample(fake, *store_, "/srv/apps");
  // One sample measures once, with the apps directory passed on unchanged.
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"/srv/apps"});
  CountExec();
  CountExec();
  EXPECT_EQ(Default().Expose(), ReadFileText("testdata/exposition.txt"));

  // A failed listing keeps the app count; a figure the host lacks is 0.
  ASSERT_TRUE(store_->Close().ok());
  fake.set_answer(stats::Stats{});
  Sample(fake, *store_, "/srv/apps");
  std::string text = Default().Expose();
  // The leading line break ties the match to a sample line, not a HELP or TYPE line, and the
  // trailing one keeps 2 from matching 20. The 2 is alpha plus the soft-deleted beta.
  EXPECT_NE(text.find("\nvennic_node_apps 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nvennic_node_memory_used_bytes 0\n"), std::string::npos) << text;
}

TEST(Registry, FormatsValues) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{0, "0"}, {3, "3"}, {2048e6, "2048000000"}, {0.42, "0.42"},
               {-1.5, "-1.5"}, {1e300, "1e+300"}, {std::nan(""), "NaN"},
               {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

TEST(Registry, EscapesHelpAndSortsByName) {
  Registry r;
  r.NewCounter("b_total", "Line one\nand a \\ back").Add(2.5);
  r.NewGauge("a", "First.").Set(1);
  // Compares addresses: a repeated name yields the same gauge, and the new help text is dropped,
  // so the exposition below still says "First."
  EXPECT_EQ(&r.NewGauge("a", "ignored"), &r.NewGauge("a", "First."));
  EXPECT_EQ(r.Expose(),
            "# HELP a First.\n# TYPE a gauge\na 1\n"
            "# HELP b_total Line one\\nand a \\\\ back\n# TYPE b_total counter\nb_total 2.5\n");
}

TEST_F(MetricsTest, ListenerServesAndRedirects) {
  // An empty address means no listener is wanted: the result is ok but holds a null pointer.
  auto none = Server::Serve("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  // Port 0 lets the kernel pick a free port; Address() then tells which one.
  auto server = Server::Serve("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.error().message();
  Answer m = Get((*server)->Address(), "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.content_type, "text/plain; version=0.0.4; charset=utf-8");
  // The counter is listed even if no command was ever counted, because Serve registers the node's
  // metrics.
  EXPECT_NE(m.body.find("# TYPE vennic_node_execs_total counter\n"), std::string::npos) << m.body;
  // The last path shows that the match is exact: a longer path starting with /metrics is
  // redirected too.
  for (const char* path : {"/", "/other", "/metrics/x?a=1"}) {
    Answer r = Get((*server)->Address(), path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.location, "/metrics") << path;
  }

  // The bound port refuses a second listener, with the listener's error.
  auto again = Server::Serve((*server)->Address());
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos)
      << again.error().message();
  (*server)->Close();
}

// The header time bounds the whole header: a client that trickles it,
// each piece well within the limit, is cut off all the same.
TEST_F(MetricsTest, ListenerCutsOffATrickledHeader) {
  auto server = Server::Serve("127.0.0.1:0", std::chrono::milliseconds(300));
  ASSERT_TRUE(server.ok()) << server.error().message();
  sockaddr_in sa = Loopback((*server)->Address());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::string line = "GET /metrics HTTP/1.1\r\n";
  bool cut = false;
  // With a piece about every 50 ms, the 300 ms limit should strike after some six pieces. The
  // bound of 200 ends the test after about 10 seconds if it never does.
  for (int i = 0; i < 200 && !cut; ++i) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) break;
    line = "X-Piece: " + std::to_string(i) + "\r\n";
    // Before the header is complete, anything from the server (its 400,
    // the end of the connection) means it gave up.
    pollfd p{fd, POLLIN, 0};
    // The 50 ms wait also paces the pieces.
    cut = ::poll(&p, 1, 50) > 0;
  }
  ::close(fd);
  EXPECT_TRUE(cut);
  (*server)->Close();
}

// Running out of descriptors does not end the listener: the connection
// that came meanwhile is served once descriptors are free again.
TEST_F(MetricsTest, ListenerOutlivesADescriptorShortage) {
  auto server = Server::Serve("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.error().message();
  sockaddr_in sa = Loopback((*server)->Address());
  // Made before the limit is lowered, since no socket could be made afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // A server that never answers makes the read fail after 10 seconds instead of hanging the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Duplicating with a minimum of 0 returns the lowest free descriptor. If that is 7, then 0 to 6
  // are all in use, and a limit of 7 forbids every new one while those already open keep working.
  int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);  // no new descriptor can be made
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The kernel completes the connection from the listen backlog, so this succeeds although the
  // server cannot accept yet.
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // accept fails meanwhile
  // Restored before the result of connect is checked, so a failed assertion does not leave later
  // tests under the tight limit.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  std::string req = "GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// With an interval of one hour, the single recorded call can only be the immediate sample.
TEST_F(MetricsTest, LoopSamplesAtOnceAndStops) {
  stats::Stats host;
  host.memory_total_mb = 1;
  stats::FakeService fake(host);
  Context stop;
  std::thread loop([&] { Loop(stop, fake, *store_, "/apps", std::chrono::hours(1)); });
  // Waits at most 5 seconds for the other thread's sample.
  for (int i = 0; i < 500 && fake.calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fake.calls().size(), 1u);
  // Cancelling has to wake the loop from its hour-long wait, or the join would block.
  stop.Cancel();
  loop.join();
}

// Refresh leaves the first sample to its caller: stopped before one
// interval has passed, it has sampled nothing; later it samples.
TEST_F(MetricsTest, RefreshSamplesOnlyAfterAnInterval) {
  stats::FakeService fake(stats::Stats{});
  // Cancelled beforehand, so Refresh returns at once and can run on the test's own thread.
  Context stopped;
  stopped.Cancel();
  Refresh(stopped, fake, *store_, "/apps", std::chrono::hours(1));
  EXPECT_TRUE(fake.calls().empty());

  Context stop;
  std::thread loop([&] { Refresh(stop, fake, *store_, "/apps", std::chrono::milliseconds(1)); });
  for (int i = 0; i < 500 && fake.calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Checks only that a sample ran, as the number of 1 ms rounds depends on scheduling.
  EXPECT_FALSE(fake.calls().empty());
  stop.Cancel();
  loop.join();
}

}  // namespace
}  // namespace vennic::metrics
