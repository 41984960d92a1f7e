/*
 * Opens, walks, reads, writes and removes files relative to a directory descriptor, letting the
 * kernel's openat2 refuse a path that resolves outside that directory. OpenBeneathAt makes that
 * call; OpenBeneath and the ConfinedDir methods build on it, mostly by opening the parent and then
 * acting on the last name with an *at call. TreeWalk goes through a tree depth first without
 * recursion, and RemoveAllAt drives it, descending where an entry turns out to be a directory and
 * removing that directory on the way out. ConfinedDir writes through marked temporary files, which
 * RemoveMarkedTemps can clear up if a write was cut short.
 */
#include "base/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/random.h"

namespace vennic {

// Returns a descriptor the caller must close, or -1 with errno set. A NUL byte is refused up
// front, since c_str() would otherwise make the kernel open a shorter path than the one given.
int OpenBeneathAt(int dirfd, std::string_view path, int flags, mode_t mode, uint64_t resolve) {
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string p(path);
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 answers EINVAL to a mode without a creating flag, where plain open would ignore it.
  how.mode = (flags & O_CREAT) ? mode : 0;
  // RESOLVE_BENEATH makes absolute paths, absolute links and ".." above dirfd fail with EXDEV. The
  // caller's resolve bits can add restrictions but not lift these two.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // openat2 reports EAGAIN when a rename or mount elsewhere kept it from proving that ".."
    // stayed beneath dirfd. That is worth retrying, but a busy tree could cause it again and
    // again, so attempts 0 to 15 retry and the next one gives up.
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// EXDEV gets wording of its own, because the system's text for it speaks of cross-device links.
// The errno stays attached in both cases, so callers can still branch on it.
Error OpenError(std::string_view path, int err) {
  std::string shown = path.empty() ? "." : std::string(path);
  if (err == EXDEV) {
    return Error::New(fmt::format("open {}: path escapes from the app directory", shown))
        .WithErrno(EXDEV);
  }
  return Error::Sys(fmt::format("open {}", shown), err);
}

}  // namespace

// An empty path means dirfd itself, passed as "." because the kernel answers ENOENT to an empty
// string. The mode 0600 matters only when flags ask for creation.
Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, bool no_symlinks) {
  int fd = OpenBeneathAt(dirfd, path.empty() ? std::string_view(".") : path, flags, 0600,
                         no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
  if (fd < 0) return OpenError(path, errno);
  return UniqueFd(fd);
}

// Resolves the path in the ordinary way, links and ".." included; nothing confines it here. O_PATH
// yields a handle that serves as a base for *at calls but cannot itself be read.
Result<UniqueFd> OpenTrustedDir(std::string_view path) {
  if (HasNul(path)) return Error::Sys(fmt::format("open {}", path), EINVAL);
  std::string p(path);
  int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(fmt::format("open {}", path), errno);
  return UniqueFd(fd);
}

Result<struct stat> Fstat(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::Sys(fmt::format("stat {}", path), errno);
  return st;
}

// "a/b/c" gives "a/b" and "c", "c" gives an empty parent and "c", and "a/" gives "a" and an empty
// name. Both views point into path and live no longer than it does.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Returns an O_PATH handle on the last directory. For "a/b/c" with only "a" present, it opens "a",
// creates "b" in it, opens "a/b", creates "c" in that and opens "a/b/c".
Result<UniqueFd> MkdirAllBeneath(int rootfd, std::string_view path, bool no_symlinks) {
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  // The common case: the whole directory exists already.
  auto whole = OpenBeneath(rootfd, path, kFlags, no_symlinks);
  // Only ENOENT leads on to creating directories; an escape, a file in the way or a refused
  // permission would not be cured by that.
  if (whole.ok() || whole.error().Errno() != ENOENT) return whole;
  // Walk prefix by prefix from the root, creating what is missing. Each
  // prefix is resolved beneath the root again, so a link inside a prefix
  // may lead anywhere beneath the root, never out of it.
  UniqueFd parent;
  VN_ASSIGN_OR_RETURN(parent, OpenBeneath(rootfd, "", kFlags));
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view prefix = path.substr(0, slash);
    std::string name(path.substr(pos, slash - pos));
    pos = slash + 1;
    // Leading, doubled and trailing slashes give empty names, which create nothing: "a//b" makes
    // "a" and then "b".
    if (name.empty()) continue;
    auto next = OpenBeneath(rootfd, prefix, kFlags, no_symlinks);
    if (!next.ok() && next.error().Errno() == ENOENT) {
      // EEXIST means someone else made the entry in between, or a dangling link holds the name.
      // The open that follows settles which, and its error is the one returned.
      if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Error::Sys(fmt::format("mkdir {}", prefix), errno);
      }
      next = OpenBeneath(rootfd, prefix, kFlags, no_symlinks);
    }
    if (!next.ok()) return std::move(next).error();
    parent = std::move(next).value();
  }
  return parent;
}

