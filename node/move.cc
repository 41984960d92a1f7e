// Sending and receiving apps moved between nodes.
//
// A move streams btrfs send streams through control: the source sends its
// read-only copies incrementally on the app's base, the target receives them
// into a staging directory under ".moves", checks them and only then places
// them under the app's own names. Neither side touches containers, and the
// source keeps its copy.
#include "node/move.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <utility>

#include "base/confined.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "node/machine.h"
#include "store/store.h"
#include "workspace/fsutil.h"
#include "workspace/recipe.h"

namespace vennic::node {

namespace {

namespace fs = std::filesystem;

constexpr int64_t kMiB = 1048576;
// 4096 MiB is 4294967296 bytes, which needs the 64-bit type.
constexpr int64_t kBaseCapBytes = 4096 * kMiB;
// Bounds the walk from an app up through its parent subvolumes, so a long or circular chain cannot
// hold it up.
constexpr int kAncestryDepth = 8;
// Home directories that mark an account as a relay stub. ReceiveApp may delete such an account to
// make room for the app's own.
constexpr std::array<std::string_view, 2> kRelayStubHomes = {
    "/var/lib/vennic/relay/relay-stubs", "/var/lib/vennic/node/relay-stubs"};

// Uses lstat, so a link to a directory does not count, and a path that is missing or cannot be
// read gives false.
bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names of the directories in dir (links to them excluded), in name
// order.
Result<std::vector<std::string>> ListDirs(const std::string& dir) {
  // An unreadable directory is an error here, not an empty list; callers that must tell the two
  // apart use this one.
  VN_ASSIGN_OR_RETURN(std::vector<std::string> names, workspace::ReadDirNames(dir));
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (IsDir(workspace::JoinPath(dir, n))) out.push_back(n);
  }
  return out;
}

// The same; nothing when dir cannot be read.
std::vector<std::string> DirNames(const std::string& dir) {
  return ListDirs(dir).value_or(std::vector<std::string>{});
}

// Twice the budget plus 1024 MiB, in bytes; a budget too large to count in
// bytes caps nothing.
int64_t AppStreamCap(int64_t budget_mb) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Rearranged so the test itself cannot overflow. The largest budget still counted is
  // 4398046510591 MB; one more would pass the 64-bit limit once doubled, padded and turned into
  // bytes.
  if (budget_mb > (kMax / kMiB - 1024) / 2) return kMax;
  // A budget of 1000 MB gives 3024 MiB, or 3170893824 bytes.
  return (budget_mb * 2 + 1024) * kMiB;
}

// The first device node (block or character) in the tree under root, in
// name order, as a refusal naming its path relative to root. Links are not
// followed.
Status RefuseDeviceNodes(const std::string& root) {
  VN_ASSIGN_OR_RETURN(UniqueFd top, OpenTrustedDir(root));
  TreeWalk walk(top.get(), root, root);
  for (;;) {
    VN_ASSIGN_OR_RETURN(TreeWalk::Step step, walk.Next());
    if (step == TreeWalk::Step::kEnd) return Ok();
    // Leaving a directory needs no check: it was examined when the walk came to it.
    if (step == TreeWalk::Step::kLeave) continue;
    struct stat st {};
    // Looked up relative to the directory the walk holds open, so the name is resolved there and
    // not through the full path again.
    if (::fstatat(walk.dir(), walk.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Error::Sys("lstat " + walk.Shown(), errno);
    }
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
      return Errorf("the received tree carries a device node at {}", walk.path());
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW and O_DIRECTORY make the open fail if the name has become a link or a file
      // since the check above. The walk takes over the descriptor.
      int sub = ::openat(walk.dir(), walk.name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return Error::Sys("open " + walk.Shown(), errno);
      VN_TRY(walk.Descend(UniqueFd(sub)));
    }
  }
}

// Reads a stream to its end without keeping it.
void Drain(Reader& in) {
  // The buffer is reused for each read, so memory stays at 64 KiB however long the stream is. A
  // read error ends the loop as quietly as the end of the stream does.
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = in.Read(buf);
    if (!n.ok() || *n == 0) return;
  }
}

}  // namespace

