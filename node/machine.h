// The machine: the one object of the node daemon that owns every app on
// this host. The daemon builds it once at start from the node
// configuration, the store and the host adapters (Services), and it lives
// until the process ends.
//
// The machine is split by area into source files, all members of this one
// class:
//   machine.cc       construction, host services, locks and marks, ids,
//                    tracked tasks, the global IPv6 probe
//   core.cc          SSH keys, port rules, waiting for an app's port
//   limits.cc        the memory, CPU and disk limits, kept in the settings
//   names.cc         names and paths of an app on the host
//   state.cc         the app-state cache, its measurement and its loop
//   snapshot_host.cc the snapshot service's callbacks into the machine
//   skeleton.cc      the starter files of a new app (skeleton.h)
//   mirror.cc        the registry mirror, heartbeats, the callbacks to
//                    control and the after-upgrade pass
//   deploy.cc        deploy, power and restart
//   exec.cc          exec, terminals and logs
//   files.cc         files, archives and snapshots of an app, renames and
//                    the engines' glue
//   reconcile.cc     the reconcile of desired state and the leftover pass
//   budget.cc        disk budgets and the quota sweeps
//   provision.cc     provisioning and deprovisioning
//   chat.cc          chat workspaces
//   move.cc          sending and receiving apps moved between nodes
//
// Thread safety: every public method may be called from any number of
// threads at once. The locks and what each guards are annotated beside the
// members below; the short locks are held only around their own fields and
// never while a host command runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/config.h"
#include "base/context.h"
#include "base/defer.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/handoff_lock.h"
#include "base/sync.h"
#include "homefs/homefs.h"
#include "node/api/agent.h"
#include "node/api/api.h"
#include "node/config/config.h"
#include "snapshot/service.h"
#include "system/btrfs/btrfs.h"
#include "system/nftables/nftables.h"
#include "system/podman/podman.h"
#include "system/run/runner.h"
#include "system/ssh/ssh.h"
#include "system/systemd/systemd.h"
#include "system/unixuser/unixuser.h"
#include "workspace/names.h"
#include "workspace/service.h"

#include "base/mutex.h"
#include "store/app.h"
#include "store/snapshot.h"

namespace vennic::store {
class Store;
}

namespace vennic::node {

// The in-container tool and the login shell of app accounts on the host.
using workspace::kAppToolPath;
// The firewall script the node last loaded, in the data directory: the
// package's boot unit loads it before any app unit starts.
inline constexpr const char* kKeptFirewallFile = "firewall.nft";
// Size of every app container's user-namespace range.
inline constexpr int64_t kIDCount = 65536;
using workspace::kFirstAppUID;
// Ordinary apps' uids follow from ports from kFirstAppPort on; the ports
// end at kLastAppPort, and with them the app range of uids.
inline constexpr int64_t kFirstAppPort = 10000;
inline constexpr int64_t kLastAppPort = 65535;
// At most this many workspace exports run at once node-wide; snapshot
// exports are not bounded.
inline constexpr std::ptrdiff_t kExportSlots = 4;
// What an app's subvolume, unit and container are named by: its id, or its
// name where the record has no id.
std::string IDOrName(const store::App& app);
// The name prefix of the short-lived snapshots a workspace export reads
// from, directly under the apps directory; the sweep deletes old ones.
inline constexpr std::string_view kExportPrefix = ".export-";

// The budget of the account with this uid: the quota group "1/" + uid.
std::string BudgetGroup(int64_t uid);
// The disk budget in MiB for a disk limit: the limit, or the default budget
// for mb <= 0.
int64_t DiskBudgetMB(int64_t mb);

// The host adapters handed to the machine. Each is built once and shared by
// every task; the machine keeps the set alive for its own lifetime.
struct Services {
  std::shared_ptr<btrfs::Interface> Btrfs;
  std::shared_ptr<systemd::Interface> Systemd;
  std::shared_ptr<podman::Interface> Container;
  std::shared_ptr<unixuser::Interface> User;
  std::shared_ptr<ssh::Interface> SSH;
  std::shared_ptr<nftables::Interface> Firewall;
  std::shared_ptr<run::Runner> Runner;
};

// The firewall table of a node: "vennic" for an empty node id or "local",
// else "vennic_" and the node id with every "-" made "_".
std::string FirewallTable(std::string_view node_id);

// The real adapters over runner: btrfs, systemd and podman run their tools
// through it; the account adapter (login shell kAppShell, group kAppsGroup),
// the key writer and the firewall start their programs themselves. The
// firewall refuses a bind address, source or range that is not one (the
// node configuration's validation has refused those already), and keeps
// every script it loaded at kept_firewall ("" for nowhere).
Result<Services> NewSystemServices(std::shared_ptr<run::Runner> runner, const std::string& node_id,
                                   const std::string& apps_bind_address,
                                   const std::vector<std::string>& allowed_from,
                                   const std::vector<int64_t>& forwarder_uids,
                                   const std::vector<std::string>& allow_private_cidrs,
                                   const std::string& kept_firewall);

// The view of the machine's limits that the status socket reads; 0 for an
// app without an entry.
class LimitReader {
 public:
  virtual ~LimitReader() = default;
  virtual int64_t DiskLimit(const std::string& name) = 0;
  virtual int64_t MemoryLimit(const std::string& name) = 0;
};

// The identity of an app that the assistant engine needs.
struct AppIdentity {
  int64_t uid = 0;
  int64_t gid = 0;  // the uid again
  std::string id;
};

// The two engines, held behind these seams so that each can be built and
// replaced on its own.
class ScreenshotEngine {
 public:
  virtual ~ScreenshotEngine() = default;
  // PNG bytes of the page.
  virtual Result<std::string> Capture(const api::ScreenshotSpec& spec) = 0;
};

class AssistantEngine {
 public:
  virtual ~AssistantEngine() = default;
  virtual Status RunTurn(const Context& ctx, const api::AssistantTurnSpec& spec,
                         const api::AssistantEventFn& emit) = 0;
  virtual Result<api::AssistantAnswer> Answer(const Context& ctx,
                                              const api::AssistantAnswerSpec& spec) = 0;
};

class Machine;

// What the machine hands an engine builder.
struct EngineEnv {
  const nodeconfig::Config* config = nullptr;
  run::Runner* runner = nullptr;
  std::string previews_dir;  // "previews" in data-dir
  std::string app_tool;      // kAppToolPath
  // An app's uid (also its gid) and identifier from the store.
  std::function<Result<AppIdentity>(const std::string& name)> identity;
};

// Builders of the engines; a missing builder leaves that engine absent.
struct Engines {
  std::function<std::unique_ptr<ScreenshotEngine>(const EngineEnv&)> screenshot;
  std::function<std::unique_ptr<AssistantEngine>(const EngineEnv&)> assistant;
};

// The pace of the state loop and of the refreshes after a change. The
// defaults are the daemon's; tests shorten them.
struct StateTiming {
  Duration loop_interval = std::chrono::seconds(30);
  Duration followup_interval = std::chrono::seconds(2);
  int followup_rounds = 20;
  Duration command_limit = std::chrono::seconds(2);  // each external call of a measurement
};

struct MachineOptions {
  Engines engines;
  StateTiming timing;
  // Measures global IPv6 once at construction; the default lists the host's
  // interfaces.
  std::function<bool()> probe_ipv6;
};

// The last CPU sample of each app and the percentage computed from them.
// Safe for concurrent use.
class CPUMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // The app's CPU use in percent of one CPU between its last sample and
  // this one; a sample younger than 5 seconds is answered again.
  int64_t Percent(const std::string& name, Duration cpu_time, Clock::time_point now);
  // Forgets the samples of every app not in names.
  void Keep(const std::set<std::string>& names);

