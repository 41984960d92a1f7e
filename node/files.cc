// Files, archives and snapshots of an app, renames and the engines' glue.
#include <thread>

#include "archive/archive.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "node/machine.h"
#include "snapshot/id.h"
#include "store/errors.h"
#include "store/store.h"
#include "workspace/fsutil.h"

namespace vennic::node {

namespace {

// This and the next are returned when the machine has no such engine set, so callers can tell that
// case by the error's identity.
const Error ErrNoScreenshotEngine = Error::Shared("screenshots are not available on this node");
const Error ErrNoAssistantEngine = Error::Shared("the assistant is not available on this node");

// Fifteen tries have fourteen pauses between them, so a rename spends at most 2.8 s sleeping.
constexpr int kRenameTries = 15;
constexpr auto kRenamePause = std::chrono::milliseconds(200);
// What the archive task may hold ahead of its reader.
constexpr size_t kPipeBuffer = 256 * 1024;

// An in-memory pipe between the task writing an archive and the reader of
// the stream. The writer blocks while the buffer is full; once the reader
// has closed, every write fails so the task ends at its next write.
struct PipeState {
  // Guards the fields below. Both ends hold the state through a shared_ptr, so it outlives
  // whichever of them goes first.
  Mutex mu;
  // One condition serves room in the buffer, new bytes and the end of the task, so changes are
  // announced with notify_all.
  CondVar cv;
  // Holds bytes already read as well, up to pos. Those are dropped only once they reach
  // kPipeBuffer or nothing unread is left, so the string can grow to just under twice that size.
  std::string buf GUARDED_BY(mu);
  size_t pos GUARDED_BY(mu) = 0;  // first unread byte of buf
  bool write_closed GUARDED_BY(mu) = false;
  // Set in the same locked step as write_closed, so a reader that sees the end also sees why it
  // came.
  std::optional<Error> write_err GUARDED_BY(mu);
  bool read_closed GUARDED_BY(mu) = false;
  // Set after the clean-up has run; Close waits for this and not for write_closed.
  bool task_done GUARDED_BY(mu) = false;
};

class PipeWriter final : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}

  // Hands over the data in pieces as room appears: 300 KiB into an empty buffer puts in 256 KiB,
  // then waits for the reader before adding the other 44. Success means the bytes are buffered,
  // not that they were read.
  vennic::Status Write(std::string_view data) override {
    MutexLock lock(s_->mu);
    while (!data.empty()) {
      s_->cv.wait(lock,
                  [&]() REQUIRES(s_->mu) {
                    return s_->read_closed || s_->buf.size() - s_->pos < kPipeBuffer;
                  });
      // Checked again after the wait, since closing the reader is one of the two things that end
      // it.
      if (s_->read_closed) return Errorf("archive stream closed by its reader");
      // Drop what the reader has taken once it is worth the move.
      if (s_->pos == s_->buf.size() || s_->pos >= kPipeBuffer) {
        s_->buf.erase(0, s_->pos);
        s_->pos = 0;
      }
      // At least 1, because the wait ended with fewer than kPipeBuffer bytes unread; the loop
      // therefore makes progress on each pass.
      size_t n = std::min(data.size(), kPipeBuffer - (s_->buf.size() - s_->pos));
      s_->buf.append(data.substr(0, n));
      data.remove_prefix(n);
      s_->cv.notify_all();
    }
    return Ok();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

class PipeReader final : public api::ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override { (void)Close(); }

  // Blocks until there are bytes or the task has finished, and may return fewer than asked for.
  // Zero with room in out means the end of the archive.
  Result<size_t> Read(std::span<char> out) override {
    MutexLock lock(s_->mu);
    if (s_->read_closed) return Errorf("read from a closed archive stream");
    s_->cv.wait(lock,
                [&]() REQUIRES(s_->mu) { return s_->pos < s_->buf.size() || s_->write_closed; });
    // Buffered bytes go out before the error is looked at, so a failed archive gives the part
    // written so far and then its error, on this and later reads.
    if (s_->pos < s_->buf.size()) {
      size_t n = std::min(out.size(), s_->buf.size() - s_->pos);
      std::copy_n(s_->buf.data() + s_->pos, n, out.data());
      s_->pos += n;
      s_->cv.notify_all();
      return n;
    }
    if (s_->write_err) return *s_->write_err;
    return size_t{0};
  }

  // Stops the archive task and waits until it has ended, clean-up included.
  vennic::Status Close() override {
    // May be called again, as the destructor does: task_done stays set, so the second wait ends at
    // once. The archive task must have been started, or the wait would not end.
    MutexLock lock(s_->mu);
    s_->read_closed = true;
    s_->cv.notify_all();
    s_->cv.wait(lock, [&]() REQUIRES(s_->mu) { return s_->task_done; });
    return Ok();
  }

 private:
  std::shared_ptr<PipeState> s_;
};

// A file of a home handed to the router as a stream.
class HomeFileStream final : public api::ReadCloser {
 public:
  explicit HomeFileStream(homefs::FileReader r) : r_(std::move(r)) {}
  Result<size_t> Read(std::span<char> out) override { return r_.Read(out); }
  // Releases nothing by itself; the reader stays held until the stream is destroyed.
  vennic::Status Close() override { return Ok(); }