namespace {

// The names in the directory open at dirfd, sorted bytewise. On failure the
// errno, with *opening telling whether opening or reading it failed.
int ReadNamesAt(int dirfd, std::vector<std::string>* names, bool* opening) {
  *opening = true;
  // This second descriptor has a read offset of its own and can be read even when dirfd is an
  // O_PATH handle. After fdopendir succeeds it belongs to d, and closedir closes it.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  *opening = false;
  // readdir returns null both at the end and on failure; errno, cleared here, tells the two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names->emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return err;
  std::sort(names->begin(), names->end());
  return 0;
}

Error ReadNamesError(int err, bool opening, std::string_view shown) {
  return Error::Sys(fmt::format("{} {}", opening ? "open" : "read", shown), err);
}

}  // namespace

Result<std::vector<std::string>> ReadDirNames(int dirfd, std::string_view shown) {
  std::vector<std::string> names;
  bool opening = false;
  if (int err = ReadNamesAt(dirfd, &names, &opening); err != 0) {
    return ReadNamesError(err, opening, shown);
  }
  return names;
}

// The last element is neither opened nor checked, so it need not exist and may even be empty, as
// for "a/". The handle on its parent lets later calls act on the name without resolving the path
// again.
Result<ParentRef> OpenParent(int rootfd, std::string_view path) {
  // The name goes to the *at calls as a C string: refuse what would be cut.
  if (HasNul(path)) return Error::Sys(fmt::format("open {}", path), EINVAL);
  auto [dir, name] = SplitParent(path);
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(rootfd, dir, O_PATH | O_DIRECTORY));
  return ParentRef{std::move(fd), std::string(name)};
}

// The walk keeps rootfd as a plain number and does not close it, so the caller must hold it open
// until the walk is over.
TreeWalk::TreeWalk(int rootfd, std::string shown, std::string prefix)
    : root_(rootfd), shown_(std::move(shown)), prefix_(std::move(prefix)) {}

// The directory that holds the entry Next last reported. The first level has no descriptor of its
// own and uses root_. Call it after a kEntry or kLeave step: levels_ is empty before the first
// Next and after kEnd.
int TreeWalk::dir() const {
  return levels_.size() == 1 ? root_ : levels_.back().fd.get();
}

// Builds a path for messages from the first len bytes of path_; zero stands for the root of the
// walk.
std::string TreeWalk::ShownAt(size_t len) const {
  if (len == 0) return shown_;
  if (prefix_.empty()) return path_.substr(0, len);
  return prefix_ + "/" + path_.substr(0, len);
}

std::string TreeWalk::Shown() const { return ShownAt(path_.size()); }

// Takes one step. For a root holding "a" with "b" inside, and a Descend after the first step, the
// steps are kEntry "a", kEntry "a/b", kLeave "a", kEnd. Without the Descend, "a" is passed over
// like a file. Further calls after kEnd return kEnd again.
Result<TreeWalk::Step> TreeWalk::Next() {
  if (!started_) {
    started_ = true;
    Level root;
    bool opening = false;
    // Names are read in full before the first one is reported, so the caller may remove entries
    // during the walk without upsetting the listing.
    if (int err = ReadNamesAt(root_, &root.names, &opening); err != 0) {
      return ReadNamesError(err, opening, shown_);
    }
    levels_.push_back(std::move(root));
  }
  if (levels_.empty()) return Step::kEnd;
  Level& top = levels_.back();
  if (top.next < top.names.size()) {
    // Drops whatever name the previous step left behind this level's prefix, then adds the next
    // one.
    path_.resize(top.base);
    path_ += top.names[top.next++];
    return Step::kEntry;
  }
  if (levels_.size() == 1) {
    levels_.clear();
    path_.clear();
    return Step::kEnd;
  }
  VN_TRY(Ascend());
  return Step::kLeave;
}

