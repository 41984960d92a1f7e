// Use in tests that need an HTTP server on loopback answering from a handler.

#include "node/screenshot/testing/server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "base/mutex.h"

namespace vennic::screenshot::testing {

// The port in the zeroed address stays 0, so the kernel picks a free one and getsockname reads it
// back into the same struct. If any step fails, the constructor returns early with port_ still 0
// and no acceptor thread.
TestServer::TestServer(std::function<TestResponse(const TestRequest&)> handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    return;
  }
  port_ = ntohs(sin.sin_port);
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      // The 50 ms limit lets the loop look at stopping_ again even when no client connects; a
      // plain blocking accept could keep Stop waiting in its join.
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Stop takes the same list under this lock. Threads that have finished stay in conns_ until
      // Stop joins them.
      MutexLock lock(mu_);
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

TestServer::~TestServer() { Stop(); }

std::string TestServer::URL(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

// The order matters: once the acceptor is joined nothing can add to conns_, so the swap catches
// every connection thread. A second call, such as the destructor's after an explicit Stop, finds
// nothing left to join or close.
void TestServer::Stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    MutexLock lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

void TestServer::Serve(int fd) {
  std::string in;
  char buf[4096];
  // Reading ends at the blank line after the headers, so a request body is not handed to the
  // handler. The 5 second wait applies to each read, not to the whole request.
  while (in.find("\r\n\r\n") == std::string::npos && in.size() < (1 << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  size_t end = in.find("\r\n\r\n");
  if (end != std::string::npos) {
    TestRequest req;
    std::string head = in.substr(0, end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" sp1 is 3 and sp2 is 6, so the target is the 2 characters from index 4,
    // "/a".
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        size_t v = line.find_first_not_of(' ', colon + 1);
        // A repeated header replaces the earlier value.
        req.headers[name] = v == std::string::npos ? "" : line.substr(v);
      }
      pos = next + 2;
    }
    TestResponse resp = handler_(req);
    std::string out = fmt::format(
        "HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\nConnection: "
        "close\r\n\r\n{}",
        resp.status, resp.content_type, resp.body.size(), resp.body);
    size_t off = 0;
    while (off < out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the test process. A short send advances off, and the loop sends the rest.
      ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace vennic::screenshot::testing