 private:
  homefs::FileReader r_;
};

}  // namespace

// ---- files ----

Result<homefs::Dir> Machine::appHome(const std::string& name) {
  // The identifier (or the name standing in for it) becomes a path element
  // under the apps root; one that could climb out or reach elsewhere is
  // refused before it is joined in.
  VN_ASSIGN_OR_RETURN(std::string id, AppID(name));
  if (!isAppID(id) && !api::ValidName(id)) {
    return Detailf(api::ErrInvalidRequest, "app {} has no home on this node", Quote(name));
  }
  return appFilesByID(id);
}

// The file calls below share this shape: appHome turns the app's name into its home or an error,
// and homefs_ then works on the path within that home. The reading ones do not create a chat's
// workspace.
Result<homefs::Listing> Machine::ListFiles(const std::string& name, const std::string& path) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.ListFiles(home, path);
}

Result<homefs::FileInfo> Machine::StatFile(const std::string& name, const std::string& path) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.StatFile(home, path);
}

bool Machine::FileExists(const std::string& name, const std::string& path) {
  auto home = appHome(name);
  // A failure to find the home counts as absent, so an unknown app gives false and not an error.
  return home.ok() && homefs_.FileExists(*home, path);
}

Result<std::string> Machine::ReadFile(const std::string& name, const std::string& path) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.ReadFile(home, path);
}

Result<std::unique_ptr<api::ReadCloser>> Machine::OpenFile(const std::string& name, const std::string& path) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  VN_ASSIGN_OR_RETURN(homefs::FileReader r, homefs_.OpenFile(home, path));
  // The stream takes the open reader with it, so it does not depend on this call's locals.
  return std::unique_ptr<api::ReadCloser>(std::make_unique<HomeFileStream>(std::move(r)));
}

Result<std::string> Machine::ReadFileMax(const std::string& name, const std::string& path,
                                         int64_t max_bytes) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  // A negative limit becomes 0; cast directly, -1 would turn into the largest size_t and lift the
  // limit.
  size_t cap = max_bytes < 0 ? 0 : static_cast<size_t>(max_bytes);
  return homefs_.ReadFileMax(home, path, cap);
}

vennic::Status Machine::WriteFile(const std::string& name, const std::string& path,
                                  std::string_view data, uint32_t mode) {
  // A chat's workspace may not exist yet, so the calls that put something into a home make it
  // first, before the home is looked up.
  VN_TRY(ensureChatWorkspace(name));
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.WriteFile(home, path, data, mode);
}