// Hands out at most the cap and then probes for one byte more. With a cap of 10 and reads of 8,
// the first asks for 8, the second for 2, and the third probes: end of stream gives 0, while a
// further byte gives the error.
Result<size_t> CappedReader::Read(std::span<char> buf) {
  // Returns before the probe below, which would otherwise take a byte from the stream for a caller
  // that asked for none.
  if (buf.empty()) return size_t{0};
  if (remaining_ > 0) {
    size_t want = std::min(buf.size(), static_cast<size_t>(remaining_));
    VN_ASSIGN_OR_RETURN(size_t n, body_.Read(buf.first(want)));
    // Counts no more than was asked for, so the remainder cannot fall below zero even if the inner
    // reader reports too much.
    remaining_ -= static_cast<int64_t>(std::min(n, want));
    return n;
  }
  // The cap is used up: a stream of exactly the cap ends here, a longer one
  // is refused.
  char extra = 0;
  VN_ASSIGN_OR_RETURN(size_t n, body_.Read(std::span<char>(&extra, 1)));
  if (n == 0) return size_t{0};
  return Errorf("the move stream exceeds its cap of {} MB", cap_ / kMiB);
}

// ---- the base of an app ----

std::map<std::string, std::string> Machine::subvolumesByUUID() {
  // Maps the uuid of each live app and each snapshot to its path, so that the ancestry walk can
  // turn a parent uuid into a subvolume whose own parent it can ask for.
  const std::string& apps = config_->apps_dir;
  std::vector<std::string> candidates;
  for (const auto& n : DirNames(apps)) {
    // Dot directories such as the snapshots root and the move staging are not apps.
    if (!n.starts_with('.')) candidates.push_back(workspace::JoinPath(apps, n));
  }
  const std::string snaps = workspace::JoinPath(apps, ".snapshots");
  // Snapshots lie one level deeper, grouped in a directory per app.
  for (const auto& app : DirNames(snaps)) {
    const std::string root = workspace::JoinPath(snaps, app);
    for (const auto& s : DirNames(root)) candidates.push_back(workspace::JoinPath(root, s));
  }
  std::map<std::string, std::string> by_uuid;
  for (const auto& p : candidates) {
    // A directory whose uuid cannot be read is left out, and if two report the same uuid the first
    // path is kept.
    if (auto got = services_.Btrfs->SubvolumeUUID(p); got.ok()) by_uuid.try_emplace(*got, p);
  }
  return by_uuid;
}

// Uses the base recorded in the store first and falls back to following btrfs parents. An empty
// result means no base was found and the app has to travel whole; an error means a base is
// recorded but absent. The callers in this file hold the app lock.
Result<Machine::MoveBase> Machine::appBaseSubvolume(const std::string& name,
                                                    const std::string& id) {
  // An app missing from the store, or one with no recorded base, goes on to the ancestry walk.
  if (auto app = store_->App(name); app.ok() && !app->base_uuid.empty()) {
    auto [path, found] = workspace_->BaseByKey(app->base_uuid);
    if (!found) {
      // Stops here instead of falling back, so a recorded base that is gone does not silently turn
      // the move into a full copy.
      return Errorf("base {} recorded for {} is not on this node", app->base_uuid, name);
    }
    return MoveBase{.path = path, .key = app->base_uuid};
  }
  auto uuid = services_.Btrfs->SubvolumeParentUUID(workspace::JoinPath(config_->apps_dir, id));
  // Read once, on the first step that needs it.
  std::optional<std::map<std::string, std::string>> by_uuid;
  // For an app made from snapshot S, itself made from base B, the first step finds that S is no
  // base and reads its parent, and the second step finds B. An empty parent or a failed read ends
  // the walk without a base.
  for (int i = 0; i < kAncestryDepth && uuid.ok() && !uuid->empty(); ++i) {
    if (auto [path, found] = workspace_->BaseByKey(*uuid); found) {
      return MoveBase{.path = path, .key = *uuid};
    }
    if (!by_uuid) by_uuid = subvolumesByUUID();
    auto sub = by_uuid->find(*uuid);
    // The parent is neither a base nor a subvolume still on this node, so the chain cannot be
    // followed further.
    if (sub == by_uuid->end()) break;
    uuid = services_.Btrfs->SubvolumeParentUUID(sub->second);
  }
  return MoveBase{};
}

