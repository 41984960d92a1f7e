#include "cluster/session.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/mutex.h"
#include "cluster/testing/peer.h"

namespace vennic::cluster {
namespace {

using testing::ConnPair;
using testing::Pattern;

Result<std::string> ReadN(Stream& s, size_t n) {
  std::string out;
  char buf[16384];
  while (out.size() < n) {
    VN_ASSIGN_OR_RETURN(size_t k, s.Read(std::span<char>(buf, std::min(sizeof buf, n - out.size()))));
    if (k == 0) break;
    out.append(buf, k);
  }
  return out;
}

struct Pair {
  std::shared_ptr<Session> client, server;
  std::thread tc, ts;
  explicit Pair(SessionConfig cc = {}, SessionConfig sc = {}) {
    auto [a, b] = ConnPair();
    client = Session::Client(a, cc);
    server = Session::Server(b, sc);
    tc = std::thread([s = client] { s->Run(); });
    ts = std::thread([s = server] { s->Run(); });
  }
  ~Pair() {
    client->Close();
    server->Close();
    tc.join();
    ts.join();
  }
};

// Two sessions with one stream open between them: ours opened by the
// client, theirs accepted by the server.
struct StreamPair : Pair {
  std::shared_ptr<Stream> ours, theirs;
  explicit StreamPair(SessionConfig c) : Pair(c) {
    auto s = client->Open();
    if (s.ok()) ours = *s;
    auto t = server->Accept();
    if (t.ok()) theirs = *t;
  }
};

// A client session without keep-alives on one end of a socket pair (of
// `type`); the other end, raw, in `peer`. Nobody runs its I/O yet.
std::shared_ptr<Session> ClientOnPair(int& peer, int type = SOCK_STREAM) {
  int sv[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  peer = sv[1];
  SessionConfig c;
  c.keep_alive = false;
  return Session::Client(AdoptSocket(sv[0]), c);
}

// A session whose peer reads everything and never answers.
struct Deaf {
  std::shared_ptr<Session> session;
  std::thread io, drain;
  int fd;
  explicit Deaf(SessionConfig c) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    fd = sv[1];
    session = Session::Client(AdoptSocket(sv[0]), c);
    io = std::thread([s = session] { s->Run(); });
    drain = std::thread([fd = fd] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~Deaf() {
    session->Close();
    io.join();
    ::shutdown(fd, SHUT_RDWR);
    drain.join();
    ::close(fd);
  }
};

TEST(Session, StreamsBothWaysWithHalfCloseAndOddIds) {
  Pair p;
  std::thread echo([&] {
    for (int i = 0; i < 8; ++i) {
      auto s = p.server->Accept();
      ASSERT_TRUE(s.ok()) << s.error().message();
      std::thread([s = *s] {
        auto all = ReadAll(*s);
        ASSERT_TRUE(all.ok());
        ASSERT_TRUE(s->WriteString(*all).ok());
        s->Close();
      }).detach();
    }
  });
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      auto s = p.client->Open();
      ASSERT_TRUE(s.ok());
      EXPECT_EQ((*s)->id() % 2, 1u);
      std::string body = Pattern(1000 + i * 300000, static_cast<uint8_t>(i));
      ASSERT_TRUE((*s)->WriteString(body).ok());
      ASSERT_TRUE((*s)->CloseWrite().ok());
      auto back = ReadAll(**s);
      ASSERT_TRUE(back.ok()) << back.error().message();
      EXPECT_EQ(*back, body);
      (*s)->Close();
    });
  }
  for (auto& t : clients) t.join();
  echo.join();
  // The server's streams get even ids.
  auto s = p.server->Open();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->id() % 2, 0u);
}

