// The terminal route's input framing. Control sends, after the switch to a
// raw stream, frames of one type byte ("d" data, "r" resize), a 16-bit
// big-endian payload length and the payload; a resize payload is the
// columns and the rows, each 16-bit big-endian. The terminal's output goes
// back unframed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/io.h"

namespace vennic::link {

inline constexpr char kFrameData = 'd';
inline constexpr char kFrameResize = 'r';

// The line that switches the stream over: a status line and an empty line.
inline constexpr std::string_view kSwitchingProtocols = "HTTP/1.1 101 Switching Protocols\r\n\r\n";

struct TerminalFrame {
  char type = 0;
  std::string payload;
};

// Reads frames one after the other through a 4096-byte buffer. Used by one
// thread.
class FrameReader {
 public:
  // `buffered` are bytes already read from src, consumed first.
  explicit FrameReader(cluster::Reader& src, std::string buffered = "");
  // The next whole frame; none at the end of the stream or on a read
  // failure, also in the middle of a frame.
  std::optional<TerminalFrame> Next();

 private:
  bool ReadFull(char* out, size_t n);

  cluster::Reader& src_;
  std::string buf_;
  size_t pos_ = 0;
};

// The columns and rows of a resize payload; none unless it is exactly 4
// bytes.
std::optional<std::pair<uint16_t, uint16_t>> ResizeOf(std::string_view payload);

}  // namespace vennic::link
