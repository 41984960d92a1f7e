/*
 * Reads, writes, lists, moves and deletes files inside an app's home, keeping each access beneath
 * that home. An operation first cleans the caller's path with SafeRel, then opens the home with
 * OpenRoot, then resolves the clean path beneath that handle with the helpers of base/confined.h.
 * That order matters, because opening the home creates it when missing and a refused path must
 * touch nothing. Reads of content go through OpenRegular, which accepts regular files only. Writes
 * end in ReplaceFileIn, which completes the content out of sight and then puts it in place in one
 * step.
 */
#include "homefs/homefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <limits>

#include "base/confined.h"
#include "base/fd.h"
#include "base/fields.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/strings.h"
#include "homefs/mime.h"

namespace vennic::homefs {

namespace {

// Each entry must end in "/": IsManaged matches it as a prefix and cuts the last character off for
// the exact match.
constexpr std::array<std::string_view, 5> kManaged = {".vennic/", ".ssh/", ".config/", ".local/",
                                                      ".cache/"};
// Compared with whole path elements at any depth. They affect listings only: SafeRel still accepts
// a path through "vendor".
constexpr std::array<std::string_view, 7> kHiddenNames = {
    "node_modules", "vendor", "__pycache__", ".git", ".venv", "venv", "target"};

// Only the top of the home counts, so "src/.ssh" is not managed. The path must be cleaned first,
// as "./.ssh" would match nothing here.
bool IsManaged(std::string_view rel) {
  for (std::string_view m : kManaged) {
    // The second test catches the directory itself: ".ssh" equals ".ssh/" without its slash, while
    // ".sshkeys" passes both tests.
    if (rel.starts_with(m) || rel == m.substr(0, m.size() - 1)) return true;
  }
  return false;
}

std::string_view LastElement(std::string_view p) { return SplitParent(p).second; }

}  // namespace

std::string Dir::Path() const {
  if (Rel.empty()) return Subvolume;
  if (Subvolume.empty()) return Rel;
  if (Subvolume.back() == '/') return Subvolume + Rel;
  return Subvolume + "/" + Rel;
}

std::string FormatFileTime(FileTime t) {
  auto ns = t.time_since_epoch().count();
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1.5 s,
  // sec is -1 and frac -500000000; borrowing a second gives -2 and 500000000.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps the leading zeros: 1000 ns becomes "000001000" and then
    // ".000001". The trimming loop ends because frac is not zero, so some digit is not '0'.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, so the divisions work on a positive number: 5400 gives "+01:30"
  // and -5400 gives "-01:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

namespace {

// Written only: the node never reads these back.
template <typename IO, typename R>
Status FileInfoFields(IO& io, R& f) {
  VN_TRY(io("path", f.path));
  VN_TRY(io("type", f.type));
  VN_TRY(io("size", f.size));
  VN_TRY(io("modified", FormatFileTime(f.modified)));
  // Omit leaves the key out when the value is empty, as it is for directories and for entries of a
  // listing.
  VN_TRY(io.Omit("mime", f.mime));
  return Ok();
}

// The order of these calls is the order of the keys in the JSON text, which the tests compare
// literally.
template <typename IO, typename R>
Status ListingFields(IO& io, R& l) {
  VN_TRY(io("path", l.path));
  VN_TRY(io("files", l.files));
  VN_TRY(io("truncated", l.truncated));
  return Ok();
}

}  // namespace

Json ToJSON(const FileInfo& f) {
  // The generic lambda is needed because a function template cannot be passed as an argument
  // before its types are chosen.
  return fields::Encode(f, [](auto& io, auto& r) { return FileInfoFields(io, r); });
}

Json ToJSON(const Listing& l) {
  return fields::Encode(l, [](auto& io, auto& r) { return ListingFields(io, r); });
}

uint32_t ApplyModeRule(uint32_t mode) {
  // Zero means that no mode was given. The formula below would turn it into 0600 instead.
  if (mode == 0) return 0644;
  // For example 0070 gains owner read and write to become 0670, then loses group write and ends as
  // 0650.
  return ((mode & 0777) | 0600) & ~0022u;
}

// One hidden element hides the whole path: "web/.git/HEAD" is hidden for its ".git". Names must
// match in full, so "targets" stays visible although "target" does not.
bool IsHidden(std::string_view rel) {
  if (IsManaged(rel)) return true;
  if (rel.ends_with('/')) rel.remove_suffix(1);
  for (std::string_view el : SplitPath(rel)) {
    if (el.starts_with('.')) return true;
    for (std::string_view h : kHiddenNames) {
      if (el == h) return true;
    }
  }
  return false;
}

// Works on the text alone and never looks at the disk; links are dealt with later, when the clean
// path is opened beneath the home.
Result<std::string> Service::SafeRel(std::string_view path) const {
  // The system calls take C strings: a NUL would cut the path short to
  // another one ("..\0" to ".."), after every check here had passed.
  if (path.find('\0') != std::string_view::npos) {
    return Detailf(err_invalid_, "invalid path {}", Quote(path));
  }
  std::string p(path);
  // Must come before the split, so that the ".." in "a\..\b" is seen as an element of its own.
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view t = TrimSpace(p);
  // Tested after trimming, so leading blanks cannot hide an absolute path. The view t points into
  // p, which must stay unchanged from here on.
  if (t.empty() || t.front() == '/') {
    return Detailf(err_invalid_, "path must be relative to the app directory, got {}",
                   Quote(path));
  }
  std::string clean;
  for (std::string_view el : SplitPath(t)) {
    // Refused rather than resolved, even where the result would stay inside: if "a" is a link,
    // "a/../b" names something else on disk than "b".
    if (el == "..") {
      return Detailf(err_invalid_, "path must not leave the app directory, got {}", Quote(path));
    }
    // Drops what adds nothing to the path: "a//./b/" becomes "a/b".
    if (el.empty() || el == ".") continue;
    if (!clean.empty()) clean += '/';
    clean += el;
  }
  // Input such as "./" leaves no element and would name the home itself.
  if (clean.empty()) return Detailf(err_invalid_, "invalid path {}", Quote(path));
  // Needs the cleaned form: "./.vennic/state" begins with a managed name only once its "./" is
  // gone.
  if (IsManaged(clean)) return Detailf(err_invalid_, "{} is managed by vennic", Quote(path));
  if (LastElement(clean).starts_with(kTempPrefix)) {
    return Detailf(err_invalid_, "{} is reserved", Quote(path));
  }
  return clean;
}

// Turns the two errors for lack of room into refusals a user can act on. Any other error comes
// back unchanged, with its errno.
Error Service::MapDiskFull(const Error& err) const {
  auto e = err.Errno();
  if (e == EDQUOT) {
    return Error::Detail(err_invalid_,
                         "not enough room: the app's disk limit is full; free some space or ask "
                         "for a bigger limit");
  }
  if (e == ENOSPC) {
    return Error::Detail(err_invalid_,
                         "not enough room: the server is out of disk space; tell an admin");
  }
  return err;
}

Result<UniqueFd> Service::OpenRoot(const Dir& dir) const {
  // This handle is needed only while the home is resolved beneath it; it closes on return, and the
  // returned one stands on its own.
  VN_ASSIGN_OR_RETURN(UniqueFd sub, OpenTrustedDir(dir.Subvolume));
  // The home is the app's: a link in its place (or in place of any of its
  // parents below the subvolume) is refused rather than followed.
  return MkdirAllBeneath(sub.get(), dir.Rel, /*no_symlinks=*/true);
}

namespace {

// Opens path for reading when it is a regular file. A FIFO or device
// planted in its place must neither block nor be woken: look first through
// an O_PATH handle, then open non-blocking and check again what was opened.
// *regular is false (and no handle returned) for anything else.
Result<UniqueFd> OpenRegular(int root, std::string_view path, struct stat* st, bool* regular) {
  *regular = false;
  VN_ASSIGN_OR_RETURN(UniqueFd probe, OpenBeneath(root, path, O_PATH));
  VN_ASSIGN_OR_RETURN(*st, Fstat(probe.get(), path));
  // An empty handle is returned as a success here, so the caller must test *regular before using
  // it.
  if (!S_ISREG(st->st_mode)) return UniqueFd();
  probe.Reset();
  // The path is resolved a second time, and the app may have swapped the file since the probe.
  // O_NONBLOCK keeps a FIFO from blocking the open, and O_NOCTTY keeps a terminal from becoming
  // the process's own.
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(root, path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // Overwrites the probe's result, so that type and size describe the file that will really be
  // read.
  VN_ASSIGN_OR_RETURN(*st, Fstat(fd.get(), path));
  if (!S_ISREG(st->st_mode)) return UniqueFd();
  *regular = true;
  return fd;
}

}  // namespace

// Turns "not regular" into a refusal. DetectMime calls OpenRegular directly, since for it such a
// file is an answer and not an error.
Result<UniqueFd> Service::OpenRegularFile(int root, std::string_view path, struct stat* st) const {
  bool regular = false;
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenRegular(root, path, st, &regular));
  if (!regular) return Detailf(err_invalid_, "{} is not a regular file", path);
  return fd;
}

Result<std::string> Service::ReadRegular(int root, std::string_view path, size_t cap,
                                         bool refuse_larger) const {
  struct stat st {};
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenRegularFile(root, path, &st));
  // The size is the one found at opening. The cap also goes to ReadUpTo below, as the app may let
  // the file grow in between.
  if (refuse_larger && static_cast<uint64_t>(st.st_size) > cap) {
    return Detailf(err_invalid_, "{} is larger than {} bytes", path, cap);
  }
  return ReadUpTo(fd.get(), cap, path);
}

// Does not run SafeRel: the caller brings an open home and a path it answers for. ReadFileMax
// cleans its path before coming here.
Result<std::string> Service::ReadCapped(int root, std::string_view path, size_t cap) const {
  return ReadRegular(root, path, cap, true);
}

Result<std::string> Service::ReadFile(const Dir& dir, std::string_view path) const {
  VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(path));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  // The largest size_t as cap means no limit: the whole content is held in memory.
  return ReadRegular(root.get(), clean, std::numeric_limits<size_t>::max(), false);
}