 private:
  struct Sample {
    Duration cpu_time{0};
    Clock::time_point at;
    int64_t percent = 0;
  };
  Mutex mu_;
  std::map<std::string, Sample> samples_ GUARDED_BY(mu_);
};

// Public: the three interfaces it implements and what the daemon calls at
// start-up and on its way out. The entry points for tests and benchmarks
// are the TEST_ members at the end of the public part.
class Machine : public LimitReader, public api::NodeAgent, public api::SystemLogReader {
 public:
  // Builds the machine; it cannot fail and starts nothing. The store must
  // outlive it.
  static std::unique_ptr<Machine> New(std::shared_ptr<const nodeconfig::Config> config,
                                      store::Store* store, Services services,
                                      MachineOptions options = {});
  // Ends the follow-up refreshes and waits for every task the machine
  // started; the daemon destroys it on the way out, once its own loops
  // have ended and before it closes the store.
  ~Machine() override;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // ---- construction, services and locks (machine.cc) ----

  // Records the callbacks to control (null: none).
  void SetControlSink(std::shared_ptr<api::ControlSink> sink);

  // An app's lock and a budget group's claim, held until they go out of
  // scope; defined below the class.
  class HeldAppLock;
  class HeldBudget;

  // Asks the long passes over the apps (disk usage, the desired apps of a
  // reconcile; the after-upgrade pass has a stop of its own) to end before
  // their next app: the daemon
  // calls it on its way out, so a stop does not wait for a whole pass.
  void Stop();

  // ---- keys and port rules (core.cc) ----

  // Checks the app keys (not the profile keys), then writes both, app keys
  // first, into the managed block of the app's authorized keys.
  vennic::Status SetKeys(const std::string& name, const std::vector<std::string>& app_keys,
                         const std::vector<std::string>& profile_keys) override;
  // Rewrites the node firewall's port rules from the apps in the store, with
  // the proxy addresses control sent (now or before a restart); until it has
  // sent any, the rules loaded before stay, as rules without them would cut
  // the apps off from the proxies. Failures are logged.
  void ReloadKnownPortRules();

  // ---- limits (limits.cc) ----
  //
  // Kept in memory and in the node's settings: a restart starts from the
  // limits control set last.

  void SetMemoryLimit(const std::string& name, int64_t mb) override;
  void SetCPULimit(const std::string& name, int64_t cpu_milli) override;
  int64_t MemoryLimit(const std::string& name) override;
  int64_t DiskLimit(const std::string& name) override;

  // ---- app state cache (state.cc) ----

  // Fills the cache with guessed states from the store once at start.
  void SeedStates();
  // Refreshes now and then at every loop interval until stop ends.
  void StateLoop(const Context& stop);
  // The named apps' states: from the cache when it is at most max_age old
  // (a positive max_age), else measured now.
  std::map<std::string, api::State> States(const std::vector<std::string>& names,
                                           Duration max_age) override;

  // ---- registry mirror, heartbeats, callbacks, after-upgrade (mirror.cc) ----

  vennic::Status Sync(const api::SyncState& state) override;
  api::Heartbeat Heartbeat() override;
  // Sets the recorded mirror sequence back to 0 (a new control connection).
  void ResetSyncSeq();
  // Fires when the first registry mirror has been applied.
  const Latch& Synced() const { return synced_; }
  // Brings every powered-on ordinary app up once after a version change;
  // the names brought up. It waits until the limits are known; when stop
  // ends first (or between two apps) it ends early without recording the
  // version, so that the next start runs it again.
  Result<std::vector<std::string>> RestartStaleAgents(const std::string& version,
                                                      const Context& stop = Context());

  // ---- deploy, power and restart (deploy.cc) ----

  Result<std::string> Up(const std::string& name) override;
  Result<std::string> PowerOn(const std::string& name) override;
  Result<std::string> Ensure(const std::string& name) override;
  vennic::Status Down(const std::string& name) override;
  vennic::Status Restart(const std::string& name) override;
  vennic::Status RestartApp(const std::string& name) override;
  vennic::Status StopApp(const std::string& name) override;
  vennic::Status StartApp(const std::string& name) override;
  Result<std::string> Status(const std::string& name) override;
  // Start-up: apps-dir secured, then its private bind at dir, nosuid and nodev.
  vennic::Status MountRawAppsView(const std::string& dir);
  vennic::Status EnsureWorkspaceBase();
  void PruneOldWorkspaceImages();

  // ---- exec, terminals and logs (exec.cc) ----

  Result<api::ExecResult> Exec(const Context& ctx, const std::string& name, const std::string& command,
                               Duration limit) override;
  Result<std::unique_ptr<api::TerminalSession>> Terminal(const std::string& name) override;
  Result<std::string> Logs(const std::string& name, int64_t lines) override;
  Result<std::string> SystemLogs(int64_t lines) override;

