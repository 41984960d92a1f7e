// Byte streams between packages: a Reader hands out content piece by piece,
// a Writer takes it. Request bodies, uploads, archives and send streams move
// through these without ever being held whole.
//
// A stream is used by one task at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vennic {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns the count, 0 only at the end of
  // the stream, or the stream's error.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Reads from a string held by the caller (it must outlive the reader).
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Collects everything written into a string.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    out_.append(data);
    return Ok();
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

// A file descriptor owned by the caller; EINTR is retried.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Reads the rest of a stream into a string.
Result<std::string> ReadAll(Reader& r);

}  // namespace vennic
