// Fuzz target for the frame decoder and everything a received frame
// reaches: the input is fed, in pieces whose sizes come from the input
// itself, to a FrameDecoder with a checking sink and then, as one
// connection's bytes, to a whole server session.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "cluster/frame.h"
#include "cluster/session.h"

namespace vennic::cluster {
namespace {

class CheckingSink final : public FrameSink {
 public:
  Status OnFrame(const FrameHeader& h) override {
    if (left_ != 0) std::abort();  // a header before the payload ended
    if (h.type == FrameType::kData) left_ = h.length;
    return Ok();
  }
  Status OnPayload(const FrameHeader& h, std::span<const char> piece) override {
    if (h.type != FrameType::kData || piece.empty() || piece.size() > left_) std::abort();
    left_ -= static_cast<uint32_t>(piece.size());
    return Ok();
  }

 private:
  uint32_t left_ = 0;
};

// A connection that delivers the fuzz input and swallows what is written.
class InputConn final : public Conn {
 public:
  InputConn(const uint8_t* data, size_t size)
      : Conn(std::make_shared<boost::asio::io_context>(1)), data_(data), size_(size) {}
  void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler h) override {
    boost::system::error_code ec;
    size_t n = std::min(buf.size(), std::min<size_t>(size_ - pos_, 977));
    if (n == 0 || shut_) ec = boost::asio::error::eof;
    std::memcpy(buf.data(), data_ + pos_, n);
    pos_ += n;
    boost::asio::post(Context(), [h = std::move(h), ec, n] { h(ec, ec ? 0 : n); });
  }
  void AsyncWrite(std::vector<boost::asio::const_buffer> bufs, IoHandler h) override {
    size_t n = boost::asio::buffer_size(bufs);
    boost::asio::post(Context(), [h = std::move(h), n] { h({}, n); });
  }
  void Cancel() override {}
  void Shutdown() override { shut_ = true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool shut_ = false;
};

}  // namespace
}  // namespace vennic::cluster

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vennic::cluster;
  static bool quiet = [] {
    vennic::log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  CheckingSink sink;
  FrameDecoder dec(&sink);
  size_t at = 0;
  while (at < size) {
    size_t n = 1 + data[at] % 64;
    n = std::min(n, size - at);
    if (!dec.Feed(std::span<const char>(reinterpret_cast<const char*>(data) + at, n)).ok()) break;
    at += n;
  }
  SessionConfig config;
  config.keep_alive = false;
  auto session = Session::Server(std::make_shared<InputConn>(data, size), config);
  session->Run();
  return 0;
}
