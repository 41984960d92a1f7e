/*
 * Drives the btrfs tool through a runner and turns its text output into ids, UUIDs and quota
 * tables. Service methods build an argument list and hand it to Command when only success matters,
 * or to Data when a parser reads the output; the parsers work on text alone. Send and receive
 * streams are bounded by the caller's context instead of a fixed limit. Two operations bypass the
 * tool and go to the kernel by ioctl, through replaceable functions. The operations with several
 * steps pick the next one from the state they read or from words in an error message, so they
 * depend on the wording of btrfs.
 */
#include "system/btrfs/btrfs.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"

namespace vennic::btrfs {
namespace {

using namespace std::chrono_literals;

// Bounds the commands run through Command and Data, and the read of the quota mode. Streams and
// the mv in MoveSubvolume don't use it.
constexpr auto kLimit = 120s;
// Used only for turning off full quota groups, which gets an hour instead of two minutes.
constexpr auto kQuotaDisableLimit = 3600s;

// The request numbers, spelled out so they do not depend on how recent the
// installed kernel headers are.
constexpr unsigned long kQuotaCtl = 0xc0109428;
constexpr unsigned long kSetReceivedSubvol = 0xc0c89425;
// The build stops if the installed headers disagree with the numbers above. The structure size is
// checked too because it is encoded in the request number: the 0c8 in 0xc0c89425 is 200.
static_assert(kQuotaCtl == BTRFS_IOC_QUOTA_CTL);
static_assert(kSetReceivedSubvol == BTRFS_IOC_SET_RECEIVED_SUBVOL);
static_assert(sizeof(btrfs_ioctl_received_subvol_args) == 200);
constexpr uint64_t kQuotaCtlEnableSimple = 4;

// The views point into s, so its buffer must outlive them. The result is never empty: "" gives one
// empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// Runs of white space count as one separator, and a blank line gives no fields, so callers check
// the size before indexing. The views point into s.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t b = s.find_first_not_of(kAsciiSpace);
    if (b == std::string_view::npos) return out;
    s.remove_prefix(b);
    size_t e = s.find_first_of(kAsciiSpace);
    out.push_back(s.substr(0, e));
    if (e == std::string_view::npos) return out;
    s.remove_prefix(e);
  }
}

// False for a successful status, so callers can test for a word without checking ok() first. The
// match is case-sensitive.
bool Contains(const Status& st, std::string_view word) {
  return !st.ok() && st.error().message().find(word) != std::string::npos;
}

std::vector<std::string> ParseQgroups(std::string_view output) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(output)) {
    auto f = Fields(line);
    // Header and ruler lines have no slash in their first field, which is what keeps them out of
    // the result.
    if (!f.empty() && f[0].find('/') != std::string_view::npos) out.emplace_back(f[0]);
  }
  return out;
}

std::vector<std::string> ParseSubvolumeIDs(std::string_view output) {
  std::vector<std::string> out;
  for (auto& e : ParseSubvolumeList(output)) out.push_back(std::move(e.id));
  return out;
}

// The third column holds the exclusive bytes, which must be plain digits, hence "--raw" in the
// caller. The division rounds down: 2047 bytes give 1. An absent group and an unreadable number
// both give 0.
int64_t ParseExclusiveKB(std::string_view raw_output, std::string_view group) {
  for (std::string_view line : Lines(TrimSpace(raw_output))) {
    auto f = Fields(line);
    if (f.size() < 3 || f[0] != group) continue;
    int64_t bytes = 0;
    auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), bytes);
    if (ec != std::errc() || p != f[2].data() + f[2].size()) return 0;
    return bytes / 1024;
  }
  return 0;
}

