// Use in tests of programs that talk to the node's app socket, in place of the node.

#include "appctl/testing/socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/mutex.h"

namespace vennic::appctl {

FakeAppSocket::FakeAppSocket(Routes routes) : routes_(std::move(routes)) {
  char tmpl[] = "/tmp/vennic-app-socket-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  dir_ = tmpl;
  path_ = dir_ + "/vennic.sock";
  fd_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_.get(), 8) != 0) std::abort();
  thread_ = std::thread([this] {
    for (int c; (c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c)) Answer(c);
  });
}

FakeAppSocket::~FakeAppSocket() {
  ::shutdown(fd_.get(), SHUT_RDWR);
  thread_.join();
  fd_.Reset();  // before its directory goes
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> FakeAppSocket::asked() {
  MutexLock lock(mu_);
  return asked_;
}

void FakeAppSocket::Answer(int c) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  std::string line = head.substr(0, head.find(" HTTP/"));
  {
    MutexLock lock(mu_);
    asked_.push_back(line);
  }
  auto it = routes_.find(line);
  int status = it == routes_.end() ? 404 : it->second.first;
  std::string body = it == routes_.end() ? R"({"error":"no route"})" : it->second.second;
  std::string reply = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
  // Whatever body the request had is read before closing, so that the
  // client gets the reply and not a reset.
  ::shutdown(c, SHUT_WR);
  while (::read(c, buf, sizeof buf) > 0) {
  }
}

}  // namespace vennic::appctl