  // ---- files, archives, snapshots, renames, engines (files.cc) ----

  Result<homefs::Listing> ListFiles(const std::string& name, const std::string& path) override;
  Result<homefs::FileInfo> StatFile(const std::string& name, const std::string& path) override;
  bool FileExists(const std::string& name, const std::string& path) override;
  Result<std::string> ReadFile(const std::string& name, const std::string& path) override;
  Result<std::unique_ptr<api::ReadCloser>> OpenFile(const std::string& name, const std::string& path) override;
  Result<std::string> ReadFileMax(const std::string& name, const std::string& path,
                                  int64_t max_bytes) override;
  vennic::Status WriteFile(const std::string& name, const std::string& path, std::string_view data,
                           uint32_t mode) override;
  vennic::Status WriteFileFrom(const std::string& name, const std::string& path, Reader& in,
                               uint32_t mode) override;
  vennic::Status MakeDir(const std::string& name, const std::string& path) override;
  vennic::Status MoveFile(const std::string& name, const std::string& path,
                          const std::string& new_path) override;
  vennic::Status DeleteFile(const std::string& name, const std::string& path) override;
  Result<std::vector<std::string>> ExtractTar(const std::string& name, Reader& tar) override;
  Result<std::unique_ptr<api::ReadCloser>> ArchiveWorkspace(const std::string& name,
                                                            const archive::Format& format) override;
  Result<std::unique_ptr<api::ReadCloser>> ArchiveSnapshot(const std::string& name,
                                                           const std::string& snapshot_id,
                                                           const archive::Format& format) override;
  Result<store::Snapshot> TakeSnapshot(const std::string& name, const std::string& label,
                                       bool automatic) override;
  vennic::Status DeleteSnapshot(const std::string& name, const std::string& snapshot_id) override;
  vennic::Status Rollback(const std::string& name, const std::string& snapshot_id) override;
  Result<std::vector<store::Snapshot>> Snapshots() override;
  vennic::Status Rename(const std::string& name, const std::string& new_name,
                        const std::string& id) override;
  Result<api::AssistantAnswer> AnswerAssistant(const Context& ctx,
                                               const api::AssistantAnswerSpec& spec) override;
  vennic::Status RunAssistantTurn(const Context& ctx, const api::AssistantTurnSpec& spec,
                                  const api::AssistantEventFn& emit) override;
  Result<std::string> Screenshot(const api::ScreenshotSpec& spec) override;

  // ---- reconcile and the leftover pass (reconcile.cc) ----

  // Applies the desired state (none: only the leftover pass), runs one
  // leftover pass and reloads the port rules; the leftovers removed: unit
  // ids, then container ids, subvolume names and account names.
  std::vector<std::string> Reconcile(const std::optional<api::DesiredState>& desired) override;

  // ---- disk budgets and quota sweeps (budget.cc) ----

  void SetDiskLimit(const std::string& name, int64_t mb) override;
  // Start-up: simple quotas on the apps directory; a failure is logged.
  void EnableDiskBudgets();
  void DiskUsageLoop(const Context& stop);
  // Destroys stale quota groups and old export snapshots every period.
  void QgroupSweepLoop(Duration period, const Context& stop);

  // ---- provisioning and deprovisioning (provision.cc) ----

  vennic::Status Provision(const api::ProvisionSpec& spec) override;
  void Deprovision(const api::DeprovisionSpec& spec) override;

  // ---- chat workspaces (chat.cc) ----

  vennic::Status ReleaseChatRuntime(const std::string& name) override;
  vennic::Status PrepareServing(const std::string& name) override;
  // Start-up: releases the chat containers found running; their names.
  Result<std::vector<std::string>> ReleaseLeakedChatRuntimes();

  // ---- moves between nodes (move.cc) ----

  Result<std::string> AppBaseUUID(const std::string& name, const std::string& id) override;
  Result<bool> AppSubvolumeExists(const std::string& name, const std::string& id) override;
  Result<bool> BaseExists(const std::string& base_uuid) override;
  vennic::Status SendAppSubvolume(const Context& ctx, const std::string& name, const std::string& id,
                                  Writer& out) override;
  vennic::Status SendBaseSubvolume(const Context& ctx, const std::string& base_uuid,
                                   Writer& out) override;
  vennic::Status ReceiveApp(const Context& ctx, const api::ProvisionSpec& spec,
                            Reader& stream) override;
  vennic::Status ReceiveBase(const Context& ctx, const std::string& base_uuid,
                             Reader& stream) override;

  // ---- for testing ----
  //
  // Entry points for the tests and benchmarks only: the daemon, the link
  // and the status socket never call them. A TEST_ member that names a
  // private member without the prefix does what that member does (its
  // contract is beside it below).

  // The pace of the budget and teardown waits. The defaults are the
  // daemon's; tests shorten them.
  struct BudgetTiming {
    Duration usage_interval = std::chrono::minutes(5);  // disk usage refresh
    Duration destroy_limit = std::chrono::seconds(60);  // gentle budget destroy
    Duration destroy_pause = std::chrono::seconds(5);
    Duration teardown_limit = std::chrono::seconds(30);  // waiting for a same-name teardown
    Duration teardown_pause = std::chrono::milliseconds(200);
    // The clock that export snapshots are aged by; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
  };
  void TEST_SetBudgetTiming(const BudgetTiming& timing);
  // Installs the observer of state changes (null: none).
  void TEST_OnStateChanged(std::function<void(const std::string&)> fn);
  // Waits until every task StartBackground started has ended.
  void TEST_WaitBackground();
  // Fires once the limits control set are known: read back at construction,
  // or recorded by a reconcile with a desired state.
  const Latch& TEST_LimitsKnown() const { return limits_known_; }
  // One leftover pass keeping the store's apps; the same list as Reconcile.
  std::vector<std::string> TEST_RemoveLeftovers() { return removeLeftovers(std::nullopt); }
  // While the result lives on this thread, provisioning on it leaves the
  // port rules alone (see DeferredPortRules).
  static auto TEST_DeferPortRules() { return DeferredPortRules(); }
  // The supervisor's state word and the time of its state file (Unix ms).
  struct ProcessState {
    std::string word;
    int64_t modified_ms = 0;
  };
  ProcessState TEST_AppProcessState(const std::string& name);
  // The cached state of one app, if there is one.
  std::optional<api::State> TEST_MeasuredState(const std::string& name);
  // Exclusive use in KiB of the budget of the app's account.
  Result<int64_t> TEST_MeasureDiskKB(const std::string& name);
  CPUMeter& TEST_CPU() { return cpu_; }
  const homefs::Service& TEST_HomeFS() const { return homefs_; }
  snapshot::Service& TEST_SnapshotService() { return *snapshots_; }
  ScreenshotEngine* TEST_Shots() { return shots_.get(); }
  AssistantEngine* TEST_Sandbox() { return sandbox_.get(); }

