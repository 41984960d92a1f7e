#include "homefs/confined.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/confined.h"

namespace vennic::homefs {

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status UniqueFd::Close(std::string_view what) {
  int fd = release();
  if (fd < 0) return Ok();
  if (::close(fd) != 0 && errno != EINTR) return Error::Sys(fmt::format("close {}", what), errno);
  return Ok();
}

namespace {

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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

std::pair<std::string_view, std::string_view> SplitParent(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Result<UniqueFd> MkdirAllBeneath(int rootfd, std::string_view path, bool no_symlinks) {
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  // The common case: the whole directory exists already.
  auto whole = OpenBeneath(rootfd, path, kFlags, no_symlinks);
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
    if (name.empty()) continue;
    auto next = OpenBeneath(rootfd, prefix, kFlags, no_symlinks);
    if (!next.ok() && next.error().Errno() == ENOENT) {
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

Result<std::vector<std::string>> ReadDirNames(int dirfd, std::string_view shown) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(fmt::format("open {}", shown), errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::Sys(fmt::format("open {}", shown), e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Error::Sys(fmt::format("read {}", shown), err);
  std::sort(names.begin(), names.end());
  return names;
}

Result<ParentRef> OpenParent(int rootfd, std::string_view path) {
  // The name goes to the *at calls as a C string: refuse what would be cut.
  if (HasNul(path)) return Error::Sys(fmt::format("open {}", path), EINVAL);
  auto [dir, name] = SplitParent(path);
  VN_ASSIGN_OR_RETURN(UniqueFd fd, OpenBeneath(rootfd, dir, O_PATH | O_DIRECTORY));
  return ParentRef{std::move(fd), std::string(name)};
}

namespace {

// Removes everything inside the directory open at fd.
Status RemoveContents(int fd, std::string_view shown) {
  VN_ASSIGN_OR_RETURN(std::vector<std::string> names, ReadDirNames(fd, shown));
  for (const auto& n : names) {
    VN_TRY(RemoveAllAt(fd, n, fmt::format("{}/{}", shown, n)));
  }
  return Ok();
}

}  // namespace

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
    return Error::Sys(fmt::format("remove {}", shown), err);
  }
  UniqueFd dir(fd);
  VN_TRY(RemoveContents(dir.get(), shown));
  dir.Reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Error::Sys(fmt::format("remove {}", shown), errno);
  }
  return Ok();
}

Result<std::string> ReadUpTo(int fd, size_t max, std::string_view path) {
  std::string out;
  char buf[65536];
  while (out.size() < max) {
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
