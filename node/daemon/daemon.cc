#include "node/daemon/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/sync.h"
#include "cluster/conn.h"
#include "cluster/link.h"
#include "cluster/socket.h"
#include "cluster/tls.h"
#include "metrics/node.h"
#include "metrics/server.h"
#include "node/daemon/appsocket.h"
#include "node/link/control.h"
#include "node/link/router.h"
#include "node/sandbox/engine.h"
#include "node/screenshot/screenshot.h"
#include "node/daemon/statussocket.h"
#include "node/version.h"
#include "store/store.h"
#include "system/run/runner.h"
#include "system/users/users.h"

namespace vennic::node {

namespace {

constexpr auto kQuotaSweepPeriod = std::chrono::hours(6);

// ---- the signal queue ----
//
// SIGINT and SIGTERM, once asked for, land here instead of ending the
// process. The queue has room for one signal: the handler wakes the reader
// only when nothing is pending.

struct SignalQueue {
  int fds[2] = {-1, -1};
  std::atomic<bool> pending{false};
};

SignalQueue& Queue() {
  static SignalQueue* q = [] {
    auto* q = new SignalQueue();  // lives until the process ends
    if (::pipe2(q->fds, O_CLOEXEC | O_NONBLOCK) != 0) q->fds[0] = q->fds[1] = -1;
    return q;
  }();
  return *q;
}
const bool kQueueMadeAtStart = (Queue(), true);

void OnSignal(int) {
  SignalQueue& q = Queue();
  if (!q.pending.exchange(true)) {
    int saved = errno;
    char one = 1;
    (void)!::write(q.fds[1], &one, 1);
    errno = saved;
  }
}

void NotifySignals() {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Waits for a signal on the queue or for wake to be written; true for a signal.
bool WaitSignal(int wake) {
  SignalQueue& q = Queue();
  pollfd fds[2] = {{q.fds[0], POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) {
      char buf[16];
      while (::read(q.fds[0], buf, sizeof buf) > 0) {
      }
      if (q.pending.exchange(false)) return true;
    }
  }
}

// What the background tasks share with the daemon, which waits for them
// before it frees the machine and closes the store.
struct Shared {
  std::shared_ptr<const nodeconfig::Config> config;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<Machine> machine;  // destroyed before the store
  std::shared_ptr<link::ControlLink> link;
  Context stop;
  // The daemon's own work that uses the store, the machine or the sockets:
  // its background tasks and the requests control sends. On the way out the
  // daemon closes it and waits for what runs, before it closes anything
  // that work uses; nothing starts once it is closed.
  TaskGroup work;
};

// The connection the dial loop serves, which the signal task may close.
struct ConnSlot {
  Mutex mu;
  std::shared_ptr<cluster::Conn> conn GUARDED_BY(mu);
};

void AfterFirstMirror(const std::shared_ptr<Shared>& s, const std::string& version) {
  if (!s->machine->Synced().Wait(s->stop)) return;
  std::vector<std::string> removed = s->machine->Reconcile(std::nullopt);
  if (!removed.empty()) {
    log::Info("Cleaned up leftovers of apps that no longer exist", {{"apps", removed}});
  }
  if (s->stop.Done()) return;
  auto restarted = s->machine->RestartStaleAgents(version, s->stop);
  if (!restarted.ok()) {
    log::Warn("Cannot restart apps after upgrade", {{"error", restarted.error()}});
  } else if (!restarted->empty()) {
    log::Info("Restarted apps to pick up the new version",
              {{"apps", *restarted}, {"version", version}});
  }
  if (s->stop.Done()) return;
  auto released = s->machine->ReleaseLeakedChatRuntimes();
  if (!released.ok()) {
    log::Warn("Cannot release leaked chat containers", {{"error", released.error()}});
  } else if (!released->empty()) {
    log::Info("Released leaked chat containers left running at startup",
              {{"apps", *released}});
  }
}

class HostScreenshots final : public ScreenshotEngine {
 public:
  explicit HostScreenshots(const EngineEnv& env)
      : engine_(screenshot::NewEngine(*env.runner, env.previews_dir)) {}
  Result<std::string> Capture(const api::ScreenshotSpec& spec) override { return engine_->Shoot(spec); }

 private:
  std::unique_ptr<screenshot::Engine> engine_;
};

class HostAssistant final : public AssistantEngine {
 public:
  explicit HostAssistant(const EngineEnv& env)
      : engine_(env.app_tool, env.config->socket_file, env.config->data_dir) {
    engine_.SetIdentity([identity = env.identity](const std::string& name) -> Result<sandbox::AppIdentity> {
      VN_ASSIGN_OR_RETURN(AppIdentity who, identity(name));
      return sandbox::AppIdentity{who.uid, who.gid, who.id};
    });
  }
  vennic::Status RunTurn(const Context& ctx, const api::AssistantTurnSpec& spec,
                         const api::AssistantEventFn& emit) override {
    return engine_.RunTurn(ctx, spec, emit);
  }
  Result<api::AssistantAnswer> Answer(const Context& ctx,
                                      const api::AssistantAnswerSpec& spec) override {
    VN_ASSIGN_OR_RETURN(sandbox::Answer a, engine_.Answer(ctx, spec));
    return api::AssistantAnswer{std::move(a.result), a.usage};
  }

 private:
  sandbox::Engine engine_;
};

// Locks "node.lock" in the data directory for as long as the descriptor
// stays open: one daemon per data directory, so that no second one migrates
// or serves the same database beside it.
Result<int> LockDataDir(const std::string& dir) {
  const std::string path = dir + "/node.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ENOENT && ::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      return Errorf("data directory {} does not exist", dir);
    }
    return Error::Sys("open " + path, err);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return Errorf("another vennic-node is already running on data-dir {} ({} is locked)", dir, path);
    }
    return Error::Sys("lock " + path, err);
  }
  return fd;
}

