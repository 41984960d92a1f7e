/*
 * Runs the forwarder between real sockets: the test is the TCP client and a UnixServer thread
 * plays the app. The fixture starts a Forwarder on a free port for a socket path that has nothing
 * behind it until a test creates its UnixServer. The tests check streaming, half-closes in either
 * order, large transfers and two failures, an unreachable app socket and a taken port.
 */
#include "agent/forwarder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "agent/testing/process.h"
#include "base/fd.h"

namespace vennic::agent {
namespace {

using testing::TempDir;

// A Unix-socket server that runs `serve` on each accepted connection.
class UnixServer {
 public:
  UnixServer(const std::string& path, std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    // Bind and listen are done before the thread starts, so a client that connects early waits in
    // the backlog. One connection is served, then the thread ends.
    thread_ = std::thread([this] {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      serve_(c);
      ::close(c);
    });
  }
  // The shutdown wakes an accept that no client ever reached; without it the join would hang.
  ~UnixServer() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  UniqueFd fd_;
  std::function<void(int)> serve_;
  std::thread thread_;
};

int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL turns a peer that has gone away into a failed assertion instead of a SIGPIPE
    // that kills the test program.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads until EOF.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Reads until `want` has been seen.
std::string ReadUntil(int fd, std::string_view want) {
  std::string out;
  char buf[4096];
  // Searches all that has arrived, so a marker split over two reads is found; bytes after it are
  // returned too.
  while (out.find(want) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_.Join("vennic.sock");
    fwd_ = std::make_unique<Forwarder>(socket_);
    ASSERT_TRUE(fwd_->Listen("127.0.0.1:0").ok());
    fwd_->Start();
  }
  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Forwarder> fwd_;
};

TEST_F(ForwarderTest, StreamsAReplyAsItIsSentAndPassesHalfCloses) {
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future();
  std::string request;
  UnixServer server(socket_, [&](int c) {
    request = ReadAll(c);  // ends only when the client's half-close arrives
    SendAll(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n");
    // A forwarder that held the reply back until its end would leave both sides waiting here: the
    // client for the first part, the server for the promise.
    seen.wait();  // the second part is sent only once the first has arrived
    SendAll(c, "7\r\nsecond\n\r\n0\r\n\r\n");
  });
  int c = Dial(fwd_->port());
  const std::string req = "GET /api/container/self?x=1 HTTP/1.1\r\nHost: a\r\n\r\n";
  SendAll(c, req);
  ASSERT_EQ(::shutdown(c, SHUT_WR), 0);
  std::string got = ReadUntil(c, "first\n");
  EXPECT_NE(got.find("first\n"), std::string::npos);
  firstSeen.set_value();
  got += ReadAll(c);
  ::close(c);
  EXPECT_EQ(request, req);
  EXPECT_NE(got.find("second\n\r\n0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(ForwarderTest, TheClientMaySendAfterTheServerHasFinished) {
  std::promise<std::string> late;
  auto lateBytes = late.get_future();
  UnixServer server(socket_, [&](int c) {
    ReadUntil(c, "\r\n\r\n");
    SendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ::shutdown(c, SHUT_WR);  // done answering, still listening
    // Returns once the client's half-close has crossed the forwarder, so it shows the upward copy
    // outliving the end of the downward one.
    late.set_value(ReadAll(c));
  });
  int c = Dial(fwd_->port());
  SendAll(c, "POST /x HTTP/1.1\r\nHost: a\r\n\r\n");
  std::string got = ReadAll(c);  // EOF from the server's half-close
  EXPECT_EQ(got.substr(got.size() - 2), "ok");
  SendAll(c, "after the reply");
  ::shutdown(c, SHUT_WR);
  char b;
  EXPECT_EQ(::read(c, &b, 1), 0);
  ::close(c);
  EXPECT_EQ(lateBytes.get(), "after the reply");
}

TEST_F(ForwarderTest, LargeBodiesFlowBothWaysAtOnce) {
  UnixServer server(socket_, [&](int c) {  // echoes while it reads
    char buf[65536];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) SendAll(c, std::string_view(buf, static_cast<size_t>(n)));
    ::shutdown(c, SHUT_WR);
  });
  std::string body;
  // Counting numbers make a lost or reordered chunk visible, and 8 MiB needs many rounds of the
  // forwarder's 64 KiB buffers.
  for (int i = 0; body.size() < (8u << 20); ++i) body += std::to_string(i) + ",";
  int c = Dial(fwd_->port());
  // Sending needs its own thread: the server echoes as it reads, so a client that sent everything
  // first would block once the buffers filled with unread echo.
  std::thread sender([&] {
    SendAll(c, body);
    ::shutdown(c, SHUT_WR);
  });
  std::string got = ReadAll(c);
  sender.join();
  ::close(c);
  // Compares with == so that a failure prints two sizes, not 8 MiB of text.
  EXPECT_TRUE(got == body) << got.size() << " of " << body.size();
}

TEST_F(ForwarderTest, AnUnreachableSocketAnswers502) {
  int c = Dial(fwd_->port());
  SendAll(c, "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ::shutdown(c, SHUT_WR);
  std::string got = ReadAll(c);
  ::close(c);
  EXPECT_EQ(got.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << got;
}

TEST(Forwarder, ATakenPortIsAnError) {
  // Without Start the socket path is never used; Listen alone takes the port.
  Forwarder first("/nonexistent.sock");
  ASSERT_TRUE(first.Listen("127.0.0.1:0").ok());
  std::string addr = "127.0.0.1:" + std::to_string(first.port());
  Forwarder second("/nonexistent.sock");
  Status st = second.Listen(addr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "listen tcp " + addr + ": address already in use");
}

}  // namespace
}  // namespace vennic::agent