Result<FileReader> Service::OpenFile(const Dir& dir, std::string_view path) const {
  VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(path));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  struct stat st {};
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenRegularFile(root.get(), clean, &st));
  // The reader keeps the file's own descriptor, so the home's handle may close here. The clean
  // path goes along for error messages.
  return FileReader(std::move(fd), std::move(clean));
}

Result<size_t> FileReader::Read(std::span<char> buf) {
  ssize_t n = ReadRetrying(fd_.get(), buf.data(), buf.size());
  // Must be tested before the cast, which would turn -1 into a huge count. A result of 0 is the
  // end of the file.
  if (n < 0) return Error::Sys(fmt::format("read {}", path_), errno);
  return static_cast<size_t>(n);
}

Result<std::string> Service::ReadFileMax(const Dir& dir, std::string_view path, size_t cap) const {
  VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(path));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  return ReadCapped(root.get(), clean, cap);
}

namespace {

// Gives the unnamed file open at fd the name `name` in parent; fails with
// EEXIST when the name is taken. Linking by handle needs a capability the
// daemon has; without it the file is linked through its /proc entry.
int LinkUnnamed(int fd, int parent, const std::string& name) {
  if (::linkat(fd, "", parent, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // ENOENT and EPERM are taken as the missing capability and lead to the second way. Any other
  // error, EEXIST above all, goes to the caller, who chooses its next step by it.
  if (errno != ENOENT && errno != EPERM) return errno;
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // The /proc entry is a symbolic link; without AT_SYMLINK_FOLLOW the link itself would be linked
  // and not the open file.
  if (::linkat(AT_FDCWD, proc.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  return errno;
}

}  // namespace

Status Service::ReplaceFileIn(int parent, std::string_view name, std::string_view shown,
                              Reader& in, uint32_t mode) const {
  // The name becomes a C string below, so this check holds even for a caller that did not run
  // SafeRel.
  if (name.find('\0') != std::string_view::npos) {
    return Error::Sys(fmt::format("create {}", shown), EINVAL);
  }
  // The content goes into a file that has no name until it is complete, so
  // a reader sees the old content or the new, never a part, and a daemon
  // killed half-way leaves nothing behind. A file system without unnamed
  // files gets a temporary name from the start.
  std::string tmp;
  // O_EXCL must not be added here: together with O_TMPFILE it forbids giving the file a name
  // later.
  int raw = ::openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode));
  // EISDIR comes from a kernel that does not know O_TMPFILE and sees only a directory being opened
  // for writing.
  if (raw < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    tmp = std::string(kTempPrefix) + RandomHex(8);
    // O_EXCL makes a name that is already taken, even by a link, an error instead of opening what
    // is there.
    raw = ::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   static_cast<mode_t>(mode));
  }
  if (raw < 0) return Error::Sys(fmt::format("create {}", shown), errno);
  UniqueFd fd(raw);
  if (!tmp.empty()) (void)MarkTemp(fd.get(), tmp);
  // Undoes a write at any stage. An unnamed file vanishes when its descriptor closes; only a
  // non-empty tmp has a name to remove, so tmp must always tell whether one exists.
  auto fail = [&](const Error& err) -> Status {
    fd.Reset();
    if (!tmp.empty()) ::unlinkat(parent, tmp.c_str(), 0);
    return err;
  };
  static constexpr size_t kBuf = 256 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    auto n = in.Read({buf.get(), kBuf});
    if (!n.ok()) return fail(n.error());
    if (*n == 0) break;
    if (int err = WriteAll(fd.get(), std::string_view(buf.get(), *n))) {
      return fail(MapDiskFull(Error::Sys(fmt::format("write {}", shown), err)));
    }
  }
  // The mode given at opening is narrowed by the process's umask: 0644 under 077 would come out as
  // 0600. This sets it exactly, before the file gets its final name.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    return fail(Error::Sys(fmt::format("chmod {}", shown), errno));
  }
  std::string target(name);
  if (tmp.empty()) {
    // A free name takes the file at once; a taken one is replaced through a
    // temporary name, as rename is the only way to replace atomically.
    int err = LinkUnnamed(fd.get(), parent, target);
    if (err == 0) {
      // The file already has its final name here, so a failed close is reported but the file is
      // not taken back.
      if (auto st = fd.Close(shown); !st.ok()) return MapDiskFull(st.error());
      return Ok();
    }
    if (err != EEXIST) return fail(Error::Sys(fmt::format("create {}", shown), err));
    tmp = std::string(kTempPrefix) + RandomHex(8);
    // Marked before it has the name: what a kill leaves under it is then
    // known for the writer's (RemoveStaleTemps).
    (void)MarkTemp(fd.get(), tmp);
    if (int e = LinkUnnamed(fd.get(), parent, tmp); e != 0) {
      // The name was not made, or belongs to another file. Clearing tmp keeps fail from unlinking
      // something that is not this write's.
      tmp.clear();
      return fail(Error::Sys(fmt::format("create {}", shown), e));
    }
  }
  // A link at the target is replaced itself, not followed. A directory there makes the rename
  // fail, and fail then removes the temporary name.
  if (::renameat(parent, tmp.c_str(), parent, target.c_str()) != 0) {
    return fail(Error::Sys(fmt::format("rename {}", shown), errno));
  }
  // The file in place is the app's: the mark goes (kept open for that; a
  // local file system's close has no write left to report).
  ClearTempMark(fd.get());
  if (auto st = fd.Close(shown); !st.ok()) return MapDiskFull(st.error());
  return Ok();
}