// Enters the entry that Next just returned; fd must be open on that directory and is taken over.
// The walk's state changes only after the checks and the listing succeed, so an error leaves the
// path and levels as they were.
Status TreeWalk::Descend(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Sys(fmt::format("stat {}", Shown()), errno);
  Level level;
  bool opening = false;
  if (int err = ReadNamesAt(fd.get(), &level.names, &opening); err != 0) {
    return ReadNamesError(err, opening, Shown());
  }
  // A file handle opens the level again in constant time; ".." costs the
  // kernel a climb to the mount's root on a bind mount.
  struct {
    struct file_handle h;
    unsigned char bytes[MAX_HANDLE_SZ];
  } fh;
  fh.h.handle_bytes = MAX_HANDLE_SZ;
  int mount_id = 0;
  // The handle is kept as its type, one int, followed by its bytes. Not all file systems offer
  // handles; on failure the string stays empty and Ascend goes through ".." instead.
  if (::name_to_handle_at(fd.get(), "", &fh.h, &mount_id, AT_EMPTY_PATH) == 0) {
    level.handle.assign(reinterpret_cast<const char*>(&fh.h.handle_type), sizeof(int));
    level.handle.append(reinterpret_cast<const char*>(fh.h.f_handle), fh.h.handle_bytes);
  }
  level.fd = std::move(fd);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  path_ += '/';
  // base counts the slash: inside "a/b" the path is "a/b/" and base is 4. Next cuts back to it,
  // and Ascend cuts to one less to get "a/b" again.
  level.base = path_.size();
  levels_.push_back(std::move(level));
  // Let go of the shallowest descriptor held; Ascend opens it again.
  if (++open_ > kWalkWindow) {
    // closed_end_ is the index of the shallowest level whose descriptor is still held. Closing
    // from that end keeps the deepest levels open, which the walk returns to first, and bounds the
    // descriptors used however deep the tree is.
    levels_[closed_end_++].fd.Reset();
    --open_;
  }
  return Ok();
}

