#include "cluster/http.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cluster/session.h"
#include "cluster/testing/peer.h"

namespace vennic::cluster {
namespace {

using testing::ConnPair;
using testing::ReadLine;

// The node's side serves `handler` on every stream; the other side is a client.
struct Link {
  std::shared_ptr<Session> node, control;
  std::thread tn, tc, server;
  explicit Link(Handler handler, StreamLimits limits = {}) {
    auto [a, b] = ConnPair();
    node = Session::Client(a);
    control = Session::Server(b);
    tn = std::thread([s = node] { s->Run(); });
    tc = std::thread([s = control] { s->Run(); });
    server = std::thread([s = node, h = std::move(handler), limits] { ServeStreams(s, h, limits); });
  }
  ~Link() {
    node->Close();
    control->Close();
    tn.join();
    tc.join();
    server.join();
  }
};

TEST(Http, PersistentStreamCarriesSeveralRequests) {
  Link l([](Request& req, ResponseWriter& w) {
    auto body = ReadAll(*req.body);
    w.Header().set("X-Path", req.path);
    (void)w.WriteString(req.method + " " + req.query + " " + body.value_or("?"));
  });
  auto s = l.control->Open();
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 3; ++i) {
    // Written by hand: the duplex client closes each stream after one request.
    std::string body = "b" + std::to_string(i);
    std::string raw = "POST /v1/x?i=" + std::to_string(i) +
                      " HTTP/1.1\r\nHost: node\r\nContent-Length: 2\r\n\r\n" + body;
    ASSERT_TRUE((*s)->WriteString(raw).ok());
    std::string want = "POST i=" + std::to_string(i) + " " + body;
    std::string got;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      auto n = (*s)->Read(std::span<char>(&c, 1));
      ASSERT_TRUE(n.ok() && *n == 1);
      head += c;
    }
    EXPECT_NE(head.find("Content-Length: " + std::to_string(want.size())), std::string::npos) << head;
    EXPECT_NE(head.find("X-Path: /v1/x"), std::string::npos) << head;
    got.resize(want.size());
    size_t at = 0;
    while (at < got.size()) {
      auto n = (*s)->Read(std::span<char>(got.data() + at, got.size() - at));
      ASSERT_TRUE(n.ok() && *n > 0);
      at += *n;
    }
    EXPECT_EQ(got, want);
  }
  (*s)->Close();
}

TEST(Http, DuplexClientStreamsBodiesBothWays) {
  Link l([](Request& req, ResponseWriter& w) {
    // An event stream: flushed at once, sent chunked.
    w.Header().set("Content-Type", "application/x-ndjson");
    auto body = ReadAll(*req.body);
    for (int i = 0; i < 3; ++i) {
      (void)w.WriteString("{\"n\":" + std::to_string(i) + "}\n");
      (void)w.Flush();
    }
    (void)w.WriteString(std::to_string(body.value_or("").size()) + "\n");
  });
  // The duplex client lives on the node side; here control plays the node.
  DuplexClient client(l.control);
  struct Source : Reader {
    size_t left = 300000;
    Result<size_t> Read(std::span<char> buf) override {
      size_t n = std::min(left, buf.size());
      std::fill_n(buf.data(), n, 'z');
      left -= n;
      return n;
    }
  } src;
  ClientRequest r;
  r.method = "PUT";
  r.url = "http://control/v1/file?name=a";
  r.body_stream = &src;  // no length: sent chunked
  auto resp = client.Do(r);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->StatusText(), "200 OK");
  EXPECT_EQ(std::string(resp->headers["Transfer-Encoding"]), "chunked");
  auto body = resp->ReadBody();
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n300000\n");
}

// A stream that replays a request and records what the server does with it.
class Recorder final : public ByteStream {
 public:
  explicit Recorder(std::string in) : in_(std::move(in)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), in_.size() - at_);
    std::memcpy(buf.data(), in_.data() + at_, n);
    at_ += n;
    return n;
  }
  Status Write(std::span<const char> data) override {
    ops.push_back("write " + std::string(data.begin(), data.end()));
    return Ok();
  }
  Status WriteLast(std::span<const char> data) override {
    ops.push_back("last " + std::string(data.begin(), data.end()));
    return Ok();
  }
  Status CloseWrite() override {
    ops.push_back("end");
    return Ok();
  }
  void Close() override { ops.push_back("close"); }
  void SetDeadline(std::chrono::steady_clock::time_point) override {}
  std::stop_token Done() const override { return done_.get_token(); }

  std::vector<std::string> ops;

 private:
  std::string in_;
  size_t at_ = 0;
  std::stop_source done_;
};

