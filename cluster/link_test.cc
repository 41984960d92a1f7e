/*
 * Plays control by hand on one end of a socket pair while the real link code runs on the other.
 * Each test reads the connect request or leaves it unread, writes raw answer bytes and frames, and
 * checks the returned status. Where a callback is given, its calls are recorded as true for a
 * client and false for null, which shows the order in which the client was handed out and
 * withdrawn. Whichever side would block the other runs on a thread of its own.
 */
#include "cluster/link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "cluster/frame.h"

namespace vennic::cluster {
namespace {

// A fake control on the other end of a socket pair.
// One frame header, as bytes.
std::string Frame(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  uint8_t b[kHeaderSize];
  FrameHeader h;
  h.type = type;
  h.flags = flags;
  h.stream_id = id;
  h.length = length;
  EncodeHeader(h, b);
  return std::string(reinterpret_cast<char*>(b), kHeaderSize);
}

// The node's end is wrapped as a Conn, while control's stays a bare descriptor that the destructor
// closes. Threads using control must be joined before the Pair goes.
struct Pair {
  std::shared_ptr<Conn> node;
  int control = -1;
  Pair() {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    node = AdoptSocket(sv[0]);
    control = sv[1];
  }
  ~Pair() { ::close(control); }

  // Reads one byte at a time so as to stop exactly at the blank line and leave later bytes in the
  // socket. If the node's end closes early, it returns what it has.
  std::string ReadRequest() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && ::read(control, &c, 1) == 1) got += c;
    return got;
  }
  // A stream socket may deliver a header in pieces, so this loops until n bytes are in; an end or
  // error before that gives false.
  bool ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::read(control, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
};

TEST(Link, RefusalEndsWithTheStatusAndNoClient) {
  Pair p;
  std::string request;
  // ServeAgent blocks this thread until the answer comes, so control needs its own. The join below
  // also makes request readable here.
  std::thread control([&] {
    request = p.ReadRequest();
    std::string answer = "HTTP/1.1 403 Forbidden\r\nContent-Length: 4\r\n\r\nnope";
    (void)!::write(p.control, answer.data(), answer.size());
  });
  std::vector<bool> calls;
  // The null handler is never reached, since the 403 ends the link before a session exists.
  Status st = ServeAgent(p.node, "n1", nullptr,
                         [&](std::shared_ptr<HttpClient> c) { calls.push_back(c != nullptr); });
  control.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "connect refused: 403 Forbidden");
  EXPECT_EQ(calls, std::vector<bool>{false});
  // The leading line break pins each header to the start of a line; their order is not checked.
  for (const char* line : {"POST /internal/node/connect HTTP/1.1\r\n", "\r\nHost: control\r\n",
                           "\r\nContent-Length: 0\r\n", "\r\nX-Vennic-Node: n1\r\n",
                           "\r\nX-Vennic-Role: node\r\n"}) {
    EXPECT_NE(request.find(line), std::string::npos) << line << " in " << request;
  }
}