Result<std::string> Machine::AppBaseUUID(const std::string& name, const std::string& id) {
  VN_TRY(checkAppID(id));
  HeldAppLock lock(*this, name);
  // With no copy of the app here the answer is empty, even if the store has a base recorded for
  // it.
  if (!workspace::PathExists(workspace::JoinPath(config_->apps_dir, id))) return std::string();
  VN_ASSIGN_OR_RETURN(MoveBase base, appBaseSubvolume(name, id));
  return base.key;
}

// Takes no app lock, so it does not wait for a deploy or a move of the app. Only a missing path
// counts as no; another stat failure is returned as an error, so that control does not take an
// unreadable path for an absent app.
Result<bool> Machine::AppSubvolumeExists(const std::string& name, const std::string& id) {
  (void)name;
  VN_TRY(checkAppID(id));
  const std::string path = workspace::JoinPath(config_->apps_dir, id);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::Sys("stat " + path, errno);
}

Result<bool> Machine::BaseExists(const std::string& base_uuid) {
  if (!workspace::IsBaseUUID(base_uuid)) return Errorf("base {}: not a uuid", Quote(base_uuid));
  // ReceiveBase holds the same lock for its whole run, so a base still being received is not
  // reported until that has ended.
  auto unlock = workspace_->LockBase(base_uuid);
  Defer release(unlock);
  return workspace_->HasBase(base_uuid);
}

// ---- the source side ----

Status Machine::SendBaseSubvolume(const Context& ctx, const std::string& base_uuid, Writer& out) {
  if (!workspace::IsBaseUUID(base_uuid)) {
    return Errorf("cannot send base {}: not a uuid", Quote(base_uuid));
  }
  // The path comes from the workspace's lookup by key and not from joining the given uuid to a
  // directory.
  auto [path, found] = workspace_->BaseByKey(base_uuid);
  if (!found) return Errorf("cannot send base {}: not on this node", base_uuid);
  if (auto st = services_.Btrfs->Send(ctx, path, out); !st.ok()) {
    return Wrapf(st.error(), "cannot send base {}", base_uuid);
  }
  return Ok();
}

// Takes a read-only snapshot of the live subvolume, the basis, and sends it after the app's
// snapshots, incrementally on the base where one is found. The app lock is held until the stream
// has ended. On return the basis is deleted first, then the sending mark goes, then the lock.
Status Machine::SendAppSubvolume(const Context& ctx, const std::string& name, const std::string& id,
                                 Writer& out) {
  VN_TRY(checkAppID(id));
  HeldAppLock lock(*this, name);
  const std::string& apps = config_->apps_dir;
  const std::string live = workspace::JoinPath(apps, id);
  if (struct stat st {}; ::stat(live.c_str(), &st) != 0) {
    return Wrapf(Error::Sys("stat " + live, errno), "cannot send {}: no subvolume on this node",
                 name);
  }
  const std::string moves = workspace::JoinPath(apps, kMovesDir);
  if (auto st = workspace::MkdirAll(moves, 0700); !st.ok()) {
    return Wrapf(st.error(), "cannot create move staging dir");
  }
  // The name travels with the stream: placeReceived on the target knows the live subvolume by the
  // id with this same suffix.
  const std::string basis = workspace::JoinPath(moves, id + std::string(kLiveBasisSuffix));
  // Marked before the basis exists, so a cleanup going through dropUnlessMoving does not take it
  // while it is being sent. The delete that follows clears a basis left by a send that was cut
  // off.
  Defer unmark(markSending(id));
  (void)services_.Btrfs->DeleteSubvolume(basis);
  // Read-only because btrfs send accepts nothing else, and because the app may go on writing to
  // its live files meanwhile.
  if (auto st = services_.Btrfs->Snapshot(live, basis, true, ""); !st.ok()) {
    return Wrapf(st.error(), "cannot snapshot {} for send", name);
  }
  Defer drop_basis([&] { (void)services_.Btrfs->DeleteSubvolume(basis); });

  auto base = appBaseSubvolume(name, id);
  if (!base.ok()) return Wrapf(base.error(), "cannot send {}", name);
  // Not an error: the empty path is passed on to SendMove, and the move goes ahead without a base
  // to build on.
  if (base->path.empty()) {
    log::Warn("App has no resolvable base; moving it as a FULL rootfs copy", {{"app", name}});
  }
  const std::string snaps = snapshotsRootByID(id);
  std::vector<std::string> list;
  for (const auto& s : DirNames(snaps)) list.push_back(workspace::JoinPath(snaps, s));
  // Added last, after the snapshots in name order.
  list.push_back(basis);
  if (auto st = services_.Btrfs->SendMove(ctx, base->path, list, out); !st.ok()) {
    return Wrapf(st.error(), "cannot send {}", name);
  }
  return Ok();
}