  std::shared_ptr<api::ControlSink> TEST_ControlSink() { return ControlSink(); }
  void TEST_SetTearingDown(const std::string& name, bool on) { SetTearingDown(name, on); }
  bool TEST_IsTearingDown(const std::string& name) { return IsTearingDown(name); }
  Result<workspace::IDs> TEST_LookupIDs(const std::string& name) { return LookupIDs(name); }
  bool TEST_UserExists(const std::string& name) { return UserExists(name); }
  Result<AppIdentity> TEST_Identity(const std::string& name) { return Identity(name); }
  bool TEST_IPv6() const { return IPv6(); }
  workspace::Service& TEST_Workspace() { return Workspace(); }
  run::Runner& TEST_Runner() { return Runner(); }
  void TEST_StartBackground(std::function<void()> fn) { StartBackground(std::move(fn)); }
  void TEST_ReconcilePortRules() { ReconcilePortRules(); }
  void TEST_SetProxyAddrs(std::vector<std::string> addrs) { setProxyAddrs(std::move(addrs)); }
  bool TEST_WaitForApp(int64_t port) { return waitForApp(port); }
  void TEST_RecordDiskLimit(const std::string& name, int64_t mb) { RecordDiskLimit(name, mb); }
  int64_t TEST_CPULimit(const std::string& name) { return CPULimit(name); }
  Result<std::string> TEST_UnitName(const std::string& name) { return UnitName(name); }
  Result<std::string> TEST_ContainerName(const std::string& name) { return ContainerName(name); }
  Result<std::string> TEST_AppSubvolume(const std::string& name) { return AppSubvolume(name); }
  Result<homefs::Dir> TEST_AppFiles(const std::string& name) { return AppFiles(name); }
  void TEST_UseRawAppsView(const std::string& dir) { UseRawAppsView(dir); }
  std::string TEST_AppsRoot() { return AppsRoot(); }
  Result<std::string> TEST_SnapshotPath(const std::string& name, const std::string& snapshot_id) {
    return SnapshotPath(name, snapshot_id);
  }
  void TEST_StateChanged(const std::string& name) { stateChanged(name); }
  void TEST_RefreshLocal() { refreshLocal(); }
  void TEST_NotifyPower(const std::string& name, bool powered_off) {
    notifyPower(name, powered_off);
  }
  void TEST_NotifyUsage(const std::string& name, int64_t disk_kb) { notifyUsage(name, disk_kb); }
  void TEST_SnapshotsChanged(const std::string& name) { SnapshotsChanged(name); }
  vennic::Status TEST_EnsureBudget(const store::App& app) { return ensureBudget(app); }
  std::function<void()> TEST_MarkSending(const std::string& id) { return markSending(id); }
  void TEST_DestroyBudgetGently(int64_t uid) { destroyBudgetGently(uid); }
  std::function<void()> TEST_LockApp(const std::string& name) { return LockApp(name); }
  // Defined in budget.cc, where HeldBudget is complete.
  HeldBudget TEST_ClaimBudget(const std::string& group);
  vennic::Status TEST_RefreshDiskUsage() { return RefreshDiskUsage(); }
  void TEST_SweepStaleQgroups() { SweepStaleQgroups(); }
  int TEST_SweepExportSnapshots() { return SweepExportSnapshots(); }
  vennic::Status TEST_EnsureChatWorkspace(const std::string& name) {
    return ensureChatWorkspace(name);
  }

 private:
  // The helpers below serve only the area files named beside them.

  // ---- locks and claims (machine.cc, budget.cc) ----

  // Takes the app's lock as a HeldAppLock does, for a holder that hands
  // the release on (the snapshot service): call the result once, from any
  // thread. The lock is also released when the last copy of the result goes.
  std::function<void()> LockApp(const std::string& name);
  // Claims the budget group for an operation that is making or filling it
  // (provisioning, a receive, a chat's first use); the sweep and the
  // gentle destroy of a teardown leave a claimed group alone. Taking it
  // waits for a destroy under way; the claim ends with the result.
  HeldBudget claimBudget(const std::string& group);

  // ---- services, keys and port rules (machine.cc, core.cc) ----
  std::shared_ptr<api::ControlSink> ControlSink();
  void SetTearingDown(const std::string& name, bool on);
  bool IsTearingDown(const std::string& name);
  // The user-namespace ids of the app's container: the account's uid and
  // gid and the count 65536.
  Result<workspace::IDs> LookupIDs(const std::string& name);
  bool UserExists(const std::string& name);
  // An app's uid (also as gid) and identifier from the store.
  Result<AppIdentity> Identity(const std::string& name);
  bool IPv6() const { return ipv6_; }
  workspace::Service& Workspace() { return *workspace_; }
  run::Runner& Runner() { return *services_.Runner; }
  // Starts fn as a tracked background task; the destructor waits until
  // every such task has ended.
  void StartBackground(std::function<void()> fn);
  // Rewrites the node firewall's port rules from the apps in the store;
  // failures are logged.
  void ReconcilePortRules();
  // After one app's account was made (uid: its uid) or removed (nullopt),
  // changes only that app's entry of the port rules, to what
  // ReconcilePortRules would give; a failed change, or one whose port is not
  // known, reloads them whole. Under DeferredPortRules it does nothing.
  void PortRuleChanged(const std::string& name, std::optional<int64_t> uid);
  // While one lives on a thread, provisioning on that thread leaves the port
  // rules to the reconcile running there, which reloads them once at its end
  // instead of once per app.
  class DeferredPortRules {
   public:
    DeferredPortRules();
    ~DeferredPortRules();
    DeferredPortRules(const DeferredPortRules&) = delete;
    DeferredPortRules& operator=(const DeferredPortRules&) = delete;
    static bool Active();
  };
  // Replaces the proxy addresses the port rules admit, and keeps them in
  // the node's settings for the next start.
  void setProxyAddrs(std::vector<std::string> addrs);
  // Whether the app's port accepted a connection within 20 seconds.
  bool waitForApp(int64_t port);
  // The lock held across every command run in an app container.
  Mutex& ExecLock() RETURN_CAPABILITY(exec_mu_) { return exec_mu_; }
  // Takes the exec lock, or gives up (false, not held) once ctx ends.
  bool lockExecUnlessDone(const Context& ctx) TRY_ACQUIRE(true, exec_mu_);
  // Writes keys as they are into the app's authorized keys.
  vennic::Status writeKeys(const std::string& name, const std::vector<std::string>& keys);
  // The same into the home dir, for an app the store may not know yet.
  vennic::Status writeKeysIn(const homefs::Dir& dir, const std::string& name,
                             const std::vector<std::string>& keys);