TEST(Session, SlowReaderStallsOnlyItsOwnStream) {
  Pair p;
  auto slow = p.client->Open();
  ASSERT_TRUE(slow.ok());
  std::string big = Pattern(2 * 1024 * 1024, 1);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    ASSERT_TRUE((*slow)->WriteString(big).ok());
    written = true;
  });
  auto peer_slow = p.server->Accept();
  ASSERT_TRUE(peer_slow.ok());
  // Nobody reads the slow stream: its writer waits on the window, while
  // pings and another stream still go through.
  auto rtt = p.client->Ping();
  ASSERT_TRUE(rtt.ok()) << rtt.error().message();
  auto other = p.client->Open();
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)->WriteString("hello").ok());
  auto peer_other = p.server->Accept();
  ASSERT_TRUE(peer_other.ok());
  auto got = ReadN(**peer_other, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "hello");
  EXPECT_FALSE(written.load());
  auto all = ReadN(**peer_slow, big.size());
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(*all == big);
  writer.join();
}

// A stream's done token fires just after its session is marked closed
// (outside the session's lock), so a reader woken by the close may look
// before it has fired.
bool DoneSoon(Stream& s) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!s.Done().stop_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  return s.Done().stop_requested();
}

TEST(Session, UnansweredPingsEndTheSession) {
  SessionConfig c;
  c.keep_alive_interval = 20ms;
  c.write_timeout = 100ms;
  Deaf d(c);
  d.session->WaitClosed();
  ASSERT_TRUE(d.session->CloseError().has_value());
  EXPECT_TRUE(d.session->CloseError()->Is(ErrKeepAliveTimeout));
}

TEST(Session, OpenNeverAcknowledgedEndsTheSession) {
  SessionConfig c;
  c.keep_alive = false;
  c.stream_open_timeout = 100ms;
  Deaf d(c);
  auto s = d.session->Open();
  ASSERT_TRUE(s.ok());
  char buf[8];
  auto r = (*s)->Read(buf);  // waits until the session ends
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrStreamOpenTimeout)) << r.error().message();
  EXPECT_TRUE(DoneSoon(**s));
  EXPECT_FALSE(d.session->Open().ok());
}

