/*
 * Closes owned descriptors and loops over read and write until the data is done or a real error
 * comes, retrying when a signal interrupts.
 */
#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace vennic {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close(std::string_view what) {
  // Gives up ownership first, so the destructor cannot close the same number again, even after a
  // failure here.
  int fd = release();
  if (fd < 0) return Ok();
  // Linux frees the descriptor even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return Error::Sys(fmt::format("close {}", what), errno);
  return Ok();
}

int WriteAll(int fd, std::string_view data, size_t* written) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Adds to the caller's count, which must therefore start at a known value.
    if (written != nullptr) *written += static_cast<size_t>(n);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

ssize_t ReadRetrying(int fd, void* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

int ReadToEnd(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ReadRetrying(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    out->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace vennic
