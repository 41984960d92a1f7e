/*
 * Checks the app socket client against a small daemon that listens on a real Unix socket in a
 * temporary directory. The daemon accepts, parses and records requests on its own thread, then
 * lets the test's handler send raw bytes, so replies can be cut short, streamed or withheld. Tests
 * compare what the client returns with those bytes, and some also look at the recorded requests.
 * Handlers run on the daemon's thread, and the daemon's destructor releases one that hangs before
 * it joins.
 */
#include "appctl/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "testsupport/tempdir.h"

namespace vennic::appctl {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the daemon saw of one request.
struct Seen {
  std::string method;
  // Kept as sent, still escaped and with its query, so that tests can check the escaping.
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One connection as the handler sees it: a way to answer with raw bytes, or
// to hold the connection open until the daemon is torn down.
class Conn {
 public:
  // Borrows the descriptor; the daemon's Serve closes it after the handler returns.
  Conn(int fd, std::function<void()> hang) : fd_(fd), hang_(std::move(hang)) {}
  void Hang() { hang_(); }
  // Loops because one send may take only part of the data. MSG_NOSIGNAL turns a client that has
  // gone away into an error return instead of a SIGPIPE that would end the test process; the rest
  // is then dropped quietly.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::function<void()> hang_;
};

// A daemon on a real Unix socket that reads each request with its own small
// parser and answers with whatever bytes the test's handler sends.
class FakeDaemon {
 public:
  using Handler = std::function<void(const Seen&, Conn&)>;

  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns; the backlog holds it until the first accept.
  explicit FakeDaemon(Handler handler) : handler_(std::move(handler)) {
    path_ = tmp_.Join("vennic.sock");
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
    thread_ = std::thread([this] { Serve(); });
  }

  // The order matters. Setting the flag and notifying frees a handler stuck in Hang, and the
  // shutdown makes a blocked accept fail, so that the thread can end. The listener is closed only
  // after the join, because until then the thread may still use the descriptor.
  ~FakeDaemon() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  const std::string& path() const { return path_; }

  // Returns a copy taken under the lock, as the daemon's thread may still be adding requests.
  std::vector<Seen> seen() {
    MutexLock lock(mu_);
    return seen_;
  }

 private:
  // Waits on the flag and not on the notification alone, so a spurious wakeup, or a stop that came
  // before the wait, is handled.
  void Hang() {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return stopping_; });
  }

  // Serves one connection at a time, so a handler that hangs keeps later clients waiting until the
  // daemon is destroyed. A failed accept ends the loop, which is how the destructor stops it.
  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Seen req;
      if (Read(fd, &req)) {
        {
          MutexLock lock(mu_);
          // Recorded before the handler answers, so a client that has its reply can count on
          // finding its request in seen().
          seen_.push_back(req);
        }
        Conn conn(fd, [this] { Hang(); });
        handler_(req, conn);
      }
      ::close(fd);
    }
  }

  // Gives false when the client closes before a whole request has arrived; Serve then neither
  // records it nor calls the handler.
  static bool Read(int fd, Seen* req) {
    std::string data;
    char buf[4096];
    size_t end;
    // Reads until the blank line that ends the headers. The last read may go past it, so what
    // follows is kept in rest as the start of the body.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    std::string head = data.substr(0, end);
    std::string rest = data.substr(end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    // The target lies between the first and the last space. For "GET /v1/self HTTP/1.1" these are
    // at 3 and 12, which gives 12 - 3 - 1 = 8 characters, "/v1/self".
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req->method = first.substr(0, sp1);
    req->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // Each turn takes the line after line_end. The last header has no line end left in head, so
    // its search gives npos, the line runs to the end of head and the loop stops.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Names were lowered above so that lookups need not care about case. A repeated header keeps
      // just its last value.
      req->headers[name] = value;
    }
    // Without the header the body counts as empty, as for a GET.
    size_t length = 0;
    if (auto it = req->headers.find("content-length"); it != req->headers.end()) {
      length = std::stoul(it->second);
    }
    while (rest.size() < length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      rest.append(buf, static_cast<size_t>(n));
    }
    req->body = rest;
    return true;
  }

  Handler handler_;
  testsupport::TempDir tmp_;
  std::string path_;
  int listener_ = -1;
  // Assigned in the constructor's body, when the mutex, condition and flag declared below already
  // exist for the thread to use.
  std::thread thread_;
  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// The reason phrase is a dummy X, since the client goes by the number. An empty body gives
