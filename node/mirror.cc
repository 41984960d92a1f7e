// The registry mirror, heartbeats, the callbacks to control and the
// after-upgrade pass.
#include <fcntl.h>
#include <unistd.h>

#include "base/io.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "node/machine.h"
#include "node/version.h"
#include "store/store.h"
#include "system/run/process.h"
#include "system/stats/stats.h"

namespace vennic::node {

namespace {

constexpr const char* kSSHHostKeyFile = "/etc/ssh/ssh_host_ed25519_key.pub";
constexpr const char* kAgentVersionSetting = "agent_version";

// The host key line, trimmed; empty when the file cannot be read. Opened
// close-on-exec, as every descriptor of the daemon, so a child spawned
// meanwhile never inherits it.
std::string ReadHostKey(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  FdReader in(fd);
  auto text = ReadAll(in);
  ::close(fd);
  return text.ok() ? std::string(TrimSpace(*text)) : "";
}

}  // namespace

vennic::Status Machine::Sync(const api::SyncState& state) {
  // One mirror at a time from the check to the record, so that an older
  // mirror never commits after a newer one.
  MutexLock one_at_a_time(mirror_mu_);
  if (state.seq != 0 && sync_seq_ >= state.seq) {
    log::Debug("Ignoring a stale registry mirror", {{"seq", state.seq}, {"applied", sync_seq_}});
    return Ok();
  }
  static const std::vector<store::App> kNoApps;
  static const std::vector<store::Snapshot> kNoSnapshots;
  const auto& apps = state.apps ? *state.apps : kNoApps;
  const auto& snapshots = state.snapshots ? *state.snapshots : kNoSnapshots;
  VN_TRY(store_->ReplaceNodeMirror(apps, snapshots));
  // Recorded only once written: a mirror that failed is applied when sent
  // again. Sequence 0 sets the record back to 0.
  sync_seq_ = state.seq;
  if (!synced_.Fired()) synced_.Fire();
  log::Info("Registry mirror synced",
            {{"apps", apps.size()}, {"snapshots", snapshots.size()}});
  return Ok();
}

void Machine::ResetSyncSeq() {
  // Waits for a mirror under way, so that its record cannot land after the
  // reset.
  MutexLock one_at_a_time(mirror_mu_);
  sync_seq_ = 0;
}

api::Heartbeat Machine::Heartbeat() {
  api::Heartbeat hb;
  hb.version = Version();
  hb.btrfs_capable = services_.Btrfs->IsBtrfs(config_->apps_dir);
  hb.stats = stats::Service().Measure(config_->apps_dir);
  hb.address = config_->apps_bind_address;
  hb.ssh_host = config_->ssh_host;
  hb.ssh_host_key = ReadHostKey(kSSHHostKeyFile);
  return hb;
}

void Machine::notifyPower(const std::string& name, bool powered_off) {
  callControl(name, [name, powered_off](api::ControlSink& sink) { sink.PowerChanged(name, powered_off); });
}

void Machine::notifyUsage(const std::string& name, int64_t disk_kb) {
  callControl(name, [name, disk_kb](api::ControlSink& sink) { sink.UsageChanged(name, disk_kb); });
}

// The list is read as the callback leaves, so the last one control gets is
// the newest whatever order the changes were made in.
void Machine::SnapshotsChanged(const std::string& name) {
  callControl(name, [this, name](api::ControlSink& sink) {
    auto list = store_->Snapshots(name);
    if (!list.ok()) {
      log::Warn("Cannot list snapshots for the control callback",
                {{"app", name}, {"error", list.error()}});
      return;
    }
    sink.SnapshotsChanged(name, *list);
  });
}

Result<std::vector<std::string>> Machine::RestartStaleAgents(const std::string& version,
                                                             const Context& stop) {
  VN_ASSIGN_OR_RETURN(std::string last, store_->Setting(kAgentVersionSetting));
  if (last == version) return std::vector<std::string>{};
  // Every container this pass makes must carry the limits control set; a
  // node that never stored them waits for control's next reconcile.
  if (!limits_known_.Fired()) {
    log::Info("Waiting for control's limits before bringing apps up after upgrade");
    if (!limits_known_.Wait(stop)) return std::vector<std::string>{};
  }
  VN_ASSIGN_OR_RETURN(std::vector<store::App> apps, store_->Apps());
  std::vector<std::string> brought_up;
  for (const auto& app : apps) {
    // Stopped part-way: the version stays unrecorded, so the next start
    // brings the rest up.
    if (stop.Done()) return brought_up;
    if (app.powered_off || app.kind == "chat") continue;
    // A deploy as control's, without the pre-deploy snapshot; the changed
    // version label makes it recreate the container.
    auto res = upTakingAppLock(app.name, false);
    if (!res.ok()) {
      log::Warn("Cannot bring app up after upgrade", {{"app", app.name}, {"error", res.error()}});
      continue;
    }
    brought_up.push_back(app.name);
  }
  // Stored also when some apps failed: they are tried again only with the
  // next version.
  VN_TRY(store_->SetSetting(kAgentVersionSetting, version));
  return brought_up;
}

}  // namespace vennic::node