// Fills the real host wherever the caller left a member empty.
void Defaults(DaemonHost& host) {
  if (!host.preflight) host.preflight = std::make_shared<preflight::Service>();
  if (!host.account_uid) host.account_uid = [](const std::string& n) { return users::UID(n); };
  if (!host.services) {
    host.services = [](const nodeconfig::Config& c, const std::vector<int64_t>& uids) {
      return NewSystemServices(std::make_shared<run::RootRunner>(), c.node_id, c.apps_bind_address,
                               c.apps_allowed_addresses, uids, c.outbound_allow_private_cidrs,
                               c.data_dir + "/" + kKeptFirewallFile);
    };
  }
  if (!host.machine_options) {
    host.machine_options = [] {
      MachineOptions o;
      o.engines = HostEngines();
      return o;
    };
  }
  if (!host.mount_raw_view) {
    host.mount_raw_view = [](Machine& m, const std::string& dir) { return m.MountRawAppsView(dir); };
  }
  if (!host.stats) host.stats = std::make_shared<stats::Service>();
}

// Every listener's connections cost descriptors: take all the system allows
// us rather than the soft limit a service starts with.
void RaiseDescriptorLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) {
    log::Warn("Cannot raise the descriptor limit", {{"error", Error::Sys("setrlimit", errno)}});
  }
}

}  // namespace

Engines HostEngines() {
  Engines e;
  e.screenshot = [](const EngineEnv& env) -> std::unique_ptr<ScreenshotEngine> {
    return std::make_unique<HostScreenshots>(env);
  };
  e.assistant = [](const EngineEnv& env) -> std::unique_ptr<AssistantEngine> {
    return std::make_unique<HostAssistant>(env);
  };
  return e;
}

std::string RawAppsViewDir(const std::string& socket_file) {
  std::filesystem::path p(socket_file);
  return (p.parent_path().parent_path() / "apps-raw").string();
}