// ---- the target side ----

Status Machine::ReceiveBase(const Context& ctx, const std::string& base_uuid, Reader& stream) {
  if (!workspace::IsBaseUUID(base_uuid)) {
    return Errorf("cannot receive base {}: not a uuid", Quote(base_uuid));
  }
  auto unlock = workspace_->LockBase(base_uuid);
  Defer release(unlock);
  // Asked under the lock, so of two receives of one base the second waits and then finds it
  // present.
  if (workspace_->HasBase(base_uuid)) {
    // The stream is still read to its end, so the sending side can finish writing instead of being
    // broken off.
    Drain(stream);
    return Ok();
  }
  auto dir = workspace_->PrepareRecvBaseDir(base_uuid);
  if (!dir.ok()) return Wrapf(dir.error(), "cannot prepare base receive dir for {}", base_uuid);
  CappedReader capped(stream, kBaseCapBytes);
  if (auto st = services_.Btrfs->Receive(ctx, *dir, capped); !st.ok()) {
    return Wrapf(st.error(), "cannot receive base {}", base_uuid);
  }
  return Ok();
}

// Marks a send of id as running and returns the function that takes the mark back, to be called
// exactly once and while the machine still exists. It is a count and not a flag, so with
// overlapping sends the mark stays until the last one ends.
std::function<void()> Machine::markSending(const std::string& id) {
  {
    MutexLock lock(moves_mu_);
    ++sends_[id];
  }
  return [this, id] {
    MutexLock lock(moves_mu_);
    // Erased at zero, since dropUnlessMoving tests whether the entry is present and not its value.
    if (--sends_[id] <= 0) sends_.erase(id);
  };
}

bool Machine::dropUnlessMoving(const std::string& id, bool receive, const std::string& key,
                               const std::function<void()>& drop) {
  // Held through the check and the drop, so no send or receive of id can register in between. The
  // drop must therefore not take this mutex itself. While a move is running, confirmOrphan is not
  // asked at all.
  MutexLock lock(moves_mu_);
  const bool running = receive ? receiving_.contains(id) : sends_.contains(id);
  if (running || !confirmOrphan(key)) return false;
  drop();
  return true;
}

// Deletes the subvolumes in a staging directory and then the directory with whatever else is in
// it. A directory that is missing or unreadable is left as it is.
void Machine::cleanMoveStaging(const std::string& dir) {
  auto names = workspace::ReadDirNames(dir);
  if (!names.ok()) return;
  bool all = true;
  for (const auto& n : *names) {
    const std::string p = workspace::JoinPath(dir, n);
    if (!IsDir(p)) continue;
    if (auto st = services_.Btrfs->DeleteSubvolume(p); !st.ok()) {
      log::Warn("Cannot delete move-staging subvolume; leaving it rather than orphaning its extents",
                {{"path", p}, {"error", st.error()}});
      // One failure keeps the directory but does not stop the loop, so the other subvolumes are
      // still deleted.
      all = false;
    }
  }
  if (!all) return;
  (void)RemoveTree(dir);
}

