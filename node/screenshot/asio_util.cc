/*
 * Turns Asio errors and dial targets into the texts used in messages, and carries a Context's end
 * into an io_context. Both the deadline timer and a posted cancellation end in one callback that
 * runs at most once.
 */
#include "node/screenshot/asio_util.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace vennic::screenshot {

std::string DialAddress(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

std::string CodeText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category()) {
    return Error::ErrnoText(ec.value());
  }
  if (ec == boost::asio::error::eof) return "unexpected end of stream";
  return ec.message();
}

ContextWatch::ContextWatch(boost::asio::io_context& io, const Context& ctx, std::function<void()> on_done)
    : io_(io), timer_(io), shared_(std::make_shared<Shared>()) {
  shared_->on_done = std::move(on_done);
  // Holds Shared and not the watch, so a call still queued when the watch is destroyed finds a
  // live flag, set by Stop, and does nothing.
  auto fire = [s = shared_] {
    if (s->stopped) return;
    s->stopped = true;
    s->on_done();
  };
  if (auto deadline = ctx.Deadline()) {
    timer_.expires_at(*deadline);
    timer_.async_wait([fire](const boost::system::error_code& ec) {
      if (!ec) fire();
    });
  }
  reg_ = ctx.OnDone([&io = io_, fire] { boost::asio::post(io, fire); });
}

ContextWatch::~ContextWatch() { Stop(); }

void ContextWatch::Stop() {
  shared_->stopped = true;
  timer_.cancel();
  reg_ = Context::Registration();
}

}  // namespace vennic::screenshot
