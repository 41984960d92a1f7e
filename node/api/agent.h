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

  // The context bounds the assistant process; it is killed when ctx ends.
  virtual Result<AssistantAnswer> AnswerAssistant(const Context& ctx, const AssistantAnswerSpec& spec) = 0;
  // The base UUID the app's subvolume derives from; empty when the
  // subvolume is missing.
  virtual Result<std::string> AppBaseUUID(const std::string& name, const std::string& id) = 0;
  virtual Result<bool> AppSubvolumeExists(const std::string& name, const std::string& id) = 0;
  virtual Result<std::unique_ptr<ReadCloser>> ArchiveSnapshot(const std::string& name,
                                                              const std::string& snapshot_id,
                                                              const archive::Format& format) = 0;
  virtual Result<std::unique_ptr<ReadCloser>> ArchiveWorkspace(const std::string& name,
                                                               const archive::Format& format) = 0;
  virtual Result<bool> BaseExists(const std::string& base_uuid) = 0;
  virtual vennic::Status DeleteFile(const std::string& name, const std::string& path) = 0;
  virtual vennic::Status DeleteSnapshot(const std::string& name, const std::string& snapshot_id) = 0;
  // Reports nothing; failures are logged and the teardown goes on.
  virtual void Deprovision(const DeprovisionSpec& spec) = 0;
  virtual vennic::Status Down(const std::string& name) = 0;
  // A message for the caller.
  virtual Result<std::string> Ensure(const std::string& name) = 0;
  virtual Result<ExecResult> Exec(const std::string& name, const std::string& command, Duration limit) = 0;
  // The cleaned paths of the files written.
  virtual Result<std::vector<std::string>> ExtractTar(const std::string& name, Reader& tar) = 0;
  virtual bool FileExists(const std::string& name, const std::string& path) = 0;
  virtual api::Heartbeat Heartbeat() = 0;
  virtual Result<homefs::Listing> ListFiles(const std::string& name, const std::string& path) = 0;
  virtual Result<std::string> Logs(const std::string& name, int64_t lines) = 0;
  virtual vennic::Status MakeDir(const std::string& name, const std::string& path) = 0;
  virtual vennic::Status MoveFile(const std::string& name, const std::string& path,
                                  const std::string& new_path) = 0;
  virtual Result<std::string> PowerOn(const std::string& name) = 0;
  virtual vennic::Status PrepareServing(const std::string& name) = 0;
  virtual vennic::Status Provision(const ProvisionSpec& spec) = 0;
  virtual Result<std::string> ReadFile(const std::string& name, const std::string& path) = 0;
  // ReadFile as a stream, for files of any size: the same refusals, then
  // the content as it is read.
  virtual Result<std::unique_ptr<ReadCloser>> OpenFile(const std::string& name, const std::string& path) = 0;
  // Refuses a file larger than max_bytes.
  virtual Result<std::string> ReadFileMax(const std::string& name, const std::string& path,
                                          int64_t max_bytes) = 0;
  // stream is a btrfs send stream; ctx ends the receive when it ends.
  virtual vennic::Status ReceiveApp(const Context& ctx, const ProvisionSpec& spec, Reader& stream) = 0;
  virtual vennic::Status ReceiveBase(const Context& ctx, const std::string& base_uuid, Reader& stream) = 0;
  // Without a desired state only the leftover pass and the port rules run.
  // The leftovers removed: unit ids, then container ids, then subvolume
  // names, then account names.
  virtual std::vector<std::string> Reconcile(const std::optional<DesiredState>& desired) = 0;
  virtual vennic::Status ReleaseChatRuntime(const std::string& name) = 0;
  virtual vennic::Status Rename(const std::string& name, const std::string& new_name, const std::string& id) = 0;
  virtual vennic::Status Restart(const std::string& name) = 0;
  virtual vennic::Status RestartApp(const std::string& name) = 0;
  virtual vennic::Status Rollback(const std::string& name, const std::string& snapshot_id) = 0;
  // Every step of the turn reaches emit as it happens, on the calling
  // thread; the error is only for a turn that could not be set up.
  virtual vennic::Status RunAssistantTurn(const Context& ctx, const AssistantTurnSpec& spec,
                                          const AssistantEventFn& emit) = 0;
  // PNG bytes.
  virtual Result<std::string> Screenshot(const ScreenshotSpec& spec) = 0;
  // Writes a btrfs send stream of the app's subvolume to out; ctx ends it.
  virtual vennic::Status SendAppSubvolume(const Context& ctx, const std::string& name, const std::string& id,
                                          Writer& out) = 0;
  virtual vennic::Status SendBaseSubvolume(const Context& ctx, const std::string& base_uuid, Writer& out) = 0;
  virtual void SetCPULimit(const std::string& name, int64_t cpu_milli) = 0;
  // Failures are logged.
  virtual void SetDiskLimit(const std::string& name, int64_t mb) = 0;
  virtual vennic::Status SetKeys(const std::string& name, const std::vector<std::string>& app_keys,
                                 const std::vector<std::string>& profile_keys) = 0;
  virtual void SetMemoryLimit(const std::string& name, int64_t mb) = 0;
  // Every snapshot record of the node.
  virtual Result<std::vector<store::Snapshot>> Snapshots() = 0;
  virtual vennic::Status StartApp(const std::string& name) = 0;
  virtual Result<homefs::FileInfo> StatFile(const std::string& name, const std::string& path) = 0;
  // The named apps' states, from the cache when it is younger than max_age.
  virtual std::map<std::string, State> States(const std::vector<std::string>& names, Duration max_age) = 0;
  // The text of the unit's status.
  virtual Result<std::string> Status(const std::string& name) = 0;
  virtual vennic::Status StopApp(const std::string& name) = 0;
  virtual vennic::Status Sync(const SyncState& state) = 0;
  virtual Result<store::Snapshot> TakeSnapshot(const std::string& name, const std::string& label,
                                               bool automatic) = 0;
  virtual Result<std::unique_ptr<TerminalSession>> Terminal(const std::string& name) = 0;
  virtual Result<std::string> Up(const std::string& name) = 0;
  virtual vennic::Status WriteFile(const std::string& name, const std::string& path, std::string_view data,
                                   uint32_t mode) = 0;
  virtual vennic::Status WriteFileFrom(const std::string& name, const std::string& path, Reader& in,
                                       uint32_t mode) = 0;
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