// Content-Length 0, a reply that is complete with its header.
std::string Reply(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                     status, body.size(), body);
}

// Answers every route the way control does.
void Control(const Seen& req, Conn& conn) {
  // With no query, find gives npos and substr keeps the whole target.
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/v1/self") {
    // The owner field is an extra one, which decoding must let pass.
    conn.Send(Reply(200, R"({"name":"blog","url":"https://blog.example.net","port":10001,)"
                         R"("created_at":"2026-12-01T10:00:00Z","owner":"ignored"})"));
  } else if (path == "/v1/self/status" || path == "/v1/self/logs") {
    // Echoes the method and full target, so the text the client returns proves which request it
    // sent. Doubled braces are literal ones in a fmt string.
    conn.Send(Reply(200, fmt::format(R"({{"output":"{} {}"}})", req.method, req.target)));
  } else if (path.starts_with("/v1/self/tool/")) {
    conn.Send(Reply(200, R"({"output":"read 3 files","is_error":true})"));
  } else {
    conn.Send(Reply(200, fmt::format(R"({{"message":"{} {} done"}})", req.method, path)));
  }
}

TEST(ControllerTest, EveryRouteReachesItsPathAndReadsItsReply) {
  FakeDaemon daemon(Control);
  Controller c(daemon.path());

  auto self = c.Self();
  ASSERT_TRUE(self.ok()) << self.error().message();
  EXPECT_EQ(self->name, "blog");
  EXPECT_EQ(self->url, "https://blog.example.net");
  EXPECT_EQ(self->port, 10001);
  // 2026-12-01 begins at 1796083200 seconds since the epoch, and ten hours add 36000.
  EXPECT_EQ(self->created_at.Unix(), 1796119200);

  struct Lifecycle {
    Result<std::string> (Controller::*op)();
    std::string path;
  };
  // The lifecycle methods share one signature, so a table of member pointers can run them all. A
  // new route belongs here too, and the count of seen requests below follows the table's size.
  std::vector<Lifecycle> lifecycle = {
      {&Controller::Ensure, "/v1/self/ensure"},     {&Controller::Deploy, "/v1/self/deploy"},
      {&Controller::Start, "/v1/self/start"},       {&Controller::Stop, "/v1/self/stop"},
      {&Controller::Restart, "/v1/self/restart"},   {&Controller::PowerOn, "/v1/self/poweron"},
      {&Controller::PowerOff, "/v1/self/poweroff"}, {&Controller::Reboot, "/v1/self/reboot"},
  };
  for (const auto& l : lifecycle) {
    auto msg = (c.*l.op)();
    ASSERT_TRUE(msg.ok()) << l.path << ": " << msg.error().message();
    EXPECT_EQ(*msg, "POST " + l.path + " done");
  }

  auto status = c.Status();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, "GET /v1/self/status");
  auto logs = c.Logs(100);
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  EXPECT_EQ(*logs, "GET /v1/self/logs?lines=100");

  auto tool = c.Tool("read_file", R"({"path":"a b.txt"})");
  ASSERT_TRUE(tool.ok()) << tool.error().message();
  EXPECT_EQ(tool->output, "read 3 files");
  EXPECT_TRUE(tool->is_error);

  auto seen = daemon.seen();
  // Self, the eight lifecycle calls, then Status, Logs and Tool make 12, each recorded once.
  ASSERT_EQ(seen.size(), 1 + lifecycle.size() + 3);
  for (const auto& req : seen) {
    EXPECT_EQ(req.headers.count("host"), 1u) << req.target;
    if (req.target.starts_with("/v1/self/tool/")) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.target, "/v1/self/tool/read_file");
      EXPECT_EQ(req.headers.at("content-type"), "application/json");
      EXPECT_EQ(req.body, R"({"path":"a b.txt"})");
    } else {
      // Calls without a body must not announce a content type, even when they are POSTs.
      EXPECT_EQ(req.headers.count("content-type"), 0u) << req.target;
      EXPECT_EQ(req.body, "") << req.target;
    }
  }
}