// With "-pc" the fifth column lists the children, separated by commas, or "-" when there are none.
// Only the first line of the group is used.
std::vector<std::string> ParseMembers(std::string_view pc_output, std::string_view group) {
  std::vector<std::string> out;
  for (std::string_view line : Lines(pc_output)) {
    auto f = Fields(line);
    if (f.size() < 5 || f[0] != group) continue;
    if (f[4] == "-") return out;
    std::string_view list = f[4];
    for (;;) {
      size_t comma = list.find(',');
      // Empty pieces are skipped, so "0/256,,0/257" gives two members.
      if (!list.substr(0, comma).empty()) out.emplace_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    return out;
  }
  return out;
}

// 32 hexadecimal digits, dashes anywhere ignored.
Result<std::array<uint8_t, 16>> ParseUUID(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) return Errorf("uuid {} is not 32 hex digits", Quote(text));
  std::array<uint8_t, 16> out{};
  for (size_t i = 0; i < 16; ++i) {
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    // from_chars stops at the first bad character and still succeeds if a digit came before it:
    // "1g" would read as 1. Requiring it to consume both characters rejects that.
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) {
      return Wrapf(Errorf("invalid hex digits {}", Quote(hex.substr(2 * i, 2))), "uuid {}",
                   Quote(text));
    }
  }
  return out;
}

}  // namespace

// The whole name before the first colon must match, so "UUID" doesn't pick up the "Parent UUID"
// line, and later colons stay part of the value. The first matching line wins.
std::string ShowFieldValue(std::string_view output, std::string_view field) {
  for (std::string_view line : Lines(output)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (TrimSpace(line.substr(0, colon)) != field) continue;
    std::string_view value = TrimSpace(line.substr(colon + 1));
    if (value == "-") return "";
    return std::string(value);
  }
  return "";
}

// For example, "ID 256 gen 10 top level 5 path a b" gives id "256" and path "a b". A line without
// a path still yields an entry, with an empty path.
std::vector<SubvolumeEntry> ParseSubvolumeList(std::string_view output) {
  std::vector<SubvolumeEntry> out;
  for (std::string_view line : Lines(TrimSpace(output))) {
    auto f = Fields(line);
    if (f.size() < 2 || f[0] != "ID") continue;
    // The path is the rest of the line after " path ", spaces included.
    std::string path;
    // The first " path " is the label, so a path that contains the same text stays whole. The 6
    // below is the length of that label.
    if (size_t at = line.find(" path "); at != std::string_view::npos) {
      path = std::string(line.substr(at + 6));
    }
    out.push_back(SubvolumeEntry{std::string(f[1]), std::move(path)});
  }
  return out;
}

// Unlike ParseExclusiveKB, this reports a bad number as an error, so a caller can't mistake
// unreadable use for zero.
Result<std::vector<Qgroup>> ParseQgroupTable(std::string_view output) {
  auto lines = Lines(TrimSpace(output));
  // The columns are told by the header; a layout other than the one asked
  // for is not guessed at.
  if (lines.empty() || lines[0].find("Max exclusive") == std::string_view::npos ||
      lines[0].find("Parent") == std::string_view::npos ||
      lines[0].find("Child") == std::string_view::npos) {
    return Errorf("unexpected qgroup table header {}", Quote(lines.empty() ? "" : lines[0]));
  }
  std::vector<Qgroup> out;
  for (std::string_view line : lines) {
    auto f = Fields(line);
    // Skips the header and ruler lines. The fields used are the id (0), exclusive bytes (2), cap
    // (3) and parents (4).
    if (f.size() < 6 || f[0].find('/') == std::string_view::npos) continue;
    Qgroup g;
    g.id = std::string(f[0]);
    auto [end, bad] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), g.exclusive);
    if (bad != std::errc() || end != f[2].data() + f[2].size() || g.exclusive < 0) {
      return Errorf("unexpected exclusive use {} of qgroup {}", Quote(f[2]), g.id);
    }
    // "none" leaves max_exclusive at its default of -1.
    if (f[3] != "none") {
      auto [p, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), g.max_exclusive);
      if (ec != std::errc() || p != f[3].data() + f[3].size()) {
        return Errorf("unexpected cap {} of qgroup {}", Quote(f[3]), g.id);
      }
    }
    // A parent column of "-" skips the loop, leaving the list empty; "1/5,1/6" gives two parents.
    for (std::string_view list = f[4]; list != "-";) {
      size_t comma = list.find(',');
      if (!list.substr(0, comma).empty()) g.parents.emplace_back(list.substr(0, comma));
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
    out.push_back(std::move(g));
  }
  return out;
}

