#include "cluster/socket_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "cluster/testing/peer.h"

namespace vennic::cluster {
namespace {

class SocketServerTest : public ::testing::Test {
 protected:
  void Start(Handler handler) {
    auto l = ListenSocket(path_, 0600);
    ASSERT_TRUE(l.ok()) << l.error().message();
    server_ = std::make_unique<SocketServer>(
        std::move(*l), [handler](SocketStream&) { return handler; }, nullptr);
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  int Dial() {
    auto fd = ConnectSocket(path_);
    EXPECT_TRUE(fd.ok());
    return fd.ok() ? *fd : -1;
  }
  // One request on a kept-alive connection; the whole answer.
  static std::string Ask(int fd, const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) return "";
    std::string got;
    char buf[512];
    while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with(target)) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_.Join("s.sock");
  std::unique_ptr<SocketServer> server_;
};

// Kept-alive connections waiting for their next request hold no thread:
// 300 of them, each asking in turn from many client threads, leave the
// server with far fewer threads than connections, and every answer is
// the one asked for.
TEST_F(SocketServerTest, KeptAliveConnectionsHoldNoThreadBetweenRequests) {
  Start([](Request& req, ResponseWriter& w) { (void)w.WriteString(req.target); });
  int before = testing::ProcessThreads();
  constexpr int kConns = 300;
  std::vector<int> fds;
  for (int i = 0; i < kConns; ++i) fds.push_back(Dial());
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (int i = t; i < kConns; i += 6) {
          std::string target = "/" + std::to_string(i) + "/" + std::to_string(round);
          if (!Ask(fds[i], target).starts_with("HTTP/1.1 200")) ++bad;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(bad.load(), 0);
  // Every connection is open and idle now.
  EXPECT_LT(testing::ProcessThreads() - before, 64) << "threads before: " << before;
  for (int i = 0; i < kConns; ++i) EXPECT_TRUE(Ask(fds[i], "/again").ends_with("/again"));
  for (int fd : fds) ::close(fd);
}

// A peer that hangs up while its request is served stops the request's
// Done(), with no thread watching the connection but the server's poller;
// Stop then ends what is still served and waits for it.
TEST_F(SocketServerTest, AHangUpStopsTheServedRequestsDone) {
  Mutex mu;
  CondVar cv;
  int started = 0, cancelled = 0;
  Start([&](Request& req, ResponseWriter& w) {
    {
      MutexLock lock(mu);
      ++started;
      cv.notify_all();
    }
    std::condition_variable_any wait;
    std::mutex m;
    std::unique_lock lock(m);
    bool stopped = wait.wait_for(lock, req.done, std::chrono::seconds(20), [] { return false; }) ||
                   req.done.stop_requested();
    if (stopped) {
      MutexLock l(mu);
      ++cancelled;
      cv.notify_all();
    }
    (void)w.WriteString("late");
  });
  int hanging = Dial();
  int kept = Dial();
  std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_GT(::send(hanging, req.data(), req.size(), MSG_NOSIGNAL), 0);
  ASSERT_GT(::send(kept, req.data(), req.size(), MSG_NOSIGNAL), 0);
  {
    MutexLock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                            [&]() REQUIRES(mu) { return started == 2; }));
  }
  ::close(hanging);
  {
    MutexLock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                            [&]() REQUIRES(mu) { return cancelled == 1; }));
  }
  server_->Stop();
  MutexLock lock(mu);
  EXPECT_EQ(cancelled, 2);  // the kept one ended by Stop
  ::close(kept);
}

}  // namespace
}  // namespace vennic::cluster
