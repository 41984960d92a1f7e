/*
 * Works on files and directories through open descriptors, so that a path is resolved beneath a
 * root handle. OpenBeneath does the resolving, and MkdirAllBeneath and OpenParent build on it,
 * handing back owned handles. TreeWalk goes through a tree depth first with its own stack of
 * levels instead of recursion, and keeps a bounded number of them open. RemoveAllAt drives it:
 * Next yields an entry, the caller may Descend into it, and a later Next reports leaving it.
 * Callers branch on the errno an error carries, such as ENOENT for something missing.
 */
#include "homefs/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/confined.h"

namespace vennic::homefs {

// A close error is dropped here, so use Close where a delayed write error matters.
void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Ownership is given up first, so the destructor cannot close the number again. Linux frees the
// descriptor even when close returns EINTR, so that counts as success and must not be retried.
Status UniqueFd::Close(std::string_view what) {
  int fd = release();
  if (fd < 0) return Ok();
  if (::close(fd) != 0 && errno != EINTR) return Error::Sys(fmt::format("close {}", what), errno);
  return Ok();
}

namespace {

// The kernel takes C strings: "a\0b" would act on "a".
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The errno stays attached to the EXDEV message, so callers can still test for it.
Error OpenError(std::string_view path, int err) {
  std::string shown = path.empty() ? "." : std::string(path);
  if (err == EXDEV) {
    return Error::New(fmt::format("open {}: path escapes from the app directory", shown))
        .WithErrno(EXDEV);
  }
  return Error::Sys(fmt::format("open {}", shown), err);
}

}  // namespace

Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, bool no_symlinks) {
  int fd = OpenBeneathAt(dirfd, path.empty() ? std::string_view(".") : path, flags, 0600,
                         no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
  if (fd < 0) return OpenError(path, errno);
  return UniqueFd(fd);
}

// A plain open that follows links, with no confinement. The O_PATH handle serves as a base for *at
// calls but cannot be read itself.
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

// Both parts are views into path and live only as long as its storage.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Result<UniqueFd> MkdirAllBeneath(int rootfd, std::string_view path, bool no_symlinks) {
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  // The common case: the whole directory exists already.
  auto whole = OpenBeneath(rootfd, path, kFlags, no_symlinks);
  // Only ENOENT means something is missing. Other errors, such as EXDEV for a link leading out, go
  // back before anything is created.
  if (whole.ok() || whole.error().Errno() != ENOENT) return whole;
  // Walk prefix by prefix from the root, creating what is missing. Each
  // prefix is resolved beneath the root again, so a link inside a prefix
  // may lead anywhere beneath the root, never out of it.
  UniqueFd parent;
  VN_ASSIGN_OR_RETURN(parent, OpenBeneath(rootfd, "", kFlags));
  size_t pos = 0;
  // For "a/b/c" with only "a" present, prefix "a" opens, then "b" is made in the handle of "a" and
  // "c" in that of "a/b". After the last element pos is size + 1, which ends the loop.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view prefix = path.substr(0, slash);
    std::string name(path.substr(pos, slash - pos));
    pos = slash + 1;
    if (name.empty()) continue;
    auto next = OpenBeneath(rootfd, prefix, kFlags, no_symlinks);
    if (!next.ok() && next.error().Errno() == ENOENT) {
      // EEXIST is no failure, as another process may have made the directory since the open. A
      // dangling link gives it too, and then the second open fails and its error is returned.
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

// Gives one element more than there are slashes: "a//b" yields "a", "", "b", and an empty path
// yields one empty element.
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

namespace {

// The names in the directory open at dirfd, sorted bytewise. On failure the
// errno, with *opening telling whether opening or reading it failed.
int ReadNamesAt(int dirfd, std::vector<std::string>* names, bool* opening) {
  *opening = true;
  // Opening "." gives a descriptor with its own read position, and makes a readable one out of an
  // O_PATH handle.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // fdopendir takes over fd only on success, so it is closed here, with errno saved before close
    // can change it.
    int e = errno;
    ::close(fd);
    return e;
  }
  *opening = false;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it starts
  // at zero.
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

Result<ParentRef> OpenParent(int rootfd, std::string_view path) {
  // The name goes to the *at calls as a C string: refuse what would be cut.
  if (HasNul(path)) return Error::Sys(fmt::format("open {}", path), EINVAL);
  auto [dir, name] = SplitParent(path);
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(rootfd, dir, O_PATH | O_DIRECTORY));
  return ParentRef{std::move(fd), std::string(name)};
}

// The walk borrows rootfd, which must stay open until the walk ends. Nothing is read before the
// first Next.
TreeWalk::TreeWalk(int rootfd, std::string shown, std::string prefix)
    : root_(rootfd), shown_(std::move(shown)), prefix_(std::move(prefix)) {}

// Level 0 has no descriptor of its own and stands for root_. Needs a current level, so it must not
// be called before the first Next or after kEnd.
int TreeWalk::dir() const {
  return levels_.size() == 1 ? root_ : levels_.back().fd.get();
}

// len counts bytes of path_: with path_ "a/b/c" and prefix "top", 3 gives "top/a/b".
std::string TreeWalk::ShownAt(size_t len) const {
  if (len == 0) return shown_;
  if (prefix_.empty()) return path_.substr(0, len);
  return prefix_ + "/" + path_.substr(0, len);
}

std::string TreeWalk::Shown() const { return ShownAt(path_.size()); }

// After kEntry the caller may Descend before calling again; otherwise the walk moves on to the
// sibling. A finished level is popped before kLeave is returned, so path_ then names the directory
// just left and dir() is its parent, ready for an rmdir.
Result<TreeWalk::Step> TreeWalk::Next() {
  if (!started_) {
    started_ = true;
    Level root;
    bool opening = false;
    if (int err = ReadNamesAt(root_, &root.names, &opening); err != 0) {
      return ReadNamesError(err, opening, shown_);
    }
    levels_.push_back(std::move(root));
  }
  if (levels_.empty()) return Step::kEnd;
  Level& top = levels_.back();
  if (top.next < top.names.size()) {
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

// fd must be the entry Next just returned, because path_ is extended from there. Everything that
// can fail comes before the first change to the walk.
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
  if (::name_to_handle_at(fd.get(), "", &fh.h, &mount_id, AT_EMPTY_PATH) == 0) {
    // The type comes first, then the handle's bytes, as Ascend takes them apart. Without a handle
    // the string stays empty and Ascend uses "..".
    level.handle.assign(reinterpret_cast<const char*>(&fh.h.handle_type), sizeof(int));
    level.handle.append(reinterpret_cast<const char*>(fh.h.f_handle), fh.h.handle_bytes);
  }
  level.fd = std::move(fd);
  level.dev = st.st_dev;
  level.ino = st.st_ino;
  // "a/b" becomes "a/b/" with base 4; Ascend cuts back to base - 1, which is "a/b" again.
  path_ += '/';
  level.base = path_.size();
  levels_.push_back(std::move(level));
  // Let go of the shallowest descriptor held; Ascend opens it again.
  if (++open_ > kWalkWindow) {
    levels_[closed_end_++].fd.Reset();
    --open_;
  }
  return Ok();
}

Status TreeWalk::Ascend() {
  Level& child = levels_.back();
  Level& parent = levels_[levels_.size() - 2];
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
      // This call needs a privilege (CAP_DAC_READ_SEARCH) and a handle that is not stale; when it
      // fails, ".." from the child is tried.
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
    // A rename during the walk can make ".." lead elsewhere, and a removal would then go on in the
    // wrong directory. next already points past the child, hence next - 1 for its name.
    if (st.st_dev != parent.dev || st.st_ino != parent.ino ||
        ::fstatat(up.get(), name.c_str(), &in, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(child.fd.get(), &self) != 0 || in.st_dev != self.st_dev || in.st_ino != self.st_ino) {
      return Errorf("open {}: the directory moved while it was walked", shown());
    }
    parent.fd = std::move(up);
    ++open_;
    // The reopened parent is now the shallowest open level: with 10 levels its index is 8, and the
    // next close starts there.
    closed_end_ = levels_.size() - 2;
  }
  path_.resize(child.base - 1);
  levels_.pop_back();
  --open_;
  return Ok();
}

// Unlinking first needs no type check and removes a link, not its target. EISDIR (Linux) or EPERM
// (POSIX) may mean a directory, which is emptied by the walk, children before parents. ENOENT
// counts as done throughout, since others may delete at the same time.
Status RemoveAllAt(int dirfd, const std::string& name, std::string_view shown) {
  if (HasNul(name)) return Error::Sys(fmt::format("remove {}", shown), EINVAL);
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == ENOENT) return Ok();
  if (err != EISDIR && err != EPERM) return Error::Sys(fmt::format("remove {}", shown), err);
  // A directory: open it without following a link in its place.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    // err is still the unlink's errno, which says more: for a file that gave EPERM, the open would
    // only add ENOTDIR.
    return Error::Sys(fmt::format("remove {}", shown), err);
  }
  UniqueFd top(fd);
  TreeWalk walk(top.get(), std::string(shown), std::string(shown));
  for (;;) {
    VN_ASSIGN_OR_RETURN(TreeWalk::Step step, walk.Next());
    if (step == TreeWalk::Step::kEnd) break;
    const char* n = walk.name().c_str();
    if (step == TreeWalk::Step::kLeave) {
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
    VN_TRY(walk.Descend(UniqueFd(sub)));
  }
  // The walk borrowed this descriptor and has reached its end, so it can be closed now.
  top.Reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Error::Sys(fmt::format("remove {}", shown), errno);
  }
  return Ok();
}

// "/a/b/" is split into parent "/a" and name "b"; a bare "b" is looked up in ".". Links in the
// parent are followed, the last element is not. A missing parent means nothing is left to remove.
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

Result<std::string> ReadUpTo(int fd, size_t max, std::string_view path) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    // With max 100000 the reads ask for 65536 and then at most 34464 bytes, so out never passes
    // max.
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

}  // namespace vennic::homefs