Status EnableSimpleQuotaRequest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Wrapf(Error::Errno(errno), "cannot enable simple quotas on {}", path);
  btrfs_ioctl_quota_ctl_args args{};
  args.cmd = kQuotaCtlEnableSimple;
  args.status = 0;
  int rc = ::ioctl(fd, kQuotaCtl, &args);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Wrapf(Error::Errno(err), "cannot enable simple quotas on {}", path);
  return Ok();
}

// The bytes go to the kernel in the order they appear in the dashed text. O_DIRECTORY makes the
// open fail on anything that is not a directory.
Status SetReceivedUUIDRequest(const std::string& path, const std::array<uint8_t, 16>& uuid) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Wrapf(Error::Errno(errno), "set received subvol ioctl on {}", path);
  btrfs_ioctl_received_subvol_args args;
  // The structure also carries transaction numbers and times; zeroing it keeps stray stack
  // contents out of the request.
  std::memset(&args, 0, sizeof args);
  std::memcpy(args.uuid, uuid.data(), uuid.size());
  int rc = ::ioctl(fd, kSetReceivedSubvol, &args);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Wrapf(Error::Errno(err), "set received subvol ioctl on {}", path);
  return Ok();
}

Service::Service(run::Runner& runner)
    : Service(runner, Requests{EnableSimpleQuotaRequest, SetReceivedUUIDRequest}) {}

Service::Service(run::Runner& runner, Requests requests)
    : runner_(runner), requests_(std::move(requests)) {
  // An empty function falls back to the kernel request, so a caller may replace just one of the
  // two.
  if (!requests_.enable_simple_quota) requests_.enable_simple_quota = EnableSimpleQuotaRequest;
  if (!requests_.set_received_uuid) requests_.set_received_uuid = SetReceivedUUIDRequest;
}

Status Service::Command(const run::Args& args) { return runner_.RunTimeout(kLimit, args).status; }

// On failure the error alone is returned and any partial output is dropped, so parsers see only
// the output of commands that succeeded.
Result<std::string> Service::Data(const run::Args& args) {
  run::Output o = runner_.RunSplit(kLimit, args);
  if (!o.ok()) return o.status.error();
  return std::move(o.out);
}

Status Service::CreateSubvolume(const std::string& path) {
  return Command({"btrfs", "subvolume", "create", path});
}

Status Service::DeleteSubvolume(const std::string& path) {
  return Command({"btrfs", "subvolume", "delete", path});
}

Status Service::MoveSubvolume(const std::string& from, const std::string& to) {
  // "mv" into an existing directory would move the subvolume inside it; a
  // taken destination is refused instead, and "-T" keeps mv from doing so
  // should one appear in between.
  struct stat st;
  // lstat doesn't follow links, so even a dangling symbolic link counts as a taken destination. If
  // lstat fails for whatever reason, the move goes ahead and mv reports any problem.
  if (::lstat(to.c_str(), &st) == 0) {
    return Wrapf(Error::Errno(EEXIST), "cannot move {} to {}", from, to);
  }
  return runner_.Run({"mv", "-T", from, to}).status;
}

Status Service::Snapshot(const std::string& source, const std::string& destination,
                         bool read_only, const std::string& group) {
  run::Args args = {"btrfs", "subvolume", "snapshot"};
  if (read_only) args.push_back("-r");
  // "-i" puts the new snapshot into the quota group as it is created, with no separate assign
  // step.
  if (!group.empty()) {
    args.push_back("-i");
    args.push_back(group);
  }
  args.push_back(source);
  args.push_back(destination);
  return Command(args);
}

Status Service::SetReadOnly(const std::string& path, bool read_only) {
  return Command({"btrfs", "property", "set", path, "ro", read_only ? "true" : "false"});
}

Result<std::string> Service::RootID(const std::string& path) {
  VN_ASSIGN_OR_RETURN(std::string out, Data({"btrfs", "inspect-internal", "rootid", path}));
  return std::string(TrimSpace(out));
}

// A missing field is a success with an empty string, not an error; callers that need the value
// must check for that.
Result<std::string> Service::ShowField(const std::string& path, std::string_view field) {
  VN_ASSIGN_OR_RETURN(std::string out, Data({"btrfs", "subvolume", "show", path}));
  return ShowFieldValue(out, field);
}