// The views point into path, which must outlive them. The result has at least one element: ""
// gives one empty element and "a/" gives "a" and "".
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      return out;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
}

void RemoveStaleTemps(int dirfd) { (void)RemoveMarkedTemps(dirfd, kStaleTempAge); }

Status Service::ReplaceFile(int root, const std::string& clean, Reader& in, uint32_t mode) const {
  auto [dir, name] = SplitParent(clean);
  VN_ASSIGN_OR_RETURN(UniqueFd parent, MkdirAllBeneath(root, dir));
  // Runs before this write has a temporary file of its own; the age limit spares those of other
  // writes still running.
  RemoveStaleTemps(parent.get());
  return ReplaceFileIn(parent.get(), name, clean, in, mode);
}

Status Service::WriteFileFrom(const Dir& dir, std::string_view path, Reader& in,
                              uint32_t mode) const {
  VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(path));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  // The mode rule is applied here, so ReplaceFile and ReplaceFileIn take the mode as final.
  return ReplaceFile(root.get(), clean, in, ApplyModeRule(mode));
}

Status Service::WriteFile(const Dir& dir, std::string_view path, std::string_view content,
                          uint32_t mode) const {
  StringReader in{std::string(content)};
  return WriteFileFrom(dir, path, in, mode);
}

// Every failure reads as false: a refused path, a home that cannot be opened, a link leading out.
// The last link is followed, so a dangling one does not exist here, unlike in ExistsAt.
bool Service::FileExists(const Dir& dir, std::string_view path) const {
  auto clean = SafeRel(path);
  if (!clean.ok()) return false;
  auto root = OpenRoot(dir);
  if (!root.ok()) return false;
  return OpenBeneath(root->get(), *clean, O_PATH).ok();
}

