// The link against the reference yamux implementation, playing control.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "cluster/conn.h"
#include "cluster/link.h"
#include "cluster/testing/peer.h"
#include "cluster/tls.h"
#include "testsupport/tempdir.h"

namespace vennic::cluster {
namespace {

using namespace testing;

// Runs the node's end of the link against a separate peer process that plays control. Each test
// starts the peer in one mode, dials it, drives Serve, ServeAgent or a bare Session over the
// connection, then checks the peer's exit status and output, so a fault seen by either side fails
// the test. NodeRoutes answers control's requests where a test brings no handler of its own.
// Pattern builds bodies from a size and a seed, and Sum digests them, so both processes can check
// long bodies without sending a second copy.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps gtest from running the test body, so the tests may
    // take the peer and tls_ as ready. The Unix socket test is skipped along with the rest, though
    // it uses no certificate.
    if (PeerBinary().empty()) GTEST_SKIP() << "the reference peer was not built (no go or no yamux sources)";
    if (!MakeCerts(dir_.path())) GTEST_SKIP() << "the openssl program is missing";
    auto creds = LoadCreds(dir_.Join("node.pem"), dir_.Join("node.key"), dir_.Join("ca.pem"));
    ASSERT_TRUE(creds.ok()) << creds.error().message();
    auto tls = ClientTLS(creds->first, creds->second);
    ASSERT_TRUE(tls.ok());
    tls_ = *tls;
  }

  // ASSERT macros need a void function, so a failed start is recorded here without stopping the
  // test and null is returned. Callers must assert on the pointer before using it.
  std::unique_ptr<Peer> StartPeer(const std::string& mode, bool coalesce = false,
                                  const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"-mode", mode, "-cert", dir_.Join("server.pem"), "-key",
                                     dir_.Join("server.key"), "-ca", dir_.Join("ca.pem")};
    if (coalesce) args.push_back("-coalesce");
    args.insert(args.end(), more.begin(), more.end());
    auto p = Peer::Start(args);
    EXPECT_TRUE(p != nullptr);
    return p;
  }

  void ExpectPeerOK(Peer& p) {
    int status = 0;
    // Both checks are needed: a peer that exits with zero before it reaches its verdict prints no
    // OK.
    std::string out = p.Wait(&status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("OK"), std::string::npos) << out;
  }

  testsupport::TempDir dir_;
  TlsConfig tls_;
};

void NodeRoutes(Request& req, ResponseWriter& w) {
  if (req.path == "/v1/echo") {
    auto body = ReadAll(*req.body);
    if (!body.ok()) return;
    (void)w.WriteString(*body);
  } else if (req.path == "/v1/sum") {
    auto body = ReadAll(*req.body);
    if (!body.ok()) return;
    (void)w.WriteString(Sum(*body) + "\n");
  } else if (req.path == "/v1/big") {
    // The query must have the form n=<count>, as substr(2) only drops "n=". For n=250000 the loop
    // below writes 100000, 100000 and 50000 bytes, since substr cuts the last piece at the end,
    // and it stops at the first failed write.
    size_t n = std::stoul(req.query.substr(2));
    std::string all = Pattern(n, 5);
    for (size_t at = 0; at < n; at += 100000) {
      if (!w.WriteString(std::string_view(all).substr(at, 100000)).ok()) return;
    }
  } else {
    w.WriteHeader(404);
  }
}