TEST(ControllerTest, ToolNameIsOnePathSegment) {
  FakeDaemon daemon(Control);
  Controller c(daemon.path());
  // The slash and question mark would otherwise split the path or start a query, and the dot names
  // could move the path up or be dropped from it.
  for (std::string name : {"a/b?c d", "..", "."}) {
    ASSERT_TRUE(c.Tool(name, "{}").ok()) << name;
  }
  auto seen = daemon.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/v1/self/tool/a%2Fb%3Fc%20d");
  EXPECT_EQ(seen[1].target, "/v1/self/tool/%2E%2E");
  EXPECT_EQ(seen[2].target, "/v1/self/tool/%2E");
  // Escaping works on bytes, not characters: é is two bytes in UTF-8 and becomes %C3%A9. The
  // single dot in 1.2 stays.
  EXPECT_EQ(EscapePathSegment("mcp_tool-1.2~x$&+:=@;,é"), "mcp_tool-1.2~x$&+:=@%3B%2C%C3%A9");
}

TEST(ControllerTest, RefusalsBecomeErrors) {
  struct Case {
    std::string reply;
    std::string want;
  };
  // The first four replies carry a usable error text, which comes back unchanged even with a
  // newline after the JSON. An empty body, an empty text, a number or HTML leaves only the status.
  // The 301 shows that a redirect counts as a refusal.
  std::vector<Case> cases = {
      {Reply(502, "{\"error\": \"control is unreachable; retry in a moment\"}\n"),
       "control is unreachable; retry in a moment"},
      {Reply(403, R"({"error":"no app for uid 1065536 on this node"})"), "no app for uid 1065536 on this node"},
      {Reply(404, R"({"error":"unknown tool \"x\""})"), "unknown tool \"x\""},
      {Reply(500, ""), "daemon request failed with HTTP 500"},
      {Reply(400, R"({"error":""})"), "daemon request failed with HTTP 400"},
      {Reply(400, R"({"error":42})"), "daemon request failed with HTTP 400"},
      {Reply(503, "<html>busy</html>"), "daemon request failed with HTTP 503"},
      {Reply(301, R"({"error":"moved"})"), "moved"},
  };
  for (const auto& tc : cases) {
    // The handler refers to tc, which outlives the daemon: it is destroyed at the end of each
    // turn.
    FakeDaemon daemon([&](const Seen&, Conn& conn) { conn.Send(tc.reply); });
    auto got = Controller(daemon.path()).Deploy();
    ASSERT_FALSE(got.ok()) << tc.reply;
    EXPECT_EQ(got.error().message(), tc.want);
    EXPECT_FALSE(got.error().Is(ErrAppPoweredOff));
  }
}

TEST(ControllerTest, PoweredOffIsTheSharedError) {
  FakeDaemon daemon([](const Seen&, Conn& conn) {
    conn.Send(Reply(409, R"({"error":"app is powered off; power it on first"})"));
  });
  auto got = Controller(daemon.path()).Ensure();
  ASSERT_FALSE(got.ok());
  // Having the same text is not all that is asked: the result must equal the shared error and
  // match it through Is.
  EXPECT_TRUE(got.error() == ErrAppPoweredOff);
  EXPECT_TRUE(got.error().Is(ErrAppPoweredOff));
}

TEST(ControllerTest, MissingSocketCannotBeReached) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("vennic.sock");
  auto got = Controller(path).Self();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "cannot reach vennic daemon at " + path + ": dial unix " + path + ": connect: no such file or directory");
  // The errno must survive the wrapping, so that callers can tell a missing socket without reading
  // the text.
  EXPECT_EQ(got.error().Errno(), ENOENT);
}

TEST(ControllerTest, PathTooLongForASocket) {
  // The path has 5 + 200 + 12 = 217 characters, more than a Unix socket address holds, so the
  // failure comes before any connect. Only the start is compared, because the rest is the
  // library's wording.
  std::string path = "/tmp/" + std::string(200, 'x') + "/vennic.sock";
  auto got = Controller(path).Self();
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), StartsWith("cannot reach vennic daemon at " + path + ": dial unix "));
}

TEST(ControllerTest, SocketWithoutListenerRefusesConnection) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("vennic.sock");
  // Bound but never listening: the socket file exists, so connect is refused instead of finding
  // nothing.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto got = Controller(path).Status();
  ::close(fd);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), HasSubstr(": connect: connection refused"));
  EXPECT_THAT(got.error().message(), StartsWith("cannot reach vennic daemon at " + path + ": "));
}