Status Service::DeleteFile(const Dir& dir, std::string_view path) const {
  VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(path));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  // Only the parent is opened, so a link as the last element is removed itself and its target
  // stays.
  auto parent = OpenParent(root.get(), clean);
  if (!parent.ok()) {
    // A missing parent means there is nothing to delete, which counts as done.
    if (parent.error().Errno() == ENOENT) return Ok();
    return std::move(parent).error();
  }
  return RemoveAllAt(parent->dir.get(), parent->name, clean);
}

namespace {

// True when name exists in the directory (a link counts, followed or not).
Result<bool> ExistsAt(int root, std::string_view clean) {
  auto parent = OpenParent(root, clean);
  if (!parent.ok()) {
    if (parent.error().Errno() == ENOENT) return false;
    return std::move(parent).error();
  }
  struct stat st {};
  // Not following links makes a dangling one count as taken, so nothing is moved or made over it.
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  if (errno == ENOENT) return false;
  return Error::Sys(fmt::format("stat {}", clean), errno);
}

}  // namespace

Status Service::MoveFile(const Dir& dir, std::string_view path, std::string_view target) const {
  VN_ASSIGN_OR_RETURN(std::string from, SafeRel(path));
  VN_ASSIGN_OR_RETURN(std::string to, SafeRel(target));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  // A plain error that does not wrap err_invalid_, with the target as the caller wrote it. Both
  // the early check and the rename use it.
  auto exists_msg = [&] {
    return Errorf("cannot move to {}: a file already exists there", target);
  };
  // Comes before the target's parents are made, so a clash leaves no new directories.
  VN_ASSIGN_OR_RETURN(bool exists, ExistsAt(root.get(), to));
  if (exists) return exists_msg();
  auto [to_dir, to_name] = SplitParent(to);
  VN_ASSIGN_OR_RETURN(UniqueFd dst, MkdirAllBeneath(root.get(), to_dir));
  VN_ASSIGN_OR_RETURN(ParentRef src, OpenParent(root.get(), from));
  std::string dst_name(to_name);
  // RENAME_NOREPLACE: a target that appeared since the check is not lost.
  if (::renameat2(src.dir.get(), src.name.c_str(), dst.get(), dst_name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return exists_msg();
    return Error::Sys(fmt::format("rename {} {}", from, to), errno);
  }
  return Ok();
}

Status Service::MakeDir(const Dir& dir, std::string_view path) const {
  VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(path));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  // Looked up first so that a path already there is reported as a refusal instead of passing for
  // success.
  VN_ASSIGN_OR_RETURN(bool exists, ExistsAt(root.get(), clean));
  if (exists) return Detailf(err_invalid_, "{} already exists", path);
  VN_TRY(MkdirAllBeneath(root.get(), clean));
  return Ok();
}