  // ---- names and paths (names.cc) ----
  // Each fails when the app's identifier cannot be known (see AppID).
  Result<std::string> UnitName(const std::string& name);
  Result<std::string> ContainerName(const std::string& name);
  // apps-dir joined with the identifier.
  Result<std::string> AppSubvolume(const std::string& name);
  // The app home: apps root / identifier, relative "home/app".
  Result<homefs::Dir> AppFiles(const std::string& name);
  // Records the raw apps view as the apps root (nothing is mounted).
  void UseRawAppsView(const std::string& dir);
  std::string AppsRoot();
  // apps-dir / ".snapshots" / identifier / snapshot id.
  Result<std::string> SnapshotPath(const std::string& name, const std::string& snapshot_id);
  // The app's identifier, or the name itself when the store has no such
  // app; any other failure of the store is the error, since a path built
  // from the name could be another app's.
  Result<std::string> AppID(const std::string& name);
  homefs::Dir appFilesByID(const std::string& id);
  std::string appSubvolumeByID(const std::string& id);
  // The app's "vennic.yml", read confined (at most 64 KiB) and validated.
  Result<app::Config> LoadAppConfig(const std::string& name);
  Result<app::Config> loadAppConfigIn(const homefs::Dir& home);
  // apps-dir / ".snapshots" / identifier; SnapshotPath is one snapshot there.
  Result<std::string> snapshotsRoot(const std::string& name);
  std::string snapshotsRootByID(const std::string& id);

  // ---- app state cache (state.cc) ----
  // Marks the app's state stale and starts the follow-up refreshes.
  void stateChanged(const std::string& name);
  // A full refresh of the cache; returns at once when one is running.
  void refreshLocal();
  std::map<std::string, api::State> measureStates(const std::vector<std::string>& names);
  std::map<std::string, std::string> nameByID();

  // ---- registry mirror, heartbeats, callbacks (mirror.cc) ----
  // The callbacks to control, each a no-op without a sink. They leave
  // through callControl: never from a thread that holds the app's lock.
  void notifyPower(const std::string& name, bool powered_off);
  void notifyUsage(const std::string& name, int64_t disk_kb);
  // Sends the app's snapshot records, newest first, as they are when the
  // callback leaves; a failed listing is logged and sends nothing.
  void SnapshotsChanged(const std::string& name);

  // ---- deploy (deploy.cc) ----
  // Reads the app's configuration, takes the pre-deploy snapshot when
  // asked, and applies both with a reload; the caller holds the app's lock.
  Result<std::string> deploy(const std::string& name, bool pre_snapshot);
  // Composes the app's container recipe, recreates the container when its
  // configuration label differs (or, with recreate_known, because the
  // caller has already found that it must), then starts, restarts, reloads
  // or leaves the unit; the message says which.
  Result<std::string> apply(const store::App& app, const std::optional<app::Config>& cfg,
                            bool reload, bool recreate_known = false);
  // Takes the app's lock for deploy, and after a deploy waits for the app's port.
  Result<std::string> upTakingAppLock(const std::string& name, bool pre_snapshot);
  vennic::Status startOrEnableUnit(const store::App& app);
  // Whether the app's unit is active; fails when its name cannot be known.
  Result<bool> isActive(const std::string& name);
  // Sends a signal (by name, e.g. "SIGHUP") to the app's supervisor.
  vennic::Status signalAgent(const std::string& name, const std::string& signal);
  // The access list of the app subvolume id's root: the account uid (none
  // when negative) passes it, no other app account does.
  // The subvolume may be a staged one, named id + suffix.
  vennic::Status guardAppRoot(const std::string& id, int64_t uid, std::string_view suffix = "");
  // Every app subvolume's root, each passed by the account whose home lies
  // in it under apps-dir or the raw view at raw_view.
  void guardAppRoots(const std::string& raw_view);
  // The access list of apps-dir: search for the uid of every app whose
  // subvolume is among names (account_uids, by subvolume, before the
  // store's records) and of creating, the app whose container is being made.
  // Fails, saying why, when the list does not fit one extended attribute.
  vennic::Status guardAppsDir(const std::vector<std::string>& names,
                              const std::map<std::string, int64_t>& account_uids,
                              std::optional<int64_t> creating);

