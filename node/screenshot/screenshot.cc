#include "node/screenshot/screenshot.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/ip/network_v4.hpp>
#include "base/fd.h"
#include "base/url.h"

#include "base/defer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "node/screenshot/http_get.h"

namespace vennic::screenshot {

namespace ip = boost::asio::ip;

namespace {

constexpr auto kPullLimit = std::chrono::seconds(600);
constexpr auto kProbeLimit = std::chrono::seconds(10);
constexpr auto kStartLimit = std::chrono::seconds(120);
constexpr auto kShotLimit = std::chrono::seconds(120);
constexpr auto kBudget = std::chrono::seconds(45);
// The container's ids start at the app uid of port 20000, above the blocks
// of the app ports below it.
constexpr int kIdBase = 656360000;
constexpr int kIdCount = 2000000;
constexpr int kDevToolsPort = 9222;
constexpr const char* kBlockedRanges = "169.254.0.0/16, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10";

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// RFC 6265: a cookie name is an HTTP token.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// RFC 6265 cookie-octet: visible ASCII except DQUOTE, comma, semicolon and
// backslash.
bool IsCookieOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2b) || (c >= 0x2d && c <= 0x3a) || (c >= 0x3c && c <= 0x5b) ||
         (c >= 0x5d && c <= 0x7e);
}

Status WriteFile0600(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::Sys("open " + path, errno);
  Status st = Ok();
  if (::fchmod(fd, 0600) != 0) st = Error::Sys("chmod " + path, errno);
  if (st.ok()) {
    if (int err = WriteAll(fd, data)) st = Error::Sys("write " + path, err);
  }
  if (::close(fd) != 0 && st.ok()) st = Error::Sys("close " + path, errno);
  return st;
}

Status MakeDir0700(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error::Sys("mkdir " + path, errno);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::Sys("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a directory", path);
  return Ok();
}

// The checks a request passes before a shot. The URL's host name on success.
Result<std::string> CheckURL(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Detailf(api::ErrInvalidRequest, "screenshot url {} does not parse", Quote(url));
  auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return Detailf(api::ErrInvalidRequest, "screenshot url {} is not an http or https address", Quote(url));
  }
  std::string host = parsed->host_address();
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      break;
    case boost::urls::host_type::name:
      if (!host.empty() && host.front() != '-' && host.front() != '.' &&
          std::all_of(host.begin(), host.end(), IsHostNameChar)) {
        break;
      }
      [[fallthrough]];
    default:
      return Detailf(api::ErrInvalidRequest, "screenshot url {} has no valid host name", Quote(url));
  }
  if (host.empty()) return Detailf(api::ErrInvalidRequest, "screenshot url {} has no host", Quote(url));
  return host;
}

Status CheckCookie(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) {
    return Detailf(api::ErrInvalidRequest, "cookie name {} is not a valid cookie name", Quote(name));
  }
  std::string_view v = value;
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (!std::all_of(v.begin(), v.end(), [](char c) { return IsCookieOctet(c); })) {
    return Detailf(api::ErrInvalidRequest, "the value of cookie {} is not a valid cookie value", Quote(name));
  }
  return Ok();
}

// The allowed ranges in canonical form.
Result<std::vector<std::string>> CheckAllowedRanges(const std::vector<std::string>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) {
    boost::system::error_code ec;
    if (r.find('/') != std::string::npos) {
      auto net = ip::make_network_v4(r, ec);
      if (!ec) {
        out.push_back(net.canonical().to_string());
        continue;
      }
    } else {
      auto addr = ip::make_address_v4(r, ec);
      if (!ec) {
        out.push_back(addr.to_string());
        continue;
      }
    }
    return Detailf(api::ErrInvalidRequest, "allowed range {} is not an IPv4 address or range in CIDR notation",
                   Quote(r));
  }
  return out;
}

}  // namespace

Result<std::vector<ip::address>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? Error::ErrnoText(errno) : ::gai_strerror(rc);
    return Errorf("lookup {}: {}", host, why);
  }
  std::vector<ip::address> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    ip::address a;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      a = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip::address_v6::bytes_type b;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
      a = ip::address_v6(b, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

Status AppIsServing(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Errorf("parse {}: {}", Quote(url), parsed.error().message());
  auto resp = HttpGet(Context().WithTimeout(kProbeLimit), *parsed, false);
  if (!resp.ok()) return resp.error();
  return Ok();
}

Result<int> FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("listen tcp 127.0.0.1:0: socket", errno);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = 0;
  socklen_t len = sizeof(sin);
  Result<int> out = Error::New("no port");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
    out = Error::Sys("listen tcp 127.0.0.1:0: bind", errno);
  } else if (::listen(fd, 1) != 0) {
    out = Error::Sys("listen tcp 127.0.0.1:0: listen", errno);
  } else if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    out = Error::Sys("listen tcp 127.0.0.1:0: getsockname", errno);
  } else {
    out = static_cast<int>(ntohs(sin.sin_port));
  }
  ::close(fd);
  return out;
}