vennic::Status Machine::WriteFileFrom(const std::string& name, const std::string& path, Reader& in,
                                      uint32_t mode) {
  VN_TRY(ensureChatWorkspace(name));
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.WriteFileFrom(home, path, in, mode);
}

vennic::Status Machine::MakeDir(const std::string& name, const std::string& path) {
  VN_TRY(ensureChatWorkspace(name));
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.MakeDir(home, path);
}

vennic::Status Machine::MoveFile(const std::string& name, const std::string& path,
                                 const std::string& new_path) {
  // Unlike the writing calls, moving and deleting do not make a chat's workspace first.
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.MoveFile(home, path, new_path);
}

vennic::Status Machine::DeleteFile(const std::string& name, const std::string& path) {
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.DeleteFile(home, path);
}

Result<std::vector<std::string>> Machine::ExtractTar(const std::string& name, Reader& tar) {
  VN_TRY(ensureChatWorkspace(name));
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  return homefs_.ExtractTar(home, tar);
}

// ---- archives ----

std::unique_ptr<api::ReadCloser> Machine::pipeArchive(homefs::Dir dir, archive::Format format,
                                                      std::function<void()> cleanup) {
  // The background task and the returned reader meet only in this state. The caller gets the
  // stream at once, while the archive is still being written.
  auto state = std::make_shared<PipeState>();
  StartBackground([state, dir = std::move(dir), format = std::move(format),
                   cleanup = std::move(cleanup)] {
    PipeWriter w(state);
    vennic::Status st = archive::Write(dir, format, w);
    // Runs whether or not the archive succeeded, and without the lock, so the reader can go on
    // taking buffered bytes. The end of the stream is announced only afterwards, so a caller that
    // has seen it knows the clean-up is over.
    if (cleanup) cleanup();
    MutexLock lock(state->mu);
    state->write_closed = true;
    if (!st.ok()) state->write_err = st.error();
    state->task_done = true;
    state->cv.notify_all();
  });
  return std::make_unique<PipeReader>(std::move(state));
}

Result<std::unique_ptr<api::ReadCloser>> Machine::ArchiveWorkspace(const std::string& name,
                                                                   const archive::Format& format) {
  VN_TRY(ensureChatWorkspace(name));
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  VN_ASSIGN_OR_RETURN(std::string subvolume, AppSubvolume(name));
  // Does not wait for a free slot. From here on, each return before pipeArchive has to release the
  // slot; after that the clean-up does it, so a slow reader holds its slot for the whole stream.
  if (!export_sem_.try_acquire()) {
    return Errorf("too many workspace exports are in progress; try again shortly");
  }
  if (!workspace::PathExists(subvolume)) {
    export_sem_.release();
    return Errorf("workspace for {} is not on this node", Quote(name));
  }
  // The random part keeps two exports of one app from using the same path.
  std::string snap = config_->apps_dir + "/" + std::string(kExportPrefix) + RandomHex(8);
  // The archive is read from a snapshot, so what the app writes while the stream runs does not get
  // mixed into it.
  if (auto st = services_.Btrfs->Snapshot(subvolume, snap, true, ""); !st.ok()) {
    export_sem_.release();
    return Wrapf(st.error(), "cannot snapshot workspace for export");
  }
  noteExport(snap);
  // Only the source of the files changes; the other fields of the app's home stay as they were.
  home.Subvolume = snap;
  return pipeArchive(std::move(home), format, [this, snap] {
    // The record is dropped only when the deletion worked, so a snapshot left behind is still on
    // record. The slot is released either way. The task uses this machine, which must outlive it.
    if (services_.Btrfs->DeleteSubvolume(snap).ok()) forgetExport(snap);
    export_sem_.release();
  });
}

