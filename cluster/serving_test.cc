// The serving core's policies (caps, per-peer caps, idle time-outs, hang-ups,
// stopping, bursts) over both kinds of connection it serves: Unix sockets
// and the streams of a multiplexed session, on one shared reactor and pool.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "cluster/http.h"
#include "cluster/session.h"
#include "cluster/socket_server.h"
#include "cluster/testing/peer.h"
#include "testsupport/tempdir.h"

namespace vennic::cluster {
namespace {

using namespace std::chrono_literals;

struct Policy {
  size_t total = 0;
  size_t per_peer = 0;
  Duration idle = Duration::zero();
};

// One client connection.
class Client {
 public:
  virtual ~Client() = default;
  virtual bool Send(const std::string& s) = 0;
  // Everything until the server's end; an error for a reset.
  virtual Result<std::string> Answer() = 0;
  // Whether the server ended the connection within `limit`.
  virtual bool Ended(std::chrono::milliseconds limit) = 0;
  virtual void HangUp() = 0;
  bool Ask(const std::string& path = "/") {
    if (!Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return false;
    auto r = Answer();
    return r.ok() && r->starts_with("HTTP/1.1 200") && r->ends_with("hi");
  }
};

// A server of one kind with its client side.
class Side {
 public:
  virtual ~Side() = default;
  virtual void Start(const Policy& p, Handler h, ServingCore core) = 0;
  // A client whose peer is uid, where the kind knows peers.
  virtual std::unique_ptr<Client> Dial(uid_t uid) = 0;
  virtual void Stop() = 0;
};

class SocketClient final : public Client {
 public:
  explicit SocketClient(int fd) : fd_(fd) {}
  ~SocketClient() override { HangUp(); }
  bool Send(const std::string& s) override {
    return fd_ >= 0 && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  Result<std::string> Answer() override {
    std::string got;
    char buf[512];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return Error::New("no answer");
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n == 0) return got;
      if (n < 0) return Error::Sys("read", errno);
      got.append(buf, static_cast<size_t>(n));
    }
  }
  bool Ended(std::chrono::milliseconds limit) override { return testing::EndedByPeer(fd_, limit); }
  void HangUp() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SocketSide final : public Side {
 public:
  void Start(const Policy& p, Handler h, ServingCore core) override {
    ::chmod(dir_.path().c_str(), 0755);  // other uids reach the socket in it
    auto l = ListenSocket(path_, 0666);
    ASSERT_TRUE(l.ok()) << l.error().message();
    ServerOptions o;
    o.limits = {p.total, p.per_peer};
    o.peer = [](int fd) -> std::optional<uint64_t> { return PeerUID(fd); };
    o.name = "test";
    o.idle = p.idle;
    o.core = std::move(core);
    server_ = std::make_unique<SocketServer>(
        std::move(*l), [h](SocketStream&) { return h; }, nullptr, std::move(o));
  }
  std::unique_ptr<Client> Dial(uid_t uid) override {
    return std::make_unique<SocketClient>(testing::ConnectAs(uid, path_));
  }
  void Stop() override { server_->Stop(); }

 private:
  testsupport::TempDir dir_;
  std::string path_ = dir_.Join("s.sock");
  std::unique_ptr<SocketServer> server_;
};

class StreamClient final : public Client {
 public:
  explicit StreamClient(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  ~StreamClient() override {
    if (s_) s_->Reset();
  }
  bool Send(const std::string& s) override { return s_ && s_->WriteString(s).ok(); }
  Result<std::string> Answer() override {
    if (!s_) return Error::New("not open");
    s_->SetDeadline(Clock::now() + 20s);
    return ReadAll(*s_);
  }
  bool Ended(std::chrono::milliseconds limit) override {
    if (!s_) return false;
    s_->SetDeadline(Clock::now() + limit);
    char buf[512];
    for (;;) {
      auto r = s_->Read(buf);
      if (!r.ok()) return !r.error().Is(ErrTimeout);
      if (*r == 0) return true;
    }
  }
  void HangUp() override {
    if (s_) s_->Reset();
  }

 private:
  std::shared_ptr<Stream> s_;
};

class StreamSide final : public Side {
 public:
  ~StreamSide() override { Stop(); }
  void Start(const Policy& p, Handler h, ServingCore core) override {
    auto [a, b] = testing::ConnPair();
    node_ = Session::Client(a);
    control_ = Session::Server(b);
    tn_ = std::thread([s = node_] { s->Run(); });
    tc_ = std::thread([s = control_] { s->Run(); });
    // Control's streams are one peer: only the total applies.
    StreamLimits l;
    l.max_streams = p.total;
    l.idle = p.idle;
    l.core = std::move(core);
    auto service = StreamService::Start(node_, std::move(h), std::move(l));
    ASSERT_TRUE(service.ok()) << service.error().message();
    service_.emplace(std::move(*service));
  }
  std::unique_ptr<Client> Dial(uid_t) override {
    auto s = control_->Open();
    return std::make_unique<StreamClient>(s.ok() ? *s : nullptr);
  }
  // The session's end.
  void Stop() override {
    if (!node_) return;
    if (service_) service_->Stop();
    node_->Close();
    control_->Close();
    tn_.join();
    tc_.join();
    node_.reset();
  }