Result<std::string> Service::SubvolumeUUID(const std::string& path) {
  return ShowField(path, "UUID");
}
Result<std::string> Service::SubvolumeParentUUID(const std::string& path) {
  return ShowField(path, "Parent UUID");
}
Result<std::string> Service::SubvolumeReceivedUUID(const std::string& path) {
  return ShowField(path, "Received UUID");
}

Status Service::Send(const Context& ctx, const std::string& path, Writer& out) {
  return runner_.Stream(ctx, nullptr, &out, {"btrfs", "send", path});
}

namespace {

// Undoes the octal escapes (\040 for a space, ...) of a mountinfo field.
std::string UnescapeMountField(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // All three digits must be present, and the first stops at 3 because \377 is 255, the largest
    // byte. \040 becomes 0*64 + 4*8 + 0 = 32, a space. Any other backslash is kept as it is.
    const bool octal = s[i] == '\\' && i + 3 < s.size() &&
                       s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
                       s[i + 3] >= '0' && s[i + 3] <= '7';
    if (!octal) {
      out.push_back(s[i]);
      continue;
    }
    out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
    i += 3;
  }
  return out;
}

// Where the top of dir's file system is mounted in this mount namespace,
// or "" when it is not. btrfs receive resolves the subvolumes a stream
// refers to from the mount that holds its destination; when that mount is
// a bind of a directory inside the file system (as the apps directory
// bound over itself is), it cannot, and must be told the top's mount.
std::string TopMountOf(const std::string& dir) {
  // Mount points are listed as resolved paths, so symbolic links in dir must be resolved before
  // comparing. If that fails, receive simply runs without the extra option.
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return "";
  const std::string path = real;
  ::free(real);
  struct Mount {
    std::string dev, root, point;
  };
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent;
    Mount m;
    // These are the first five fields of a line: mount id, parent id, device, root within the file
    // system, and mount point. The rest of the line isn't needed.
    if (fields >> id >> parent >> m.dev >> m.root >> m.point) {
      m.point = UnescapeMountField(m.point);
      mounts.push_back(std::move(m));
    }
  }
  // The mount that holds dir is the last one listed whose point is dir or
  // one of its parents; the top is a mount of the same file system at its
  // root.
  const Mount* holder = nullptr;
  for (const auto& m : mounts) {
    // The added slash keeps "/srv/app" from claiming "/srv/apps". "/" needs its own test because
    // adding a slash would make "//". Later matches overwrite earlier ones, since a later mount
    // covers an earlier one.
    if (path == m.point || m.point == "/" || path.starts_with(m.point + "/")) holder = &m;
  }
  // A holder that already shows the top of the file system needs no extra option.
  if (holder == nullptr || holder->root == "/") return "";
  // For example, if dir is held by device 0:40 with root "/apps", and 0:40 is also mounted with
  // root "/" at "/mnt/top", the result is "/mnt/top".
  for (const auto& m : mounts) {
    if (m.dev == holder->dev && m.root == "/") return m.point;
  }
  return "";
}

}  // namespace

// "-C" confines the receiving process to dir with chroot. "-m" is added only when TopMountOf finds
// a separate mount of the top.
Status Service::Receive(const Context& ctx, const std::string& dir, Reader& in) {
  run::Args args = {"btrfs", "receive"};
  if (std::string top = TopMountOf(dir); !top.empty()) args.insert(args.end(), {"-m", top});
  args.insert(args.end(), {"-C", dir});
  return runner_.Stream(ctx, &in, nullptr, args);
}

// With parent P and subvolumes A, B, C, the runs are "-p P A", "-p A -c P B" and "-p B -c P C".
// The order matters because each stream builds on the one before. Without a parent the first is a
// full send; an empty list writes nothing and succeeds. After a failure, whatever was already
// written stays in out.
Status Service::SendMove(const Context& ctx, const std::string& parent,
                         const std::vector<std::string>& subvolumes, Writer& out) {
  for (size_t i = 0; i < subvolumes.size(); ++i) {
    run::Args args = {"btrfs", "send"};
    if (i == 0) {
      if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    } else {
      args.insert(args.end(), {"-p", subvolumes[i - 1]});
      if (!parent.empty()) args.insert(args.end(), {"-c", parent});
    }
    args.push_back(subvolumes[i]);
    VN_TRY(runner_.Stream(ctx, nullptr, &out, args));
  }
  return Ok();
}