// Undoes one Descend, leaving path_ on the directory just left, so that the caller can remove it
// by name from its parent. Needs at least two levels, which Next checks before calling.
Status TreeWalk::Ascend() {
  Level& child = levels_.back();
  Level& parent = levels_[levels_.size() - 2];
  // With two levels the parent is the root, whose Level never holds a descriptor because dir()
  // uses root_.
  if (levels_.size() > 2 && !parent.fd.valid()) {
    auto shown = [&] { return ShownAt(parent.base - 1); };
    int fd = -1;
    if (!parent.handle.empty()) {
      struct {
        struct file_handle h;
        unsigned char bytes[MAX_HANDLE_SZ];
      } fh;
      std::memcpy(&fh.h.handle_type, parent.handle.data(), sizeof(int));
      fh.h.handle_bytes = static_cast<unsigned>(parent.handle.size() - sizeof(int));
      std::memcpy(fh.h.f_handle, parent.handle.data() + sizeof(int), fh.h.handle_bytes);
      // root_ tells the kernel which mount the handle belongs to. The call usually needs a
      // privileged process, so a refusal here is not an error yet and ".." is tried next.
      fd = ::open_by_handle_at(root_, &fh.h, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) fd = ::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::Sys(fmt::format("open {}", shown()), errno);
    UniqueFd up(fd);
    struct stat st {}, in {}, self {};
    if (::fstat(up.get(), &st) != 0) return Error::Sys(fmt::format("stat {}", shown()), errno);
    // The same directory, still holding the child by the name it was
    // entered through.
    const std::string& name = parent.names[parent.next - 1];
    // Both checks are needed. If the child was moved, ".." leads to a different directory, which
    // the device and inode numbers show. If the parent is right but the name now means something
    // else, a caller removing by that name would hit the wrong entry.
    if (st.st_dev != parent.dev || st.st_ino != parent.ino ||
        ::fstatat(up.get(), name.c_str(), &in, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(child.fd.get(), &self) != 0 || in.st_dev != self.st_dev || in.st_ino != self.st_ino) {
      return Errorf("open {}: the directory moved while it was walked", shown());
    }
    parent.fd = std::move(up);
    ++open_;
    // The parent is now the shallowest open level: with five levels it has index 3, and levels
    // before it stay closed until the walk climbs to them.
    closed_end_ = levels_.size() - 2;
  }
  // child refers into levels_, so its base must be read before pop_back destroys it.
  path_.resize(child.base - 1);
  levels_.pop_back();
  --open_;
  return Ok();
}

// Removes a file, a link or a whole tree; a link is removed itself and not followed. Something
// already gone counts as removed, here and at each step below, so that a concurrent removal does
// not fail the call.
Status RemoveAllAt(int dirfd, const std::string& name, std::string_view shown) {
  if (HasNul(name)) return Error::Sys(fmt::format("remove {}", shown), EINVAL);
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == ENOENT) return Ok();
  // For a directory, unlink gives EISDIR on Linux and EPERM under POSIX. EPERM can also be a real
  // refusal, so the open below decides, and if that fails the error from unlink is the one
  // reported.
  if (err != EISDIR && err != EPERM) return Error::Sys(fmt::format("remove {}", shown), err);
  // A directory: open it without following a link in its place.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Error::Sys(fmt::format("remove {}", shown), err);
  }
  UniqueFd top(fd);
  // The same text serves as the root's label and as the prefix, so messages read "remove
  // <shown>/a/b".
  TreeWalk walk(top.get(), std::string(shown), std::string(shown));
  for (;;) {
    VN_ASSIGN_OR_RETURN(TreeWalk::Step step, walk.Next());
    if (step == TreeWalk::Step::kEnd) break;
    const char* n = walk.name().c_str();
    if (step == TreeWalk::Step::kLeave) {
      // The directory's entries have been dealt with by now, and walk.dir() is its parent again.
      // An entry added meanwhile makes this fail with ENOTEMPTY.
      if (::unlinkat(walk.dir(), n, AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Error::Sys(fmt::format("remove {}", walk.Shown()), errno);
      }
      continue;
    }
    if (::unlinkat(walk.dir(), n, 0) == 0) continue;
    err = errno;
    if (err == ENOENT) continue;
    if (err != EISDIR && err != EPERM) return Error::Sys(fmt::format("remove {}", walk.Shown()), err);
    int sub = ::openat(walk.dir(), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (errno == ENOENT) continue;
      return Error::Sys(fmt::format("remove {}", walk.Shown()), err);
    }
    // The walk owns the descriptor from here, and the next step reports the first entry inside it.
    VN_TRY(walk.Descend(UniqueFd(sub)));
  }
  top.Reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Error::Sys(fmt::format("remove {}", shown), errno);
  }
  return Ok();
}

// "/x/y/" splits into "/x" and "y", "/x" into "/" and "x", and "x" into "." and "x". For "/" or an
// empty path the name is empty, unlinkat answers ENOENT, and the call returns Ok with nothing
// removed.
Status RemoveTree(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(p.substr(0, slash));
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  auto dir = OpenTrustedDir(parent);
  if (!dir.ok()) {
    if (dir.error().Errno() == ENOENT) return Ok();
    return std::move(dir).error();
  }
  return RemoveAllAt(dir->get(), name, path);
}