// Turns the received read-only copies into the app's own subvolumes and returns the names of the
// snapshots that made it. Trouble with the live copy fails the whole move, while trouble with a
// single snapshot is logged and costs that snapshot alone.
Result<std::set<std::string>> Machine::placeReceived(const api::ProvisionSpec& spec,
                                                     const std::string& staging,
                                                     const std::string& group) {
  const std::string& name = spec.name;
  // Checked before the leftover copy is touched, so a refused stream changes nothing outside the
  // staging directory.
  if (auto st = RefuseDeviceNodes(staging); !st.ok()) {
    return Wrapf(st.error(), "cannot place {}", name);
  }
  // The listing that reports errors, so that an unreadable directory is not taken for a stream
  // without subvolumes.
  auto entries = ListDirs(staging);
  if (!entries.ok()) return Wrapf(entries.error(), "cannot read received subvolumes for {}", name);

  const std::string& apps = config_->apps_dir;
  const std::string live = workspace::JoinPath(apps, spec.id);
  const std::string snaps = snapshotsRootByID(spec.id);
  if (workspace::PathExists(live)) {
    log::Warn("Replacing a leftover copy from a prior move attempt", {{"app", name}});
    vennic::Status cleared = Ok();
    // Snapshots go first and the live copy last: if clearing stops half way, the live path is
    // still there and the next attempt enters this branch again.
    for (const auto& s : DirNames(snaps)) {
      cleared = services_.Btrfs->DeleteSubvolume(workspace::JoinPath(snaps, s));
      if (!cleared.ok()) break;
    }
    if (cleared.ok()) {
      std::error_code ec;
      fs::remove(snaps, ec);  // only once emptied
      cleared = services_.Btrfs->DeleteSubvolume(live);
    }
    if (!cleared.ok()) return Wrapf(cleared.error(), "cannot clear the leftover copy of {}", name);
  }

  const std::string live_name = spec.id + std::string(kLiveBasisSuffix);
  bool placed_live = false;
  std::set<std::string> restored;
  // Staging entries are told apart by name alone: the id with the basis suffix is the live app,
  // and another directory, say s1, is the snapshot s1.
  for (const auto& entry : *entries) {
    const std::string from = workspace::JoinPath(staging, entry);
    if (entry == live_name) {
      // Received subvolumes are read-only, so the live one is placed as a writable snapshot of its
      // copy; the staging copy itself is deleted later by the caller.
      if (auto st = services_.Btrfs->Snapshot(from, live, false, ""); !st.ok()) {
        return Wrapf(st.error(), "cannot place received subvolume for {}", name);
      }
      (void)assignToGroup(live, group);  // a failure only leaves it uncapped
      placed_live = true;
      continue;
    }
    if (auto st = workspace::MkdirAll(snaps, 0700); !st.ok()) {
      log::Warn("Cannot create snapshots dir for a migrated snapshot",
                {{"app", name}, {"error", st.error()}});
      continue;
    }
    // An earlier copy of the same name would be in the way of the new one, so it is deleted first;
    // that fails harmlessly when there is none.
    const std::string to = workspace::JoinPath(snaps, entry);
    (void)services_.Btrfs->DeleteSubvolume(to);
    if (auto st = services_.Btrfs->Snapshot(from, to, true, ""); !st.ok()) {
      log::Warn("Cannot restore a migrated snapshot; it will not be rollbackable",
                {{"app", name}, {"snapshot", entry}, {"error", st.error()}});
      continue;
    }
    (void)assignToGroup(to, group);
    // Reached only once the snapshot is in place, so the caller records no row for one that was
    // lost.
    restored.insert(entry);
  }
  if (!placed_live) return Errorf("cannot place {}: the move stream had no live subvolume", name);
  return restored;
}