Result<std::unique_ptr<api::ReadCloser>> Machine::ArchiveSnapshot(const std::string& name,
                                                                  const std::string& snapshot_id,
                                                                  const archive::Format& format) {
  VN_ASSIGN_OR_RETURN(store::Snapshot snap, store_->Snapshot(snapshot_id));
  // A snapshot of another app is answered just like one that does not exist. The identifier's form
  // is checked here, before a path is made from it.
  if (snap.app_name != name || !snapshot::ValidSnapshotID(snapshot_id)) {
    return store::ErrSnapshotNotFound;
  }
  VN_ASSIGN_OR_RETURN(homefs::Dir home, appHome(name));
  VN_ASSIGN_OR_RETURN(std::string path, SnapshotPath(name, snapshot_id));
  // The store may list a snapshot whose files are gone from the disk.
  if (!workspace::PathExists(path)) {
    return Errorf("snapshot {} of {} is not on this node", Quote(snapshot_id), Quote(name));
  }
  home.Subvolume = path;
  // A stored snapshot is read in place and kept, so there is nothing to clean up and no export
  // slot is taken.
  return pipeArchive(std::move(home), format, nullptr);
}

// ---- snapshots ----

Result<store::Snapshot> Machine::TakeSnapshot(const std::string& name, const std::string& label,
                                              bool automatic) {
  return snapshots_->TakeSnapshot(name, label, automatic);
}

vennic::Status Machine::DeleteSnapshot(const std::string& name, const std::string& snapshot_id) {
  return snapshots_->DeleteSnapshot(name, snapshot_id);
}

vennic::Status Machine::Rollback(const std::string& name, const std::string& snapshot_id) {
  return snapshots_->Rollback(name, snapshot_id);
}

Result<std::vector<store::Snapshot>> Machine::Snapshots() { return store_->AllSnapshots(); }

// ---- renames ----

vennic::Status Machine::renameUser(const std::string& old_name, const std::string& new_name) {
  vennic::Status st = Ok();
  for (int i = 0; i < kRenameTries; ++i) {
    // No pause before the first try, so a rename that works at once costs no delay.
    if (i > 0) std::this_thread::sleep_for(kRenamePause);
    // The outcome of the last try is what the caller gets, so after fifteen busy answers it sees
    // the final one. Other errors end the loop at once.
    st = services_.User->Rename(old_name, new_name);
    // Only a process still running as the account is worth waiting out.
    if (st.ok() || st.error().message().find("currently used") == std::string::npos) break;
  }
  return st;
}

void Machine::renameCaches(const std::string& old_name, const std::string& new_name) {
  bool moved = false;
  {
    MutexLock lock(limits_mu_);
    // The CPU limit stays under the old name until the next reconcile.
    for (auto* limits : {&memory_mb_, &disk_mb_}) {
      // Taking the entry out and storing it anew replaces a value already held under the new name;
      // an app without a limit of its own is passed over.
      auto node = limits->extract(old_name);
      if (node.empty()) continue;
      (*limits)[new_name] = node.mapped();
      moved = true;
    }
  }
  // Saved after limits_mu_ is released, and only if a limit moved. The state cache has its own
  // lock, so the two are not held together.
  if (moved) saveLimits();
  MutexLock lock(state_mu_);
  auto node = state_cache_.extract(old_name);
  if (!node.empty()) state_cache_[new_name] = std::move(node.mapped());
}

// The uid the app's account should have, or -1 when none can be told. A recorded uid wins; without
// one it is worked out from the port, except for a chat, which then gives -1.
int64_t Machine::storedUID(const std::string& id) {
  auto apps = store_->Apps();
  if (!apps.ok()) return -1;
  for (const auto& a : *apps) {
    if (a.id != id) continue;
    if (a.uid > 0) return a.uid;
    if (a.kind != "chat" && a.port > 0) return workspace::UIDFor(a.port);
  }
  return -1;
}