// Control's HTTP both ways over the real Serve: the 101 and control's first
// frame arrive in one write.
TEST_F(Interop, HttpBothWaysThroughServe) {
  // With coalesce on, whatever reads the 101 may also take in the start of the first yamux frame.
  // Those bytes have to reach the session, or its framing is lost from the start.
  auto peer = StartPeer("link", /*coalesce=*/true);
  ASSERT_TRUE(peer);
  auto conn = DialTLS(peer->addr(), tls_, 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::atomic<int> failures{0};
  std::vector<std::string> problems;
  Mutex mu;
  // Called from many request threads at once, hence the lock around the vector.
  auto note = [&](std::string what) {
    MutexLock lock(mu);
    problems.push_back(std::move(what));
    ++failures;
  };
  std::thread work;
  Status st = Serve(*conn, "node-1", "node", NodeRoutes, [&](std::shared_ptr<HttpClient> client) {
    // The callback only starts this thread and returns, so it does not hold Serve up while
    // requests are in flight. The client is captured by value to keep it alive; the request
    // threads borrow that copy and are joined before this closure ends.
    work = std::thread([&, client] {
      std::vector<std::thread> reqs;
      for (int i = 0; i < 60; ++i) {
        reqs.emplace_back([&, i] {
          ClientRequest r;
          r.method = "POST";
          r.url = "http://control/callback/echo";
          // Bodies run from 500 bytes (i = 0) to 177500 (i = 59). Each has its own seed, so an
          // answer delivered to the wrong stream fails the comparison.
          r.body = Pattern(500 + i * 3000, static_cast<uint8_t>(i));
          auto resp = client->Do(r);
          if (!resp.ok()) return note("echo: " + resp.error().message());
          auto body = resp->ReadBody();
          if (resp->status != 200 || !body.ok() || *body != r.body ||
              std::string(resp->headers["X-Sum"]) != Sum(r.body)) {
            note("echo " + std::to_string(i) + ": " + resp->StatusText());
          }
        });
      }
      reqs.emplace_back([&] {
        ClientRequest r;
        r.url = "http://control/callback/big?n=16777216";
        auto resp = client->Do(r);
        if (!resp.ok()) return note("big: " + resp.error().message());
        auto body = resp->ReadBody();
        if (!body.ok() || *body != Pattern(16777216, 3)) note("big body differs");
      });
      for (auto& t : reqs) t.join();
      // Sent only after every other request thread has joined, so control hears it with none of
      // their requests still open.
      ClientRequest done;
      done.method = "POST";
      done.url = "http://control/callback/done";
      auto resp = client->Do(done);
      if (!resp.ok() || resp->status != 200) note("done refused");
    });
  });
  work.join();
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(failures.load(), 0) << (problems.empty() ? "" : problems.front());
  ExpectPeerOK(*peer);
}

// A burst of 1,000 concurrent requests from control, each on a stream of
// its own, more than the accept backlog holds at once: every one is
// answered, none reset.
TEST_F(Interop, ThousandConcurrentRequestsFromControlAreAllAnswered) {
  auto peer = StartPeer("rpcbench");
  ASSERT_TRUE(peer);
  auto conn = DialTLS(peer->addr(), tls_, 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Status st = Serve(*conn, "node-1", "node", NodeRoutes, nullptr);
  EXPECT_TRUE(st.ok()) << st.error().message();
  int status = 0;
  std::string out = peer->Wait(&status);
  EXPECT_EQ(status, 0) << out;
  // The trailing space ends the second number, so it has to be exactly 0.
  EXPECT_NE(out.find("RPCBENCH 1000 0 "), std::string::npos) << out;
}

// The multiplexer itself: half-close, resets, window exhaustion, pings and
// GoAway against the reference session.
TEST_F(Interop, StreamsBothWays) {
  auto peer = StartPeer("raw");
  ASSERT_TRUE(peer);
  auto dialled = DialTLS(peer->addr(), tls_, 10s);
  ASSERT_TRUE(dialled.ok()) << dialled.error().message();
  auto conn = ConnectHandshake(*dialled, "node-1", "node", 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Built on the connection the handshake returned, not on the dialled one. Run then needs a
  // thread of its own, because the streams below move only while it carries frames.
  auto session = Session::Client(*conn);
  std::thread io([&] { session->Run(); });
  Mutex mu;
  std::vector<std::string> problems;
  auto note = [&](std::string what) {
    MutexLock lock(mu);
    problems.push_back(std::move(what));
  };

  // Control's streams.
  std::atomic<int> handled{0};
  std::thread acceptor([&] {
    std::vector<std::thread> handlers;
    // Has to equal the number of streams the peer opens in this mode: a lower count leaves some
    // unaccepted, a higher one keeps this thread waiting in Accept.
    for (int i = 0; i < 66; ++i) {
      auto s = session->Accept();
      if (!s.ok()) return note("accept: " + s.error().message());
      handlers.emplace_back([&, s = *s] {
        auto line = ReadLine(*s);
        if (!line.ok()) return note("command: " + line.error().message());
        // "sum 500 abc" gives verb sum, n 500 and sum abc. A bare "reset" leaves n at 0 and sum
        // empty.
        std::istringstream cmd(*line);
        std::string verb, sum;
        size_t n = 0;
        cmd >> verb >> n >> sum;
        if (verb == "late") std::this_thread::sleep_for(500ms);  // its writer runs out of window
        if (verb == "sum" || verb == "late") {
          // Reads what follows the command line on the same stream, which works only because
          // ReadLine takes nothing past the newline.
          auto body = ReadAll(*s);
          if (!body.ok() || body->size() != n || Sum(*body) != sum) note(verb + " body differs");
          s->Close();
        } else if (verb == "reset") {
          s->Reset();
        } else {
          note("unknown command " + verb);
        }
        ++handled;
      });
    }
    for (auto& t : handlers) t.join();
  });

  // Null means the stream could not be opened and that is already noted, so callers just return. A
  // failed command write is noted too, but the stream is still handed back.
  auto open = [&](const std::string& command) -> std::shared_ptr<Stream> {
    auto s = session->Open();
    if (!s.ok()) {
      note("open: " + s.error().message());
      return nullptr;
    }
    if (!(*s)->WriteString(command + "\n").ok()) note("write " + command);
    return *s;
  };
  std::vector<std::thread> ours;
  for (int i = 0; i < 32; ++i) {
    ours.emplace_back([&, i] {  // half-close: our FIN, then the echo to its end
      auto s = open("echo");
      if (!s) return;
      // Sizes run from 10 to 620010 bytes. From i = 14 (280010) a body is larger than yamux's
      // initial window of 262144, so it needs window updates to get through.
      std::string body = Pattern(10 + i * 20000, static_cast<uint8_t>(i));
      if (!s->WriteString(body).ok() || !s->CloseWrite().ok()) return note("echo write");
      auto back = ReadAll(*s);
      if (!back.ok() || *back != body) note("echo " + std::to_string(i) + " differs");
      s->Close();
    });
  }
  ours.emplace_back([&] {
    auto s = open("source 3000000");
    if (!s) return;
    auto body = ReadAll(*s);
    if (!body.ok() || *body != Pattern(3000000, 1)) note("source differs");
    s->Close();
  });
  ours.emplace_back([&] {  // the peer reads late: our writer waits on the window
    auto s = open("slowread");
    if (!s) return;
    // 4194304 bytes, sixteen times yamux's initial window, so the write cannot finish until the
    // peer reads. It has its own thread to leave this one free to test the session meanwhile.
    std::string body = Pattern(4 << 20, 4);
    std::atomic<bool> written{false};
    std::thread w([&] {
      if (!s->WriteString(body).ok()) note("slowread write");
      written = true;
      (void)s->CloseWrite();
    });
    std::this_thread::sleep_for(100ms);
    if (written) note("the slow stream's window never ran out");
    auto rtt = session->Ping();  // pings and other streams still move
    if (!rtt.ok()) note("ping while stalled: " + rtt.error().message());
    auto e = open("echo");
    if (e) {
      (void)e->WriteString("quick");
      (void)e->CloseWrite();
      auto back = ReadAll(*e);
      if (!back.ok() || *back != "quick") note("echo while stalled");
      e->Close();
    }
    // The answer covers the whole body, so the writer's half-close has to be out before waiting
    // for it.
    w.join();
    auto answer = ReadLine(*s);
    if (!answer.ok() || *answer != std::to_string(body.size()) + " " + Sum(body)) {
      note("slowread answer " + answer.value_or("?"));
    }
    s->Close();
  });
  ours.emplace_back([&] {
    auto s = open("sink");
    if (!s) return;
    std::string body = Pattern(8 << 20, 8);
    if (!s->WriteString(body).ok() || !s->CloseWrite().ok()) return note("sink write");
    auto answer = ReadLine(*s);
    if (!answer.ok() || *answer != std::to_string(body.size()) + " " + Sum(body)) note("sink answer");
    s->Close();
  });
  ours.emplace_back([&] {
    auto s = open("expectreset");
    if (s) s->Reset();
  });
  ours.emplace_back([&] {
    auto s = open("ping");  // the peer pings us, then answers
    if (!s) return;
    auto answer = ReadLine(*s);
    if (!answer.ok() || *answer != "pong") note("pong");
    s->Close();
  });
  // All streams finish before GoAway is tried: after it the peer's new streams are reset, and the
  // acceptor could never reach its 66.
  for (auto& t : ours) t.join();
  acceptor.join();
  EXPECT_EQ(handled.load(), 66);

  // Our GoAway: the peer's new streams are reset, ours still open.
  ASSERT_TRUE(session->GoAway().ok());
  auto t = open("tryopen");
  ASSERT_TRUE(t);
  auto refused_line = ReadLine(*t);
  ASSERT_TRUE(refused_line.ok());
  EXPECT_EQ(*refused_line, "refused");
  t->Close();

  // The peer's GoAway: no new streams, the session stays up until it hangs up.
  auto s = open("goaway");
  ASSERT_TRUE(s);
  auto gone = ReadLine(*s);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone, "gone");
  // Tried only after the "gone" line has been read, so that the peer's GoAway is already in force.
  auto refused = session->Open();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrRemoteGoAway)) << refused.error().message();
  s->Close();
  session->WaitClosed();
  io.join();
  // Every thread that calls note has been joined, so no lock is needed. The message is evaluated
  // only on failure, when front() has an element.
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems, first: " << problems.front();
  ExpectPeerOK(*peer);
}

