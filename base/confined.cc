#include "base/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/io.h"
#include "base/random.h"

namespace vennic {

int OpenBeneathAt(int dirfd, std::string_view path, int flags, mode_t mode, uint64_t resolve) {
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  std::string p(path);
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < 16)) continue;
    return -1;
  }
}

namespace {

// Closes a descriptor at the end of a scope unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
  if (name.empty() || name == "." || name == "..") return false;
  *parent = std::string(dir);
  *last = std::string(name);
  return true;
}

Status WriteAll(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", errno);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<ConfinedDir> ConfinedDir::Open(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error::Sys("cannot open " + path, EINVAL);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("cannot open " + path, errno);
  return ConfinedDir(fd, path);
}

ConfinedDir::ConfinedDir(ConfinedDir&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ConfinedDir& ConfinedDir::operator=(ConfinedDir&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

ConfinedDir::~ConfinedDir() { Close(); }

void ConfinedDir::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ConfinedDir::Describe(std::string_view rel) const {
  if (rel.empty()) return path_;
  if (path_.empty() || path_.back() == '/') return path_ + std::string(rel);
  return path_ + "/" + std::string(rel);
}

Result<int> ConfinedDir::OpenBeneath(std::string_view rel, int flags, mode_t mode,
                                     bool follow_final) const {
  if (fd_ < 0) return Error::Sys("cannot open " + std::string(rel), EBADF);
  int fd = OpenBeneathAt(fd_, rel.empty() ? std::string_view(".") : rel,
                         flags | (follow_final ? 0 : O_NOFOLLOW), mode);
  if (fd < 0) return Error::Sys("cannot open " + Describe(rel), errno);
  return fd;
}

Result<ConfinedDir> ConfinedDir::OpenDir(std::string_view rel, bool follow_final) const {
  VN_ASSIGN_OR_RETURN(int fd, OpenBeneath(rel, O_RDONLY | O_DIRECTORY, 0, follow_final));
  return ConfinedDir(fd, Describe(rel));
}

Result<struct stat> ConfinedDir::Lstat(std::string_view rel) const {
  std::string parent, last;
  if (!SplitLast(rel, &parent, &last)) {
    // The root itself (or a path ending in "." / ".."): stat what it names.
    VN_ASSIGN_OR_RETURN(int fd, OpenBeneath(rel, O_PATH, 0, true));
    FdGuard guard(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return Error::Sys("cannot stat " + Describe(rel), errno);
    return st;
  }
  VN_ASSIGN_OR_RETURN(int dir, OpenBeneath(parent, O_PATH | O_DIRECTORY, 0, true));
  FdGuard guard(dir);
  struct stat st;
  if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error::Sys("cannot stat " + Describe(rel), errno);
  }
  return st;
}

Status ConfinedDir::Mkdir(std::string_view rel, mode_t mode) const {
  std::string parent, last;
  if (!SplitLast(rel, &parent, &last)) return Error::Sys("cannot create " + Describe(rel), EINVAL);
  VN_ASSIGN_OR_RETURN(int dir, OpenBeneath(parent, O_RDONLY | O_DIRECTORY, 0, true));
  FdGuard guard(dir);
  if (::mkdirat(dir, last.c_str(), mode) != 0) {
    return Error::Sys("cannot create " + Describe(rel), errno);
  }
  // The creation mask may have narrowed the mode; set it exactly on the
  // directory just made (never following a link put in its place).
  int made = ::openat(dir, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (made < 0) return Error::Sys("cannot open " + Describe(rel), errno);
  FdGuard made_guard(made);
  if (::fchmod(made, mode) != 0) return Error::Sys("cannot set the mode of " + Describe(rel), errno);
  return Ok();
}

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

Result<std::string> ConfinedDir::ReadFile(std::string_view rel, size_t max) const {
  auto not_regular = [&] {
    return Error::New("cannot read " + Describe(rel) + ": not a regular file");
  };
  struct stat st;
  {
    // Look first through a handle that opens nothing for reading.
    VN_ASSIGN_OR_RETURN(int probe, OpenBeneath(rel, O_PATH, 0, true));
    FdGuard guard(probe);
    if (::fstat(probe, &st) != 0) return Error::Sys("cannot stat " + Describe(rel), errno);
    if (!S_ISREG(st.st_mode)) return not_regular();
  }
  // The entry may have been swapped since: open without blocking and look
  // again at what was opened.
  VN_ASSIGN_OR_RETURN(int fd, OpenBeneath(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, true));
  FdGuard guard(fd);
  if (::fstat(fd, &st) != 0) return Error::Sys("cannot stat " + Describe(rel), errno);
  if (!S_ISREG(st.st_mode)) return not_regular();
  auto too_large = [&] {
    return Error::New(fmt::format("cannot read {}: larger than {} bytes", Describe(rel), max));
  };
  if (static_cast<uint64_t>(st.st_size) > max) return too_large();
  // The cap holds for a file that grows meanwhile too.
  FdReader in(fd);
  auto out = ReadAllMax(in, max);
  if (out.ok()) return out;
  if (auto err = out.error().Errno()) return Error::Sys("cannot read " + Describe(rel), *err);
  return too_large();
}

Status ConfinedDir::WriteFileAtomic(std::string_view rel, std::string_view content,
                                    const WriteOptions& opts) const {
  std::string parent, last;
  if (!SplitLast(rel, &parent, &last)) return Error::Sys("cannot write " + Describe(rel), EINVAL);
  VN_ASSIGN_OR_RETURN(int dir, OpenBeneath(parent, O_RDONLY | O_DIRECTORY, 0, true));
  FdGuard dir_guard(dir);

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

  std::string tmp = std::string(kTempPrefix) + RandomHex(8);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys("cannot create a temporary file in " + Describe(parent), errno);
  std::string target = Describe(rel);
  auto fail = [&](const Error& err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  };
  if (auto st = WriteAll(fd, content); !st.ok()) {
    return fail(Error::Sys("cannot write " + target, st.error().Errno().value_or(EIO)));
  }
  if (chown_to && ::fchown(fd, uid, gid) != 0) return fail(Error::Sys("cannot set the owner of " + target, errno));
  if (::fchmod(fd, mode) != 0) return fail(Error::Sys("cannot set the mode of " + target, errno));
  if (::fsync(fd) != 0) return fail(Error::Sys("cannot write " + target, errno));
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return fail(Error::Sys("cannot write " + target, errno));
  unsigned flags = opts.no_replace ? RENAME_NOREPLACE : 0;
  if (::renameat2(dir, tmp.c_str(), dir, last.c_str(), flags) != 0) {
    return fail(Error::Sys("cannot replace " + target, errno));
  }
  return Ok();
}

bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() != kTempPrefix.size() + 16) return false;
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status ConfinedDir::RemoveTempFiles(std::string_view rel) const {
  int fd = rel.empty() ? ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                       : OpenBeneathAt(fd_, rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Ok();  // the writes report it
    return Error::Sys("cannot open " + Describe(rel), errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Error::Sys("cannot read " + Describe(rel), err);
  }
  Status result = Ok();
  while (struct dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT && result.ok()) {
      result = Error::Sys("cannot remove a temporary file in " + Describe(rel), errno);
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace vennic
