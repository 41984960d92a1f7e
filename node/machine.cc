// Construction of the machine, its host services, its locks and marks.
#include "node/machine.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "store/store.h"

namespace vennic::node {

// An id of "node-1" gives "vennic_node_1", while an empty id and "local" share the plain name.
std::string FirewallTable(std::string_view node_id) {
  if (node_id.empty() || node_id == "local") return "vennic";
  std::string table = "vennic_";
  for (char c : node_id) table += c == '-' ? '_' : c;
  return table;
}

Result<Services> NewSystemServices(std::shared_ptr<run::Runner> runner, const std::string& node_id,
                                   const std::string& apps_bind_address,
                                   const std::vector<std::string>& allowed_from,
                                   const std::vector<int64_t>& forwarder_uids,
                                   const std::vector<std::string>& allow_private_cidrs,
                                   const std::string& kept_firewall) {
  nftables::Service::Host host;
  host.kept = kept_firewall;
  // The one step here that can return an error, so it comes before the other services are built.
  VN_ASSIGN_OR_RETURN(nftables::Service firewall,
                      nftables::Service::New(nftables::Service::Config{
                          .table = FirewallTable(node_id),
                          .bind_addr = apps_bind_address,
                          .allow_from = allowed_from,
                          .forwarder_uids = forwarder_uids,
                          .allow_cidrs = allow_private_cidrs,
                      },
                                             std::move(host)));
  Services s;
  s.Btrfs = std::make_shared<btrfs::Service>(*runner);
  s.Systemd = std::make_shared<systemd::Service>(*runner);
  s.Container = std::make_shared<podman::Service>(*runner);
  s.User = std::make_shared<unixuser::Service>(unixuser::kAppShell, unixuser::kAppsGroup);
  s.SSH = std::make_shared<ssh::Service>();
  s.Firewall = std::make_shared<nftables::Service>(std::move(firewall));
  // Moved last: the services above are built from *runner, which would be null after an earlier
  // move.
  s.Runner = std::move(runner);
  return s;
}

// ---- construction ----

std::unique_ptr<Machine> Machine::New(std::shared_ptr<const nodeconfig::Config> config,
                                      store::Store* store, Services services,
                                      MachineOptions options) {
  return std::unique_ptr<Machine>(
      new Machine(std::move(config), store, std::move(services), std::move(options)));
}

Machine::Machine(std::shared_ptr<const nodeconfig::Config> config, store::Store* store,
                 Services services, MachineOptions options)
    : config_(std::move(config)),
      store_(store),
      // Every path refusal of the confined file access wraps "invalid
      // request", so it reaches control with the code "invalid".
      homefs_(api::ErrInvalidRequest),
      timing_(options.timing) {
  // The maps, sets, the CPU meter, the unset latch and the export
  // semaphore start empty by construction.
  ipv6_ = options.probe_ipv6 ? options.probe_ipv6() : HasGlobalIPv6(InterfaceAddresses());
  // Has to precede the snapshot and workspace services, which receive raw pointers into services_
  // and so depend on it staying in place.
  services_ = std::move(services);
  snapshot_host_ = makeSnapshotHost();
  snapshots_ = std::make_unique<snapshot::Service>(
      services_.Btrfs.get(), services_.Systemd.get(), services_.Container.get(), store_,
      snapshot_host_.get());
  workspace_ = workspace::Service::New(services_.Container.get(), store_, services_.Btrfs.get(),
                                       services_.Runner.get(), config_->data_dir, config_->apps_dir);
  EngineEnv env{
      .config = config_.get(),
      .runner = services_.Runner.get(),
      .previews_dir = config_->data_dir + "/previews",
      .app_tool = kAppToolPath,
      .identity = [this](const std::string& name) { return Identity(name); },
  };
  // Both engines are optional; without a factory the member is left as it was. The environment
  // they get holds raw pointers and a callback into this machine, so they must not outlive it.
  if (options.engines.screenshot) shots_ = options.engines.screenshot(env);
  if (options.engines.assistant) sandbox_ = options.engines.assistant(env);
  // What control set before a restart, until it sends them again.
  restoreLimits();
  restoreProxyAddrs();
}

Machine::~Machine() {
  // Cancels first so that running tasks can notice, then waits for them, because they may still
  // use members that are destroyed next.
  life_.Cancel();
  followups_.Wait();
  background_.Wait();
}

// ---- sink, marks, locks ----

void Machine::SetControlSink(std::shared_ptr<api::ControlSink> sink) {
  MutexLock lock(sink_mu_);
  sink_ = std::move(sink);
}

// Returns its own reference, so a caller can use the sink without the lock even if another one is
// set meanwhile.
std::shared_ptr<api::ControlSink> Machine::ControlSink() {
  MutexLock lock(sink_mu_);
  return sink_;
}

// The mutex covers just the lookup, not the use of the lock found. A name seen for the first time
// gets its entry here.
Machine::AppLock& Machine::appLock(const std::string& name) {
  MutexLock lock(app_locks_mu_);
  auto& slot = app_locks_[name];
  if (!slot) slot = std::make_unique<AppLock>();
  return *slot;  // entries are never removed, so the reference stays valid
}

// The bodies reach the lock through l_, which the analysis cannot tie to
// the appLock(name) of the declarations.
Machine::HeldAppLock::HeldAppLock(Machine& m, const std::string& name) NO_THREAD_SAFETY_ANALYSIS
    : m_(m),
      l_(&m.appLock(name)) {
  // The app lock is taken before mu. Waiting for it with mu held would deadlock, as the current
  // holder needs mu to release.
  l_->lock.Lock();
  MutexLock lock(l_->mu);
  l_->holder = std::this_thread::get_id();
}

// Works once: the exchange empties l_, so a second call returns at once. Callbacks queued while
// the lock was held are sent after the unlock, so they may take the app lock themselves. The
// sender's role is claimed under mu beforehand, which keeps a second thread from sending at the
// same time.
void Machine::HeldAppLock::Release() NO_THREAD_SAFETY_ANALYSIS {
  AppLock* l = std::exchange(l_, nullptr);
  if (l == nullptr) return;
  bool send = false;
  {
    MutexLock lock(l->mu);
    // Cleared before the unlock; done later, it could wipe the id of the next holder.
    l->holder = std::thread::id();
    send = !l->callbacks.empty() && !l->sending;
    l->sending = l->sending || send;
  }
  l->lock.Unlock();
  if (send) m_.sendCallbacks(*l);
}

std::function<void()> Machine::LockApp(const std::string& name) {
  // Shared because a std::function must be copyable; all copies release the same hold, and only
  // the first call has an effect.
  auto held = std::make_shared<HeldAppLock>(*this, name);
  // Handed on: the analysis cannot follow a release called elsewhere.
  return [held]() NO_THREAD_SAFETY_ANALYSIS { held->Release(); };
}

// Queues a call for control and picks who sends it. A thread that holds the app lock leaves it for
// its own release, and a sender already at work will reach it in its loop; otherwise this thread
// sends now, even if another thread holds the lock.
void Machine::callControl(const std::string& name, std::function<void(api::ControlSink&)> call) {
  AppLock& l = appLock(name);
  {
    MutexLock lock(l.mu);
    l.callbacks.push_back([this, call = std::move(call)] {
      // The sink is looked up when the call is sent, not when it is queued; with none set the call
      // is dropped.
      if (auto sink = ControlSink()) call(*sink);
    });
    if (l.sending || l.holder == std::this_thread::get_id()) return;
    l.sending = true;
  }
  sendCallbacks(l);
}

// Sends in queue order, one at a time, for whoever set sending. A callback runs without mu, so it
// may queue another, which this loop then picks up.
void Machine::sendCallbacks(AppLock& l) {
  for (;;) {
    std::function<void()> next;
    {
      MutexLock lock(l.mu);
      // Finding the queue empty and clearing sending happen under one hold of mu, so a call queued
      // at that moment is either seen here or sent by its own thread.
      if (l.callbacks.empty()) {
        l.sending = false;
        return;
      }
      next = std::move(l.callbacks.front());
      l.callbacks.pop_front();
    }
    next();
  }
}

void Machine::SetTearingDown(const std::string& name, bool on) {
  MutexLock lock(marks_mu_);
  // Two teardowns of one name may overlap: the mark stays until both end.
  int& running = teardowns_[name];
  // Two starts and one end count 1, 2, 1, so the mark stays; the second end reaches 0. The floor
  // keeps a stray end from cancelling a later start.
  running = std::max(0, running + (on ? 1 : -1));
  if (on) chats_ready_.erase(name);  // its workspace goes
  if (running == 0) teardowns_.erase(name);
}

bool Machine::IsTearingDown(const std::string& name) {
  MutexLock lock(marks_mu_);
  // Presence is enough, since an entry is erased when its count falls to 0.
  return teardowns_.contains(name);
}

void Machine::TEST_OnStateChanged(std::function<void(const std::string&)> fn) {
  MutexLock lock(observer_mu_);
  on_state_changed_ = std::move(fn);
}

// Only signals and does not wait; the destructor does the waiting.
void Machine::Stop() { life_.Cancel(); }

void Machine::StartBackground(std::function<void()> fn) { background_.Go(std::move(fn)); }

void Machine::TEST_WaitBackground() { background_.Wait(); }

// ---- ids ----

Result<workspace::IDs> Machine::LookupIDs(const std::string& name) {
  VN_ASSIGN_OR_RETURN(unixuser::IDs ids, services_.User->LookupIDs(name));
  return workspace::IDs{.UID = ids.uid, .GID = ids.gid, .Count = kIDCount};
}

bool Machine::UserExists(const std::string& name) { return services_.User->Exists(name); }

Result<AppIdentity> Machine::Identity(const std::string& name) {
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  // A uid of 0 counts as not recorded; passed on, it would name root.
  if (app.uid == 0) return Errorf("app {} has no uid recorded", Quote(name));
  return AppIdentity{.uid = app.uid, .gid = app.uid, .id = app.id};
}

// ---- global IPv6 ----

bool HasGlobalIPv6(const std::vector<std::string>& addresses) {
  // One qualifying address is enough, and an empty list gives false.
  for (const auto& text : addresses) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1) continue;  // IPv4 or not an address
    const uint8_t* b = a.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) continue;
    // Global unicast: not unspecified, loopback, multicast, link-local.
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_MULTICAST(&a) ||
        IN6_IS_ADDR_LINKLOCAL(&a)) {
      continue;
    }
    // The mask drops the lowest bit, so fc and fd both match: 0xfd & 0xfe is 0xfc, while 0x20 from
    // 2001:: stays 0x20 and passes.
    if ((b[0] & 0xfe) == 0xfc) continue;  // unique-local fc00::/7
    return true;
  }
  return false;
}

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty list, which the check above reads as no global IPv6.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may list an interface without an address.
    if (it->ifa_addr == nullptr) continue;
    // Sized for the longer IPv6 text, so it fits IPv4 as well.
    char buf[INET6_ADDRSTRLEN] = {};
    if (it->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
      if (::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    } else if (it->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
      if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace vennic::node