TEST(Session, StreamEndedRightBeforeAProtocolErrorStillReportsDone) {
  SessionConfig c;
  c.keep_alive = false;
  Deaf d(c);
  auto s = d.session->Open();
  ASSERT_TRUE(s.ok());
  // In one write: the peer acknowledges and ends stream 1, then sends a
  // frame of an unknown version.
  uint8_t bytes[2 * kHeaderSize];
  FrameHeader end;
  end.type = FrameType::kWindowUpdate;
  end.flags = kFlagACK | kFlagFIN;
  end.stream_id = 1;
  EncodeHeader(end, bytes);
  FrameHeader bad;
  bad.version = 1;
  EncodeHeader(bad, bytes + kHeaderSize);
  ASSERT_EQ(::write(d.fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  d.session->WaitClosed();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!(*s)->Done().stop_requested() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE((*s)->Done().stop_requested());
}

// Reads exactly n bytes from a raw socket, giving up after 5 s.
bool ReadFull(int fd, char* p, size_t n) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    if (std::chrono::steady_clock::now() >= until || ::poll(&pf, 1, 100) < 0) return false;
    if (pf.revents == 0) continue;
    ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Write returns once what the window does not take is held back; the
// peer's updates then release exactly what they allow, and the end written
// meanwhile follows the last byte.
TEST(Session, WriterOutOfWindowSendsExactlyWhatEachUpdateAllowsThenItsEnd) {
  int peer = -1;
  auto session = ClientOnPair(peer);
  ASSERT_TRUE(session);
  std::thread io([session] { session->Run(); });
  auto s = session->Open();
  ASSERT_TRUE(s.ok());
  const std::string data = Pattern(kInitialStreamWindow + 5000, 3);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE((*s)->WriteString(data).ok());
    written = true;
    EXPECT_TRUE((*s)->CloseWrite().ok());
  });

  // The peer grants the first window, then small updates one at a time.
  std::string got;
  uint64_t granted = kInitialStreamWindow;
  const uint32_t updates[] = {1000, 1, 3999};
  size_t next = 0;
  bool ended = false;
  while (!ended) {
    if (got.size() == granted && got.size() < data.size()) {
      if (next == 0) {
        auto until = std::chrono::steady_clock::now() + 5s;
        while (!written && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(written) << "Write waited for the window";
      }
      ASSERT_LT(next, std::size(updates));
      uint8_t u[kHeaderSize];
      FrameHeader h;
      h.type = FrameType::kWindowUpdate;
      h.flags = got.empty() ? kFlagACK : 0;
      h.stream_id = 1;
      h.length = updates[next];
      granted += updates[next++];
      EncodeHeader(h, u);
      ASSERT_EQ(::write(peer, u, sizeof u), static_cast<ssize_t>(sizeof u));
    }
    uint8_t hb[kHeaderSize];
    ASSERT_TRUE(ReadFull(peer, reinterpret_cast<char*>(hb), sizeof hb));
    FrameHeader h = DecodeHeader(hb);
    if (h.Has(kFlagFIN)) {
      ASSERT_EQ(got.size(), data.size()) << "the end came before the data";
      ended = true;
    }
    if (h.type != FrameType::kData || h.length == 0) continue;
    ASSERT_EQ(h.stream_id, 1u);
    std::string payload(h.length, '\0');
    ASSERT_TRUE(ReadFull(peer, payload.data(), payload.size()));
    got += payload;
    ASSERT_LE(got.size(), granted) << "sent past the window";
  }
  writer.join();
  EXPECT_EQ(next, std::size(updates));
  EXPECT_TRUE(got == data);
  session->Close();
  io.join();
  ::close(peer);
}

// The opening frame with the stream's first data, and later its end, are
// written by the caller itself, the data in the same write as the opening
// frame: nobody runs the session's I/O here, and each is there at once.
TEST(Session, OpenWithDataAndEndLeaveFromTheCallersThread) {
  int peer = -1;
  auto session = ClientOnPair(peer);
  ASSERT_TRUE(session);
  const std::string head = "GET /x HTTP/1.1\r\nHost: control\r\n\r\n";
  auto s = session->Open(std::span<const char>(head.data(), head.size()));
  ASSERT_TRUE(s.ok()) << s.error().message();
  char buf[4096];
  ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(2 * kHeaderSize + head.size()));
  FrameHeader open = DecodeHeader(reinterpret_cast<const uint8_t*>(buf));
  EXPECT_EQ(open.type, FrameType::kWindowUpdate);
  EXPECT_TRUE(open.Has(kFlagSYN));
  EXPECT_EQ(open.stream_id, 1u);
  FrameHeader data = DecodeHeader(reinterpret_cast<const uint8_t*>(buf + kHeaderSize));
  EXPECT_EQ(data.type, FrameType::kData);
  EXPECT_EQ(data.stream_id, 1u);
  EXPECT_EQ(data.length, head.size());
  EXPECT_EQ(std::string(buf + 2 * kHeaderSize, head.size()), head);

  ASSERT_TRUE((*s)->CloseWrite().ok());
  n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(kHeaderSize));
  FrameHeader end = DecodeHeader(reinterpret_cast<const uint8_t*>(buf));
  EXPECT_TRUE(end.Has(kFlagFIN));
  EXPECT_EQ(end.stream_id, 1u);

  session->Close();
  std::thread io([session] { session->Run(); });
  io.join();
  ::close(peer);
}

