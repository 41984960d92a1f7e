// Access beneath a directory that someone else controls.
//
// Every path is resolved by the kernel beneath an open directory (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): a symbolic link is followed
// only while it stays beneath that directory, and "..", absolute paths,
// links and /proc magic links that would lead out fail with EXDEV, whatever
// the directory's owner changes meanwhile. Nothing here checks a path and
// then opens it: each step works on the descriptor the previous one
// returned, so a concurrent change of the tree cannot redirect an access
// outside.
//
// Two forms of the same layer: functions on a directory descriptor the
// caller holds (OpenBeneath, MkdirAllBeneath, TreeWalk, RemoveAllAt, ...),
// and ConfinedDir, a handle that owns its root and names it in messages.
//
// The functions keep no state and are thread-safe. A ConfinedDir is
// move-only; it is not safe to use one handle from several threads while it
// is being moved or closed, but concurrent operations on an open handle are
// fine (each uses its own descriptors).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace vennic {

// Opens path beneath the directory dirfd as openat2 does with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (and the extra `resolve` flags),
// close-on-exec. Retried on EINTR and, a few times, on the EAGAIN that a
// concurrent rename can cause. A path holding a NUL byte fails with EINVAL
// instead of being cut short at it. The descriptor, or -1 with errno set.
int OpenBeneathAt(int dirfd, std::string_view path, int flags, mode_t mode = 0,
                  uint64_t resolve = 0);

// Opens path beneath dirfd with open(2) flags (O_CLOEXEC is always added).
// Links inside are followed; one leading out fails with EXDEV, as "open
// <path>: path escapes from the app directory" (the trees handed here are
// apps' directories). With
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

// A depth-first walk of the tree beneath an open directory: the entries
// of each directory in name order, a directory's own entry before its
// contents (when the caller descends into it) and its leaving after them.
// The walk never opens anything itself but the directories it lists and
// climbs back to; the caller opens what it descends into, so it chooses how
// links are refused.
//
// Whatever the depth, the walk holds no stack frame per level, one path as
// a single string and, per level, the names still to visit; it keeps at
// most kWalkWindow descriptors open. A level whose descriptor it let go is
// opened again by its file handle (through "..", on a file system without
// them), and refused unless it is the very directory (device and inode)
// that was entered and still holds the child the walk comes back from.
class TreeWalk {
 public:
  enum class Step { kEntry, kLeave, kEnd };
  static constexpr size_t kWalkWindow = 16;

  // rootfd stays the caller's and must stay open for the walk. Messages
  // name the root by shown, and a path beneath it by prefix, "/" and the
  // path (the path alone when prefix is empty).
  TreeWalk(int rootfd, std::string shown, std::string prefix = "");

  // The next entry of the current directory, else the leaving of the
  // directory last descended into (named as its entry was), else the end.
  // A directory that cannot be read fails with "open <it>" or "read <it>".
  Result<Step> Next();
  // Enters the current entry, a directory the caller opened as fd: its
  // entries come next, then its leaving.
  Status Descend(UniqueFd fd);

  // The current step's directory holding it, name and path; valid until
  // the next Next or Descend. For a leaving, they name the left directory.
  int dir() const;
  const std::string& name() const { return levels_.back().names[levels_.back().next - 1]; }
  // The current entry's path relative to the root.
  const std::string& path() const { return path_; }
  // How many directories below the root the current entry lies (0 for an
  // entry of the root).
  size_t depth() const { return levels_.size() - 1; }
  // The current entry as messages name it.
  std::string Shown() const;

 private:
  struct Level {
    UniqueFd fd;  // invalid for the root (borrowed) and while let go
    dev_t dev = 0;
    ino_t ino = 0;
    std::string handle;  // its file handle (type, then bytes); empty when none
    std::vector<std::string> names;
    size_t next = 0;  // the next name to visit
    size_t base = 0;  // where the names of this level start in path_
  };
  Status Ascend();
  // The path of length len as messages name it.
  std::string ShownAt(size_t len) const;

  int root_;
  std::string shown_;
  std::string prefix_;
  std::vector<Level> levels_;
  std::string path_;
  bool started_ = false;
  size_t open_ = 0;        // descriptors the walk holds
  size_t closed_end_ = 1;  // levels [1, closed_end_) are let go
};

// Removes name in dirfd and, for a directory, everything beneath it,
// without following links. A name that does not exist is success. Bounded
// in descriptors and stack whatever the depth (see TreeWalk).
Status RemoveAllAt(int dirfd, const std::string& name, std::string_view shown);

// RemoveAllAt of a host path whose parent the caller trusts; the tree
// itself may belong to anyone. Nothing there is success.
Status RemoveTree(const std::string& path);

// Reads at most max bytes from fd; a file that grows meanwhile is cut.
Result<std::string> ReadUpTo(int fd, size_t max, std::string_view path);

class ConfinedDir {
 public:
  // Opens path (followed as the system resolves it) as the confining root.
  static Result<ConfinedDir> Open(const std::string& path);

  ConfinedDir() = default;
  ConfinedDir(ConfinedDir&& other) noexcept = default;
  ConfinedDir& operator=(ConfinedDir&& other) noexcept = default;

  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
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
  // Removes the temporary files of WriteFileAtomic (RemoveMarkedTemps) in
  // the directory rel ("" for the root): what writes cut off by a kill
  // left. A missing directory has none.
  Status RemoveTempFiles(std::string_view rel, std::chrono::seconds min_age = {}) const;

 private:
  ConfinedDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  // Opens rel beneath the root with the given flags (O_CLOEXEC is added).
  Result<UniqueFd> OpenAt(std::string_view rel, int flags, mode_t mode, bool follow_final) const;
  std::string Describe(std::string_view rel) const;

  UniqueFd fd_;
  std::string path_;
};

// The prefix of the temporary names WriteFileAtomic uses.
inline constexpr std::string_view kTempPrefix = ".vennic-upload-";
// Whether name is such a temporary name: the prefix and 16 hex digits.
bool IsTempName(std::string_view name);

// A tenant may make a file with a temporary name too, so the writers mark
// each file they give one: an extended attribute in the trusted namespace
// whose value is that name. Only a process privileged in the host's user
// namespace can set or read trusted attributes, so an app (root only in its
// container's) can neither forge the mark nor see it; the name in it keeps a
// file the writer renamed into place from passing for a temporary once a
// tenant renames it back.
inline constexpr const char* kTempMark = "trusted.vennic.temp";
// Marks the file open at fd as the temporary called name; false when the
// file system or the process cannot (the write goes on unmarked).
bool MarkTemp(int fd, std::string_view name);
// Takes the mark off a file renamed into place (best effort).
void ClearTempMark(int fd);
// Whether the entry name of the directory dirfd is a temporary file a
// writer marked and left: a temporary name, a regular file, and the mark
// naming it. Its status is stored in *st when true. Opens nothing that
// could block (a FIFO swapped in is refused).
bool IsMarkedTemp(int dirfd, const char* name, struct stat* st);
// Removes, in the directory open at dirfd, the marked temporary files
// (IsMarkedTemp) unchanged for min_age: what writes cut off by a kill left.
// A write still running in the directory keeps its file while it is
// younger than min_age, so 0 is only for directories whose writes the
// caller serialises. The first failed removal is the result; the rest are
// tried all the same.
Status RemoveMarkedTemps(int dirfd, std::chrono::seconds min_age);

}  // namespace vennic