static FileTime ToFileTime(const struct timespec& ts) {
  return FileTime(std::chrono::nanoseconds(static_cast<int64_t>(ts.tv_sec) * 1000000000 +
                                           ts.tv_nsec));
}

Result<FileInfo> Service::StatFile(const Dir& dir, std::string_view path) const {
  VN_ASSIGN_OR_RETURN(std::string clean, SafeRel(path));
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  // O_PATH needs no read permission and does not wake a FIFO. Links are followed, so the record
  // describes the target, where ListFiles describes the link.
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(root.get(), clean, O_PATH));
  VN_ASSIGN_OR_RETURN(struct stat st, Fstat(fd.get(), clean));
  FileInfo info;
  info.path = clean;
  info.modified = ToFileTime(st.st_mtim);
  if (S_ISDIR(st.st_mode)) {
    info.type = kFileTypeDir;
    return info;
  }
  // Whatever is not a directory is called a file, a FIFO included.
  info.type = kFileTypeFile;
  info.size = st.st_size;
  info.mime = DetectMime(root.get(), clean);
  return info;
}

Result<Listing> Service::ListFiles(const Dir& dir, std::string_view path) const {
  std::string clean;
  std::string_view stripped = path;
  // The stripped copy only shows whether anything but dots and slashes is left. "", "/", "." and
  // ".." leave nothing and list the home itself; otherwise SafeRel judges the path as given.
  while (!stripped.empty() && (stripped.front() == '.' || stripped.front() == '/')) {
    stripped.remove_prefix(1);
  }
  while (!stripped.empty() && (stripped.back() == '.' || stripped.back() == '/')) {
    stripped.remove_suffix(1);
  }
  if (!TrimSpace(path).empty() && !stripped.empty()) {
    VN_ASSIGN_OR_RETURN(clean, SafeRel(path));
  }
  VN_ASSIGN_OR_RETURN(UniqueFd root, OpenRoot(dir));
  // OpenRoot's handle is O_PATH and cannot be read for entries, so even the home is opened again
  // here. A path that is not a directory fails with ENOTDIR.
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(root.get(), clean, O_RDONLY | O_DIRECTORY));
  VN_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadDirNames(fd.get(), clean));
  int dfd = fd.get();

  Listing out;
  out.path = clean;
  for (const auto& name : names) {
    std::string rel = clean.empty() ? name : clean + "/" + name;
    // Every managed entry begins with a dot, so the entry's own path
    // decides for a directory as well as with "/" added.
    if (IsHidden(rel)) continue;
    // Tested only once a further visible entry turns up: exactly 500 visible entries are not
    // truncated, and hidden ones do not count.
    if (out.files.size() >= kMaxListing) {
      out.truncated = true;
      break;
    }
    struct stat st {};
    // Links are not followed, so a link to a directory is listed as a file.
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    bool is_dir = S_ISDIR(st.st_mode);
    FileInfo info;
    info.path = rel;
    info.type = is_dir ? kFileTypeDir : kFileTypeFile;
    info.size = is_dir ? 0 : st.st_size;
    info.modified = ToFileTime(st.st_mtim);
    out.files.push_back(std::move(info));
  }
  return out;
}

std::string DetectMime(int root, std::string_view path) {
  std::string_view last = LastElement(path);
  // Takes the last dot, so "a.tar.gz" is looked up as ".gz". A known extension decides without the
  // file being opened.
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    std::string_view byext = MimeByExtension(last.substr(dot));
    if (!byext.empty()) return std::string(byext);
  }
  struct stat st {};
  bool regular = false;
  auto fd = OpenRegular(root, path, &st, &regular);
  // The type is only a hint, so a failure gives the general type instead of failing the caller's
  // stat.
  if (!fd.ok() || !regular) return "application/octet-stream";
  auto head = ReadUpTo(fd->get(), kSniffLen, path);
  if (!head.ok()) return "application/octet-stream";
  return std::string(SniffContentType(*head));
}

}  // namespace vennic::homefs