Status Serve(const std::string& config_path, const std::string& version, DaemonHost host) {
  RaiseDescriptorLimit();
  Defaults(host);

  // 1, 2: the configuration.
  VN_ASSIGN_OR_RETURN(nodeconfig::Config loaded, nodeconfig::LoadConfig(config_path));
  VN_TRY(loaded.Validate());
  auto config = std::make_shared<const nodeconfig::Config>(std::move(loaded));

  // 3, 4: the host checks and the in-container tool.
  VN_TRY(host.preflight->Check(config->apps_dir));
  // The outbound rules find the app processes that run as no app account
  // (slirp4netns, a container's other users) by their slice, which only
  // the unified hierarchy has.
  if (auto layout = preflight::ReadCgroupLayout(host.cgroup_root); layout != preflight::CgroupLayout::kUnified) {
    log::Warn("The host's cgroups are not cgroup v2: the firewall cannot tell app processes by their slice, "
              "so those that run as no app account reach private ranges; boot the host with systemd's "
              "unified hierarchy",
              {{"layout", preflight::Describe(layout)}, {"cgroups", host.cgroup_root}});
  }
  struct stat st {};
  if (::stat(host.app_tool.c_str(), &st) != 0) {
    return Wrapf(Error::Sys("stat " + host.app_tool, errno),
                 "{} is missing (ships with the vennic-node package)", host.app_tool);
  }

  // 5: the database; from here on it is closed on the way out. The lock
  // comes just before it, so that the host checks speak first.
  VN_ASSIGN_OR_RETURN(int lock_fd, LockDataDir(config->data_dir));
  Defer unlock([lock_fd] { ::close(lock_fd); });
  auto shared = std::make_shared<Shared>();
  shared->config = config;
  VN_ASSIGN_OR_RETURN(shared->store, store::NewStore(config->data_dir + "/node.db"));
  // One reactor and one pool of workers in two lanes for the four servers
  // (metrics, the two sockets, control's streams); each counts its own
  // caps, and the short lane has room for all of them at once.
  cluster::PoolOptions short_lane;
  short_lane.max = cluster::PoolOptions{}.max + kAppSocketMaxConns + kStatusSocketMaxConns +
                   metrics::Server::kMaxConns;
  VN_ASSIGN_OR_RETURN(cluster::ServingCore core, cluster::ServingCore::Start(short_lane));
  std::unique_ptr<cluster::SocketServer> app_socket;
  std::unique_ptr<cluster::SocketServer> status_socket;
  std::unique_ptr<metrics::Server> metrics_server;
  Defer cleanup([&] {
    if (status_socket) status_socket->Stop();
    if (app_socket) app_socket->Stop();
    shared->stop.Cancel();
    // The passes over the apps end before their next app.
    if (shared->machine) shared->machine->Stop();
    // The loops, the start-up tasks and control's requests end before what
    // they use is closed.
    shared->work.CloseAndWait();
    if (metrics_server) metrics_server->Close();
    shared->machine.reset();
    (void)shared->store->Close();
  });

  // 6: the version text.
  SetVersion(version);

  // 7, 8: the host services and the machine.
  std::vector<int64_t> forwarders = {host.account_uid("vennic-proxy"), host.account_uid("vennic-control")};
  VN_ASSIGN_OR_RETURN(Services services, host.services(*config, forwarders));
  shared->machine = Machine::New(config, shared->store.get(), std::move(services),
                                 host.machine_options());
  Machine& machine = *shared->machine;
  // The port rules from what the node knows (the apps in its database, the
  // proxy addresses control last sent), before it serves anything and
  // whether or not control is reachable: after a boot the table holds only
  // the copy the package's boot unit loaded.
  machine.ReloadKnownPortRules();

  // 9: simple quotas; a failure only warns.
  machine.EnableDiskBudgets();

  // 10: the raw apps view.
  VN_TRY(host.mount_raw_view(machine, RawAppsViewDir(config->socket_file)));

  // 11: the stop signal that every loop watches is shared->stop,
  // cancelled on the way out.

  // 12: metrics.
  if (!config->listen_metrics.empty()) {
    auto server = metrics::Server::Serve(config->listen_metrics, metrics::Server::kHeaderTime, core);
    if (!server.ok()) {
      return Wrapf(server.error(), "metrics listener on {}", config->listen_metrics);
    }
    metrics_server = std::move(*server);
    // The first sample is taken here, so that a scrape after start-up
    // already carries the host figures; Refresh then keeps them fresh.
    metrics::Sample(*host.stats, *shared->store, config->apps_dir);
    shared->work.Go([shared, stats = host.stats] {
      metrics::Refresh(shared->stop, *stats, *shared->store, shared->config->apps_dir);
    });
  }

  // 13-18: background work.
  shared->work.Go([shared] {
    Status base = shared->machine->EnsureWorkspaceBase();
    if (!base.ok()) {
      log::Warn("Cannot prepare workspace base rootfs; the first app deploy will retry",
                {{"error", base.error()}});
    }
    shared->machine->PruneOldWorkspaceImages();
  });
  shared->work.Go([shared, version] { AfterFirstMirror(shared, version); });
  shared->work.Go([shared] { shared->machine->DiskUsageLoop(shared->stop); });
  machine.SeedStates();
  shared->work.Go([shared] { shared->machine->StateLoop(shared->stop); });
  shared->work.Go([shared] { shared->machine->QgroupSweepLoop(kQuotaSweepPeriod, shared->stop); });

  // 19: TLS settings, none for a Unix socket.
  std::optional<cluster::TlsConfig> tls;
  if (!cluster::IsSocketAddr(config->control_url)) {
    VN_ASSIGN_OR_RETURN(cluster::TlsConfig t,
                        cluster::DialCreds(cluster::CredFiles{config->cluster_cert_file,
                                                              config->cluster_key_file,
                                                              config->cluster_ca_cert_file}));
    tls = std::move(t);
  }

  // 20: the link holder as the machine's sink. Everything the node sends
  // to control goes through it: the app-socket relay and the status socket
  // read its client, the machine posts its callbacks on it, and the dial
  // loop below hands it each link's client (ServeAgent's on_client).
  shared->link = std::make_shared<link::ControlLink>();
  machine.SetControlSink(shared->link);

  // 21, 22: the two sockets.
  VN_ASSIGN_OR_RETURN(app_socket,
                      ServeAppSocket(config->socket_file, shared->store.get(), shared->link, core));
  VN_ASSIGN_OR_RETURN(status_socket,
                      ServeStatusSocket(host.status_socket, config, shared->store.get(), &machine,
                                        shared->link, version, core));

  // 23: signals stop the dial loop and end the connection it serves.
  ConnSlot slot;
  Context dial_stop;
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return Error::Sys("eventfd", errno);
  NotifySignals();
  std::thread signals([&slot, dial_stop, wake] {
    if (!WaitSignal(wake)) return;
    dial_stop.Cancel();
    MutexLock lock(slot.mu);
    if (slot.conn) slot.conn->Shutdown();
  });

  // 24, 25: dial control until asked to stop.
  log::Info("Node ready; dialing control", {{"addr", config->control_url}, {"id", config->node_id}});
  // A stream that control opened may still be read after the link has
  // ended; once the daemon is on its way out it answers 503 and leaves the
  // machine alone.
  cluster::Handler router = [shared, rpc = link::RPCHandler(machine)](cluster::Request& req,
                                                                      cluster::ResponseWriter& w) {
    if (!shared->work.Enter()) return w.WriteHeader(503);
    Defer leave([&] { shared->work.Leave(); });
    rpc(req, w);
  };
  // Transfers, terminals and execs run on a lane of their own.
  cluster::LinkOptions link_options;
  link_options.streams.long_lived = link::LongLived;
  link_options.streams.core = core;
  auto redial = std::chrono::duration_cast<std::chrono::steady_clock::duration>(host.redial);
  while (!dial_stop.Done()) {
    auto conn = cluster::Dial(config->control_url, tls ? &*tls : nullptr, host.dial_timeout);
    if (conn.ok()) {
      {
        MutexLock lock(slot.mu);
        if (dial_stop.Done()) {
          (*conn)->Shutdown();
          break;
        }
        slot.conn = *conn;
      }
      log::Info("Connected to control", {{"addr", config->control_url}});
      machine.ResetSyncSeq();
      Status served = cluster::ServeAgent(
          *conn, config->node_id, router,
          [link = shared->link](std::shared_ptr<cluster::HttpClient> c) { link->SetClient(c); },
          link_options);
      if (!served.ok()) log::Warn("Control connection failed", {{"error", served.error()}});
      {
        MutexLock lock(slot.mu);
        slot.conn->Shutdown();
        slot.conn.reset();
      }
      if (dial_stop.Done()) break;
      log::Warn("Control connection lost; redialing");
    }
    std::this_thread::sleep_for(redial);
  }

  // The signal task has done its part or is told to end now.
  uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  signals.join();
  ::close(wake);
  return Ok();
}

}  // namespace vennic::node
