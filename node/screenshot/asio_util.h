// Glue between Asio and our Context and Error values, for this package's
// network code.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/context.h"
#include "base/error.h"

namespace vennic::screenshot {

// Completion token for coroutines that want error codes instead of throws.
inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

// The text of an Asio or system error code in our lower-case form.
std::string CodeText(const boost::system::error_code& ec);

// "host:port" as a failed dial names it; an IPv6 host goes in brackets.
std::string DialAddress(const std::string& host, const std::string& port);

// Runs on_done on the io_context's thread once ctx is cancelled or its
// deadline passes, until Stop is called. Stop (or the destructor) must run
// on that thread too; a pending cancellation posted before Stop does
// nothing.
class ContextWatch {
 public:
  ContextWatch(boost::asio::io_context& io, const Context& ctx, std::function<void()> on_done);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  void Stop();

 private:
  struct Shared {
    std::function<void()> on_done;
    bool stopped = false;
  };
  boost::asio::io_context& io_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  Context::Registration reg_;
};

}  // namespace vennic::screenshot