Engine::Engine(run::Runner& runner, std::string scratch, LookupFunc lookup, ReadyFunc ready, CaptureFunc capture)
    : runner_(runner),
      scratch_(std::move(scratch)),
      lookup_(lookup ? std::move(lookup) : LookupFunc(SystemLookup)),
      ready_(ready ? std::move(ready) : ReadyFunc(AppIsServing)),
      capture_(capture ? std::move(capture)
                       : CaptureFunc([](const Context& ctx, const std::string& base, const std::string& page,
                                        Duration budget, const std::optional<Cookie>& cookie) {
                           return Capture(ctx, base, page, budget, cookie);
                         })) {}

std::unique_ptr<Engine> NewEngine(run::Runner& runner, std::string scratch, LookupFunc lookup, ReadyFunc ready,
                                  CaptureFunc capture) {
  return std::make_unique<Engine>(runner, std::move(scratch), std::move(lookup), std::move(ready),
                                  std::move(capture));
}

void Engine::Prepare() {
  auto pulled = runner_.RunTimeout(kPullLimit, {"podman", "pull", "-q", kImage});
  if (!pulled.ok()) {
    log::Warn("Cannot pull the preview screenshot image; shots will fail until it is available",
              {{"image", kImage}, {"error", pulled.status.error()}});
  }
  RemoveContainer();
}

void Engine::RemoveContainer() { (void)runner_.Run({"podman", "rm", "-f", "-t", "0", kContainer}); }

void Engine::EnsureNetwork() {
  if (runner_.Run({"podman", "network", "inspect", kNetwork}).ok()) return;
  auto made = runner_.Run({"podman", "network", "create", "--disable-dns", "--subnet", kSubnet, kNetwork});
  if (!made.ok()) {
    log::Warn("Cannot create the isolated preview network; strict shots will be skipped",
              {{"network", kNetwork}, {"error", made.status.error()}});
  }
}

Result<std::vector<std::string>> Engine::ResolveTarget(const std::string& host) {
  VN_ASSIGN_OR_RETURN(auto addrs, lookup_(host));
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    std::string v4;
    if (a.is_v4()) {
      v4 = a.to_v4().to_string();
    } else if (a.to_v6().is_v4_mapped()) {
      v4 = ip::make_address_v4(ip::v4_mapped, a.to_v6()).to_string();
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), v4) == out.end()) out.push_back(v4);
  }
  if (out.empty()) return Errorf("no IPv4 address for {}", host);
  return out;
}

std::string Engine::EgressScript(const std::vector<std::string>& targets, const std::vector<std::string>& allow) {
  std::string t = kTable;
  std::string s;
  s += fmt::format("add table inet {}\n", t);
  s += fmt::format("delete table inet {}\n", t);
  s += fmt::format("add table inet {}\n", t);
  s += fmt::format("add chain inet {} forward {{ type filter hook forward priority -10 ; policy accept ; }}\n", t);
  s += fmt::format("add rule inet {} forward ip saddr {} ip daddr {{ {} }} tcp dport {{ 80, 443 }} accept\n", t,
                   kSubnet, Join(targets, ", "));
  if (!allow.empty()) {
    s += fmt::format("add rule inet {} forward ip saddr {} ip daddr {{ {} }} accept\n", t, kSubnet, Join(allow, ", "));
  }
  s += fmt::format("add rule inet {} forward ip saddr {} ip daddr {{ {} }} drop\n", t, kSubnet, kBlockedRanges);
  return s;
}

Status Engine::ApplyEgress(const std::vector<std::string>& targets, const std::vector<std::string>& allow) {
  std::string script = EgressScript(targets, allow);
  VN_TRY(MakeDir0700(scratch_));
  std::string work = scratch_ + "/.work";
  VN_TRY(MakeDir0700(work));
  std::string path = work + "/egress.nft";
  VN_TRY(WriteFile0600(path, script));
  return runner_.Run({"nft", "-f", path}).status;
}

