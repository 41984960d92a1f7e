// The machine's own core operations: an app's SSH keys, the port rules of
// the node firewall and waiting for an app's port.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "node/machine.h"
#include "store/store.h"

namespace vennic::node {

namespace {

constexpr auto kAppWait = std::chrono::seconds(20);
constexpr auto kDialTimeout = std::chrono::seconds(1);
constexpr auto kDialPause = std::chrono::milliseconds(200);
// The setting that keeps the proxy addresses of the last reconcile.
constexpr const char* kProxySetting = "proxy_addresses";

// One TCP connection attempt to host:port bounded by timeout.
bool TryDial(const std::string& host, int64_t port, Duration timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      if (::poll(&p, 1, ms) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

std::string AppDialAddress(std::string_view bind_address, int64_t port) {
  std::string host(bind_address);
  if (host == "::" || host == "[::]") host = "::1";
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Status Machine::SetKeys(const std::string& name, const std::vector<std::string>& app_keys,
                        const std::vector<std::string>& profile_keys) {
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  if (auto st = ssh::ValidateKeys(app_keys); !st.ok()) {
    return Error::Detail(api::ErrInvalidRequest, st.error().message());
  }
  std::vector<std::string> keys = app_keys;
  keys.insert(keys.end(), profile_keys.begin(), profile_keys.end());
  return writeKeys(name, keys);
}

Status Machine::writeKeys(const std::string& name, const std::vector<std::string>& keys) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, AppFiles(name));
  return writeKeysIn(home, name, keys);
}

Status Machine::writeKeysIn(const homefs::Dir& dir, const std::string& name,
                            const std::vector<std::string>& keys) {
  // The home as the confined file access opens it (made when missing, a
  // link in its place refused); the key writer gets the same directory.
  VN_ASSIGN_OR_RETURN(UniqueFd root, homefs_.OpenRoot(dir));
  VN_ASSIGN_OR_RETURN(ConfinedDir home, ConfinedDir::Open(dir.Path()));
  struct stat want {}, got {};
  if (::fstat(root.get(), &want) != 0 || ::fstat(home.fd(), &got) != 0 ||
      want.st_dev != got.st_dev || want.st_ino != got.st_ino) {
    return Detailf(api::ErrInvalidRequest, "the home of {} changed while it was opened", name);
  }
  return services_.SSH->WriteAuthorizedKeys(home, name, keys);
}

namespace {
thread_local int deferred_port_rules = 0;
}  // namespace

Machine::DeferredPortRules::DeferredPortRules() { ++deferred_port_rules; }
Machine::DeferredPortRules::~DeferredPortRules() { --deferred_port_rules; }
bool Machine::DeferredPortRules::Active() { return deferred_port_rules > 0; }

void Machine::ReconcilePortRules() {
  auto apps = store_->Apps();
  if (!apps.ok()) {
    log::Warn("Cannot list apps for port rules", {{"error", apps.error()}});
    return;
  }
  std::vector<nftables::Rule> rules;
  // One read of the accounts for all the apps, not a lookup from the top of
  // the database for each.
  const unixuser::PassView accounts(*services_.User);
  for (const auto& a : *apps) {
    if (a.port == 0) continue;
    if (!accounts.Exists(a.name)) {
      log::Debug("Skipping port rule for an app with no account on this node", {{"app", a.name}});
      continue;
    }
    auto ids = accounts.LookupIDs(a.name);
    if (!ids.ok()) {
      log::Warn("Cannot look up uid for port rule", {{"app", a.name}, {"error", ids.error()}});
      continue;
    }
    rules.push_back(nftables::Rule{.port = static_cast<int>(a.port), .uid = ids->uid});
  }
  std::vector<std::string> proxies;
  {
    MutexLock lock(proxy_mu_);
    proxies = proxy_addrs_;
  }
  if (auto st = services_.Firewall->Apply(rules, proxies); !st.ok()) {
    log::Warn("Cannot apply port rules", {{"error", st.error()}});
  }
}

void Machine::PortRuleChanged(const std::string& name, std::optional<int64_t> uid) {
  if (DeferredPortRules::Active()) return;
  // One keyed read and one element update, where a whole reload lists
  // every app and reads every account.
  auto app = store_->App(name);
  if (!app.ok() && !(app.error().Is(store::ErrAppNotFound) && uid)) {
    // Without its row the port of a removed app is not known.
    ReconcilePortRules();
    return;
  }
  if (!app.ok() || app->port == 0) return;  // no rule, before or after
  const int port = static_cast<int>(app->port);
  vennic::Status st = uid ? services_.Firewall->Add(nftables::Rule{.port = port, .uid = *uid})
                  : services_.Firewall->Remove(port);
  if (!st.ok()) {
    log::Debug("Reloading the port rules whole after a failed update of one",
               {{"app", name}, {"error", st.error()}});
    ReconcilePortRules();
  }
}

void Machine::ReloadKnownPortRules() {
  if (!proxyAddrsKnown()) {
    log::Debug("Keeping the loaded port rules until control sends the proxy addresses");
    return;
  }
  ReconcilePortRules();
}

void Machine::setProxyAddrs(std::vector<std::string> addrs) {
  MutexLock lock(proxy_mu_);
  bool changed = !proxy_known_ || proxy_addrs_ != addrs;
  proxy_addrs_ = std::move(addrs);
  proxy_known_ = true;
  if (!changed) return;
  // Written under the lock, so the stored list is always the latest one.
  if (auto st = store_->SetSetting(kProxySetting, DumpJSON(Json(proxy_addrs_))); !st.ok()) {
    log::Warn("Cannot store the proxy addresses", {{"error", st.error()}});
  }
}

void Machine::restoreProxyAddrs() {
  std::vector<std::string> addrs;
  auto read = [&]() -> Result<bool> {
    VN_ASSIGN_OR_RETURN(std::string text, store_->Setting(kProxySetting));
    if (text.empty()) return false;  // never stored
    VN_ASSIGN_OR_RETURN(Json j, ParseJSON(text));
    Json holder = Json::object();
    holder["addrs"] = std::move(j);
    VN_TRY(ReadJSON(holder, "addrs", &addrs));
    return true;
  };
  auto stored = read();
  if (!stored.ok()) {
    log::Warn("Cannot read the stored proxy addresses; they wait for control's next reconcile",
              {{"error", stored.error()}});
    return;
  }
  if (!*stored) return;
  MutexLock lock(proxy_mu_);
  proxy_addrs_ = std::move(addrs);
  proxy_known_ = true;
}

bool Machine::proxyAddrsKnown() {
  MutexLock lock(proxy_mu_);
  return proxy_known_;
}

bool Machine::waitForApp(int64_t port) {
  if (port == 0) return false;
  std::string addr = AppDialAddress(config_->apps_bind_address, port);
  std::string host = addr.substr(0, addr.rfind(':'));
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);
  auto deadline = std::chrono::steady_clock::now() + kAppWait;
  for (;;) {
    if (TryDial(host, port, kDialTimeout)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kDialPause);
  }
}

}  // namespace vennic::node
