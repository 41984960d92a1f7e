#include "appctl/static.h"
#include "testsupport/tempdir.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace vennic::appctl {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("secret.txt", "outside");
    Write("public/index.html", "<h1>home</h1>");
    Write("public/.env", "X=1");
    Write("public/a/.git/config", "c");
    Write("public/a/page.txt", "0123456789");
    Write("public/sub/index.html", "sub");
    fs::create_directories(dir_ + "/public/empty");
    fs::create_directories(dir_ + "/public/.ssh");
    Write("public/.ssh/authorized_keys", "k");
    fs::create_symlink("../secret.txt", dir_ + "/public/out.txt");
    fs::create_symlink("a/page.txt", dir_ + "/public/in.txt");
    ::mkfifo((dir_ + "/public/fifo").c_str(), 0644);
    auto h = StaticHandler::Open(dir_ + "/public");
    ASSERT_TRUE(h.ok());
    handler_ = *h;
  }
  void Write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel) << content;
  }
  // The answer as Beast writes it.
  static std::string Wire(StaticAnswer answer) {
    std::string out;
    http::message_generator gen = std::move(answer).Message();
    boost::beast::error_code ec;
    while (!gen.is_done()) {
      auto bufs = gen.prepare(ec);
      EXPECT_FALSE(ec) << ec.message();
      size_t n = boost::asio::buffer_size(bufs);
      size_t at = out.size();
      out.resize(at + n);
      boost::asio::buffer_copy(boost::asio::buffer(out.data() + at, n), bufs);
      gen.consume(n);
    }
    return out;
  }
  http::response<http::string_body> Get(const std::string& target, http::fields extra = {}) {
    http::request<http::string_body> req{http::verb::get, target, 11};
    for (const auto& f : extra) req.set(f.name_string(), f.value());
    boost::beast::flat_buffer wire;
    std::string bytes = Wire(handler_->Handle(req));
    boost::asio::buffer_copy(wire.prepare(bytes.size()), boost::asio::buffer(bytes));
    wire.commit(bytes.size());
    http::response_parser<http::string_body> p;
    boost::beast::error_code ec;
    while (!p.is_done() && !ec) {
      size_t n = p.put(wire.data(), ec);
      wire.consume(n);
      if (n == 0 && !p.is_done()) p.put_eof(ec);
    }
    EXPECT_FALSE(ec) << ec.message();
    return p.release();
  }
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::shared_ptr<StaticHandler> handler_;
};

TEST_F(StaticTest, ServesOnlyWhatIsBeneathTheRootAndNotHidden) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body_or_location;
  } cases[] = {
      {"/", 200, "<h1>home</h1>"},
      {"/a/page.txt", 200, "0123456789"},
      {"/in.txt", 200, "0123456789"},
      {"/../secret.txt", 404, nullptr},
      {"/a/../../secret.txt", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/out.txt", 404, nullptr},
      {"/.ssh/authorized_keys", 404, nullptr},
      {"/.env", 404, nullptr},
      {"/a/.git/config", 404, nullptr},
      {"/empty/", 404, nullptr},
      {"/fifo", 404, nullptr},
      {"/missing", 404, nullptr},
      {"/a/page.txt%00", 404, nullptr},
      {"/sub%00/", 404, nullptr},
      {"/%00", 404, nullptr},
      {"/sub", 301, "sub/"},
      {"/sub/index.html", 301, "./"},
      {"/a/page.txt/", 301, "../page.txt"},
      {"/sub/", 200, "sub"},
      // A target in absolute form is served by its path.
      {"http://shop.example.com/a/page.txt", 200, "0123456789"},
      {"http://shop.example.com", 200, "<h1>home</h1>"},
      {"HTTP://shop.example.com:80/", 200, "<h1>home</h1>"},
      {"http://shop.example.com/sub?x=1", 301, "sub/?x=1"},
      {"http://shop.example.com/.env", 404, nullptr},
      {"http://shop.example.com/../secret.txt", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto res = Get(c.target);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    if (c.status == 200) {
      EXPECT_EQ(res.body(), c.body_or_location) << c.target;
    }
    if (c.status == 301) {
      EXPECT_EQ(res[http::field::location], c.body_or_location) << c.target;
    }
  }
  EXPECT_EQ(Get("/")[http::field::content_type], "text/html; charset=utf-8");
}

TEST_F(StaticTest, RangesAndConditions) {
  http::fields range;
  range.set(http::field::range, "bytes=2-4");
  auto res = Get("/a/page.txt", range);
  EXPECT_EQ(res.result_int(), 206u);
  EXPECT_EQ(res.body(), "234");
  EXPECT_EQ(res[http::field::content_range], "bytes 2-4/10");

  range.set(http::field::range, "bytes=20-");
  EXPECT_EQ(Get("/a/page.txt", range).result_int(), 416u);

  std::string last = std::string(Get("/a/page.txt")[http::field::last_modified]);
  http::fields cond;
  cond.set(http::field::if_modified_since, last);
  EXPECT_EQ(Get("/a/page.txt", cond).result_int(), 304u);
}

// Several ranges come back as one multipart/byteranges body, each part with
// its own Content-Range and the file's type, in the order asked.
TEST_F(StaticTest, SeveralRangesAreOneMultipartAnswer) {
  http::fields range;
  range.set(http::field::range, "bytes=0-1, 4-5,-2");
  auto res = Get("/a/page.txt", range);
  ASSERT_EQ(res.result_int(), 206u);
  std::string type(res[http::field::content_type]);
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(kPrefix)) << type;
  std::string b = type.substr(kPrefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(res.count(http::field::content_range), 0u);
  const std::string part = "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  EXPECT_EQ(res.body(), "--" + b + "\r\nContent-Range: bytes 0-1/10" + part + "01" +  //
                            "\r\n--" + b + "\r\nContent-Range: bytes 4-5/10" + part + "45" +
                            "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10" + part + "89" +
                            "\r\n--" + b + "--\r\n");
  EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size()));

  struct Case {
    const char* range;
    unsigned status;
    const char* body;  // for a single part
  } cases[] = {
      {"bytes=2-3,20-30", 206, "23"},      // a range past the end is left out
      {"bytes=20-,30-", 416, nullptr},     // none left
      {"bytes=0-9,0-9", 200, "0123456789"},  // more than the file: the whole file
      {"bytes=,3-3,", 206, "3"},
      {"bytes=1-2,x", 416, nullptr},
  };
  for (const auto& c : cases) {
    range.set(http::field::range, c.range);
    auto r = Get("/a/page.txt", range);
    EXPECT_EQ(r.result_int(), c.status) << c.range;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body(), c.body) << c.range;
    }
  }
}