  // ---- disk budgets (budget.cc) ----
  // Creates the app's budget group when missing, assigns its subvolume and
  // caps it at the app's disk limit.
  vennic::Status ensureBudget(const store::App& app);
  // Marks a send of the app id under way until the result is called; the
  // leftover pass leaves the basis of such a send alone.
  std::function<void()> markSending(const std::string& id);
  // Destroys the group "1/"+uid once it is empty, trying for a while; gives
  // up at once when an operation claims the group meanwhile.
  void destroyBudgetGently(int64_t uid);
  // Measures every app's disk use, records it and reports it to control.
  vennic::Status RefreshDiskUsage();
  // Destroys, on first sight, the groups of vanished subvolumes, and the
  // budgets that no app owns in two sweeps in a row and nothing claimed
  // in between.
  void SweepStaleQgroups();
  // Deletes export snapshots made (or, for those of an earlier run, first
  // seen) over an hour ago; the number deleted.
  int SweepExportSnapshots();
  // The quota groups and subvolume ids of apps-dir as one read found them,
  // so that a pass over many apps runs only the budget commands that change
  // something.
  struct QuotaView {
    std::map<std::string, btrfs::Qgroup> groups;
    std::map<std::string, std::string> subvolume_ids;  // by app identifier
  };
  // One qgroup table and one subvolume list; nullopt when either fails.
  std::optional<QuotaView> readQuotaView();
  // ensureBudget; with a view, only what it shows amiss; with the pass's
  // accounts, the uid from them.
  vennic::Status ensureBudget(const store::App& app, const QuotaView* view,
                              const unixuser::PassView* accounts = nullptr);
  vennic::Status assignToGroup(const std::string& subvolume, const std::string& group);

  // ---- provisioning (provision.cc) ----
  // Waits (up to 30 seconds) for a teardown of the same name to end; an
  // error when it still runs then, as it could delete what the caller makes.
  vennic::Status awaitTeardown(const std::string& name);
  // Writes the app's keys, then makes its account: the account in place
  // means the provisioning is complete.
  vennic::Status createUserAndKeys(const api::ProvisionSpec& spec);
  // Undoes a failed provisioning: the account, then the subvolume.
  void provisionRollback(const api::ProvisionSpec& spec);

  // ---- reconcile (reconcile.cc) ----
  // The ids whose host items a leftover pass never touches, and the things
  // desired apps own beyond their ids.
  struct KeepSet {
    std::set<std::string> ids;
    std::set<std::string> budgets;    // "1/" + uid
    std::set<std::string> bases;      // base UUIDs
    std::set<std::string> snapshots;  // snapshot ids
  };
  // True when it changed a recorded limit.
  bool applyDesired(const std::vector<api::AppDesired>& apps);
  vennic::Status healAppHome(const std::string& name, const std::string& id,
                             const std::string& current_home);
  // A desired app without an account of its name whose account a rename
  // cut short left under another name (the app's home and uid): gives that
  // account the app's name back. homes: app account name to home. True
  // when the app has its account now.
  bool takeNameBack(const api::AppDesired& d, const std::map<std::string, std::string>& homes);
  // One leftover pass, keeping what keep names (none: what the store's apps
  // own); the leftovers removed, as Reconcile lists them.
  std::vector<std::string> removeLeftovers(std::optional<KeepSet> keep);
  // Records key in the running pass; whether the previous pass had it.
  bool confirmOrphan(const std::string& key);
  // One pass's view of the machine, for the kinds of leftover (leftovers.h).
  friend class LeftoverPass;
  // The app id of an account home under apps-dir or the raw apps view; ""
  // when it lies elsewhere.
  std::string idFromPoolHome(const std::string& home);
  // The same with the raw view at raw_view ("" for none).
  std::string idFromPoolHome(const std::string& home, const std::string& raw_view);
  Mutex orphan_pass_mu_;  // held for a whole leftover pass

  // ---- deploy (deploy.cc) ----
  // The create arguments of the app's container and their configuration hash.
  struct Recipe {
    std::vector<std::string> args;
    std::string hash;
  };
  Recipe containerRecipe(const store::App& app, const std::optional<app::Config>& cfg,
                         const workspace::IDs& ids);
  // The "vennic.config" label of the app's container, trimmed; an error when
  // the container cannot be inspected (it is missing).
  Result<std::string> configLabel(const std::string& name);
  // Recreates the container of an app whose unit is active when its recipe
  // (after a limit changed) no longer matches; an app that is not running
  // or has no container is left alone.
  vennic::Status applyLimitsLocked(const std::string& name) REQUIRES(appLock(name));

  // ---- limits and proxy addresses kept across a restart (limits.cc, core.cc) ----
  // Records the disk limit only (the budget is not touched).
  void RecordDiskLimit(const std::string& name, int64_t mb);
  int64_t CPULimit(const std::string& name);
  void saveLimits();
  void restoreLimits();
  // Records an app's three limits without saving them; whether they changed,
  // and whether its memory or CPU limit did.
  struct LimitsChange {
    bool any = false;
    bool memory_or_cpu = false;
  };
  LimitsChange recordLimits(const api::AppDesired& d);
  // Caps the app's budget group at the recorded disk limit.
  void applyDiskBudget(const std::string& name, int64_t mb, const QuotaView* view = nullptr,
                       const unixuser::PassView* accounts = nullptr);
  // A reconcile with a desired state has recorded every desired app's
  // limits, changing some or none; they are saved once for all.
  void limitsReceived(bool changed);
  void restoreProxyAddrs();
  // Whether the proxy addresses are known (sent now or before a restart).
  bool proxyAddrsKnown();

  // ---- files (files.cc) ----

  // The app home for the file operations; refused when the identifier (or
  // the name standing in for it) is not a single safe path element.
  Result<homefs::Dir> appHome(const std::string& name);

  // The archive of dir in format, written by a background task into an
  // in-memory pipe; cleanup (may be empty) runs when the archive has ended,
  // however it ended, before the reader sees the end. Closing the stream
  // waits for the task; the task is tracked, so every stream must be closed
  // (or destroyed) before the machine is.
  std::unique_ptr<api::ReadCloser> pipeArchive(homefs::Dir dir, archive::Format format,
                                               std::function<void()> cleanup);
  // Renames the account, retrying while a process still uses it.
  vennic::Status renameUser(const std::string& old_name, const std::string& new_name);
  // Moves the memory and disk limits and the cached state to the new name.
  void renameCaches(const std::string& old_name, const std::string& new_name);
  // Why the account called name is not the one a rename of the app id cut
  // short left under that name (foreignAccount's rules, and the uid the
  // store gives the app); nullopt when it is. uid is the app's, -1 unknown.
  std::optional<std::string> foreignRenamed(const std::string& name, const std::string& id,
                                            int64_t uid);
  // The uid the store gives the app id; -1 when it has none.
  int64_t storedUID(const std::string& id);