// Stops at max bytes without an error, so a result of exactly max bytes may be a longer file cut
// short. ReadFile, by contrast, refuses such a file.
Result<std::string> ReadUpTo(int fd, size_t max, std::string_view path) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    // With max at 70000 the first read asks for 65536 bytes and, if that is filled, the second for
    // 4464.
    size_t want = std::min(sizeof buf, max - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(fmt::format("read {}", path), errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}


namespace {

// Splits rel into its parent ("" for the root itself) and its last element.
// Trailing slashes are ignored. The last element may not be empty, "." or "..",
// and no part may hold a NUL byte.
bool SplitLast(std::string_view rel, std::string* parent, std::string* last) {
  // The last element goes to the *at calls as a C string: never cut it short.
  if (rel.find('\0') != std::string_view::npos) return false;
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // These names are no entry that could be created or replaced: "a/b/" gives "a" and "b", while
  // "a/.." and "/" fail.
  if (name.empty() || name == "." || name == "..") return false;
  *parent = std::string(dir);
  *last = std::string(name);
  return true;
}

}  // namespace

// The path to the root is resolved normally, links included; confinement starts with what is
// opened beneath it.
Result<ConfinedDir> ConfinedDir::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error::Sys("cannot open " + path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("cannot open " + path, errno);
  return ConfinedDir(UniqueFd(fd), path);
}

// Later opens through OpenAt then fail with EBADF.
void ConfinedDir::Close() { fd_.Reset(); }

std::string ConfinedDir::Describe(std::string_view rel) const {
  if (rel.empty()) return path_;
  if (path_.empty() || path_.back() == '/') return path_ + std::string(rel);
  return path_ + "/" + std::string(rel);
}

// follow_final governs just the last element: with false, a link there fails with ELOOP or, under
// O_PATH, is opened itself. Links earlier in rel are followed either way, as long as they stay
// beneath the root.
Result<UniqueFd> ConfinedDir::OpenAt(std::string_view rel, int flags, mode_t mode,
                                     bool follow_final) const {
  if (!fd_.valid()) return Error::Sys("cannot open " + std::string(rel), EBADF);
  int fd = OpenBeneathAt(fd_.get(), rel.empty() ? std::string_view(".") : rel,
                         flags | (follow_final ? 0 : O_NOFOLLOW), mode);
  if (fd < 0) return Error::Sys("cannot open " + Describe(rel), errno);
  return UniqueFd(fd);
}

// The result is confined to the subdirectory, so a link that leads from it to a sibling fails
// there though it would resolve from this object.
Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view rel, bool follow_final) const {
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenAt(rel, O_RDONLY | O_DIRECTORY, 0, follow_final));
  return ConfinedDir(std::move(fd), Describe(rel));
}

// Describes a link itself and not its target, because the last name is looked up in its opened
// parent with AT_SYMLINK_NOFOLLOW.
Result<struct stat> ConfinedDir::Lstat(std::string_view rel) const {
  std::string parent, last;
  if (!SplitLast(rel, &parent, &last)) {
    // The root itself (or a path ending in "." / ".."): stat what it names.
    VN_ASSIGN_OR_RETURN(UniqueFd opened, OpenAt(rel, O_PATH, 0, true));
    const int fd = opened.get();
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::Sys("cannot stat " + Describe(rel), errno);
    return st;
  }
  VN_ASSIGN_OR_RETURN(UniqueFd dir_fd, OpenAt(parent, O_PATH | O_DIRECTORY, 0, true));
  const int dir = dir_fd.get();
  struct stat st;
  if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::Sys("cannot stat " + Describe(rel), errno);
  }
  return st;
}

