// A directory handle that confines every path resolved through it.
//
// ConfinedDir owns one open directory descriptor (close-on-exec). Every
// relative path given to its operations is resolved beneath that directory
// by the kernel (openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS):
// ".." that would climb above it, absolute paths and symbolic links that
// lead out of it fail with EXDEV, whatever the directory's owner changes
// meanwhile. Links that stay inside are followed unless an operation says
// otherwise.
//
// The handle is move-only; it is not safe to use one handle from several
// threads while it is being moved or closed, but concurrent operations on an
// open handle are fine (each uses its own descriptors).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vennic {

// Opens path beneath the directory dirfd as openat2 does with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (and the extra `resolve` flags),
// close-on-exec. Retried on EINTR and, a few times, on the EAGAIN that a
// concurrent rename can cause. A path holding a NUL byte fails with EINVAL
// instead of being cut short at it. The descriptor, or -1 with errno set.
int OpenBeneathAt(int dirfd, std::string_view path, int flags, mode_t mode = 0,
                  uint64_t resolve = 0);

class ConfinedDir {
 public:
  // Opens path (followed as the system resolves it) as the confining root.
  static Result<ConfinedDir> Open(const std::string& path);

  ConfinedDir() = default;
  ConfinedDir(ConfinedDir&& other) noexcept;
  ConfinedDir& operator=(ConfinedDir&& other) noexcept;
  ConfinedDir(const ConfinedDir&) = delete;
  ConfinedDir& operator=(const ConfinedDir&) = delete;
  ~ConfinedDir();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The path the root was opened from (for messages).
  const std::string& path() const { return path_; }
  void Close();

  // Opens the directory rel beneath the root as a confined root of its own.
  // With follow_final false a symbolic link as the last element is refused
  // even when it points inside.
  Result<ConfinedDir> OpenDir(std::string_view rel, bool follow_final = true) const;

  // The facts of rel without following a final symbolic link. A missing path
  // fails with ENOENT as the error's errno.
  Result<struct stat> Lstat(std::string_view rel) const;

  // Creates the directory rel (its parent must exist) and gives it exactly
  // mode, whatever the process's file-creation mask.
  Status Mkdir(std::string_view rel, mode_t mode) const;
  // Creates rel and every missing parent, each with exactly mode; existing
  // directories are left as they are.
  Status MkdirAll(std::string_view rel, mode_t mode) const;

  // The whole content of the regular file rel (links inside are followed).
  // Anything else (a FIFO, a device) is refused without being opened for
  // reading, so it can neither block nor be woken; so is a file larger
  // than max bytes.
  Result<std::string> ReadFile(std::string_view rel,
                               size_t max = std::numeric_limits<size_t>::max()) const;

  struct WriteOptions {
    mode_t mode = 0644;
    // Give the new file the owner of the file it replaces (needs privilege).
    bool keep_owner = false;
    // Keep the permission bits of the file it replaces instead of mode.
    bool keep_mode = false;
    // Fail with EEXIST instead of replacing a file that is already there.
    bool no_replace = false;
  };
  // Writes content to rel atomically: into a new temporary file in the same
  // directory (".vennic-upload-" and 16 hex digits), flushed to disk, then
  // renamed over rel. A failure at any step removes the temporary file, so
  // readers see the old content or the new one, never a part. A final
  // symbolic link at rel is replaced, not written through.
  Status WriteFileAtomic(std::string_view rel, std::string_view content,
                         const WriteOptions& opts) const;
  // Removes the temporary files of WriteFileAtomic (regular files with its
  // temporary names) in the directory rel ("" for the root): what writes
  // cut off by a kill left. Only for a directory whose writes the caller
  // serialises; a missing directory has none.
  Status RemoveTempFiles(std::string_view rel) const;

 private:
  ConfinedDir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Opens rel beneath the root with the given flags (O_CLOEXEC is added).
  Result<int> OpenBeneath(std::string_view rel, int flags, mode_t mode,
                          bool follow_final) const;
  std::string Describe(std::string_view rel) const;

  int fd_ = -1;
  std::string path_;
};

// The prefix of the temporary names WriteFileAtomic uses.
inline constexpr std::string_view kTempPrefix = ".vennic-upload-";
// Whether name is such a temporary name: the prefix and 16 hex digits.
bool IsTempName(std::string_view name);

}  // namespace vennic