// An answer after which the connection ends carries the stream's end in
// its last write (a multiplexed stream sends both in one frame write);
// one that keeps the connection open does not.
TEST(Http, TheLastAnswerEndsTheStreamWithItsLastBytes) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi";
  const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi";
  const std::string big(40 * 1024, 'x');
  struct Case {
    const char* name;
    std::string request;
    bool handler_closes;
    size_t body;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"kept alive", "GET / HTTP/1.1\r\nHost: n\r\n\r\n", false, 2, {"write " + ok, "close"}},
      {"client closes", "GET / HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n", false, 2,
       {"last " + ok, "close"}},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, 2,
       {"last HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", "close"}},
      {"handler closes", "GET / HTTP/1.1\r\nHost: n\r\n\r\n", true, 2, {"last " + closing, "close"}},
      {"chunked", "GET / HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n", false, big.size(),
       {"write HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "write a000\r\n" + big + "\r\n", "last 0\r\n\r\n", "close"}},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<Recorder>(c.request);
    ServeHTTP(conn, [&](Request&, ResponseWriter& w) {
      if (c.handler_closes) w.Header().set("Connection", "close");
      (void)w.WriteString(c.body == 2 ? "hi" : big);
    });
    EXPECT_EQ(conn->ops, c.ops) << c.name;
  }
}

// An answer given up ends broken: whether its body had begun or not, the
// client never sees a complete answer.
TEST(Http, AnAbortedAnswerNeverLooksComplete) {
  Link l([](Request& req, ResponseWriter& w) {
    size_t n = req.query == "long" ? 100 * 1024 : 10;
    (void)w.WriteString(std::string(n, 'x'));
    w.Abort();
  });
  DuplexClient client(l.control);
  ClientRequest r;
  r.url = "http://control/v1/x?long";
  auto begun = client.Do(r);
  ASSERT_TRUE(begun.ok()) << begun.error().message();
  EXPECT_EQ(begun->status, 200);
  EXPECT_FALSE(begun->ReadBody().ok());
  r.url = "http://control/v1/x?short";  // nothing had gone out
  EXPECT_FALSE(client.Do(r).ok());
}

TEST(Http, HijackHandsOverTheStreamAndWhatWasReadPastTheRequest) {
  Link l([](Request&, ResponseWriter& w) {
    auto h = w.Hijack();
    ASSERT_TRUE(h.ok());
    (void)h->stream->WriteString("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    std::string rest = h->buffered;
    char buf[64];
    while (rest.size() < 10) {
      auto n = h->stream->Read(buf);
      if (!n.ok() || *n == 0) break;
      rest.append(buf, *n);
    }
    (void)h->stream->WriteString("echo:" + rest);
    h->stream->Close();
  });
  auto s = l.control->Open();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->WriteString("GET /v1/terminal/a HTTP/1.1\r\nHost: node\r\n\r\n0123456789").ok());
  auto all = ReadAll(**s);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "HTTP/1.1 101 Switching Protocols\r\n\r\necho:0123456789");
}

TEST(Http, AbandonedRequestStopsItsDoneToken) {
  std::atomic<bool> stopped{false};
  std::atomic<bool> started{false};
  Link l([&](Request& req, ResponseWriter&) {
    started = true;
    for (int i = 0; i < 500 && !req.done.stop_requested(); ++i) std::this_thread::sleep_for(2ms);
    stopped = req.done.stop_requested();
  });
  DuplexClient client(l.control);
  std::stop_source cancel;
  std::thread t([&] {
    ClientRequest r;
    r.method = "POST";
    r.url = "http://control/v1/assistant-answer";
    r.cancel = cancel.get_token();
    auto resp = client.Do(r);
    EXPECT_FALSE(resp.ok());
  });
  while (!started) std::this_thread::sleep_for(1ms);
  cancel.request_stop();  // resets the request's stream
  t.join();
  for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(stopped.load());
}

TEST(Http, ClientGivesUpAtItsTimeLimit) {
  Link l([](Request& req, ResponseWriter&) {
    for (int i = 0; i < 1000 && !req.done.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
  });
  DuplexClient client(l.control, 50ms);
  ClientRequest r;
  r.url = "http://control/v1/slow";
  auto resp = client.Do(r);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrTimeout)) << resp.error().message();
}

TEST(Http, GarbageGetsABadRequest) {
  Link l([](Request&, ResponseWriter&) {});
  auto s = l.control->Open();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->WriteString("NOT HTTP AT ALL\r\n\r\n").ok());
  auto line = ReadLine(**s);
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "HTTP/1.1 400 Bad Request\r");
}

StreamLimits SmallPool(size_t max_waiting) {
  StreamLimits l;
  l.max_streams = max_waiting;
  l.pool.core = 2;
  l.pool.max = 4;
  return l;
}