  // ---- disk budgets, provisioning, chat workspaces (budget.cc, provision.cc, chat.cc) ----
  // Makes a chat's budget, subvolume and account on first use; nothing for
  // other kinds or an existing workspace.
  vennic::Status ensureChatWorkspace(const std::string& name);

  BudgetTiming budgetTiming();
  std::chrono::steady_clock::time_point budgetNow();
  // The number of claims ever made on the group.
  uint64_t budgetClaims(const std::string& group);
  void destroyBudgetGently(int64_t uid, uint64_t claims_before);
  // Records when an export snapshot was made, and forgets it.
  void noteExport(const std::string& path);
  void forgetExport(const std::string& path);
  // 12 lowercase hexadecimal digits: identifiers name paths under the apps
  // directory, so one from outside must be one before it is joined in.
  static bool isAppID(std::string_view id);
  // The refusal of an identifier that is not one (what names it, e.g. "seed
  // app identifier"); Ok for one that is.
  static vennic::Status checkAppID(std::string_view id, std::string_view what = "app identifier");
  // Caps the group "1/"+uid at mb, or at the default budget for mb <= 0.
  vennic::Status capBudget(const std::string& group, int64_t mb);
  // Creates the group when missing (a failure is left to the cap) and caps
  // it as capBudget does.
  vennic::Status createBudget(const std::string& group, int64_t mb);
  void sweepExports();

  BudgetTiming budget_timing_ GUARDED_BY(budget_timing_mu_);
  // Export snapshots by path: when this process made them or first saw them.
  std::map<std::string, std::chrono::steady_clock::time_point> exports_seen_ GUARDED_BY(exports_mu_);

  // Held while a claim is taken or released and across each destroy of a
  // budget by the sweep or a teardown, so no destroy runs on a group
  // being claimed.
  Mutex budget_mu_;
  std::map<std::string, int> budget_holds_ GUARDED_BY(budget_mu_);  // claims held now
  std::map<std::string, uint64_t> budget_claims_ GUARDED_BY(budget_mu_);  // claims ever made
  // The budgets no app owned in the last sweep, with their claim counts then.
  std::map<std::string, uint64_t> unowned_budgets_ GUARDED_BY(budget_mu_);

  // ---- ownership (names.cc) ----

  // Why the account called name is not the account of the app id on this
  // node (its home the app's home, its uid in the app range); nullopt when
  // it is, or when there is no such account.
  std::optional<std::string> foreignAccount(const std::string& name, const std::string& id);
  // Why the identifier is not the app's own: not an identifier, or the
  // store or another app account gives it to another app; nullopt else.
  std::optional<std::string> foreignID(const std::string& name, const std::string& id);
  // Whether home is the home of the app id, under the apps directory or
  // the raw apps view.
  bool isHomeOf(const std::string& home, const std::string& id);
  // What the account called name is to the app id whose uid is uid.
  enum class AccountKind {
    kNone,     // there is no such account
    kOwn,      // the app's own: its home the home of id, its uid and gid uid
    kForeign,  // anything else
  };
  AccountKind accountOf(const std::string& name, const std::string& id, int64_t uid);
  // Refuses a uid that no app account may have: one outside the app range,
  // or, for an ordinary app, one that is not the uid of its port; and one
  // that is another app's (an app of another name in the store, by its
  // recorded uid or its port's, or an account of another name). Checked
  // before an account is made, as making it replaces the group of that id,
  // and before any budget is touched, as the uid names one.
  vennic::Status checkAppUID(const std::string& name, std::string_view kind, int64_t port,
                             int64_t uid);

  // ---- move (move.cc) ----

  // The base an app's move streams are incremental on: its path and key,
  // both empty when the app has none.
  struct MoveBase {
    std::string path;
    std::string key;
  };
  Result<MoveBase> appBaseSubvolume(const std::string& name, const std::string& id);
  // The live app subvolumes and the snapshots by UUID, the first found
  // (live ones in name order, then snapshots) for a UUID seen twice.
  std::map<std::string, std::string> subvolumesByUUID();
  // Deletes the subvolumes in a move staging directory, then the directory
  // itself when every deletion succeeded.
  void cleanMoveStaging(const std::string& dir);
  // The leftover pass's step for a move staging of the app id (a send's
  // basis, or a receive's staging when receive): unless such a move of it
  // is under way, records key and runs drop when the last pass recorded it
  // too. True when drop ran.
  bool dropUnlessMoving(const std::string& id, bool receive, const std::string& key,
                        const std::function<void()>& drop);
  std::map<std::string, int> sends_ GUARDED_BY(moves_mu_);  // sends under way by app id
  // Puts what a receive left in staging under the app's names; the
  // snapshot identifiers restored.
  Result<std::set<std::string>> placeReceived(const api::ProvisionSpec& spec,
                                              const std::string& staging,
                                              const std::string& group);

  // Why the app id lives on this node (its container exists, or its unit
  // runs, failed or is enabled); nullopt when it does not. An error when
  // the containers or units cannot be listed.
  Result<std::optional<std::string>> liveHere(const std::string& id);

  class SnapshotHost;
  std::unique_ptr<snapshot::Host> makeSnapshotHost();

  Machine(std::shared_ptr<const nodeconfig::Config> config, store::Store* store, Services services,
          MachineOptions options);

  ProcessState processStateIn(const homefs::Dir& home);
  std::optional<std::map<std::string, api::State>> fromCache(
      const std::vector<std::string>& names, Duration max_age);