Status Engine::TakeTurn(const Context& wait) {
  // Declared before the lock, so that it is unregistered after the lock is
  // released.
  auto wake = wait.OnDone([this] {
    MutexLock lock(turn_mu_);
    turn_cv_.notify_all();
  });
  MutexLock lock(turn_mu_);
  auto deadline = wait.Deadline();
  while (shooting_) {
    if (auto err = wait.Err()) {
      return Error::WithCause("another screenshot is still running on this node; gave up waiting: " +
                                  err->message(),
                              *err);
    }
    if (deadline) {
      turn_cv_.wait_until(lock, *deadline);
    } else {
      turn_cv_.wait(lock);
    }
  }
  shooting_ = true;
  return Ok();
}

void Engine::EndTurn() {
  {
    MutexLock lock(turn_mu_);
    shooting_ = false;
  }
  turn_cv_.notify_one();
}

Result<std::string> Engine::Shoot(const api::ScreenshotSpec& spec) {
  return Shoot(spec, Context().WithTimeout(kTurnWait));
}

Result<std::string> Engine::Shoot(const api::ScreenshotSpec& spec, const Context& wait) {
  // Everything from the request is checked before anything runs.
  VN_ASSIGN_OR_RETURN(std::string host, CheckURL(spec.url));
  std::optional<Cookie> cookie;
  if (!spec.cookie_name.empty()) {
    VN_TRY(CheckCookie(spec.cookie_name, spec.cookie_value));
    cookie = Cookie{spec.cookie_name, spec.cookie_value, spec.cookie_secure};
  }
  std::vector<std::string> allow;
  if (spec.isolate) {
    VN_ASSIGN_OR_RETURN(allow, CheckAllowedRanges(spec.allow_cidrs));
  }

  // From the preparation's clean-up to the last removal the shot owns the
  // fixed container name, network table and script file.
  VN_TRY(TakeTurn(wait));
  Defer end_turn([this] { EndTurn(); });
  std::call_once(prepare_once_, [this] { Prepare(); });

  if (Status ready = ready_(spec.url); !ready.ok()) {
    return Error::WithCause("app is not serving yet: " + ready.error().message(), ready.error());
  }
  VN_ASSIGN_OR_RETURN(int port, FreeLoopbackPort());

  std::string ids = fmt::format("0:{}:{}", kIdBase, kIdCount);
  run::Args args = {"podman",
                    "run",
                    "--rm",
                    "--replace",
                    "--detach",
                    "--name",
                    kContainer,
                    "--log-driver=none",
                    "--uidmap=" + ids,
                    "--gidmap=" + ids,
                    "--cap-drop=ALL",
                    "--security-opt=no-new-privileges",
                    "--memory=512m",
                    "--memory-swap=512m",
                    "--pids-limit=256",
                    "--shm-size=128m",
                    "--publish",
                    fmt::format("127.0.0.1:{}:{}", port, kDevToolsPort)};
  if (spec.isolate) {
    std::call_once(network_once_, [this] { EnsureNetwork(); });
    VN_ASSIGN_OR_RETURN(auto targets, ResolveTarget(host));
    if (Status st = ApplyEgress(targets, allow); !st.ok()) {
      return Error::WithCause("preview egress firewall: " + st.error().message(), st.error());
    }
    for (const char* a : {"--network", kNetwork, "--dns", "1.1.1.1", "--dns", "8.8.8.8"}) args.emplace_back(a);
    for (const auto& t : targets) {
      args.emplace_back("--add-host");
      args.push_back(host + ":" + t);
    }
  }
  for (const char* a : {kImage, "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                        "--window-size=1280,800", "--force-device-scale-factor=0.5",
                        "--run-all-compositor-stages-before-draw", "--disable-renderer-backgrounding",
                        "--disable-backgrounding-occluded-windows", "--disable-features=CalculateNativeWinOcclusion",
                        "--remote-debugging-address=0.0.0.0", "--remote-debugging-port=9222", "about:blank"}) {
    args.emplace_back(a);
  }

  auto started = runner_.RunTimeout(kStartLimit, args);
  if (!started.ok()) {
    RemoveContainer();
    return started.status.error();
  }
  struct Remove {
    Engine* e;
    ~Remove() { e->RemoveContainer(); }
  } remove{this};

  Context ctx = Context().WithTimeout(kShotLimit);
  std::string base = fmt::format("http://127.0.0.1:{}", port);
  auto png = capture_(ctx, base, spec.url, kBudget, cookie);
  if (png.ok()) return png;
  log::Info("Preview shot produced nothing; retrying once", {{"app", spec.name}, {"error", png.error()}});
  return capture_(ctx, base, spec.url, kBudget, cookie);
}

}  // namespace vennic::screenshot
