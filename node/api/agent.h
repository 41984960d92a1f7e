// The interfaces that join the control link to the machine: NodeAgent (what
// control calls on the node), ControlSink (what the node tells control) and
// TerminalSession (an interactive terminal the link streams).
//
// The link's router decodes requests into the records of node/api/api.h and
// calls the machine only through NodeAgent; the machine calls control back
// only through ControlSink. Neither side depends on the other.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"
#include "homefs/homefs.h"
#include "node/api/api.h"
#include "store/snapshot.h"

namespace vennic::api {

// A stream the caller reads and then closes. Close may be called before the
// end: the producer then stops at its next write. Destroying an unclosed
// stream closes it.
class ReadCloser : public Reader {
 public:
  virtual vennic::Status Close() = 0;
};

// An interactive terminal. Read (its output) and Write (its input) may run
// at the same time on two threads, and Close may be called while either is
// blocked: it ends the terminal and makes them return. Destroying an
// unclosed session closes it.
class TerminalSession : public Reader {
 public:
  virtual vennic::Status Close() = 0;
  // Output of the terminal; 0 at its end.
  Result<size_t> Read(std::span<char> buf) override = 0;
  virtual vennic::Status Resize(uint16_t columns, uint16_t rows) = 0;
  // Input to the terminal; the number of bytes taken.
  virtual Result<size_t> Write(std::string_view data) = 0;
};

// The answer of a one-shot assistant question.
struct AssistantAnswer {
  std::string text;
  std::optional<AssistantUsage> usage;  // absent when the engine gave none
};

using AssistantEventFn = std::function<void(const AssistantEvent&)>;

// The operations control calls on the node. The machine implements every
// one; the router serves all but WriteFile and ReadFile (it sends a whole
// file through OpenFile). "name" is the app name; an
// operation on an app that does not exist fails with the store's
// ErrAppNotFound unless its own description says otherwise. Every method
// may be called from any number of threads at once.
class NodeAgent {
 public:
  virtual ~NodeAgent() = default;

  // ---- the registry mirror, the heartbeat and reconciles ----

  // Replaces the node's mirror of control's registry; an older sequence than the one applied is ignored.
  virtual vennic::Status Sync(const SyncState& state) = 0;
  // The node's version, capabilities, host figures and addresses.
  virtual api::Heartbeat Heartbeat() = 0;
  // The named apps' states, from the cache when it is younger than max_age.
  virtual std::map<std::string, State> States(const std::vector<std::string>& names, Duration max_age) = 0;
  // Applies the desired state, then runs the leftover pass and reloads the port rules.
  // Without a desired state only the leftover pass and the port rules run.
  // The leftovers removed: unit ids, then container ids, then subvolume
  // names, then account names.
  virtual std::vector<std::string> Reconcile(const std::optional<DesiredState>& desired) = 0;

  // ---- provisioning, renames and keys ----

  // Makes the app's budget, subvolume, account and keys on this node (a chat's on first use).
  virtual vennic::Status Provision(const ProvisionSpec& spec) = 0;
  // Removes what the node holds of the app.
  // Reports nothing; failures are logged and the teardown goes on.
  virtual void Deprovision(const DeprovisionSpec& spec) = 0;
  // Renames the app, its account and its caches to new_name; id names its unit and subvolume.
  virtual vennic::Status Rename(const std::string& name, const std::string& new_name, const std::string& id) = 0;
  // Writes the app keys and the profile keys into the app's authorized keys.
  virtual vennic::Status SetKeys(const std::string& name, const std::vector<std::string>& app_keys,
                                 const std::vector<std::string>& profile_keys) = 0;

  // ---- limits ----

  // Records the app's memory limit in MB and keeps it across a restart.
  virtual void SetMemoryLimit(const std::string& name, int64_t mb) = 0;
  // Records the app's CPU limit in thousandths of a CPU and keeps it across a restart.
  virtual void SetCPULimit(const std::string& name, int64_t cpu_milli) = 0;
  // Records the app's disk limit in MB and caps its budget at it.
  // Failures are logged.
  virtual void SetDiskLimit(const std::string& name, int64_t mb) = 0;