// Gives the reason why the app counts as living here, or nothing. Failing to ask podman or systemd
// is an error and not a no, since the caller would go on to replace the app's files.
Result<std::optional<std::string>> Machine::liveHere(const std::string& id) {
  const std::string container = workspace::ContainerName(id);
  VN_ASSIGN_OR_RETURN(std::string names, services_.Container->Names(true));
  // The newlines around both sides make the match cover a whole name: looking for web does not hit
  // web2.
  if (("\n" + names + "\n").find("\n" + container + "\n") != std::string::npos) {
    return std::optional<std::string>("its container " + container + " exists");
  }
  // systemd lists an instance only while it is loaded: running, failed or
  // enabled (a stopped, disabled one is unloaded).
  const std::string unit = workspace::UnitName(id);
  run::Output units = services_.Systemd->ListUnits(unit);
  VN_TRY(units.status);
  // Built so that what follows is the active state: a line reading unit.service loaded failed
  // failed gives failed.
  const std::string head = "\n" + unit + ".service loaded ";
  const std::string text = "\n" + units.out;
  if (size_t at = text.find(head); at != std::string::npos) {
    std::string_view state(text);
    state.remove_prefix(at + head.size());
    state = state.substr(0, state.find_first_of(" \t\n"));
    // A loaded but inactive unit is no proof by itself; whether it is enabled decides.
    if (state != "inactive") return std::optional<std::string>("its unit " + unit + " is " + std::string(state));
    if (services_.Systemd->IsEnabled(unit)) return std::optional<std::string>("its unit " + unit + " is enabled");
  }
  return std::optional<std::string>();
}