Status Service::QgroupCreate(const std::string& path, const std::string& group) {
  return Command({"btrfs", "qgroup", "create", group, path});
}

Status Service::QgroupAssign(const std::string& path, const std::string& member,
                             const std::string& parent) {
  Status st = Command({"btrfs", "qgroup", "assign", member, parent, path});
  if (st.ok()) return st;
  // The assignment counts as made. The result of the rescan command is ignored, so success here
  // doesn't mean the usage figures are up to date.
  if (Contains(st, "rescan")) {
    (void)Command({"btrfs", "quota", "rescan", path});
    return Ok();
  }
  // The member is already in the parent group, which makes repeated calls harmless.
  if (Contains(st, "File exists")) return Ok();
  return st;
}

Status Service::QgroupLimitExclusive(const std::string& path, const std::string& group,
                                     int64_t size_mib) {
  // 512 becomes "512M", while 0 and negative sizes become "none", which lifts an existing cap.
  std::string size = size_mib > 0 ? std::to_string(size_mib) + "M" : "none";
  return Command({"btrfs", "qgroup", "limit", "-e", size, group, path});
}

Status Service::QgroupTryDestroy(const std::string& path, const std::string& group) {
  return Command({"btrfs", "qgroup", "destroy", group, path});
}

std::vector<std::string> Service::Members(const std::string& path, const std::string& group) {
  auto out = Data({"btrfs", "qgroup", "show", "-pc", path});
  // A failed listing looks like a group without members. QgroupDestroy then just tries again and
  // returns that attempt's error.
  if (!out.ok()) return {};
  return ParseMembers(*out, group);
}

// Makes up to three attempts, going on only while the error says "busy"; success or another error
// returns at once. The sync comes first because it leaves assignments untouched, and members are
// detached only if it didn't help.
Status Service::QgroupDestroy(const std::string& path, const std::string& group) {
  Status st = QgroupTryDestroy(path, group);
  if (!Contains(st, "busy")) return st;
  (void)Command({"btrfs", "filesystem", "sync", path});
  st = QgroupTryDestroy(path, group);
  if (!Contains(st, "busy")) return st;
  for (const auto& member : Members(path, group)) {
    (void)Command({"btrfs", "qgroup", "remove", member, group, path});
  }
  // Failures to remove single members are ignored above; this last attempt decides the outcome.
  return QgroupTryDestroy(path, group);
}

Result<std::vector<std::string>> Service::ListQgroups(const std::string& path) {
  VN_ASSIGN_OR_RETURN(std::string out, Data({"btrfs", "qgroup", "show", path}));
  return ParseQgroups(out);
}

Result<std::vector<std::string>> Service::ListBudgetGroups(const std::string& path) {
  VN_ASSIGN_OR_RETURN(auto all, ListQgroups(path));
  std::vector<std::string> out;
  for (auto& g : all) {
    // Keeps level 1 only: "0/256" and "2/7" are dropped, and the slash in the prefix keeps "10/1"
    // out.
    if (g.starts_with("1/")) out.push_back(std::move(g));
  }
  return out;
}

Result<std::vector<Qgroup>> Service::QgroupTable(const std::string& path) {
  // The options must match ParseQgroupTable: "-pce" supplies the columns its header check asks
  // for, and "--raw" gives plain byte counts.
  VN_ASSIGN_OR_RETURN(std::string out, Data({"btrfs", "qgroup", "show", "-pce", "--raw", path}));
  return ParseQgroupTable(out);
}

Result<std::vector<SubvolumeEntry>> Service::ListSubvolumes(const std::string& path) {
  VN_ASSIGN_OR_RETURN(std::string out, Data({"btrfs", "subvolume", "list", path}));
  return ParseSubvolumeList(out);
}

Result<std::vector<std::string>> Service::SubvolumeIDs(const std::string& path) {
  VN_ASSIGN_OR_RETURN(std::string out, Data({"btrfs", "subvolume", "list", path}));
  return ParseSubvolumeIDs(out);
}