// Control sends its first frame (a ping) in the same write as the 101: the
// multiplexer must read it first and answer it.
TEST(Link, FrameBehindTheAnswerIsNotLost) {
  Pair p;
  std::vector<bool> calls;
  std::thread node([&] {
    Status st = ServeAgent(p.node, "n1", [](Request&, ResponseWriter&) {},
                           [&](std::shared_ptr<HttpClient> c) { calls.push_back(c != nullptr); });
    EXPECT_TRUE(st.ok()) << st.error().message();
  });
  p.ReadRequest();
  std::string out = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
  // A ping carries its value in the length field and no payload follows, so the 77 must come back
  // in the answer's length.
  out += Frame(FrameType::kPing, kFlagSYN, 0, 77);
  ASSERT_EQ(::write(p.control, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  uint8_t answer[kHeaderSize];
  ASSERT_TRUE(p.ReadFull(answer, kHeaderSize));
  FrameHeader a = DecodeHeader(answer);
  EXPECT_EQ(a.type, FrameType::kPing);
  EXPECT_EQ(a.flags, kFlagACK);
  EXPECT_EQ(a.length, 77u);
  ::shutdown(p.control, SHUT_RDWR);  // control goes away: the link ends normally
  node.join();
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// A control that stops answering pings (it reads and drops what comes, or
// reads nothing at all) ends the link within the keep-alive's own time,
// also while the node's own request waits for its answer: ServeAgent
// returns, and the client is withdrawn, so the daemon dials again.
TEST(Link, UnansweredKeepAliveEndsTheLink) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, running{0};
  // A request of control's whose handler is busy in the machine for long.
  Handler slow = [&](Request&, ResponseWriter& w) {
    // Raised before started, so once a handler is seen as started, the final wait on running
    // covers it.
    ++running;
    ++started;
    while (!release) std::this_thread::sleep_for(5ms);
    (void)w.WriteString("late");
    --running;
  };
  // started is never reset, so round 1 waits for it to reach 1 and round 2 for 2, each round's own
  // handler being busy by then.
  int round = 0;
  for (bool reads : {true, false}) {
    ++round;
    SCOPED_TRACE(reads ? "control reads and drops" : "control reads nothing");
    Pair p;
    LinkOptions opts;
    opts.session.keep_alive_interval = 100ms;
    opts.session.write_timeout = 300ms;
    std::vector<bool> calls;
    std::shared_ptr<HttpClient> client;
    std::atomic<bool> ended{false}, linked{false};
    std::thread node([&] {
      Status st = ServeAgent(p.node, "n1", slow,
                             [&](std::shared_ptr<HttpClient> c) {
                               calls.push_back(c != nullptr);
                               if (c) {
                                 // Stored before linked is set, so a thread that sees linked may
                                 // read it. The null call leaves it alone, as ask may still be
                                 // using it.
                                 client = c;
                                 linked = true;
                               }
                             },
                             opts);
      EXPECT_TRUE(st.ok()) << st.error().message();
      ended = true;
    });
    p.ReadRequest();
    std::string out = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
    std::string req = "GET /slow HTTP/1.1\r\nHost: node\r\n\r\n";
    // SYN opens stream 2 from control's side, and the 34 bytes of the request follow in the same
    // frame.
    out += Frame(FrameType::kData, kFlagSYN, 2, static_cast<uint32_t>(req.size())) + req;
    ASSERT_EQ(::write(p.control, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    std::atomic<bool> stop{false};
    // With reads false the loop ends at once and nothing is taken from the socket.
    std::thread drop([&] {
      char buf[4096];
      while (reads && !stop && ::read(p.control, buf, sizeof buf) > 0) {
      }
    });
    while (!linked || started < round) std::this_thread::sleep_for(1ms);
    std::thread ask([&] {
      ClientRequest r;
      r.method = "POST";
      r.url = "http://control/callback/power";
      r.body = "{}";
      // Control never answers this, so Do returns only by failing.
      EXPECT_FALSE(client->Do(r).ok());
    });
    // Waits up to 500 times 20 ms, about 10 seconds, far beyond the 100 ms and 300 ms set above.
    // The handler is still blocked meanwhile, so the link must end without waiting for it.
    for (int i = 0; i < 500 && !ended; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended);
    // The shutdown wakes a drop thread stuck in read, and the node too if the link has not ended,
    // so the joins cannot hang on them.
    stop = true;
    ::shutdown(p.control, SHUT_RDWR);
    node.join();
    ask.join();
    drop.join();
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  }
  // The handlers of both rounds use these locals by reference and outlive their links, so the test
  // stays until each has counted itself out.
  release = true;
  while (running > 0) std::this_thread::sleep_for(1ms);
}

TEST(Link, AnswerThatNeverComesTimesOut) {
  Pair p;
  LinkOptions opts;
  opts.handshake_timeout = 100ms;
  // The request is written but left unread, and the wait for an answer runs out. Handler and
  // callback can be null because neither is reached.
  Status st = Serve(p.node, "n1", "node", nullptr, nullptr, opts);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrIoTimeout)) << st.error().message();
}

}  // namespace
}  // namespace vennic::cluster
