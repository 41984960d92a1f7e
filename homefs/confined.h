// Descriptor-based access beneath a directory that someone else controls.
//
// Every path is resolved by the kernel beneath an open directory
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a symbolic link is
// followed only while it stays beneath that directory, and "..", absolute
// links and /proc magic links that would lead out fail with EXDEV. Nothing
// here checks a path and then opens it: each step works on the descriptor the
// previous one returned, so a concurrent change of the tree cannot redirect
// an access outside.
//
// Shared by the confined file access and the directory archive writer.
// Thread-safe; no state.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vennic::homefs {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void Reset();
  // Closes and reports the close's own failure (a delayed write error).
  Status Close(std::string_view what);

 private:
  int fd_ = -1;
};

// Opens path beneath dirfd with open(2) flags (O_CLOEXEC is always added).
// Links inside are followed; one leading out fails with EXDEV. With
// no_symlinks, any link along the path fails with ELOOP. An empty path or
// "." opens dirfd's directory itself.
Result<UniqueFd> OpenBeneath(int dirfd, std::string_view path, int flags, bool no_symlinks = false);

// Opens a host directory that the caller trusts, as an O_PATH handle.
Result<UniqueFd> OpenTrustedDir(std::string_view path);

// fstat of an open descriptor.
Result<struct stat> Fstat(int fd, std::string_view path);

// Creates the directory path beneath rootfd together with its missing
// parents (mode 0755) and returns a handle on it. Existing elements may be
// links that stay beneath rootfd, unless no_symlinks.
Result<UniqueFd> MkdirAllBeneath(int rootfd, std::string_view path, bool no_symlinks = false);

// Splits a clean relative path ("a/b/c") into its parent ("a/b", "" for
// none) and last element ("c").
std::pair<std::string_view, std::string_view> SplitParent(std::string_view path);

// The elements of a path between its "/" characters, empty ones included.
std::vector<std::string_view> SplitPath(std::string_view path);

// The names in the directory open at dirfd (any kind of handle, O_PATH
// included), without "." and "..", sorted bytewise.
Result<std::vector<std::string>> ReadDirNames(int dirfd, std::string_view shown);

// The parent directory of a clean relative path, opened beneath rootfd
// (O_PATH), and the last element, for the *at calls that must not follow
// the last element.
struct ParentRef {
  UniqueFd dir;
  std::string name;
};
Result<ParentRef> OpenParent(int rootfd, std::string_view path);

// Removes name in dirfd and, for a directory, everything beneath it,
// without following links. A name that does not exist is success.
Status RemoveAllAt(int dirfd, const std::string& name, std::string_view shown);

// Reads at most max bytes from fd; a file that grows meanwhile is cut.
Result<std::string> ReadUpTo(int fd, size_t max, std::string_view path);

}  // namespace vennic::homefs
