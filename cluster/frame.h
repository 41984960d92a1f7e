// The yamux wire format: a 12-byte header (version, type, flags, stream id,
// length, all big-endian) optionally followed by `length` payload bytes for
// data frames. FrameDecoder turns an arbitrary byte sequence into frames;
// it is pure (no I/O, no threads) so it can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace vennic::cluster {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

inline constexpr uint16_t kFlagSYN = 1;
inline constexpr uint16_t kFlagACK = 2;
inline constexpr uint16_t kFlagFIN = 4;
inline constexpr uint16_t kFlagRST = 8;

inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtoErr = 1;
inline constexpr uint32_t kGoAwayInternalErr = 2;

struct FrameHeader {
  uint8_t version = kProtoVersion;
  FrameType type = FrameType::kData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  bool Has(uint16_t flag) const { return (flags & flag) != 0; }
  std::string String() const;
};

void EncodeHeader(const FrameHeader& h, uint8_t out[kHeaderSize]);
FrameHeader DecodeHeader(const uint8_t in[kHeaderSize]);

// Receives what the decoder finds. A non-OK status from either call stops
// the decoder for good and is returned from Feed.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // A complete header. For a data frame its payload follows through
  // OnPayload, in one or more pieces (none when the length is 0).
  virtual Status OnFrame(const FrameHeader& h) = 0;
  virtual Status OnPayload(const FrameHeader& h, std::span<const char> piece) = 0;
};

inline const Error ErrInvalidVersion = Error::Shared("invalid protocol version");
inline const Error ErrInvalidMsgType = Error::Shared("invalid msg type");

class FrameDecoder {
 public:
  explicit FrameDecoder(FrameSink* sink) : sink_(sink) {}

  // Consumes all of `bytes`. A frame with a version other than 0 fails
  // with ErrInvalidVersion, an unknown type with ErrInvalidMsgType (each
  // followed by the offending value).
  Status Feed(std::span<const char> bytes);

 private:
  FrameSink* sink_;
  uint8_t header_[kHeaderSize] = {};
  size_t have_ = 0;
  FrameHeader current_;
  uint32_t payload_left_ = 0;
  bool failed_ = false;
  Error failure_ = Error::New("");
};

}  // namespace vennic::cluster
