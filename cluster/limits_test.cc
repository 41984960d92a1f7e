#include "cluster/limits.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/http.h"
#include "cluster/session.h"
#include "cluster/socket_server.h"
#include "cluster/testing/peer.h"
#include "testsupport/tempdir.h"

namespace vennic::cluster {
namespace {

using testing::ConnectAs;
using testing::EndedByPeer;

TEST(Admission, CapsInTotalAndPerPeerUntilTicketsAreLetGo) {
  Admission a(ConnLimits{4, 2});
  std::vector<Admission::Ticket> held;
  struct Step {
    std::optional<uint64_t> peer;
    bool admitted;
  } steps[] = {
      {1, true}, {1, true}, {1, false},            // the peer's cap
      {2, true}, {std::nullopt, true},             // others still come in
      {3, false}, {std::nullopt, false},           // the total's cap
  };
  for (const auto& s : steps) {
    auto t = a.Admit(s.peer);
    EXPECT_EQ(t.has_value(), s.admitted) << (s.peer ? *s.peer : 0);
    if (t) held.push_back(std::move(*t));
  }
  EXPECT_EQ(a.Open(), 4u);
  EXPECT_TRUE(a.FirstRefusal());
  EXPECT_FALSE(a.FirstRefusal());  // one report per flood
  held.erase(held.begin());  // one of peer 1's
  auto again = a.Admit(1);
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(a.Admit(3).has_value());
  EXPECT_EQ(a.Open(), 4u);
  again.reset();
  held.clear();
  EXPECT_EQ(a.Open(), 0u);
  EXPECT_TRUE(a.Admit(1).has_value());
}

TEST(StartThread, TheSystemsRefusalIsAnError) {
  testing::FailThreadStarts(1);
  auto refused = StartThread([] {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Errno(), EAGAIN);
  std::atomic<bool> ran{false};
  auto t = StartThread([&] { ran = true; });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_TRUE(ran);
}

// A server over a real Unix socket whose peers are told apart by the uid of
// their credentials.
class CappedServer : public ::testing::Test {
 protected:
  void Start(ConnLimits limits, Duration idle = Duration::zero()) {
    ::chmod(dir_.path().c_str(), 0755);  // other uids reach the socket in it
    auto l = ListenSocket(path_, 0666);
    ASSERT_TRUE(l.ok()) << l.error().message();
    ServerOptions o;
    o.limits = limits;
    o.peer = [](int fd) -> std::optional<uint64_t> { return PeerUID(fd); };
    o.name = "test";
    o.idle = idle;
    server_ = std::make_unique<SocketServer>(
        std::move(*l),
        [](SocketStream&) -> Handler {
          return [](Request&, ResponseWriter& w) { (void)w.WriteString("hi"); };
        },
        nullptr, std::move(o));
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (server_) server_->Stop();
  }
  // An idle connection from uid, kept open.
  int Idle(uid_t uid) {
    int fd = ConnectAs(uid, path_);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Whether a request from uid is answered.
  bool Answered(uid_t uid) {
    int fd = ConnectAs(uid, path_);
    if (fd < 0) return false;
    std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got.starts_with("HTTP/1.1 200") && got.ends_with("hi");
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_.Join("s.sock");
  std::unique_ptr<SocketServer> server_;
  std::vector<int> fds_;
};

// A peer past its cap is closed at once, while other peers are served; at
// the cap in total the connection idle longest makes room for a new one;
// once the peer's connections end, it is served again.
TEST_F(CappedServer, APeerPastItsCapIsClosedOthersAreServed) {
  Start(ConnLimits{6, 3});
  std::vector<int> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(Idle(4242));
  EXPECT_TRUE(EndedByPeer(Idle(4242)));
  EXPECT_FALSE(EndedByPeer(flood[0], std::chrono::milliseconds(200)));
  EXPECT_TRUE(Answered(4343));
  EXPECT_TRUE(Answered(0));
  std::vector<int> others;
  for (int i = 0; i < 3; ++i) others.push_back(Idle(1000 + i));  // the total is full now
  EXPECT_TRUE(Answered(4444));
  EXPECT_TRUE(EndedByPeer(flood[0]));
  EXPECT_FALSE(EndedByPeer(flood[1], std::chrono::milliseconds(200)));
  for (int fd : others) EXPECT_FALSE(EndedByPeer(fd, std::chrono::milliseconds(50)));
  for (int fd : flood) ::shutdown(fd, SHUT_RDWR);
  bool again = false;
  for (int i = 0; i < 200 && !again; ++i) {
    again = Answered(4242);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
}

// One peer that holds every place and takes each one back as soon as it is
// cut keeps nobody else out: every request of another peer is answered.
// A connection whose request is on its way is not taken for an idle one.
TEST_F(CappedServer, AFloodOfIdleConnectionsKeepsNoOneOut) {
  Start(ConnLimits{8, 0}, std::chrono::seconds(5));
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::vector<int> held;
    for (int i = 0; i < 10; ++i) held.push_back(ConnectAs(4242, path_));
    while (!stop) {
      for (int& fd : held) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (fd >= 0 && ::poll(&p, 1, 0) == 0) continue;
        if (fd >= 0) ::close(fd);
        fd = ConnectAs(4242, path_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int fd : held) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int answered = 0;
  for (int i = 0; i < 30; ++i) answered += Answered(4343) ? 1 : 0;
  stop = true;
  flood.join();
  EXPECT_EQ(answered, 30);
}

// A connection that sends no request within the idle time is ended; one
// that does is answered.
TEST_F(CappedServer, IdleConnectionsAreEnded) {
  Start(ConnLimits{}, std::chrono::milliseconds(200));
  int idle = Idle(4242);
  EXPECT_TRUE(Answered(4242));
  EXPECT_TRUE(EndedByPeer(idle));
}

// Connections wait for a request without a thread of their own. When the
// system gives the server's pool no thread at all, that connection is
// closed and the next one is served; a connection that cannot be watched
// is closed, and the server goes on.
TEST_F(CappedServer, NoThreadOrNoWatchRefusesOneConnection) {
  Start(ConnLimits{});
  testing::FailThreadStarts(2);
  EXPECT_FALSE(Answered(4242));
  testing::FailThreadStarts(0);
  EXPECT_TRUE(Answered(4242));
  testing::FailWatches(1);
  int fd = Idle(4242);
  EXPECT_TRUE(EndedByPeer(fd));
  EXPECT_TRUE(Answered(4242));
}

// Control's streams: one for which no worker starts waits for one, past the
// cap they are reset, and idle ones are ended; the session goes on.
TEST(ServeStreams, ThreadFailuresCapAndIdle) {
  auto [a, b] = testing::ConnPair();
  auto node = Session::Client(a);
  auto control = Session::Server(b);
  std::thread tn([s = node] { s->Run(); });
  std::thread tc([s = control] { s->Run(); });
  std::atomic<bool> release{false};
  StreamLimits limits;
  limits.max_streams = 3;
  limits.idle = std::chrono::milliseconds(300);
  std::thread server([s = node, &release, limits] {
    ServeStreams(
        s,
        [&release](Request& req, ResponseWriter& w) {
          while (req.path == "/block" && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          (void)w.WriteString("hi");
        },
        limits);
  });
  auto open = [&] {
    auto s = control->Open();
    EXPECT_TRUE(s.ok());
    return *s;
  };
  auto send = [&](const std::shared_ptr<Stream>& s, const std::string& path) {
    return s->WriteString("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  auto ask = [&](const std::string& path) -> Result<std::string> {
    auto s = open();
    VN_TRY(send(s, path));
    return ReadAll(*s);
  };
  auto served = [](const Result<std::string>& r) { return r.ok() && r->ends_with("hi"); };

  ASSERT_TRUE(served(ask("/")));  // one worker, waiting again
  auto blocked = open();
  ASSERT_TRUE(send(blocked, "/block").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the worker took it
  // The worker the system refuses is started again a tick later: the
  // request waits for it, not for the blocked one.
  testing::FailThreadStarts(1);
  auto queued = ask("/");
  testing::FailThreadStarts(0);
  EXPECT_TRUE(served(queued));
  release = true;
  EXPECT_TRUE(served(ReadAll(*blocked)));
  EXPECT_TRUE(served(ask("/")));

  std::vector<std::shared_ptr<Stream>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(open());
    (void)idle.back()->WriteString("G");  // known on the node's side
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto past = ask("/");
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(ErrConnectionReset)) << past.error().message();
  // The idle ones end by themselves, which frees the cap.
  for (auto& s : idle) EXPECT_TRUE(ReadAll(*s).ok());
  bool again = false;
  for (int i = 0; i < 200 && !again; ++i) {
    again = served(ask("/"));
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
  node->Close();
  control->Close();
  tn.join();
  tc.join();
  server.join();
}

}  // namespace
}  // namespace vennic::cluster
