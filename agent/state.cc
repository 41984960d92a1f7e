/*
 * Replaces the state file by filling a temporary file in the same directory and renaming it over
 * the old one. Mode, content and times are all in place before the rename, because the new file
 * becomes visible at that moment. Once the temporary file is open, the first failure skips the
 * remaining steps, removes it and leaves the previous state standing.
 */
#include "agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace vennic::agent {

namespace {

// Creates dir with exactly `mode` when it is missing.
Status MakeDir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) {
    // The umask cuts mkdir's mode: 0755 under 077 would come out as 0700.
    if (::chmod(dir.c_str(), mode) != 0) return Error::Sys("chmod " + dir, errno);
    return Ok();
  }
  if (errno == EEXIST) return Ok();
  return Error::Sys("mkdir " + dir, errno);
}

}  // namespace

Status WriteStateFile(const std::string& home, std::string_view state, struct timespec began) {
  std::string dir = home + "/log";
  VN_TRY(MakeDir(dir, 0755));
  std::string path = dir + "/state";

  std::string tmp = dir + "/.state.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Error::Sys("open " + tmp, errno);
  Status st = Ok();
  // Access and modification time; set after the write, which would otherwise move the modification
  // time to now.
  struct timespec times[2] = {began, began};
  if (::fchmod(fd, 0644) != 0) {
    st = Error::Sys("chmod " + tmp, errno);
  } else if (int err = WriteAll(fd, state)) {
    st = Error::Sys("write " + tmp, err);
  } else if (::futimens(fd, times) != 0) {
    st = Error::Sys("set times of " + tmp, errno);
  }
  ::close(fd);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = Error::Sys("rename " + tmp, errno);
  if (!st.ok()) ::unlink(tmp.c_str());
  return st;
}

}  // namespace vennic::agent