// Over TCP the server writes exactly the bytes of the handler's answer,
// the file's bytes through sendfile: small and large files, an empty one
// (its head is not held back for a body that never comes), ranges and
// multipart parts, one after another on a kept-alive connection.
TEST_F(StaticTest, TheServerWritesTheHandlersAnswersByteForByte) {
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  Write("public/big.bin", big);
  Write("public/empty.txt", "");
  auto srv = StaticServer::Listen(handler_, "127.0.0.1", 0);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  std::thread run([&] { EXPECT_TRUE((*srv)->Run().ok()); });
  std::string last = std::string(Get("/a/page.txt")[http::field::last_modified]);

  struct Case {
    http::verb method;
    const char* target;
    const char* header;  // "Name: value" or ""
  } cases[] = {
      {http::verb::get, "/", ""},
      {http::verb::get, "/a/page.txt", "Range: bytes=2-4"},
      {http::verb::get, "/a/page.txt", "Range: bytes=0-1,4-5"},
      {http::verb::get, "/a/page.txt", "If-Modified-Since: " /* + last */},
      {http::verb::get, "/missing", ""},
      {http::verb::get, "/sub", ""},
      {http::verb::head, "/big.bin", ""},
      {http::verb::get, "/big.bin", ""},
      {http::verb::get, "/big.bin", "Range: bytes=100-2000000"},
      {http::verb::get, "/big.bin", "Range: bytes=0-9,1000000-2999999"},
      {http::verb::get, "/a/page.txt", "Range: bytes=20-"},
      {http::verb::get, "/empty.txt", ""},
      {http::verb::get, "/a/page.txt", ""},
  };
  // A multipart boundary is new in every answer.
  auto unbound = [](std::string s) {
    size_t at = s.find("boundary=");
    if (at == std::string::npos) return s;
    std::string b = s.substr(at + 9, 60);
    for (size_t i; (i = s.find(b)) != std::string::npos;) s.replace(i, b.size(), "B");
    return s;
  };
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket sock(ioc);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), (*srv)->port()});
  for (const auto& c : cases) {
    std::string header = c.header;
    if (header.starts_with("If-Modified-Since")) header += last;
    http::request<http::string_body> req{c.method, c.target, 11};
    if (!header.empty()) {
      size_t colon = header.find(':');
      req.set(header.substr(0, colon), header.substr(colon + 2));
    }
    std::string want = Wire(handler_->Handle(req));
    std::ostringstream raw;
    raw << req;
    boost::asio::write(sock, boost::asio::buffer(raw.str()));
    std::string got(want.size(), '\0');
    boost::system::error_code ec;
    boost::asio::read(sock, boost::asio::buffer(got), ec);
    ASSERT_FALSE(ec) << c.target << " " << header << ": " << ec.message();
    EXPECT_EQ(unbound(got), unbound(want)) << c.target << " " << header;
  }
  // Nothing more than the answers came.
  sock.non_blocking(true);
  char extra;
  boost::system::error_code ec;
  sock.read_some(boost::asio::buffer(&extra, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::would_block);
  (*srv)->Stop();
  run.join();
}

