/*
 * Converts frame headers to and from 12 bytes in network byte order, and cuts an incoming byte
 * stream into frames for a sink. The decoder keeps its place between calls, so input may be split
 * anywhere, and it hands payload on in pieces without gathering it.
 */
#include "cluster/frame.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vennic::cluster {
namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t GetU32(const uint8_t* p) {
  // Widened before shifting, since a byte of 0x80 or more shifted by 24 would overflow a signed
  // int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::string FrameHeader::String() const {
  return fmt::format("Vsn:{} Type:{} Flags:{} StreamID:{} Length:{}", version,
                     static_cast<int>(type), flags, stream_id, length);
}

void EncodeHeader(const FrameHeader& h, uint8_t out[kHeaderSize]) {
  out[0] = h.version;
  out[1] = static_cast<uint8_t>(h.type);
  PutU16(out + 2, h.flags);
  PutU32(out + 4, h.stream_id);
  PutU32(out + 8, h.length);
}

FrameHeader DecodeHeader(const uint8_t in[kHeaderSize]) {
  FrameHeader h;
  h.version = in[0];
  // Taken as it comes; Feed checks the version and the range of the type.
  h.type = static_cast<FrameType>(in[1]);
  h.flags = GetU16(in + 2);
  h.stream_id = GetU32(in + 4);
  h.length = GetU32(in + 8);
  return h;
}

Status FrameDecoder::Feed(std::span<const char> bytes) {
  // A failure is final, because the start of the next frame is no longer known.
  if (failed_) return failure_;
  auto fail = [&](Error e) -> Status {
    failed_ = true;
    failure_ = e;
    return e;
  };
  while (!bytes.empty()) {
    if (payload_left_ > 0) {
      size_t n = std::min<size_t>(payload_left_, bytes.size());
      payload_left_ -= static_cast<uint32_t>(n);
      // A payload of 10 bytes arriving as 4 and 6 gives two calls, with payload_left_ already
      // lowered to 6 and then 0.
      Status st = sink_->OnPayload(current_, bytes.first(n));
      if (!st.ok()) return fail(st.error());
      bytes = bytes.subspan(n);
      continue;
    }
    // With 5 header bytes kept from an earlier call, at most 7 more are taken.
    size_t n = std::min(kHeaderSize - have_, bytes.size());
    std::memcpy(header_ + have_, bytes.data(), n);
    have_ += n;
    bytes = bytes.subspan(n);
    if (have_ < kHeaderSize) break;
    have_ = 0;
    current_ = DecodeHeader(header_);
    if (current_.version != kProtoVersion) {
      return fail(Error::Detail(ErrInvalidVersion, std::to_string(current_.version)));
    }
    if (static_cast<uint8_t>(current_.type) > static_cast<uint8_t>(FrameType::kGoAway)) {
      return fail(Error::Detail(ErrInvalidMsgType, std::to_string(static_cast<int>(current_.type))));
    }
    Status st = sink_->OnFrame(current_);
    if (!st.ok()) return fail(st.error());
    // For other types length announces no bytes to skip, and the next byte begins a header. So it
    // does after a data frame of length 0, which gets no OnPayload call.
    if (current_.type == FrameType::kData) payload_left_ = current_.length;
  }
  return Ok();
}

}  // namespace vennic::cluster
