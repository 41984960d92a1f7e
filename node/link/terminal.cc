/*
 * Relays an interactive terminal over a connection taken over from HTTP. The calling thread
 * decodes control's frames and turns them into session writes and resizes, while a second thread
 * copies the session's output to the stream. Both threads share the session and the stream. The
 * switching line goes out before the output thread starts, so no terminal byte can precede it.
 */
#include "node/link/terminal.h"

#include <cstring>
#include <memory>
#include <thread>

#include "node/link/internal.h"

namespace vennic::link {

namespace {
constexpr size_t kBufferSize = 4096;
}

FrameReader::FrameReader(cluster::Reader& src, std::string buffered)
    : src_(src), buf_(std::move(buffered)) {}

// Refills only once the buffer is used up, so no unread byte is overwritten. An n of 0 succeeds
// without a read.
bool FrameReader::ReadFull(char* out, size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      buf_.resize(kBufferSize);
      pos_ = 0;
      auto r = src_.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!r.ok() || *r == 0) {
        // The resize above left 4096 bytes that were never read; if kept, the next call would take
        // them for input.
        buf_.clear();
        return false;
      }
      buf_.resize(*r);
    }
    size_t take = std::min(n, buf_.size() - pos_);
    std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return true;
}

std::optional<TerminalFrame> FrameReader::Next() {
  unsigned char header[3];
  if (!ReadFull(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  TerminalFrame f;
  f.type = static_cast<char>(header[0]);
  // Length bytes 0x01 0x2c give (1 << 8) | 44 = 300; two bytes cap a payload at 65535.
  f.payload.resize((size_t{header[1]} << 8) | header[2]);
  if (!ReadFull(f.payload.data(), f.payload.size())) return std::nullopt;
  return f;
}

std::optional<std::pair<uint16_t, uint16_t>> ResizeOf(std::string_view p) {
  if (p.size() != 4) return std::nullopt;
  auto u16 = [&](size_t i) {
    // Without the unsigned casts a low byte such as 0xff could sign-extend and overwrite the high
    // byte.
    return static_cast<uint16_t>((static_cast<unsigned char>(p[i]) << 8) | static_cast<unsigned char>(p[i + 1]));
  };
  return std::make_pair(u16(0), u16(2));
}

namespace internal {

namespace {

// Writes all of data to the session; false when it fails or takes nothing.
bool WriteAll(api::TerminalSession& s, std::string_view data) {
  // Runs once even for empty data, so an empty data frame still reaches the session as a write.
  do {
    auto n = s.Write(data);
    if (!n.ok() || (*n == 0 && !data.empty()) || *n > data.size()) return false;
    data.remove_prefix(*n);
  } while (!data.empty());
  return true;
}

}  // namespace

void ServeTerminal(api::NodeAgent& agent, const std::string& name, cluster::Request&,
                   cluster::ResponseWriter& w) {
  auto opened = agent.Terminal(name);
  if (!opened.ok()) return PlainError(w, 500, opened.error().message());
  std::shared_ptr<api::TerminalSession> session = std::move(*opened);

  auto hijacked = w.Hijack();
  if (!hijacked.ok()) {
    (void)session->Close();
    return PlainError(w, 500, "cannot hijack this connection");
  }
  std::shared_ptr<cluster::ByteStream> stream = hijacked->stream;
  // Every way out closes the session first, then the stream.
  auto close_both = [&] {
    (void)session->Close();
    stream->Close();
  };
  if (!stream->WriteString(kSwitchingProtocols).ok()) return close_both();

  std::thread output([session, stream] {
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = session->Read(std::span<char>(buf.data(), buf.size()));
      if (!n.ok() || *n == 0) return;
      if (!stream->Write(std::span<const char>(buf.data(), *n)).ok()) return;
    }
  });

  FrameReader frames(*stream, std::move(hijacked->buffered));
  bool input_failed = false;
  while (auto f = frames.Next()) {
    if (f->type == kFrameData) {
      if (!WriteAll(*session, f->payload)) {
        input_failed = true;
        break;
      }
    } else if (f->type == kFrameResize) {
      // A resize payload of the wrong size is dropped without ending the terminal, as is a frame
      // of an unknown type.
      if (auto size = ResizeOf(f->payload)) (void)session->Resize(size->first, size->second);
    }
  }
  if (input_failed) {
    // At once: closing ends the output task, which is then only reaped.
    close_both();
    output.join();
    return;
  }
  output.join();
  close_both();
}

}  // namespace internal
}  // namespace vennic::link