// The last data and the stream's end leave in one write to the connection
// (a record of a packet socket here), so the peer reads them together.
TEST(Session, LastDataAndEndLeaveInOneWrite) {
  int peer = -1;
  auto session = ClientOnPair(peer, SOCK_SEQPACKET);
  ASSERT_TRUE(session);
  auto s = session->Open();
  ASSERT_TRUE(s.ok()) << s.error().message();
  char buf[4096];
  ASSERT_EQ(::recv(peer, buf, sizeof buf, MSG_DONTWAIT), static_cast<ssize_t>(kHeaderSize));

  const std::string body = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE((*s)->WriteLast(std::span<const char>(body.data(), body.size())).ok());
  ssize_t n = ::recv(peer, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_EQ(n, static_cast<ssize_t>(2 * kHeaderSize + body.size()));
  FrameHeader data = DecodeHeader(reinterpret_cast<const uint8_t*>(buf));
  EXPECT_EQ(data.type, FrameType::kData);
  EXPECT_EQ(data.length, body.size());
  EXPECT_EQ(std::string(buf + kHeaderSize, body.size()), body);
  FrameHeader end = DecodeHeader(reinterpret_cast<const uint8_t*>(buf + kHeaderSize + body.size()));
  EXPECT_EQ(end.type, FrameType::kWindowUpdate);
  EXPECT_TRUE(end.Has(kFlagFIN));
  EXPECT_EQ(end.stream_id, 1u);
  EXPECT_FALSE((*s)->Write(std::span<const char>(body.data(), 1)).ok());  // our side has ended
  EXPECT_EQ(::recv(peer, buf, sizeof buf, MSG_DONTWAIT), -1);

  session->Close();
  std::thread io([session] { session->Run(); });
  io.join();
  ::close(peer);
}

// A data frame, its header included, fits max_frame (so that 64 KiB frames
// are whole TLS records), whether it goes out at once or waits for the window.
TEST(Session, DataFramesWithTheirHeaderFitTheLargestFrame) {
  const size_t frames[] = {64 * 1024, 16 * 1024 + kHeaderSize, 1000};
  for (size_t max_frame : frames) {
    SCOPED_TRACE(max_frame);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SessionConfig c;
    c.keep_alive = false;
    c.max_frame = max_frame;
    auto session = Session::Client(AdoptSocket(sv[0]), c);
    std::thread io([session] { session->Run(); });
    auto s = session->Open();
    ASSERT_TRUE(s.ok());
    // Past the window: the rest waits for the update below.
    const std::string data = Pattern(kInitialStreamWindow + 3 * max_frame + 7, 5);
    std::thread writer([&] {
      EXPECT_TRUE((*s)->WriteString(data).ok());
      EXPECT_TRUE((*s)->CloseWrite().ok());
    });
    std::string got;
    bool granted = false, ended = false;
    while (!ended) {
      if (!granted && got.size() == kInitialStreamWindow) {
        uint8_t u[kHeaderSize];
        FrameHeader h;
        h.type = FrameType::kWindowUpdate;
        h.flags = kFlagACK;
        h.stream_id = 1;
        h.length = kInitialStreamWindow;
        EncodeHeader(h, u);
        ASSERT_EQ(::write(sv[1], u, sizeof u), static_cast<ssize_t>(sizeof u));
        granted = true;
      }
      uint8_t hb[kHeaderSize];
      ASSERT_TRUE(ReadFull(sv[1], reinterpret_cast<char*>(hb), sizeof hb));
      FrameHeader h = DecodeHeader(hb);
      ended = h.Has(kFlagFIN);
      if (h.type != FrameType::kData || h.length == 0) continue;
      ASSERT_LE(kHeaderSize + h.length, max_frame);
      std::string payload(h.length, '\0');
      ASSERT_TRUE(ReadFull(sv[1], payload.data(), payload.size()));
      got += payload;
    }
    writer.join();
    EXPECT_TRUE(got == data);
    session->Close();
    io.join();
    ::close(sv[1]);
  }
}

TEST(Session, The257thUnacceptedStreamIsReset) {
  SessionConfig opener;
  opener.accept_backlog = 1000;  // lets the peer open past our backlog
  Pair p({}, opener);
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 257; ++i) {
    auto s = p.server->Open();
    ASSERT_TRUE(s.ok());
    streams.push_back(*s);
  }
  char buf[1];
  auto r = streams.back()->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrConnectionReset)) << r.error().message();
  // The first 256 wait to be accepted and work once they are.
  auto first = p.client->Accept();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(streams.front()->WriteString("x").ok());
  auto got = ReadN(**first, 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "x");
}