  // ---- deploy, power and restart ----

  // Deploys the app's "vennic.yml" and (re)starts it; a message for the caller.
  virtual Result<std::string> Up(const std::string& name) = 0;
  // Marks the app powered on and starts it; a message for the caller.
  virtual Result<std::string> PowerOn(const std::string& name) = 0;
  // PowerOn for an app that is not powered off (ErrPoweredOff otherwise).
  // A message for the caller.
  virtual Result<std::string> Ensure(const std::string& name) = 0;
  // Marks the app powered off and stops its unit.
  virtual vennic::Status Down(const std::string& name) = 0;
  // Restarts the app's unit, recreating its container when its recipe changed.
  virtual vennic::Status Restart(const std::string& name) = 0;
  // Asks the app's supervisor to restart the app's process (SIGHUP).
  virtual vennic::Status RestartApp(const std::string& name) = 0;
  // Asks the app's supervisor to stop the app's process (SIGUSR1).
  virtual vennic::Status StopApp(const std::string& name) = 0;
  // Asks the app's supervisor to start the app's process (SIGUSR2).
  virtual vennic::Status StartApp(const std::string& name) = 0;
  // The text of the unit's status.
  virtual Result<std::string> Status(const std::string& name) = 0;

  // ---- exec, terminals and logs ----

  // Runs command in the app's container, starting the app if needed, for at most limit.
  virtual Result<ExecResult> Exec(const Context& ctx, const std::string& name, const std::string& command,
                                  Duration limit) = 0;
  // An interactive shell of the app's account.
  virtual Result<std::unique_ptr<TerminalSession>> Terminal(const std::string& name) = 0;
  // The last lines of the app's log.
  virtual Result<std::string> Logs(const std::string& name, int64_t lines) = 0;

  // ---- files of the app home ----

  // The entries of the directory at path.
  virtual Result<homefs::Listing> ListFiles(const std::string& name, const std::string& path) = 0;
  // What is at path.
  virtual Result<homefs::FileInfo> StatFile(const std::string& name, const std::string& path) = 0;
  // Whether anything is at path.
  virtual bool FileExists(const std::string& name, const std::string& path) = 0;
  // The whole content of the file at path.
  virtual Result<std::string> ReadFile(const std::string& name, const std::string& path) = 0;
  // ReadFile as a stream, for files of any size: the same refusals, then
  // the content as it is read.
  virtual Result<std::unique_ptr<ReadCloser>> OpenFile(const std::string& name, const std::string& path) = 0;
  // ReadFile that refuses a file larger than max_bytes.
  virtual Result<std::string> ReadFileMax(const std::string& name, const std::string& path,
                                          int64_t max_bytes) = 0;
  // Replaces the file at path with data (mode 0: the default mode).
  virtual vennic::Status WriteFile(const std::string& name, const std::string& path, std::string_view data,
                                   uint32_t mode) = 0;
  // WriteFile with the content read from in.
  virtual vennic::Status WriteFileFrom(const std::string& name, const std::string& path, Reader& in,
                                       uint32_t mode) = 0;
  // Makes the directory at path.
  virtual vennic::Status MakeDir(const std::string& name, const std::string& path) = 0;
  // Moves what is at path to new_path.
  virtual vennic::Status MoveFile(const std::string& name, const std::string& path,
                                  const std::string& new_path) = 0;
  // Deletes what is at path.
  virtual vennic::Status DeleteFile(const std::string& name, const std::string& path) = 0;
  // Unpacks the tar stream into the app home.
  // The cleaned paths of the files written.
  virtual Result<std::vector<std::string>> ExtractTar(const std::string& name, Reader& tar) = 0;
  // The app home as an archive in format.
  virtual Result<std::unique_ptr<ReadCloser>> ArchiveWorkspace(const std::string& name,
                                                               const archive::Format& format) = 0;

  // ---- snapshots ----

