/*
 * Small path, directory and file helpers over the system calls. Those that can fail return an
 * error naming the path and the cause; errno is saved first wherever a later call could overwrite
 * it.
 */
#include "workspace/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"

namespace vennic::workspace {

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling one counts; a failure of any kind reads as false.
  return ::lstat(path.c_str(), &st) == 0;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a directory is accepted as the directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::Sys("mkdir " + path, ENOTDIR);
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  // Recursion stops at a relative path's first part or just below the root: for /a/b it makes /a,
  // then b.
  if (slash != std::string::npos && slash > 0) {
    VN_TRY(MkdirAll(p.substr(0, slash), mode));
  }
  if (::mkdir(p.c_str(), mode) != 0) {
    int e = errno;
    // Somebody else may have made it meanwhile.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::Sys("mkdir " + path, e);
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::Sys("open " + path, errno);
  // WriteAll gives 0 or an errno value.
  if (int e = WriteAll(fd, data)) {
    ::close(fd);
    return Error::Sys("write " + path, e);
  }
  // Some file systems report a delayed write error only at close.
  if (::close(fd) != 0) return Error::Sys("close " + path, errno);
  return Ok();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open " + path, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::Sys("open " + path, e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Closing the stream also closes fd, which it took over, and may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return Error::Sys("readdirent " + path, e);
  std::sort(names.begin(), names.end());
  return names;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir adds no slash, which would turn a relative name into an absolute one.
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace vennic::workspace