// Streams handed to an accept callback come in order, those that waited
// for Accept first, each acknowledged (the opener's backlog of two would
// stop it otherwise) with its first data in; once the callback is taken
// away, Accept gets the streams again.
TEST(Session, AcceptCallbackTakesStreamsInOrderAcknowledged) {
  SessionConfig opener;
  opener.accept_backlog = 2;
  Pair p(opener);
  Mutex mu;
  CondVar cv;
  std::vector<std::shared_ptr<Stream>> got;
  auto open = [&](const std::string& first) {
    auto s = p.client->Open(first);
    ASSERT_TRUE(s.ok()) << s.error().message();
  };
  open("a");
  open("b");
  while (p.server->NumStreams() != 2) std::this_thread::yield();
  p.server->OnAccept([&](std::shared_ptr<Stream> s) {
    MutexLock lock(mu);
    got.push_back(std::move(s));
    cv.notify_all();
  });
  for (const char* first : {"c", "d", "e"}) open(first);
  {
    MutexLock lock(mu);
    cv.wait(lock, [&] { return got.size() == 5; });
  }
  std::string firsts;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]->id(), 1 + 2 * i);
    auto r = ReadN(*got[i], 1);
    ASSERT_TRUE(r.ok());
    firsts += *r;
  }
  EXPECT_EQ(firsts, "abcde");
  p.server->OnAccept(nullptr);
  open("f");
  auto s = p.server->Accept();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->id(), 11u);
  MutexLock lock(mu);
  EXPECT_EQ(got.size(), 5u);
}

TEST(Session, OpensWaitWhileTheBacklogIsUnacknowledged) {
  SessionConfig c;
  c.keep_alive = false;
  c.accept_backlog = 2;
  Deaf d(c);
  ASSERT_TRUE(d.session->Open().ok());
  ASSERT_TRUE(d.session->Open().ok());
  std::atomic<bool> opened{false};
  std::thread third([&] {
    auto r = d.session->Open();
    EXPECT_FALSE(r.ok());  // fails when the session ends, never opens
    opened = r.ok();
  });
  std::this_thread::sleep_for(50ms);
  d.session->Close();
  third.join();
  EXPECT_FALSE(opened.load());
}

TEST(Session, GoAwayRefusesNewStreamsOnly) {
  Pair p;
  auto s = p.client->Open();
  ASSERT_TRUE(s.ok());
  auto peer = p.server->Accept();
  ASSERT_TRUE(peer.ok());
  ASSERT_TRUE(p.server->GoAway().ok());
  // The GoAway travels ahead of this data.
  ASSERT_TRUE((*peer)->WriteString("after").ok());
  auto got = ReadN(**s, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "after");
  auto refused = p.client->Open();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrRemoteGoAway));
  ASSERT_TRUE((*s)->WriteString("still").ok());
  got = ReadN(**peer, 5);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "still");
}

TEST(Session, EndOfSessionFailsStreamsAndWaiters) {
  Pair p;
  auto s = p.client->Open();
  ASSERT_TRUE(s.ok());
  auto peer = p.server->Accept();
  ASSERT_TRUE(peer.ok());
  std::thread reader([&] {
    char buf[8];
    auto r = (*s)->Read(buf);
    EXPECT_FALSE(r.ok());
  });
  std::thread acceptor([&] { EXPECT_FALSE(p.client->Accept().ok()); });
  std::this_thread::sleep_for(20ms);
  p.server->Close();
  reader.join();
  acceptor.join();
  p.client->WaitClosed();
  EXPECT_FALSE((*s)->WriteString("x").ok());
  EXPECT_TRUE(DoneSoon(**s));
}

