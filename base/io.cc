#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vennic {

Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  if (k > 0) std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Error::Sys("read", errno);
  }
}

Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd_, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return Ok();
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    VN_ASSIGN_OR_RETURN(size_t n, r.Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace vennic