  // Takes a snapshot of the app (automatic: one the node took on its own).
  virtual Result<store::Snapshot> TakeSnapshot(const std::string& name, const std::string& label,
                                               bool automatic) = 0;
  // Deletes one snapshot of the app.
  virtual vennic::Status DeleteSnapshot(const std::string& name, const std::string& snapshot_id) = 0;
  // Puts the app back to one of its snapshots.
  virtual vennic::Status Rollback(const std::string& name, const std::string& snapshot_id) = 0;
  // Every snapshot record of the node.
  virtual Result<std::vector<store::Snapshot>> Snapshots() = 0;
  // One snapshot of the app as an archive in format.
  virtual Result<std::unique_ptr<ReadCloser>> ArchiveSnapshot(const std::string& name,
                                                              const std::string& snapshot_id,
                                                              const archive::Format& format) = 0;

  // ---- chat workspaces and the engines ----

  // Gives a chat its workspace and the starter files it lacks, so it can be served.
  virtual vennic::Status PrepareServing(const std::string& name) = 0;
  // Stops and removes a chat's unit and container; nothing for other kinds.
  virtual vennic::Status ReleaseChatRuntime(const std::string& name) = 0;
  // Answers one assistant question.
  // The context bounds the assistant process; it is killed when ctx ends.
  virtual Result<AssistantAnswer> AnswerAssistant(const Context& ctx, const AssistantAnswerSpec& spec) = 0;
  // Runs one assistant turn.
  // Every step of the turn reaches emit as it happens, on the calling
  // thread; the error is only for a turn that could not be set up.
  virtual vennic::Status RunAssistantTurn(const Context& ctx, const AssistantTurnSpec& spec,
                                          const AssistantEventFn& emit) = 0;
  // A screenshot of the page: PNG bytes.
  virtual Result<std::string> Screenshot(const ScreenshotSpec& spec) = 0;

  // ---- moves between nodes ----

  // The base UUID the app's subvolume derives from; empty when the
  // subvolume is missing.
  virtual Result<std::string> AppBaseUUID(const std::string& name, const std::string& id) = 0;
  // Whether the app's subvolume (named by id) is on this node.
  virtual Result<bool> AppSubvolumeExists(const std::string& name, const std::string& id) = 0;
  // Whether the workspace base with this UUID is on this node.
  virtual Result<bool> BaseExists(const std::string& base_uuid) = 0;
  // Writes a btrfs send stream of the app's subvolume to out; ctx ends it.
  virtual vennic::Status SendAppSubvolume(const Context& ctx, const std::string& name, const std::string& id,
                                          Writer& out) = 0;
  // Writes a btrfs send stream of the base subvolume to out; ctx ends it.
  virtual vennic::Status SendBaseSubvolume(const Context& ctx, const std::string& base_uuid, Writer& out) = 0;
  // Makes the app moved here under spec's names from its subvolume's stream.
  // stream is a btrfs send stream; ctx ends the receive when it ends.
  virtual vennic::Status ReceiveApp(const Context& ctx, const ProvisionSpec& spec, Reader& stream) = 0;
  // Receives a base subvolume; stream is a btrfs send stream, ctx ends it.
  virtual vennic::Status ReceiveBase(const Context& ctx, const std::string& base_uuid, Reader& stream) = 0;
};

// Offered beside NodeAgent by a node that can read its own journal; the
// router looks for it at run time (dynamic_cast).
class SystemLogReader {
 public:
  virtual ~SystemLogReader() = default;
  // The last lines of the daemon's journal.
  virtual Result<std::string> SystemLogs(int64_t lines) = 0;
};

// The callbacks from the node to control. None reports anything: the sink
// logs what it cannot deliver. Called from any thread.
class ControlSink {
 public:
  virtual ~ControlSink() = default;
  virtual void PowerChanged(const std::string& name, bool powered_off) = 0;
  // The app's full list of snapshots.
  virtual void SnapshotsChanged(const std::string& name, const std::vector<store::Snapshot>& snapshots) = 0;
  virtual void UsageChanged(const std::string& name, int64_t disk_kb) = 0;
};

}  // namespace vennic::api