// The parent must exist already, and an existing entry gives EEXIST. If opening or fchmod fails
// after mkdirat, the new directory stays.
Status ConfinedDir::Mkdir(std::string_view rel, mode_t mode) const {
  std::string parent, last;
  if (!SplitLast(rel, &parent, &last)) return Error::Sys("cannot create " + Describe(rel), EINVAL);
  VN_ASSIGN_OR_RETURN(UniqueFd dir_fd, OpenAt(parent, O_RDONLY | O_DIRECTORY, 0, true));
  const int dir = dir_fd.get();
  if (::mkdirat(dir, last.c_str(), mode) != 0) {
    return Error::Sys("cannot create " + Describe(rel), errno);
  }
  // The creation mask may have narrowed the mode; set it exactly on the
  // directory just made (never following a link put in its place).
  UniqueFd made(::openat(dir, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made.valid()) return Error::Sys("cannot open " + Describe(rel), errno);
  if (::fchmod(made.get(), mode) != 0) return Error::Sys("cannot set the mode of " + Describe(rel), errno);
  return Ok();
}

// Empty and "." elements are skipped, so "a//./b" works through the prefixes "a" and "a/b". The
// mode goes to directories made here; existing ones keep theirs.
Status ConfinedDir::MkdirAll(std::string_view rel, mode_t mode) const {
  std::string prefix;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    std::string_view elem = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (!elem.empty() && elem != ".") {
      if (!prefix.empty()) prefix += '/';
      prefix += elem;
      auto st = Lstat(prefix);
      if (!st.ok()) {
        if (st.error().Errno() != ENOENT) return st.error();
        auto made = Mkdir(prefix, mode);
        // Lost a race with someone creating it: fine when it is a directory.
        if (!made.ok() && made.error().Errno() != EEXIST) return made;
      }
      // Existing entries (directories or links to them) are resolved by the
      // next open beneath the root; a file in the way fails there.
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return Ok();
}

// Reads regular files only. Opening a FIFO could block and opening a device can have side effects,
// hence the O_PATH look first and O_NONBLOCK and O_NOCTTY on the real open. Both opens follow
// links beneath the root.
Result<std::string> ConfinedDir::ReadFile(std::string_view rel, size_t max) const {
  auto not_regular = [&] {
    return Error::New("cannot read " + Describe(rel) + ": not a regular file");
  };
  struct stat st;
  {
    // Look first through a handle that opens nothing for reading.
    VN_ASSIGN_OR_RETURN(UniqueFd probe_fd, OpenAt(rel, O_PATH, 0, true));
    const int probe = probe_fd.get();
    if (::fstat(probe, &st) != 0) return Error::Sys("cannot stat " + Describe(rel), errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
  }
  // The entry may have been swapped since: open without blocking and look
  // again at what was opened.
  VN_ASSIGN_OR_RETURN(UniqueFd opened, OpenAt(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, true));
  const int fd = opened.get();
  if (::fstat(fd, &st) != 0) return Error::Sys("cannot stat " + Describe(rel), errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  auto too_large = [&] {
    return Error::New(fmt::format("cannot read {}: larger than {} bytes", Describe(rel), max));
  };
  // A file already too large is refused before any of it is read.
  if (static_cast<uint64_t>(st.st_size) > max) return too_large();
  // The cap holds for a file that grows meanwhile too.
  FdReader in(fd);
  auto out = ReadAllMax(in, max);
  if (out.ok()) return out;
  // A failure that carries an errno came from reading; one without is taken as the cap being
  // passed.
  if (auto err = out.error().Errno()) return Error::Sys("cannot read " + Describe(rel), *err);
  return too_large();
}

// Writes a temporary file in the target's own directory and renames it over the name, so readers
// see the old content or the new and never a mixture. The same directory matters, since a rename
// cannot cross file systems. A link at the target is replaced itself, not written through.
Status ConfinedDir::WriteFileAtomic(std::string_view rel, std::string_view content,
                                    const WriteOptions& opts) const {
  std::string parent, last;
  if (!SplitLast(rel, &parent, &last)) return Error::Sys("cannot write " + Describe(rel), EINVAL);
  VN_ASSIGN_OR_RETURN(UniqueFd dir_fd, OpenAt(parent, O_RDONLY | O_DIRECTORY, 0, true));
  const int dir = dir_fd.get();

  mode_t mode = opts.mode & 07777;
  bool chown_to = false;
  uid_t uid = 0;
  gid_t gid = 0;
  if (opts.keep_owner || opts.keep_mode) {
    struct stat old;
    if (::fstatat(dir, last.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
      if (opts.keep_mode) mode = old.st_mode & 07777;
      if (opts.keep_owner) {
        chown_to = true;
        uid = old.st_uid;
        gid = old.st_gid;
      }
    }
    // Nothing there, or a link or other entry in the way: the defaults hold.
  }

  // IsTempName expects this form, the prefix and sixteen lower-case hex digits; change both
  // together or leftovers will no longer be found.
  std::string tmp = std::string(kTempPrefix) + RandomHex(8);
  // O_EXCL refuses a name already taken, links included. Mode 0600 keeps the content from other
  // users until the final owner and mode are set.
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys("cannot create a temporary file in " + Describe(parent), errno);
  (void)MarkTemp(fd, tmp);
  std::string target = Describe(rel);
  // The Error is built before this runs, so close and unlinkat cannot overwrite the errno it
  // reports.
  auto fail = [&](const Error& err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  };
  if (int err = WriteAll(fd, content); err != 0) return fail(Error::Sys("cannot write " + target, err));
  // The owner goes first: a change of owner can clear the set-user-ID and set-group-ID bits, which
  // the fchmod after it then puts back.
  if (chown_to && ::fchown(fd, uid, gid) != 0) return fail(Error::Sys("cannot set the owner of " + target, errno));
  if (::fchmod(fd, mode) != 0) return fail(Error::Sys("cannot set the mode of " + target, errno));
  // Flushing before the rename keeps a crash from leaving the target's name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) return fail(Error::Sys("cannot write " + target, errno));
  // With no_replace an existing target makes the rename fail with EEXIST, a check that leaves no
  // gap for another writer.
  unsigned flags = opts.no_replace ? RENAME_NOREPLACE : 0;
  if (::renameat2(dir, tmp.c_str(), dir, last.c_str(), flags) != 0) {
    return fail(Error::Sys("cannot replace " + target, errno));
  }
  // Flushed above: the close has nothing left to report.
  ClearTempMark(fd);
  ::close(fd);
  return Ok();
}

bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 16) return false;
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The mark stores the file's temporary name. Once the file is renamed the two differ, so a
// finished file is not taken for a leftover even if clearing the mark fails.
bool MarkTemp(int fd, std::string_view name) {
  return ::fsetxattr(fd, kTempMark, name.data(), name.size(), 0) == 0;
}

void ClearTempMark(int fd) { (void)::fremovexattr(fd, kTempMark); }

// Requires the name's form, a regular file and a mark equal to the name, so a user's file that
// merely looks like a temporary one is kept. st may be filled in even when the answer is false.
bool IsMarkedTemp(int dirfd, const char* name, struct stat* st) {
  if (!IsTempName(name)) return false;
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd file(fd);
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) return false;
  char value[64];
  // A mark longer than the buffer makes the call fail with ERANGE, which counts as no match.
  ssize_t n = ::fgetxattr(fd, kTempMark, value, sizeof value);
  return n > 0 && std::string_view(value, static_cast<size_t>(n)) == name;
}

// Looks at one directory without descending. A file that cannot be removed does not stop the rest;
// the first such error is returned at the end.
Status RemoveMarkedTemps(int dirfd, std::chrono::seconds min_age) {
  // Read through a descriptor of its own: the caller's keeps its offset.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("cannot open the directory", errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Error::Sys("cannot read the directory", err);
  }
  // With min_age at 60 seconds, a file last modified 30 seconds ago stays and one from two minutes
  // ago goes.
  const auto now = std::chrono::system_clock::now();
  Status result = Ok();
  while (struct dirent* e = ::readdir(d)) {
    struct stat st {};
    if (!IsMarkedTemp(fd, e->d_name, &st)) continue;
    // A write in progress keeps its file's modification time fresh.
    if (now - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec) < min_age) continue;
    // fd now belongs to d but remains usable until closedir.
    if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT && result.ok()) {
      result = Error::Sys("cannot remove a temporary file", errno);
    }
  }
  ::closedir(d);
  return result;
}

Status ConfinedDir::RemoveTempFiles(std::string_view rel, std::chrono::seconds min_age) const {
  int fd = rel.empty() ? ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : OpenBeneathAt(fd_.get(), rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();  // the writes report it
    return Error::Sys("cannot open " + Describe(rel), errno);
  }
  UniqueFd dir(fd);
  if (auto st = RemoveMarkedTemps(dir.get(), min_age); !st.ok()) {
    // The message gains the directory's name, and EIO stands in should the error carry no errno.
    return Error::Sys(st.error().message() + " in " + Describe(rel), st.error().Errno().value_or(EIO));
  }
  return Ok();
}

}  // namespace vennic