// Runs from refusals that change nothing, through clearing a relay stub and staging, to receiving,
// placing, closing the root, recording snapshots, and the account with its keys. The app lock is
// held throughout. A receive that was cut off can be run again: staging is cleaned, a leftover
// copy is replaced and the app's own account is kept.
Status Machine::ReceiveApp(const Context& ctx, const api::ProvisionSpec& spec, Reader& stream) {
  const std::string& name = spec.name;
  VN_TRY(checkAppID(spec.id));
  HeldAppLock lock(*this, name);
  VN_TRY(awaitTeardown(name));

  int64_t uid = spec.uid;
  // Zero means that control gave no uid. For other kinds it follows from the port, but a chat's
  // cannot be worked out that way.
  if (uid == 0) {
    if (spec.kind == "chat") return Errorf("cannot receive chat {}: its uid is not known", name);
    uid = workspace::UIDFor(spec.port);
  }
  // Refused before any account or group is touched: the uid becomes the
  // account's and its group's, and the identifier names the subvolume that
  // the placement replaces.
  if (auto why = foreignID(name, spec.id)) {
    return Detailf(api::ErrAppExists, "cannot receive {} as {}: {}", name, spec.id, *why);
  }
  if (auto st = checkAppUID(name, spec.kind, spec.port, uid); !st.ok()) {
    return Wrapf(st.error(), "cannot receive {}", name);
  }
  // A receive makes neither a container nor an enabled unit: either means
  // the app lives here, and the placement would replace its files. Without
  // them a copy here is what a cut-off receive left, which this one
  // replaces.
  VN_ASSIGN_OR_RETURN(std::optional<std::string> live, liveHere(spec.id));
  if (live) return Detailf(api::ErrAppExists, "cannot receive {}: it lives on this node: {}", name, *live);
  // The budget is empty until the stream is placed: claimed for the whole
  // receive so that no sweep takes it meanwhile.
  const std::string group = BudgetGroup(uid);
  HeldBudget claim(claimBudget(group));

  // The app's own account is what a receive cut off after making it left:
  // the receive runs again and finishes it.
  if (accountOf(name, spec.id, uid) == AccountKind::kForeign) {
    // An account whose home cannot be read gets an empty string, which matches no stub prefix, so
    // it is refused and not deleted.
    auto home = services_.User->Home(name).value_or("");
    bool stub = std::any_of(kRelayStubHomes.begin(), kRelayStubHomes.end(),
                            [&](std::string_view p) { return home.starts_with(p); });
    if (!stub) {
      return Detailf(api::ErrAppExists, "a unix account named {} already exists on this node",
                     Quote(name));
    }
    // Frees the name, so that the account can be created further down with the app's uid and home.
    if (auto st = services_.User->Delete(name); !st.ok()) {
      return Wrapf(st.error(), "cannot clear the relay stub for {} before receiving", name);
    }
  }

  // The leftover pass leaves the staging of a running receive alone.
  {
    MutexLock hold(moves_mu_);
    // A refused second receive returns before the cleanup below is set up, so it cannot take away
    // the mark of the first.
    if (!receiving_.insert(spec.id).second) {
      return Errorf("cannot receive {}: a receive of {} is already under way", name, spec.id);
    }
  }
  Defer received([&] {
    MutexLock hold(moves_mu_);
    receiving_.erase(spec.id);
  });
  const std::string& apps = config_->apps_dir;
  const std::string staging =
      workspace::JoinPath(workspace::JoinPath(apps, kMovesDir), spec.id + std::string(kRecvSuffix));
  // Clears what a cut-off receive left, since btrfs receive cannot create a subvolume whose name
  // is already taken.
  cleanMoveStaging(staging);
  if (auto st = workspace::MkdirAll(staging, 0700); !st.ok()) {
    return Wrapf(st.error(), "cannot create receive staging dir");
  }
  // Set up after the mark, so it runs before the mark is taken back: staging is emptied while the
  // id still counts as receiving. It runs after success too, when the placed snapshots no longer
  // need these copies.
  Defer clear_staging([&] { cleanMoveStaging(staging); });

  const int64_t disk_mb = DiskBudgetMB(spec.disk_mb);
  (void)services_.Btrfs->EnsureSimpleQuota(apps);
  // Made before the stream is placed, so placeReceived has a group to assign to. A failure is
  // logged and the move goes on without the cap.
  if (auto st = createBudget(group, disk_mb); !st.ok()) {
    log::Warn("Cannot cap the moved app's disk budget", {{"app", name}, {"error", st.error()}});
  }

  // A budget of 2048 MB lets through 5120 MiB, which leaves room for snapshots beside the live
  // files.
  CappedReader capped(stream, AppStreamCap(disk_mb));
  if (auto st = services_.Btrfs->Receive(ctx, staging, capped); !st.ok()) {
    return Wrapf(st.error(), "cannot receive {}", name);
  }
  VN_ASSIGN_OR_RETURN(std::set<std::string> restored, placeReceived(spec, staging, group));
  // The stream carries the list the source node gave it, if any.
  if (auto st = guardAppRoot(spec.id, uid); !st.ok()) {
    // The app is in place from here on, so a step that fails the move has to undo it before
    // returning.
    provisionRollback(spec);
    return Wrapf(st.error(), "cannot close {} to other apps", name);
  }

  std::vector<store::Snapshot> rows;
  for (const auto& s : spec.snapshots) {
    // If control lists s1 and s2 but only s1 was placed, one row is written; a row for s2 would
    // offer a rollback to nothing.
    if (restored.count(s.id) > 0) rows.push_back(s);
  }
  if (!rows.empty()) {
    if (auto st = store_->PutMovedSnapshots(name, rows); !st.ok()) {
      log::Warn("Cannot record migrated snapshots; the target's GC may reap them",
                {{"app", name}, {"error", st.error()}});
    }
  }
  log::Info("Received moved app", {{"app", name},
                                   {"kind", spec.kind},
                                   {"uid", uid},
                                   {"snapshots", static_cast<int64_t>(restored.size())}});

  const homefs::Dir home = appFilesByID(spec.id);
  // An account that got past the check above is the app's own, left by a cut-off receive, and is
  // used as it is.
  if (!services_.User->Exists(name)) {
    if (auto st = services_.User->Create(name, home.Path(), uid); !st.ok()) {
      provisionRollback(spec);
      return Wrapf(st.error(), "cannot create user {}", name);
    }
  }
  // A chat gets no authorized keys.
  if (spec.kind != "chat") {
    if (auto st = writeKeysIn(home, name, spec.Keys()); !st.ok()) {
      provisionRollback(spec);
      return Wrapf(st.error(), "cannot write authorized keys for {}", name);
    }
  }
  // Comes last, once the account and its files are ready, and is not reached by a receive that
  // failed.
  PortRuleChanged(name, uid);
  return Ok();
}

}  // namespace vennic::node
