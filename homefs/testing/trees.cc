// Use in tests that make scratch trees, run commands or mount inside a namespace of their own.

#include "homefs/testing/trees.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/confined.h"

namespace vennic::homefs::testing {

// The braces make 2>&1 cover the whole command list, not just its last command. LC_ALL=C keeps
// tool messages the same whatever the locale of the host.
CommandResult Sh(const std::string& cmd) {
  CommandResult r;
  std::string full = "LC_ALL=C; export LC_ALL; { " + cmd + "; } 2>&1";
  FILE* f = ::popen(full.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  int st = ::pclose(f);
  // A shell killed by a signal, or a failed pclose, leaves status at -1.
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

void PutFile(const std::string& path, std::string_view content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner scope closes and flushes the stream before chmod, so even a read-only mode can be
    // given to a new file. chmod also sets the bits regardless of the umask.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string GetFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string EnterPrivateMounts() {
  // The static initialiser runs once per process, so later calls return the first outcome, failure
  // included, and do not unshare again.
  static std::string reason = [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    }
    // A new mount namespace starts as a copy that can still share propagation with the old one.
    // Marking everything below "/" private cuts that link.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make mounts private: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return reason;
}

void MakeDeepTree(const std::string& root, int depth) {
  // An existing root is accepted, but an existing "d" below it aborts.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) std::abort();
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    if (::mkdirat(fd, "d", 0755) != 0) std::abort();
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  // A failed open above ends the loop with fd at -1, which passes through here to the abort. With
  // depth 0, "f" lands directly in root.
  int f = fd < 0 ? -1 : ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (f < 0 || ::write(f, "x", 1) != 1) std::abort();
  ::close(f);
  ::close(fd);
}

FdCap::FdCap(int spare) {
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  saved_ = lim.rlim_cur;
  // New descriptors take the lowest free numbers: cap above the highest one.
  int highest = 0;
  // Entries are named by descriptor number; "." and ".." turn into 0 and cannot raise the maximum.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (struct dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
    ::closedir(d);
  }
  lim.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Only the soft limit was lowered, so raising it back needs no privilege.
FdCap::~FdCap() {
  struct rlimit lim {};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = saved_;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

std::string MountTmpfs(const std::string& path) {
  if (auto why = EnterPrivateMounts(); !why.empty()) return why;
  std::error_code ec;
  // The error is ignored here because the mount then fails on the missing directory and reports a
  // reason.
  std::filesystem::create_directories(path, ec);
  if (::mount("tmpfs", path.c_str(), "tmpfs", 0, nullptr) != 0) {
    return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
  return std::string();
}

}  // namespace vennic::homefs::testing