TEST(Session, ClosedStreamIsResetWhenThePeerNeverEndsIt) {
  SessionConfig c;
  c.stream_close_timeout = 50ms;
  StreamPair p(c);
  ASSERT_TRUE(p.ours && p.theirs);
  p.ours->Close();
  char buf[8];
  auto r = p.theirs->Read(buf);  // our FIN
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  // The peer keeps its side open; after the close time-out the stream is reset.
  for (int i = 0; i < 100 && p.theirs->WriteString("x").ok(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(p.theirs->Done().stop_requested());
  EXPECT_FALSE(p.theirs->WriteString("x").ok());
}

TEST(Session, ClosedStreamWaitingForAWindowThatNeverComesIsReset) {
  SessionConfig c;
  c.stream_close_timeout = 50ms;
  StreamPair p(c);
  ASSERT_TRUE(p.ours && p.theirs);
  ASSERT_TRUE(p.theirs->CloseWrite().ok());
  // The peer has ended its side and reads nothing: what does not fit its
  // window, and our end after it, wait for a window that never comes.
  ASSERT_TRUE(p.ours->WriteString(Pattern(kInitialStreamWindow + 1000, 5)).ok());
  p.ours->Close();
  auto until = std::chrono::steady_clock::now() + 5s;
  while (p.client->NumStreams() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(p.client->NumStreams(), 0u);
  EXPECT_TRUE(DoneSoon(*p.theirs));
}

// Collects the log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::SetSink(nullptr); }
  std::vector<std::string> Get() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_;
};

// What the peer sends, the one WARN line it gives, and what we answer.
TEST(Session, ProtocolErrorsAndGoAwaysLogOneWarningWithTheirCause) {
  struct Case {
    const char* what;
    FrameHeader frame;
    const char* line;     // in the one WARN line
    bool ends;            // the session ends
    bool we_go_away;      // and we tell the peer with a protocol-error go away
  };
  auto header = [](uint8_t version, uint8_t type, uint32_t length) {
    FrameHeader h;
    h.version = version;
    h.type = static_cast<FrameType>(type);
    h.length = length;
    return h;
  };
  const Case cases[] = {
      {"version 1", header(1, 2, 0),
       "WARN Multiplexer protocol error; ending the session error=\"invalid protocol version: 1\"",
       true, true},
      {"unknown type", header(0, 7, 0),
       "WARN Multiplexer protocol error; ending the session error=\"invalid msg type: 7\"", true,
       true},
      {"go away, protocol error", header(0, 3, kGoAwayProtoErr),
       "WARN Multiplexer peer sent a go away; ending the session error=\"received protocol error go away\"",
       true, false},
      {"go away, internal error", header(0, 3, kGoAwayInternalErr),
       "WARN Multiplexer peer sent a go away; ending the session error=\"received internal error go away\"",
       true, false},
      {"go away, normal", header(0, 3, kGoAwayNormal),
       "WARN Multiplexer peer sent a go away; no new streams reason=normal", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines logs;
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    SessionConfig cfg;
    cfg.keep_alive = false;
    auto session = Session::Client(AdoptSocket(sv[0]), cfg);
    std::thread io([session] { session->Run(); });
    uint8_t bytes[kHeaderSize];
    EncodeHeader(c.frame, bytes);
    ASSERT_EQ(::write(sv[1], bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    if (c.ends) {
      session->WaitClosed();
      // What we sent before hanging up.
      std::string sent;
      char buf[256];
      for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) sent.append(buf, static_cast<size_t>(n));
      bool go_away = sent.size() >= kHeaderSize &&
                     DecodeHeader(reinterpret_cast<const uint8_t*>(sent.data())).type ==
                         FrameType::kGoAway &&
                     DecodeHeader(reinterpret_cast<const uint8_t*>(sent.data())).length ==
                         kGoAwayProtoErr;
      EXPECT_EQ(go_away, c.we_go_away);
    } else {
      auto until = std::chrono::steady_clock::now() + 5s;
      while (logs.Get().empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      auto refused = session->Open();
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(refused.error().Is(ErrRemoteGoAway));
      EXPECT_FALSE(session->IsClosed());
    }
    session->Close();
    io.join();
    ::close(sv[1]);
    std::vector<std::string> warnings;
    for (const auto& l : logs.Get()) {
      if (l.find(" WARN ") != std::string::npos || l.find(" ERROR ") != std::string::npos) {
        warnings.push_back(l);
      }
    }
    ASSERT_EQ(warnings.size(), 1u) << (warnings.empty() ? "" : warnings[0]);
    EXPECT_NE(warnings[0].find(c.line), std::string::npos) << warnings[0];
  }
}

TEST(Session, DeadlineEndsABlockedRead) {
  Pair p;
  auto s = p.client->Open();
  ASSERT_TRUE(s.ok());
  (*s)->SetDeadline(Clock::now() + 30ms);
  char buf[8];
  auto r = (*s)->Read(buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrTimeout));
}

// Runs `wait` while another thread, a moment in, calls `end`. Should
// `wait` not have returned 5 s later, it waits for the connection:
// `nudge` (bytes from the peer) lets it see the end. True when it did.
bool NeededNudge(const std::function<void()>& wait, const std::function<void()>& end,
                 const std::function<void()>& nudge) {
  std::promise<void> returned;
  auto done = returned.get_future();
  bool nudged = false;
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    end();
    if (done.wait_for(5s) != std::future_status::ready) {
      nudged = true;
      nudge();
    }
  });
  wait();
  returned.set_value();
  ender.join();
  return nudged;
}

// A Read that waits while nobody else reads the connection reads it
// itself; an end that comes from this side (not from the connection) must
// still end that wait at once, not when the connection next has bytes.
TEST(Session, AReadWaitingOnTheConnectionEndsAtOnceWhenItsStreamEndsHere) {
  struct Case {
    const char* name;
    std::function<void(Session&, Stream&)> end;
    const Error& want;
  };
  const Case cases[] = {
      {"close", [](Session&, Stream& s) { s.Close(); }, ErrStreamClosed},
      {"reset", [](Session&, Stream& s) { s.Reset(); }, ErrConnectionReset},
      {"session close", [](Session& c, Stream&) { c.Close(); }, ErrSessionShutdown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    auto s = p.client->Open();
    ASSERT_TRUE(s.ok());
    auto t = p.server->Accept();
    ASSERT_TRUE(t.ok());
    Result<size_t> r = size_t{0};
    char buf[8];
    bool nudged = NeededNudge([&] { r = (*s)->Read(buf); }, [&] { c.end(*p.client, **s); },
                              [&] { (void)(*t)->WriteString("x"); });
    EXPECT_FALSE(nudged);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(c.want)) << r.error().message();
  }
}

// A Write waiting for window while nobody reads the connection reads the
// window updates itself; a reset here ends that wait at once.
TEST(Session, AWriteWaitingOnTheConnectionForWindowEndsAtOnceWhenItsStreamIsReset) {
  SessionConfig c;
  c.write_timeout = 60s;
  Pair p(c);
  auto s = p.client->Open();
  ASSERT_TRUE(s.ok());
  auto t = p.server->Accept();  // not read: the window runs out
  ASSERT_TRUE(t.ok());
  std::string data(4 * kInitialStreamWindow, 'w');
  Status st = Ok();
  bool nudged = NeededNudge([&] { st = (*s)->WriteString(data); }, [&] { (*s)->Reset(); },
                            [&] {
                              std::vector<char> buf(kInitialStreamWindow);
                              (void)(*t)->Read(buf);
                            });
  EXPECT_FALSE(nudged);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrConnectionReset)) << st.error().message();
}

}  // namespace
}  // namespace vennic::cluster