// Gives the reason why the account is not this app's, or nothing when no check objects. An unknown
// expected uid, passed as -1, leaves the uid out of the comparison, and so does a failed lookup.
std::optional<std::string> Machine::foreignRenamed(const std::string& name, const std::string& id,
                                                   int64_t uid) {
  if (!services_.User->Home(name)) return "there is no such account";
  if (auto why = foreignAccount(name, id)) return why;
  auto got = services_.User->LookupUID(name);
  if (uid >= 0 && got.ok() && *got != uid) {
    return fmt::format("its uid {} is not the app's uid {}", *got, uid);
  }
  return std::nullopt;
}

vennic::Status Machine::Rename(const std::string& name, const std::string& new_name,
                               const std::string& id) {
  // The identifier names the unit; refuse one that is not an identifier.
  VN_TRY(checkAppID(id));
  // Its processes are killed and the account renamed by name: only the
  // app's own account, never one that merely shares the name.
  if (auto why = foreignAccount(name, id)) {
    return Detailf(api::ErrInvalidRequest, "cannot rename app user: {} is not the account of app {}: {}",
                   Quote(name), id, *why);
  }
  std::string unit = workspace::UnitName(id);
  // A rename cut short once the account had its new name (the daemon
  // killed, say) is finished: its group, the caches, and the unit it
  // stopped.
  if (!services_.User->Home(name) && name != new_name && services_.User->Home(new_name)) {
    if (auto why = foreignRenamed(new_name, id, storedUID(id))) {
      return Detailf(api::ErrInvalidRequest,
                     "cannot rename app user: {} is not the account of app {}: {}", Quote(new_name),
                     id, *why);
    }
    // Asked again although the account already has its new name, for what the first attempt left
    // undone.
    if (auto st = services_.User->Rename(name, new_name); !st.ok()) {
      return Wrapf(st.error(), "cannot rename app user");
    }
    renameCaches(name, new_name);
    const run::Output state = services_.Systemd->IsActive(Duration::zero(), {unit});
    // Whether the app ran before the interruption is no longer known, so being enabled stands in
    // for it: an enabled unit that is not active is started.
    if (services_.Systemd->IsEnabled(unit) && TrimSpace(state.out) != "active") {
      (void)services_.Systemd->Start(unit);
    }
    return Ok();
  }
  // Remembered before anything is stopped, so an app that was down stays down after the rename.
  VN_ASSIGN_OR_RETURN(const bool active, isActive(name));
  // The unit is stopped before the account's other processes are killed, since an account with
  // running processes cannot be renamed.
  if (active) (void)services_.Systemd->Stop(unit);
  (void)services_.User->KillProcesses(name);
  if (auto st = renameUser(name, new_name); !st.ok()) {
    // The account still has its old name, so the app is brought back up instead of staying down
    // after a failed rename.
    if (active) (void)services_.Systemd->Start(unit);
    return Wrapf(st.error(), "cannot rename app user");
  }
  // Moved only once the account has its new name, so a failed rename leaves the caches matching
  // it. The unit is named by the identifier and is the same one before and after.
  renameCaches(name, new_name);
  if (active) (void)services_.Systemd->Start(unit);
  return Ok();
}

// ---- engines ----

Result<api::AssistantAnswer> Machine::AnswerAssistant(const Context& ctx,
                                                      const api::AssistantAnswerSpec& spec) {
  // The engine is optional: without one the call ends here with a fixed error, and nothing of the
  // request is looked at.
  if (!sandbox_) return ErrNoAssistantEngine;
  return sandbox_->Answer(ctx, spec);
}

vennic::Status Machine::RunAssistantTurn(const Context& ctx, const api::AssistantTurnSpec& spec,
                                         const api::AssistantEventFn& emit) {
  // Refused before emit is handed on, so the caller gets no events on a node without the engine.
  if (!sandbox_) return ErrNoAssistantEngine;
  return sandbox_->RunTurn(ctx, spec, emit);
}

Result<std::string> Machine::Screenshot(const api::ScreenshotSpec& spec) {
  if (!shots_) return ErrNoScreenshotEngine;
  return shots_->Capture(spec);
}

}  // namespace vennic::node