// Requests queued for a worker are not streams waiting for a request: a
// burst past the waiting streams' cap queues behind a few workers, and is
// answered once they are free.
TEST(Http, ABurstQueuesPastTheWaitingCap) {
  constexpr int kStreams = 200;
  std::atomic<bool> open{false};
  std::atomic<int> started{0};
  Link l(
      [&](Request&, ResponseWriter& w) {
        ++started;
        while (!open) std::this_thread::sleep_for(1ms);
        (void)w.WriteString("hi");
      },
      SmallPool(32));
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = l.control->Open();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->WriteString("GET /q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ok());
    streams.push_back(*s);
  }
  while (started < 4) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started, 4);  // the pool's maximum
  open = true;
  for (auto& s : streams) {
    auto all = ReadAll(*s);
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_TRUE(all->ends_with("hi")) << *all;
  }
}

// New streams past the waiting cap while the waiting ones are new too (a
// burst whose requests are on their way) are answered if their request
// comes within a moment, and reset if it does not.
TEST(Http, ABurstOfNewStreamsPastTheCapIsGivenAMoment) {
  Link l([](Request&, ResponseWriter& w) { (void)w.WriteString("hi"); }, SmallPool(4));
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 20; ++i) {
    auto s = l.control->Open();
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  std::this_thread::sleep_for(100ms);  // all accepted, none readable yet
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(streams[i]->WriteString("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").ok());
  }
  for (int i = 0; i < 20; ++i) {
    auto all = ReadAll(*streams[i]);
    if (i < 10) {
      ASSERT_TRUE(all.ok()) << i << ": " << all.error().message();
      EXPECT_TRUE(all->ends_with("hi")) << *all;
    } else {  // past the cap, and no request came
      ASSERT_FALSE(all.ok()) << i;
      EXPECT_TRUE(all.error().Is(ErrConnectionReset)) << all.error().message();
    }
  }
}

// Streams that leave their request header half-sent are ended within the
// head's time, not the idle time, so new streams get their places back.
TEST(Http, HalfSentHeadsAreEndedAndTheirPlacesGoToNewStreams) {
  StreamLimits limits = SmallPool(4);
  limits.idle = std::chrono::minutes(5);
  limits.head = 300ms;
  Link l([](Request&, ResponseWriter& w) { (void)w.WriteString("hi"); }, limits);
  auto ask = [&]() -> Result<std::string> {
    VN_ASSIGN_OR_RETURN(auto s, l.control->Open());
    VN_TRY(s->WriteString("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    return ReadAll(*s);
  };
  std::vector<std::shared_ptr<Stream>> half;
  for (int i = 0; i < 4; ++i) {
    auto s = l.control->Open();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->WriteString("GET / HTTP/1.1\r\nHo").ok());
    half.push_back(*s);
  }
  std::this_thread::sleep_for(100ms);  // read, and waiting for the rest
  auto past = ask();
  ASSERT_FALSE(past.ok());
  EXPECT_TRUE(past.error().Is(ErrConnectionReset)) << past.error().message();
  for (auto& s : half) {
    s->SetDeadline(Clock::now() + 10s);
    auto r = ReadAll(*s);
    EXPECT_TRUE(r.ok() && r->empty()) << (r.ok() ? *r : r.error().message());
  }
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto r = ask();
    served = r.ok() && r->ends_with("hi");
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// Kept-alive streams between requests hold no thread, and each is taken
// up again when its next request comes.
TEST(Http, AStreamWaitingForItsNextRequestHoldsNoThread) {
  constexpr int kStreams = 300;
  Link l([](Request& req, ResponseWriter& w) { (void)w.WriteString(req.query); },
         SmallPool(kStreams));
  auto ask = [](Stream& s, const std::string& q) -> Result<std::string> {
    VN_TRY(s.WriteString("GET /?" + q + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    char c;
    while (!got.ends_with("\r\n\r\n" + q)) {
      VN_ASSIGN_OR_RETURN(size_t n, s.Read(std::span<char>(&c, 1)));
      if (n == 0) return Error::New("ended: " + got);
      got += c;
    }
    return got;
  };
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = l.control->Open();
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  size_t before = static_cast<size_t>(testing::ProcessThreads());
  for (int i = 0; i < kStreams; ++i) {
    auto r = ask(*streams[i], "a" + std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  EXPECT_LE(static_cast<size_t>(testing::ProcessThreads()), before + 4);
  for (int i = 0; i < kStreams; ++i) {
    auto r = ask(*streams[i], "b" + std::to_string(i));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
}

}  // namespace
}  // namespace vennic::cluster