namespace vennic::cluster {
namespace {

// The readable notification fires once for each way a stream becomes
// readable, and not for a window update alone.
TEST(Stream, ReadableNotificationFiresOnceForEveryEnd) {
  struct Case {
    const char* name;
    std::function<void(StreamPair&)> make_readable;
  } cases[] = {
      {"data", [](StreamPair& p) { (void)p.ours->WriteString("x"); }},
      {"fin", [](StreamPair& p) { (void)p.ours->CloseWrite(); }},
      {"peer reset", [](StreamPair& p) { p.ours->Reset(); }},
      {"local close", [](StreamPair& p) { p.theirs->Close(); }},
      {"local reset", [](StreamPair& p) { p.theirs->Reset(); }},
      {"session end", [](StreamPair& p) { p.client->Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair p(SessionConfig{});
    ASSERT_TRUE(p.ours && p.theirs);
    std::atomic<int> fired{0};
    p.theirs->OnReadable([&] { ++fired; });
    // A window update from the peer makes nothing readable.
    ASSERT_TRUE(p.theirs->WriteString(std::string(200 * 1024, 'w')).ok());
    ASSERT_TRUE(ReadN(*p.ours, 200 * 1024).ok());
    ASSERT_TRUE(p.client->Ping().ok());  // the window update has arrived
    EXPECT_EQ(fired, 0);
    c.make_readable(p);
    while (fired == 0) std::this_thread::sleep_for(1ms);
    // Already readable: at once, in this thread.
    bool now = false;
    p.theirs->OnReadable([&] { now = true; });
    EXPECT_TRUE(now);
    EXPECT_EQ(fired, 1);
  }
}

// The epoll sets of this process that hold fd, each with whether fd is
// edge-triggered in it (as /proc/self/fdinfo lists them).
std::vector<bool> EpollEntries(int fd) {
  std::vector<bool> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.string() != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      int tfd = -1;
      unsigned events = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x", &tfd, &events) == 2 && tfd == fd) {
        out.push_back((events & EPOLLET) != 0);
      }
    }
  }
  return out;
}

// A link on a plain socket is read the way one on TLS is: the socket sits
// in no edge-triggered set (Asio's), whose arrivals would wake the I/O
// thread while a stream's Read reads the socket itself; only the
// one-shot watch that the I/O thread arms when it waits holds it.
TEST(Session, APlainSocketLinkIsInNoEdgeTriggeredSet) {
  struct Case {
    const char* name;
    std::function<std::pair<int, int>()> connect;
  };
  const Case cases[] = {
      {"unix", [] {
         int sv[2] = {-1, -1};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
         return std::pair{sv[0], sv[1]};
       }},
      {"tcp", [] {
         testing::TcpListener l;
         auto colon = l.addr.rfind(':');
         sockaddr_in sa{};
         sa.sin_family = AF_INET;
         sa.sin_port = htons(static_cast<uint16_t>(std::stoi(l.addr.substr(colon + 1))));
         sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
         return std::pair{c, l.Accept()};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = c.connect();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    auto client = Session::Client(AdoptSocket(a));
    auto server = Session::Server(AdoptSocket(b));
    std::thread tc([s = client] { s->Run(); });
    std::thread ts([s = server] { s->Run(); });
    std::string body = Pattern(600 * 1024, 7);
    std::thread echo([&] {
      auto s = server->Accept();
      ASSERT_TRUE(s.ok());
      auto all = ReadAll(**s);
      ASSERT_TRUE(all.ok());
      ASSERT_TRUE((*s)->WriteString(*all).ok());
      (*s)->Close();
    });
    auto s = client->Open();
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->WriteString(body).ok());
    ASSERT_TRUE((*s)->CloseWrite().ok());
    auto back = ReadAll(**s);
    echo.join();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, body);
    // Both I/O threads have waited for arrivals by now.
    ASSERT_TRUE(client->Ping().ok());
    ASSERT_TRUE(server->Ping().ok());
    for (int fd : {a, b}) {
      auto entries = EpollEntries(fd);
      EXPECT_FALSE(entries.empty()) << "fd " << fd << " is watched by no epoll set";
      for (bool edge : entries) EXPECT_FALSE(edge) << "fd " << fd << " is in an edge-triggered set";
    }
    client->Close();
    server->Close();
    tc.join();
    ts.join();
  }
}

}  // namespace
}  // namespace vennic::cluster
