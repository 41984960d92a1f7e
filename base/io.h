// Byte streams that flow through without being held in memory: a btrfs send
// stream into an HTTP body, an upload into btrfs receive, an archive into a
// response. Each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vennic {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of the stream.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Status Write(std::string_view data) = 0;
};

// Reads from a text it holds.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects what is written.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    data_.append(data);
    return Ok();
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

// Over a descriptor the caller owns; retries short writes and EINTR.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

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

// Copies everything from r to w; the number of bytes copied.
Result<size_t> Copy(Writer& w, Reader& r);

// Reads the rest of a stream into a string.
Result<std::string> ReadAll(Reader& r);
// The same for a stream of at most max bytes; a longer one (an endless
// device among them) fails with "more than <max> bytes" after reading one
// byte past max.
Result<std::string> ReadAllMax(Reader& r, size_t max);

}  // namespace vennic