TEST(ControllerTest, ServerThatClosesEarly) {
  struct Case {
    std::string name;
    std::string sent;  // what the daemon writes before it hangs up
    std::string want;
  };
  // The first two close before the header is complete and so count as an unreachable daemon. The
  // last two close inside the body, where the error stands without the prefix, whether the length
  // was announced or chunked.
  std::vector<Case> cases = {
      {"nothing", "", "cannot reach vennic daemon at {}: EOF"},
      {"half a header", "HTTP/1.1 200 OK\r\nContent-Le", "cannot reach vennic daemon at {}: unexpected EOF"},
      {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"output\":", "unexpected EOF"},
      {"half a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"out", "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    FakeDaemon daemon([&](const Seen&, Conn& conn) { conn.Send(tc.sent); });
    auto got = Controller(daemon.path()).Status();
    ASSERT_FALSE(got.ok()) << tc.name;
    // The pattern is known only at run time, hence fmt::runtime. A text without {} just leaves the
    // path unused.
    EXPECT_EQ(got.error().message(), fmt::format(fmt::runtime(tc.want), daemon.path())) << tc.name;
  }
}

TEST(ControllerTest, ReplyThatStreams) {
  // A chunked body sent piece by piece, and a body that ends with the
  // connection, both read whole.
  FakeDaemon chunked([](const Seen&, Conn& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk starts with its size in hexadecimal: the first piece has 11 characters and is
    // sent as "b". The pauses make it likely that the pieces arrive in separate reads. The \\n is
    // a JSON escape, which decoding turns into a real line end.
    for (std::string_view piece : {R"({"output":")", "line 1\\n", "line 2\\n", R"("})"}) {
      conn.Send(fmt::format("{:x}\r\n{}\r\n", piece.size(), piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The chunk of size zero ends the body; without it the client would take the close for a
    // cut-off reply.
    conn.Send("0\r\n\r\n");
  });
  auto logs = Controller(chunked.path()).Logs(2);
  ASSERT_TRUE(logs.ok()) << logs.error().message();
  EXPECT_EQ(*logs, "line 1\nline 2\n");

  FakeDaemon until_close([](const Seen&, Conn& conn) {
    // Neither a length nor chunking is given, so the body ends when the connection closes, which
    // Serve does once the handler returns.
    conn.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    conn.Send(R"({"message":)");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    conn.Send(R"("deployed"})");
  });
  auto msg = Controller(until_close.path()).Deploy();
  ASSERT_TRUE(msg.ok()) << msg.error().message();
  EXPECT_EQ(*msg, "deployed");
}

TEST(ControllerTest, TimeLimitCoversTheWholeRequest) {
  // No reply at all: the daemon cannot be reached in time.
  FakeDaemon hang_header([](const Seen&, Conn& conn) { conn.Hang(); });
  // The header never arrives, so the timeout is wrapped as an unreachable daemon. Below, the
  // header does arrive and the same timeout stands alone.
  auto got = Controller(hang_header.path(), std::chrono::milliseconds(200)).Self();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "cannot reach vennic daemon at " + hang_header.path() + ": request timed out after 200ms");

  // A body that never ends: the limit includes reading it.
  FakeDaemon hang_body([](const Seen&, Conn& conn) {
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"output\":");
    conn.Hang();
  });
  got = Controller(hang_body.path(), std::chrono::milliseconds(200)).Self();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "request timed out after 200ms");
}

TEST(ControllerTest, BadSuccessBodiesAreDecodingErrors) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The status is 200, so these bodies reach the decoder: text that is no JSON, a quoted number
  // where an integer is wanted, an unreadable time and an array in place of an object. Only a part
  // of each message is compared.
  std::vector<Case> cases = {
      {"not json", "invalid JSON"},
      {R"({"name":"blog","port":"10001"})", "json: cannot read string as integer for field \"port\""},
      {R"({"created_at":"yesterday"})", "cannot parse time \"yesterday\""},
      {R"(["blog"])", "json: cannot read array as an object"},
  };
  for (const auto& tc : cases) {
    FakeDaemon daemon([&](const Seen&, Conn& conn) { conn.Send(Reply(200, tc.body)); });
    auto got = Controller(daemon.path()).Self();
    ASSERT_FALSE(got.ok()) << tc.body;
    EXPECT_THAT(got.error().message(), HasSubstr(tc.want));
  }
}

}  // namespace
}  // namespace vennic::appctl
