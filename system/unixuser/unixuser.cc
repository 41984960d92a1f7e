/*
 * Manages the Unix accounts of one group by running the system's account tools, and reads accounts
 * back through the users library and getent. In Service, a change checks the account name, then
 * passes an argument list to Tool, which turns a failed command into an error carrying its output.
 * Several steps may fail without failing the operation, and a later call picks up what they left.
 * PassView wraps an Interface for a series of reads: it takes one snapshot at first use and
 * answers from that, turning to the wrapped object where the snapshot cannot serve.
 */
#include "system/unixuser/unixuser.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <set>
#include <string_view>
#include <thread>

#include "base/confined.h"
#include "base/quote.h"
#include "base/strings.h"
#include "system/users/users.h"

namespace vennic::unixuser {

namespace {

// The number of deletion attempts, and the failed attempt after which the
// account's processes are killed outright.
constexpr int kDeleteAttempts = 10;
// Counted in failed attempts: the processes get SIGTERM before the first and SIGKILL after the
// third, so the fourth is the first to run after the kill.
constexpr int kForcedKillAfter = 3;

// The fields of text between the separators; one field when there is none.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  // Empty fields are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty field. The
  // views point into text, which must outlive them.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

Status CheckName(const std::string& name) {
  if (!ValidName(name)) return Errorf("invalid account name {}", Quote(name));
  return Ok();
}

}  // namespace

bool ValidName(const std::string& name) {
  // ^[a-z]([a-z0-9-]{0,30}[a-z0-9])?$
  if (name.empty() || name.size() > 32) return false;
  // A leading letter also keeps the tools from reading a name as an option or as a numeric id.
  if (name.front() < 'a' || name.front() > 'z') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return name.back() != '-';
}

std::vector<Account> AppAccounts(const users::Snapshot& snap, const std::string& group) {
  std::vector<Account> out;
  const users::Group* g = snap.FindGroup(group);
  if (g == nullptr) return out;
  for (const auto& member : g->members) {
    // A member listed in the group without an account of its own is passed over.
    if (const users::User* u = snap.FindUser(member)) out.push_back(Account{u->name, u->home});
  }
  return out;
}

PassView::PassView(Interface& users) : users_(users) {}

const users::Snapshot* PassView::Snap() const {
  if (!read_) {
    // Set before the read, so a failed read is not tried again; each later call then goes to
    // users_ instead.
    read_ = true;
    if (auto read = users_.ReadAll(); read.ok()) snap_ = std::move(*read);
  }
  return snap_ ? &*snap_ : nullptr;
}

bool PassView::Exists(const std::string& name) const {
  const users::Snapshot* snap = Snap();
  // With a snapshot its answer is final, so an account created after the read is reported as
  // absent.
  return snap ? snap->FindUser(name) != nullptr : users_.Exists(name);
}

Result<IDs> PassView::LookupIDs(const std::string& name) const {
  const users::Snapshot* snap = Snap();
  // Unlike Exists, a name missing from the snapshot is looked up once more through users_, which
  // finds a newer account or supplies the error.
  if (const users::User* u = snap ? snap->FindUser(name) : nullptr) return IDs{u->uid, u->gid};
  return users_.LookupIDs(name);
}

Result<std::vector<Account>> PassView::List() const {
  const users::Snapshot* snap = Snap();
  // A snapshot without the apps group would give an empty list; asking users_ lets it report the
  // missing group itself.
  if (snap && snap->FindGroup(kAppsGroup) != nullptr) return AppAccounts(*snap);
  return users_.List();
}

Result<std::vector<users::Group>> PassView::Groups() const {
  if (const users::Snapshot* snap = Snap()) return snap->Groups();
  return users_.Groups();
}

Service::Service(std::string shell, std::string group) : Service(std::move(shell), std::move(group), Host{}) {}

Service::Service(std::string shell, std::string group, Host host)
    : shell_(std::move(shell)), group_(std::move(group)), host_(std::move(host)) {
  // Empty hooks get the real functions, so a caller may replace just one, such as the sleep
  // between the attempts in Delete.
  if (!host_.execute) host_.execute = run::Execute;
  if (!host_.sleep) host_.sleep = [](Duration d) { std::this_thread::sleep_for(d); };
}

Status Service::Tool(const run::Args& args) {
  run::Command cmd;
  cmd.args = args;
  cmd.capture = run::Capture::kCombined;
  run::Outcome out = host_.execute(cmd);
  if (out.status.ok()) return Ok();
  return run::CommandError(args, out.status.error(), out.combined);
}

// Goes by the account's gid, so it finds the group even when its name differs from the account's.
// An unknown account and a gid without a group both give "".
std::string Service::PrimaryGroup(const std::string& name) {
  auto user = users::LookupUser(name);
  if (!user) return "";
  auto group = users::LookupGroupID(user->gid);
  return group ? group->name : "";
}

Status Service::Create(const std::string& name, const std::string& home, int64_t id) {
  VN_TRY(CheckName(name));
  if (id < 0) return Errorf("invalid account id {}", id);
  // A group still holding this gid would make groupadd fail. It may come from an earlier Create
  // whose useradd failed, so a retry with the same id clears its own remains. The result is
  // ignored because groupadd reports a gid that is still taken.
  if (auto stale = users::LookupGroupID(id); stale && stale->name != group_) {
    (void)Tool({"groupdel", stale->name});
  }
  std::string ids = std::to_string(id);
  VN_TRY(Tool({"groupadd", "--gid", ids, name}));
  return Tool({"useradd", "--no-create-home", "--home-dir", home, "--shell", shell_, "--uid", ids, "--gid", ids,
               "--groups", group_, "--comment", "vennic app", name});
}

Status Service::CreateStub(const std::string& name, const std::string& home) {
  VN_TRY(CheckName(name));
  // Passes no ids, so useradd picks them. The stub joins group_ like an app account, and List
  // returns it too.
  return Tool({"useradd", "--no-create-home", "--home-dir", home, "--shell", shell_, "--groups", group_,
               "--comment", "vennic relay stub", name});
}

Status Service::Delete(const std::string& name) {
  VN_TRY(CheckName(name));
  // Must be read before userdel, after which the account's gid can no longer be looked up.
  std::string primary = PrimaryGroup(name);
  (void)Tool({"pkill", "--signal", "TERM", "--uid", name});
  Status last;
  bool done = false;
  for (int attempt = 1; attempt <= kDeleteAttempts; attempt++) {
    last = Tool({"userdel", "--remove", name});
    // A failed userdel counts as done once the account is gone, for instance when it fails only
    // after removing the entry.
    if (last.ok() || !Exists(name)) {
      done = true;
      break;
    }
    if (attempt == kForcedKillAfter) (void)Tool({"pkill", "--signal", "KILL", "--uid", name});
    host_.sleep(std::chrono::seconds(1));
  }
  if (!done) return last;
  // The result is ignored, since userdel may have removed the group already.
  if (!primary.empty() && primary != group_) (void)Tool({"groupdel", primary});
  return Ok();
}

Status Service::DeleteGroup(const std::string& name) {
  VN_TRY(CheckName(name));
  return Tool({"groupdel", name});
}

bool Service::Exists(const std::string& name) { return users::LookupUser(name).has_value(); }

Result<std::vector<users::Group>> Service::Groups() {
  run::Command cmd;
  cmd.args = {"getent", "group"};
  // Keeps error output apart from the text parsed below.
  cmd.capture = run::Capture::kSeparate;
  run::Outcome out = host_.execute(cmd);
  if (!out.status.ok()) {
    return Error::WithCause(fmt::format("getent group failed: {}", out.status.error().message()),
                            out.status.error());
  }
  std::vector<users::Group> groups;
  std::string_view text = out.out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // A line such as "web:x:990:u1,u2" gives the name web, the gid 990 and two members. A last
    // line without a newline is taken whole.
    std::vector<std::string_view> parts = Split(text.substr(0, nl), ':');
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (parts.size() < 4) continue;
    users::Group g;
    g.name = std::string(parts[0]);
    auto [end, ec] = std::from_chars(parts[2].data(), parts[2].data() + parts[2].size(), g.gid);
    // The number must fill its field, so "99x" is rejected. A malformed line is skipped and the
    // rest are still returned.
    if (ec != std::errc() || end != parts[2].data() + parts[2].size() || g.name.empty()) continue;
    for (std::string_view m : Split(TrimSpace(parts[3]), ',')) {
      // Splitting an empty member list gives one empty field, which is not a member.
      if (!m.empty()) g.members.emplace_back(m);
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

std::optional<std::string> Service::Home(const std::string& name) {
  auto user = users::LookupUser(name);
  if (!user) return std::nullopt;
  return user->home;
}

Status Service::KillProcesses(const std::string& name) {
  VN_TRY(CheckName(name));
  Status st = Tool({"pkill", "-KILL", "-u", name});
  // pkill's answer when no process matched.
  if (!st.ok() && st.error().ExitStatus() == 1) return Ok();
  return st;
}

Result<std::vector<Account>> Service::List() {
  // Checked first so that a missing group gives a plain message instead of getent's exit status.
  if (!users::LookupGroup(group_)) return Errorf("unknown group {}", group_);
  run::Command cmd;
  cmd.args = {"getent", "group", group_};
  cmd.capture = run::Capture::kSeparate;
  run::Outcome out = host_.execute(cmd);
  if (!out.status.ok()) {
    return Error::WithCause(fmt::format("getent group {} failed: {}", group_, out.status.error().message()),
                            out.status.error());
  }
  std::vector<Account> accounts;
  // Trimming takes off the newline, which would otherwise stay on the last member's name and make
  // its lookup fail.
  std::vector<std::string_view> parts = Split(TrimSpace(out.out), ':');
  if (parts.size() < 4 || TrimSpace(parts[3]).empty()) return accounts;
  // One read of the accounts for every member: a lookup each would parse
  // the database from the top once per app.
  auto all = users::Snapshot::Read();
  for (std::string_view member : Split(parts[3], ',')) {
    const std::string name(member);
    // If the snapshot cannot be read, each member is looked up singly. Either way, a member
    // without an account is left out.
    if (all.ok()) {
      if (const users::User* user = all->FindUser(name)) accounts.push_back(Account{user->name, user->home});
    } else if (auto user = users::LookupUser(name)) {
      accounts.push_back(Account{user->name, user->home});
    }
  }
  return accounts;
}

Result<IDs> Service::LookupIDs(const std::string& name) {
  auto user = users::LookupUser(name);
  if (!user) return Errorf("unknown user {}", name);
  return IDs{user->uid, user->gid};
}

std::optional<std::string> Service::NameOfUID(int64_t uid) {
  auto user = users::LookupUserID(uid);
  if (!user) return std::nullopt;
  return user->name;
}

Result<int64_t> Service::LookupUID(const std::string& name) {
  VN_ASSIGN_OR_RETURN(IDs ids, LookupIDs(name));
  return ids.uid;
}

Result<users::Snapshot> Service::ReadAll() { return users::Snapshot::Read(); }

Status Service::Rename(const std::string& old_name, const std::string& new_name) {
  VN_TRY(CheckName(old_name));
  VN_TRY(CheckName(new_name));
  // A rename cut short once the account had its new name has only the
  // group left to finish; the caller knows the account is the one it
  // renamed.
  if (Exists(old_name) || !Exists(new_name)) VN_TRY(Tool({"usermod", "--login", new_name, old_name}));
  // Looked up under the new name, as the old one is gone by now. usermod --login leaves the
  // group's name alone, so it is changed separately.
  std::string primary = PrimaryGroup(new_name);
  if (!primary.empty() && primary != new_name && primary != group_) {
    (void)Tool({"groupmod", "--new-name", new_name, primary});
  }
  return Ok();
}

Status Service::SetHome(const std::string& name, const std::string& home) {
  VN_TRY(CheckName(name));
  // Without --move-home only the account's entry changes; the files stay where they are.
  return Tool({"usermod", "--home", home, name});
}

Status Service::WriteSkeleton(const std::string& home, const std::map<std::string, std::string>& files) {
  VN_ASSIGN_OR_RETURN(ConfinedDir root, ConfinedDir::Open(home));
  // A write cut off by a kill leaves its temporary file; the next run of
  // the same skeleton takes it away.
  std::set<std::string> dirs;
  for (const auto& [rel, content] : files) {
    size_t slash = rel.rfind('/');
    // Collects each directory once: "a/b" and "a/c" both give "a", and a file at the top gives "",
    // the home itself.
    dirs.insert(slash == std::string::npos ? "" : rel.substr(0, slash));
  }
  for (const auto& dir : dirs) VN_TRY(root.RemoveTempFiles(dir));
  for (const auto& [rel, content] : files) {
    auto st = root.Lstat(rel);
    // Whatever already has this name is kept, even a dangling symlink, because Lstat does not
    // follow links. A second run therefore adds only the missing files.
    if (st.ok()) continue;
    if (st.error().Errno() != ENOENT) return st.error();
    size_t slash = rel.rfind('/');
    if (slash != std::string::npos && slash > 0) VN_TRY(root.MkdirAll(rel.substr(0, slash), 0755));
    ConfinedDir::WriteOptions opts;
    opts.mode = 0644;
    opts.no_replace = true;  // something that appeared meanwhile is left alone
    auto written = root.WriteFileAtomic(rel, content, opts);
    // EEXIST means the name was taken after the Lstat above, which counts as present.
    if (!written.ok() && written.error().Errno() != EEXIST) return written;
  }
  return Ok();
}

}  // namespace vennic::unixuser