TEST_F(Interop, RefusalOverAUnixSocketWithoutTls) {
  std::string addr = "unix:" + dir_.Join("control.sock");
  auto peer = Peer::Start({"-mode", "refuse", "-addr", addr});
  ASSERT_TRUE(peer);
  auto conn = Dial(addr, nullptr, 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  std::vector<bool> calls;
  Status st = ServeAgent(*conn, "node-1", NodeRoutes,
                         [&](std::shared_ptr<HttpClient> c) { calls.push_back(c != nullptr); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "connect refused: 403 Forbidden");
  // One element, false: the callback ran exactly once and was given a null client.
  EXPECT_EQ(calls, std::vector<bool>{false});
  ExpectPeerOK(*peer);
}

// Control's own load: 300 downloads it does not read, 300 uploads it
// trickles and 300 requests busy for long (in a long lane of 64 workers)
// take no worker from short
// requests, which are answered throughout; once control closes those
// streams (a yamux close: its end only, its window never opens again),
// their handlers' reads and writes end and their workers go.
TEST_F(Interop, ControlsOwnLoadLeavesShortRequestsAnsweredAndItsThreadsReturn) {
#if defined(__SANITIZE_THREAD__)
  // The race checker slows every thread several times over: a third of
  // the load still fills the long lane past its workers.
  const char* per_kind = "100";
#else
  const char* per_kind = "300";
#endif
  auto peer = StartPeer("load", false, {"-n", per_kind});
  ASSERT_TRUE(peer);
  auto conn = DialTLS(peer->addr(), tls_, 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  LinkOptions opts;
  // Bounds a handler's write into a window that never opens again. With the one-second idle times
  // below, the workers then leave soon enough for the peer to see the thread count fall.
  opts.session.write_timeout = 2s;
  opts.streams.pool.idle = 1s;
  opts.streams.long_pool.idle = 1s;
  opts.streams.long_pool.max = 64;
  // Chooses the lane by path alone. The beat and threads requests stay in the short lane, so they
  // are answered while the long one is full.
  opts.streams.long_lived = [](std::string_view, std::string_view path) {
    return path == "/v1/big" || path == "/v1/sink" || path == "/v1/block";
  };
  // Static, so the captureless handler can use it and all downloads share one buffer.
  static const std::string chunk(64 * 1024, 'b');
  Handler routes = [](Request& req, ResponseWriter& w) {
    if (req.path == "/v1/beat") {
      (void)w.WriteString("beat");
    } else if (req.path == "/v1/threads") {
      (void)w.WriteString(std::to_string(ProcessThreads()));
    } else if (req.path == "/v1/big") {
      size_t n = std::stoul(req.query.substr(2));
      // Writes whole chunks, so the size is rounded up: n=100000 sends two, 131072 bytes. A failed
      // write returns at once and frees the worker.
      for (size_t at = 0; at < n; at += chunk.size()) {
        if (!w.WriteString(chunk).ok()) return;
      }
    } else if (req.path == "/v1/sink") {
      auto body = ReadAll(*req.body);
      (void)w.WriteString(body.ok() ? std::to_string(body->size()) : body.error().message());
    } else if (req.path == "/v1/block") {
      std::this_thread::sleep_for(3s);  // as an exec of a slow command
      (void)w.WriteString("done");
    }
  };
  Status st = Serve(*conn, "node-1", "node", routes, nullptr, opts);
  EXPECT_TRUE(st.ok()) << st.error().message();
  ExpectPeerOK(*peer);
}

TEST_F(Interop, ControlThatNeverAnswersTimesOut) {
  auto peer = StartPeer("stall");
  ASSERT_TRUE(peer);
  auto conn = DialTLS(peer->addr(), tls_, 10s);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  LinkOptions opts;
  // Short, so the silent peer is given up on quickly; the error must be the timeout and not some
  // other handshake failure.
  opts.handshake_timeout = 200ms;
  Status st = Serve(*conn, "node-1", "node", NodeRoutes, nullptr, opts);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrIoTimeout)) << st.error().message();
  (*conn)->Shutdown();
  // Waited for only after the shutdown, since the stalled peer may be holding on to the connection
  // until it ends.
  ExpectPeerOK(*peer);
}

}  // namespace
}  // namespace vennic::cluster