// A failed command gives 0, which looks the same as a group that uses nothing. QgroupTable reports
// such failures instead.
int64_t Service::ExclusiveUsageKB(const std::string& path, const std::string& group) {
  auto out = Data({"btrfs", "qgroup", "show", "--raw", path});
  if (!out.ok()) return 0;
  return ParseExclusiveKB(*out, group);
}

bool Service::IsBtrfs(const std::string& path) {
  auto out = Data({"stat", "-f", "-c", "%T", path});
  return out.ok() && TrimSpace(*out) == "btrfs";
}

// Finds the file system's UUID, reads its quota mode from sysfs, and acts on that. The UUID has to
// come first because it names the sysfs directory.
Status Service::EnsureSimpleQuota(const std::string& path) {
  auto uuid_out = Data({"findmnt", "-no", "UUID", "--target", path});
  if (!uuid_out.ok()) return Wrapf(uuid_out.error(), "cannot resolve the filesystem of {}", path);
  std::string uuid(TrimSpace(*uuid_out));
  // Without a UUID the mode file below cannot be found, and that would read
  // as "quotas off": never switch modes on a guess.
  if (uuid.empty()) {
    return Wrapf(Error::New("findmnt printed no filesystem uuid"),
                 "cannot resolve the filesystem of {}", path);
  }
  std::string mode;
  run::Output m = runner_.RunSplit(kLimit, {"cat", "/sys/fs/btrfs/" + uuid + "/qgroups/mode"});
  if (m.ok()) {
    mode = TrimSpace(m.out);
  } else if (Contains(m.status, "No such file")) {
    mode = "off";
  } else {
    return m.status;
  }
  if (mode == "squota") return Ok();
  // Full quota groups have to be off before simple quotas can be enabled; if disabling fails, the
  // enable request isn't sent. With quotas off, control goes straight to the request.
  if (mode == "qgroup") {
    Status st = runner_.RunTimeout(kQuotaDisableLimit, {"btrfs", "quota", "disable", path}).status;
    if (!st.ok()) return Wrapf(st.error(), "cannot disable full qgroups for the squota migration");
  }
  return requests_.enable_simple_quota(path);
}

// Both UUIDs come from one "show" output, and the cases are settled before anything changes. Only
// a subvolume with no received UUID is stamped.
Status Service::StampReceivedUUID(const std::string& path) {
  VN_ASSIGN_OR_RETURN(std::string show, Data({"btrfs", "subvolume", "show", path}));
  std::string uuid = ShowFieldValue(show, "UUID");
  std::string received = ShowFieldValue(show, "Received UUID");
  // A UUID that could not be read must not pass for "already stamped"
  // because the received UUID is empty too.
  if (uuid.empty()) return Errorf("cannot read the uuid of {}: no UUID in its subvolume show output", path);
  // Already stamped. It may still be writable, for instance if an earlier call stamped it but
  // couldn't seal it again, so a repeated call finishes that step.
  if (uuid == received) {
    if (ShowFieldValue(show, "Flags").find("readonly") != std::string::npos) return Ok();
    return SetReadOnly(path, true);
  }
  // A different received UUID ties the subvolume to the one it was sent from; overwriting it would
  // lose that link for incremental receives.
  if (!received.empty()) {
    return Errorf("{} is a received subvolume (received_uuid {}); not restamping it", path, received);
  }
  // Parsed before the read-only flag is cleared, so a malformed UUID leaves the subvolume
  // untouched.
  auto bytes = ParseUUID(uuid);
  if (!bytes.ok()) return Wrapf(bytes.error(), "cannot parse the uuid of {}", path);
  // The kernel refuses to set a received UUID on a read-only subvolume, so it is opened for
  // writing just for the request.
  VN_TRY(SetReadOnly(path, false));
  Status stamped = requests_.set_received_uuid(path, *bytes);
  // Runs even when stamping failed, so that the error path doesn't leave the subvolume writable.
  Status sealed = SetReadOnly(path, true);
  if (sealed.ok()) return stamped;
  Error reseal = Wrapf(sealed.error(), "cannot re-seal {} read-only", path);
  if (stamped.ok()) return reseal;
  // When both steps fail, the message carries both errors and the stamping error, which came
  // first, is kept as the cause.
  return Error::WithCause(stamped.error().message() + "\n" + reseal.message(), stamped.error());
}

}  // namespace vennic::btrfs