// Connections that all read as fast as they can outnumber the server's
// threads; one more never reads at all. Every answer still progresses: a
// request that comes late is answered while the long downloads go on, no
// download finishes before each of the others has had a share of its own,
// the stalled one holds up nobody, and every byte is the handler's answer.
TEST_F(StaticTest, ConcurrentLargeAnswersAllProgress) {
  constexpr int kReaders = 12;  // more than the server has threads
  std::string big(128 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  Write("public/big.bin", big);
  auto srv = StaticServer::Listen(handler_, "127.0.0.1", 0);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  // The server runs on one CPU, as in a container given one (and so with
  // one thread), and the readers run on the others: each reader can take
  // more than the server can send it.
  struct Affinity {
    cpu_set_t all;
    ~Affinity() { ::sched_setaffinity(0, sizeof all, &all); }
  } saved;
  cpu_set_t& all = saved.all;
  cpu_set_t one, rest;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "needs two CPUs: the server's and its readers'";
  CPU_ZERO(&one);
  rest = all;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      CPU_CLR(c, &rest);
      break;
    }
  }
  std::thread run([&] {
    ::sched_setaffinity(0, sizeof one, &one);
    EXPECT_TRUE((*srv)->Run().ok());
  });
  EXPECT_EQ(::sched_setaffinity(0, sizeof rest, &rest), 0);
  const uint16_t port = (*srv)->port();
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return UniqueFd(fd);
  };
  auto ask = [](int fd, const std::string& target) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  };
  http::request<http::string_body> get{http::verb::get, "/big.bin", 11};
  get.set(http::field::host, "t");
  const std::string answer = Wire(handler_->Handle(get));
  const uint64_t total = answer.size();

  UniqueFd stalled = connect();
  ask(stalled.get(), "/big.bin");

  std::atomic<uint64_t> got[kReaders] = {};
  std::atomic<int> wrong{0};
  std::atomic<int> done{-1};  // the first reader to have all its bytes
  std::atomic<int> ended{0};
  uint64_t at_first_done[kReaders] = {};  // written by that first reader only
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      UniqueFd fd = connect();
      ask(fd.get(), "/big.bin");
      std::vector<char> buf(1 << 20);
      uint64_t have = 0;
      while (have < total) {
        ssize_t n = ::recv(fd.get(), buf.data(), std::min<uint64_t>(buf.size(), total - have), 0);
        if (n <= 0) break;
        if (std::memcmp(buf.data(), answer.data() + have, static_cast<size_t>(n)) != 0) wrong.fetch_add(1);
        have += static_cast<uint64_t>(n);
        got[r].store(have);
      }
      int none = -1;
      if (have == total && done.compare_exchange_strong(none, r)) {
        for (int o = 0; o < kReaders; ++o) at_first_done[o] = got[o].load();
      }
      ended.fetch_add(1);
    });
  }
  // Once the downloads stream, a late small request is answered among them.
  auto streamed = [&] {
    uint64_t sum = 0;
    for (auto& g : got) sum += g.load();
    return sum;
  };
  while (streamed() < 64 << 20 && ended.load() == 0) std::this_thread::yield();
  UniqueFd late = connect();
  ask(late.get(), "/a/page.txt");
  std::string reply;
  for (char c[4096]; reply.find("0123456789") == std::string::npos;) {
    ssize_t n = ::recv(late.get(), c, sizeof c, 0);
    if (n <= 0) break;
    reply.append(c, static_cast<size_t>(n));
  }
  const int first_done_before_late = done.load();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_EQ(first_done_before_late, -1) << "a download finished before a late request was answered";

  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(done.load(), 0) << "no download finished";
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(got[r].load(), total) << "reader " << r;
    // Each had a share when the first was complete (a fair share is all
    // of it; a starved one has next to nothing).
    EXPECT_GE(at_first_done[r], total / 8) << "reader " << r << " when reader " << done.load() << " was done";
  }
  (*srv)->Stop();
  run.join();
}

TEST(StaticServer, ServesOverTCPAndReportsATakenPort) {
  testsupport::TempDir tmp;
  std::string dir = tmp.path();
  std::ofstream(dir + "/index.html") << "hi";
  auto h = StaticHandler::Open(dir);
  ASSERT_TRUE(h.ok());
  auto srv = StaticServer::Listen(*h, "127.0.0.1", 0);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto taken = StaticServer::Listen(*h, "127.0.0.1", (*srv)->port());
  EXPECT_FALSE(taken.ok());
  std::thread t([&] { EXPECT_TRUE((*srv)->Run().ok()); });
  boost::asio::io_context ioc;
  boost::beast::tcp_stream s(ioc);
  s.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), (*srv)->port()));
  http::request<http::empty_body> req{http::verb::get, "/", 11};
  req.keep_alive(false);
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  EXPECT_EQ(res.body(), "hi");
  (*srv)->Stop();
  t.join();
}

}  // namespace
}  // namespace vennic::appctl