  // Fields in the order the record lists them.
  std::shared_ptr<const nodeconfig::Config> config_;  // read-only
  store::Store* store_;
  Services services_;  // the runner and the six adapters, shared
  homefs::Service homefs_;
  std::unique_ptr<snapshot::Host> snapshot_host_;
  std::unique_ptr<snapshot::Service> snapshots_;
  std::unique_ptr<workspace::Service> workspace_;
  std::unique_ptr<ScreenshotEngine> shots_;   // may be null
  std::unique_ptr<AssistantEngine> sandbox_;  // may be null
  std::string raw_apps_dir_ GUARDED_BY(raw_view_mu_);
  bool ipv6_ = false;                         // measured once, read-only after
  std::shared_ptr<api::ControlSink> sink_ GUARDED_BY(sink_mu_);
  Latch synced_;
  int64_t sync_seq_ GUARDED_BY(mirror_mu_) = 0;
  std::function<void(const std::string&)> on_state_changed_ GUARDED_BY(observer_mu_);
  std::map<std::string, int64_t> memory_mb_ GUARDED_BY(limits_mu_);
  std::map<std::string, int64_t> disk_mb_ GUARDED_BY(limits_mu_);
  std::map<std::string, int64_t> cpu_milli_ GUARDED_BY(limits_mu_);
  CPUMeter cpu_;
  TaskGroup background_;
  // Teardowns under way per name (never 0: a name goes when its last
  // teardown ends).
  std::map<std::string, int> teardowns_ GUARDED_BY(marks_mu_);
  // Chats whose workspace this process made or found complete, with their
  // port rules written since.
  std::set<std::string> chats_ready_ GUARDED_BY(marks_mu_);
  std::map<std::string, api::State> state_cache_ GUARDED_BY(state_mu_);
  std::optional<std::chrono::steady_clock::time_point> state_fresh_ GUARDED_BY(state_mu_);
  bool state_refreshing_ GUARDED_BY(state_mu_) = false;
  // Identifiers whose receive is running: their staging is in use.
  std::set<std::string> receiving_ GUARDED_BY(moves_mu_);
  std::set<std::string> orphans_last_pass_ GUARDED_BY(orphan_mu_);
  std::set<std::string> orphans_this_pass_ GUARDED_BY(orphan_mu_);
  // An app's lock, and the callbacks to control about the app not sent yet.
  // Callbacks leave in the order they were made, one sender at a time; one
  // made on the thread that holds the lock waits for its release, so no
  // order for the app waits on control.
  struct CAPABILITY("app lock") AppLock {
    HandoffLock lock;
    Mutex mu;
    std::thread::id holder GUARDED_BY(mu);  // none while the lock is free
    std::deque<std::function<void()>> callbacks GUARDED_BY(mu);
    bool sending GUARDED_BY(mu) = false;
  };
  AppLock& appLock(const std::string& name);
  // Queues call to run with the sink (when there is one) and sends what is
  // due; see AppLock.
  void callControl(const std::string& name, std::function<void(api::ControlSink&)> call);
  // Sends the app's queued callbacks until none is left; the caller has set
  // sending.
  void sendCallbacks(AppLock& l);
  std::map<std::string, std::unique_ptr<AppLock>> app_locks_ GUARDED_BY(app_locks_mu_);
  std::vector<std::string> proxy_addrs_ GUARDED_BY(proxy_mu_);
  // Whether proxy_addrs_ holds what control sent (now or before a restart).
  bool proxy_known_ GUARDED_BY(proxy_mu_) = false;
  Latch limits_known_;

  // Lock order, outermost first; a lock is never taken while one below it
  // is held:
  //   1. an app's lock (HeldAppLock), held across a whole order for the app;
  //      orphan_pass_mu_, mirror_mu_ and exec_mu_, each held across one
  //      whole pass, mirror or exec (none of these four is taken while
  //      another of them is held);
  //   2. limits_save_mu_, budget_mu_, moves_mu_ (never two at once);
  //   3. the leaves, under which none of the others is taken: sink_mu_,
  //      observer_mu_, raw_view_mu_, limits_mu_, marks_mu_,
  //      budget_timing_mu_, exports_mu_, state_mu_, proxy_mu_, orphan_mu_,
  //      app_locks_mu_ and each AppLock::mu.
  Mutex sink_mu_;
  Mutex observer_mu_;
  Mutex raw_view_mu_;
  // The three limit maps: saved, restored and renamed together.
  Mutex limits_mu_;
  // The teardown and chat-ready marks: a teardown's start clears its chat's
  // mark in the same turn.
  Mutex marks_mu_;
  Mutex budget_timing_mu_;
  Mutex exports_mu_;
  Mutex state_mu_;
  Mutex exec_mu_;
  Mutex app_locks_mu_;
  // Held across a whole mirror (its check, write and record) and a reset.
  Mutex mirror_mu_;
  // Held while the limits are written to the settings.
  Mutex limits_save_mu_;
  Mutex proxy_mu_;
  Mutex orphan_mu_;
  // Held while a send or receive is marked or unmarked and across the
  // leftover pass's check and delete of a staging, so none goes under a
  // starting move.
  Mutex moves_mu_;
  std::counting_semaphore<kExportSlots> export_sem_{kExportSlots};

  StateTiming timing_;
  // Ends the follow-up refreshes when the machine is destroyed.
  Context life_;
  TaskGroup followups_;
};

// Holds an app's lock from construction, which waits as long as needed,
// until Release or destruction, whichever comes first. Release may run on
// another thread than the one that took the lock, once. Callbacks to
// control about the app that the taking thread makes meanwhile leave once
// it is released (see Machine::AppLock).
class SCOPED_CAPABILITY Machine::HeldAppLock {
 public:
  HeldAppLock(Machine& m, const std::string& name) ACQUIRE(m.appLock(name));
  ~HeldAppLock() RELEASE() { Release(); }
  HeldAppLock(const HeldAppLock&) = delete;
  HeldAppLock& operator=(const HeldAppLock&) = delete;
  void Release() RELEASE();

 private:
  Machine& m_;
  AppLock* l_;  // null once released
};

// A claim on a budget group (see claimBudget), given up at destruction.
// Not a lock: one group may be claimed by several holders at once.
class Machine::HeldBudget {
 public:
  HeldBudget(Machine& m, std::string group);
  ~HeldBudget();
  HeldBudget(const HeldBudget&) = delete;
  HeldBudget& operator=(const HeldBudget&) = delete;

 private:
  Machine& m_;
  std::string group_;
};

// Where the machine dials an app's port: the bind address, with the
// wildcards and an empty address made loopback, IPv6 in brackets.
std::string AppDialAddress(std::string_view bind_address, int64_t port);

// True when one of the addresses is a global unicast IPv6 address outside
// fc00::/7 (IPv4 and IPv4-mapped addresses never count).
bool HasGlobalIPv6(const std::vector<std::string>& addresses);
// The host's interface addresses as text; empty when they cannot be listed.
std::vector<std::string> InterfaceAddresses();

}  // namespace vennic::node
