/*
 * Serves the process-wide registry over HTTP on a TCP address. Serve registers the metrics, binds
 * the listening socket, and passes it to a socket server that runs one stateless handler for every
 * connection. The address kept for callers is read back from the socket, so it holds the real port
 * even when port 0 was asked for.
 */
#include "metrics/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "cluster/http.h"
#include "metrics/node.h"

namespace vennic::metrics {

namespace {

// Splits "host:port"; the host may be bracketed or empty.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  // Searches from the end because an IPv6 host has colons of its own: "[::1]:9100" splits into
  // "[::1]" and "9100", and the brackets are then dropped. Without brackets, "::1:9100" is
  // ambiguous and refused.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return Errorf("address {}: missing port in address", address);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Errorf("address {}: too many colons in address", address);
  }
  return std::make_pair(host, port);
}

Result<std::pair<cluster::Listener, std::string>> ListenTCP(const std::string& address) {
  VN_ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Takes effect only with a null host, where it yields the wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp.first.empty() ? nullptr : hp.first.c_str(), hp.second.c_str(), &hints,
                         &res);
  // getaddrinfo returns its own codes, so the text comes from gai_strerror and not from errno.
  if (rc != 0) return Errorf("listen tcp {}: {}", address, ::gai_strerror(rc));
  // Frees the list on every return path. The chosen entry points into it, so it has to live until
  // bind is done.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
  // With no host, prefer the IPv6 wildcard, which takes IPv4 as well.
  addrinfo* pick = res;
  if (hp.first.empty()) {
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      // Without any IPv6 entry, the first result stays chosen.
      if (ai->ai_family == AF_INET6) pick = ai;
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("listen tcp " + address, errno);
  cluster::Listener l(fd);
  // Lets a restarted daemon bind again while old connections linger in TIME_WAIT; a port with a
  // live listener is still refused.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6 && hp.first.empty()) {
    // Set explicitly because the system default may be IPv6 only, and before bind, after which it
    // can no longer change.
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    return Error::Sys("listen tcp " + address, errno);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  std::string text;
  if (bound.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    text = fmt::format("[{}]:{}", host, port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    text = fmt::format("{}:{}", host, port);
  }
  return std::make_pair(std::move(l), text);
}

void Handle(cluster::Request& req, cluster::ResponseWriter& w) {
  if (req.path != "/metrics") {
    w.Header().set("Location", "/metrics");
    w.Header().set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(302);
    // Other methods, such as HEAD, get the redirect without a body.
    if (req.method == "GET") (void)w.WriteString("<a href=\"/metrics\">Found</a>.\n\n");
    return;
  }
  w.Header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  (void)w.WriteString(Default().Expose());
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Serve(const std::string& address, Duration header_time,
                                              cluster::ServingCore core) {
  // Callers have to check for null as well as for an error.
  if (address.empty()) return std::unique_ptr<Server>();
  // Done before listening, so even the first scrape lists every metric.
  RegisterNode();
  VN_ASSIGN_OR_RETURN(auto listening, ListenTCP(address));
  cluster::ServerOptions options;
  options.limits.total = kMaxConns;
  options.name = "metrics listener";
  // A limit on the whole header, not on each read, so that a client
  // trickling it byte by byte is cut off too. The answer's own write (a few
  // KB) falls under the next request's limit.
  options.idle = header_time;
  options.core = std::move(core);
  auto server = std::make_unique<cluster::SocketServer>(
      std::move(listening.first),
      [](cluster::SocketStream&) -> cluster::Handler { return Handle; },
      nullptr, std::move(options));
  return std::unique_ptr<Server>(new Server(std::move(listening.second), std::move(server)));
}

// After an explicit Close the server object is still held, so Stop runs a second time here and
// must allow that.
Server::~Server() { Close(); }

void Server::Close() {
  if (server_) server_->Stop();
}

}  // namespace vennic::metrics
