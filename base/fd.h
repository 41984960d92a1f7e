// Owned descriptors and the retry loops around read(2) and write(2) that
// every layer needs: EINTR and short writes are handled here once.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vennic {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd.
  void Reset(int fd = -1);
  // Closes and reports the close's own failure (a delayed write error).
  Status Close(std::string_view what);

 private:
  int fd_ = -1;
};

// Writes all of data to fd. 0 when all was written, else the errno of the
// write that failed; *written (when given) counts the bytes written anyway.
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// read(2) retried on EINTR: the count, or -1 with errno set.
ssize_t ReadRetrying(int fd, void* buf, size_t n);

// Appends everything up to the end of fd to *out. 0, or the errno of the
// read that failed.
int ReadToEnd(int fd, std::string* out);

}  // namespace vennic