 private:
  std::shared_ptr<Session> node_, control_;
  std::thread tn_, tc_;
  std::optional<StreamService> service_;
};

// A handler that answers "hi", and on "/wait" waits for its request's
// Done() (up to 20 s), noting that it fired.
struct Probe {
  Mutex mu;
  CondVar cv;
  int started GUARDED_BY(mu) = 0;
  int cancelled GUARDED_BY(mu) = 0;
  int finished GUARDED_BY(mu) = 0;

  Handler handler() {
    return [this](Request& req, ResponseWriter& w) {
      if (req.path == "/wait") {
        bool stopped = false;
        {
          MutexLock lock(mu);
          ++started;
          cv.notify_all();
        }
        std::stop_callback on_stop(req.done, [&] {
          MutexLock lock(mu);
          stopped = true;
          ++cancelled;
          cv.notify_all();
        });
        MutexLock lock(mu);
        cv.wait_for(lock, 20s, [&] { return stopped; });
      }
      (void)w.WriteString("hi");
      MutexLock l(mu);
      if (req.path == "/wait") ++finished;
      cv.notify_all();
    };
  }
  bool Await(int Probe::*field, int n) {
    MutexLock lock(mu);
    return cv.wait_for(lock, 20s, [&]() REQUIRES(mu) { return this->*field >= n; });
  }
  int Get(int Probe::*field) {
    MutexLock lock(mu);
    return this->*field;
  }
};

enum class Kind { kSocket, kStream };

struct Case {
  const char* name;
  Policy policy;
  // Runs the case; expectations that differ by kind take it.
  void (*run)(Side& side, Probe& probe, Kind kind);
};

// An idle client that the server has heard from (one byte of a header),
// so that it is neither new nor on its way with a request.
std::unique_ptr<Client> Idle(Side& side, uid_t uid = 4242) {
  auto c = side.Dial(uid);
  EXPECT_TRUE(c->Send("G"));
  return c;
}

const Case kCases[] = {
    // At the total cap a socket server makes room by ending one idle
    // connection (the one idle longest); control's streams past it are
    // reset.
    {"cap", {.total = 3}, [](Side& side, Probe&, Kind kind) {
       std::vector<std::unique_ptr<Client>> idle;
       for (int i = 0; i < 3; ++i) idle.push_back(Idle(side));
       std::this_thread::sleep_for(100ms);
       bool answered = side.Dial(4343)->Ask();
       EXPECT_EQ(answered, kind == Kind::kSocket);
       int ended = 0;
       for (auto& c : idle) ended += c->Ended(100ms) ? 1 : 0;
       EXPECT_EQ(ended, kind == Kind::kSocket ? 1 : 0);
     }},
    // A socket peer past its own cap is closed at once while others are
    // served; a session's streams are all one peer's, counted in the total.
    {"per-peer cap", {.total = 6, .per_peer = 2}, [](Side& side, Probe&, Kind kind) {
       std::vector<std::unique_ptr<Client>> idle;
       for (int i = 0; i < 2; ++i) idle.push_back(Idle(side));
       std::this_thread::sleep_for(50ms);
       EXPECT_EQ(side.Dial(4242)->Ask(), kind == Kind::kStream);
       EXPECT_TRUE(side.Dial(4343)->Ask());
       for (auto& c : idle) EXPECT_FALSE(c->Ended(50ms));
     }},
    // A connection that sends no request in time is ended; one that does
    // is answered.
    {"idle", {.idle = 200ms}, [](Side& side, Probe&, Kind) {
       auto idle = side.Dial(4242);
       EXPECT_TRUE(side.Dial(4242)->Ask());
       EXPECT_TRUE(idle->Ended(20000ms));
     }},
    // A peer that hangs up while its request is served stops the request's
    // Done().
    {"hang-up", {}, [](Side& side, Probe& probe, Kind) {
       auto c = side.Dial(4242);
       ASSERT_TRUE(c->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
       ASSERT_TRUE(probe.Await(&Probe::started, 1));
       c->HangUp();
       EXPECT_TRUE(probe.Await(&Probe::cancelled, 1));
     }},
    // Stopping ends what is served: a socket server waits for it, a
    // session's end stops its streams' requests.
    {"stop", {}, [](Side& side, Probe& probe, Kind kind) {
       auto c = side.Dial(4242);
       auto idle = Idle(side);
       ASSERT_TRUE(c->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
       ASSERT_TRUE(probe.Await(&Probe::started, 1));
       side.Stop();
       if (kind == Kind::kSocket) {
         EXPECT_EQ(probe.Get(&Probe::finished), 1);
       }
       EXPECT_TRUE(probe.Await(&Probe::cancelled, 1));
       EXPECT_TRUE(idle->Ended(20000ms));
     }},
    // Twenty new connections at a cap of eight, then all their requests at
    // once, on two workers: a socket server has kept the eight newest in
    // place of the older; new streams past the cap are given a moment for
    // their requests, and all are answered.
    {"burst", {.total = 8}, [](Side& side, Probe&, Kind kind) {
       std::vector<std::unique_ptr<Client>> burst;
       for (int i = 0; i < 20; ++i) burst.push_back(side.Dial(4242));
       std::this_thread::sleep_for(100ms);
       for (auto& c : burst) {
         ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") ||
                     kind == Kind::kSocket);
       }
       int answered = 0;
       for (size_t i = 0; i < burst.size(); ++i) {
         auto r = burst[i]->Answer();
         bool ok = r.ok() && r->ends_with("hi");
         answered += ok ? 1 : 0;
         if (kind == Kind::kSocket) {
           EXPECT_EQ(ok, i >= 12) << i;
         }
       }
       EXPECT_EQ(answered, kind == Kind::kSocket ? 8 : 20);
     }},
};

class Serving : public ::testing::TestWithParam<std::tuple<Kind, size_t>> {};

TEST_P(Serving, Policy) {
  auto [kind, i] = GetParam();
  const Case& c = kCases[i];
  PoolOptions workers;
  workers.core = 2;
  workers.max = 2;
  auto core = ServingCore::Start(workers);
  ASSERT_TRUE(core.ok()) << core.error().message();
  Probe probe;
  std::unique_ptr<Side> side;
  if (kind == Kind::kSocket) {
    side = std::make_unique<SocketSide>();
  } else {
    side = std::make_unique<StreamSide>();
  }
  side->Start(c.policy, probe.handler(), *core);
  c.run(*side, probe, kind);
  side->Stop();
  // A session's end does not wait for its streams' handlers: they end
  // before the probe they note in goes.
  EXPECT_TRUE(probe.Await(&Probe::finished, probe.Get(&Probe::started)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Serving,
    ::testing::Combine(::testing::Values(Kind::kSocket, Kind::kStream),
                       ::testing::Range<size_t>(0, std::size(kCases))),
    [](const ::testing::TestParamInfo<Serving::ParamType>& info) {
      std::string name = std::get<0>(info.param) == Kind::kSocket ? "Socket_" : "Stream_";
      for (char ch : std::string(kCases[std::get<1>(info.param)].name)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

}  // namespace
}  // namespace vennic::cluster
