// Blocking byte streams as handler threads see them.
#pragma once

#include <chrono>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace vennic::cluster {

// A source of bytes is the house's own: Read blocks until at least one
// byte is there and returns how many it copied; 0 means the end.
using Reader = vennic::Reader;
using vennic::ReadAll;

// A two-way connection: a multiplexed stream, a Unix socket.
class ByteStream : public Reader {
 public:
  // Writes all of data, blocking while the peer is not taking it.
  virtual Status Write(std::span<const char> data) = 0;
  Status WriteString(std::string_view s) { return Write(std::span<const char>(s.data(), s.size())); }
  // Ends our direction; reads go on until the peer ends its own.
  virtual Status CloseWrite() = 0;
  // Write, then CloseWrite: the last of our data. A multiplexed stream
  // sends both in one write, so the peer reads the end with the data.
  virtual Status WriteLast(std::span<const char> data) {
    if (Status st = Write(data); !st.ok()) return st;
    return CloseWrite();
  }
  // Ends both directions.
  virtual void Close() = 0;
  // Ends both directions at once, dropping what is not yet delivered.
  virtual void Reset() { Close(); }
  // Reads and writes that would block past t fail (time_point::max(): never).
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;
  // Stopped once the peer can no longer be talking to us: the stream was
  // reset or ended by the peer, or the connection under it is gone.
  virtual std::stop_token Done() const = 0;
};

}  // namespace vennic::cluster
