/*
 * Implements the streams over strings and descriptors and the loops that drain a Reader. Copy
 * passes data through one 64 KiB buffer until a read returns 0, and ReadAll is Copy into a
 * StringWriter. ReadAllMax has its own loop so that it can stop early.
 */
#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd.h"

namespace vennic {

Result<size_t> StringReader::Read(std::span<char> buf) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap; at the end it gives 0, the
  // end-of-stream mark.
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  ssize_t n = ReadRetrying(fd_, buf.data(), buf.size());
  if (n < 0) return Error::Sys("read", errno);
  return static_cast<size_t>(n);
}

Status FdWriter::Write(std::string_view data) {
  if (int err = WriteAll(fd_, data)) return Error::Sys("write", err);
  return Ok();
}

Result<size_t> Copy(Writer& w, Reader& r) {
  std::vector<char> buf(64 * 1024);
  size_t total = 0;
  for (;;) {
    VN_ASSIGN_OR_RETURN(size_t n, r.Read(buf));
    if (n == 0) return total;
    VN_TRY(w.Write(std::string_view(buf.data(), n)));
    total += n;
  }
}

Result<std::string> ReadAll(Reader& r) {
  StringWriter w;
  VN_TRY(Copy(w, r));
  return w.data();
}

Result<std::string> ReadAllMax(Reader& r, size_t max) {
  std::string out;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const size_t room = max - out.size();
    // Asks for one byte beyond the room to tell an exact fit from an overrun: with max 10 and 10
    // bytes held, room is 0 and want is 1, so a read of 0 succeeds and a read of 1 fails.
    const size_t want = room < buf.size() ? room + 1 : buf.size();
    VN_ASSIGN_OR_RETURN(size_t n, r.Read(std::span<char>(buf.data(), want)));
    if (n == 0) return out;
    if (n > room) return Error::New("more than " + std::to_string(max) + " bytes");
    out.append(buf.data(), n);
  }
}

}  // namespace vennic
