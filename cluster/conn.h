// Connections that the control link runs on: TCP with TLS, Unix sockets,
// and a wrapper that replays bytes read past a handshake.
//
// A Conn owns the Boost.Asio io_context its operations complete on. Nobody
// runs that context in the background: whoever drives the connection runs
// it (the blocking helpers below while dialling and during the connect
// handshake, the multiplexer's Run for the rest of the link). The async
// operations may only be started from code running on that context, or
// while nobody runs it. Shutdown is the one call that is safe from any
// thread at any time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/duration.h"
#include "base/error.h"

namespace vennic::cluster {

using Clock = std::chrono::steady_clock;
using IoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;

// Matches every blocking operation that ran out of time.
inline const Error ErrIoTimeout = Error::Shared("i/o timeout");

class Conn {
 public:
  virtual ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  boost::asio::io_context& Context() { return *ctx_; }

  // Reads at least one and at most buf.size() bytes; end of stream is the
  // error boost::asio::error::eof.
  virtual void AsyncReadSome(boost::asio::mutable_buffer buf, IoHandler handler) = 0;
  // Writes every byte of bufs; the memory must stay valid until the handler runs.
  virtual void AsyncWrite(std::vector<boost::asio::const_buffer> bufs, IoHandler handler) = 0;
  // Writes from the calling thread, without waiting, the leading bytes of
  // bufs that the connection takes at once, and returns their count (0 for
  // a connection that only writes through AsyncWrite). The caller hands the
  // rest to AsyncWrite. Only while no AsyncWrite is in progress; safe from
  // any thread while reads run on Context(). Fails as AsyncWrite would.
  virtual size_t WriteNow(std::span<const boost::asio::const_buffer> bufs,
                          boost::system::error_code& ec) {
    (void)bufs;
    ec = {};
    return 0;
  }
  // Reads for a thread that leads the reading (the multiplexer's stream
  // readers take turns): ReadNow reads from the calling thread, without
  // waiting, what the connection has, up to buf.size() bytes. When it
  // stopped because nothing more was there, `want` is POLLIN (or POLLOUT,
  // which TLS may need to go on reading) for a poll on Fd(); it is 0 when
  // buf was filled. One reader at a time, and never while an AsyncReadSome
  // runs; safe beside writes and the context's own work. Only where
  // CanReadNow(); fails as AsyncReadSome would (eof included).
  virtual bool CanReadNow() const { return false; }
  virtual size_t ReadNow(std::span<char> buf, short& want, boost::system::error_code& ec) {
    (void)buf;
    want = 0;
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  virtual int Fd() const { return -1; }
  // Calls h on Context() once a ReadNow may find something (at once when
  // bytes wait here already). Started from code running on Context(),
  // after a ReadNow in the same thread found nothing, so that no arrival
  // between the two is missed. Where CanReadNow().
  virtual void AsyncWaitReadable(std::function<void(const boost::system::error_code&)> h) {
    boost::asio::post(*ctx_, [h = std::move(h)] { h(boost::asio::error::operation_not_supported); });
  }
  // Holds back (true) or lets go again (false) the wait of AsyncWaitReadable
  // without ending it, so that arrivals that another thread reads meanwhile
  // wake nobody. Safe from any thread.
  virtual void PauseWaitReadable(bool on) { (void)on; }
  // Cancels the pending operations (they complete with operation_aborted).
  virtual void Cancel() = 0;
  // Ends the connection in both directions: pending and later operations
  // fail. Safe from any thread; the descriptor itself is closed when the
  // Conn is destroyed.
  virtual void Shutdown() = 0;

  // Blocking helpers that run Context() in the calling thread until the
  // operation ends or the deadline passes (then ErrIoTimeout). Only while
  // nobody else runs the context.
  Result<size_t> ReadSome(std::span<char> buf, Clock::time_point deadline);
  Status WriteAll(std::span<const char> data, Clock::time_point deadline);

 protected:
  explicit Conn(std::shared_ptr<boost::asio::io_context> ctx) : ctx_(std::move(ctx)) {}
  // Runs an operation started by `start` to its end or the deadline.
  Result<size_t> RunBlocking(const std::function<void(IoHandler)>& start,
                             Clock::time_point deadline);

  std::shared_ptr<boost::asio::io_context> ctx_;
};

// What is left of bufs past their first n bytes (what WriteNow did not take).
std::vector<boost::asio::const_buffer> BuffersPast(std::span<const boost::asio::const_buffer> bufs,
                                                   size_t n);

// The TLS client settings of the link: an OpenSSL context holding the
// client certificate, the trusted roots and the lowest version, plus the
// name the server's certificate must be valid for.
struct TlsConfig {
  std::shared_ptr<boost::asio::ssl::context> ctx;
  std::string server_name;
};

// A connection whose first reads return `prefix`, then continue from `inner`.
std::shared_ptr<Conn> NewBufferedConn(std::shared_ptr<Conn> inner, std::string prefix);

// TCP to "host:port" ("[v6]:port" for IPv6 literals), then the TLS
// handshake with `tls`; `timeout` bounds each of the two.
Result<std::shared_ptr<Conn>> DialTLS(std::string_view address, const TlsConfig& tls,
                                      Duration timeout);
// A Unix stream socket at `path`, without TLS.
Result<std::shared_ptr<Conn>> DialSocket(std::string_view path);

// Dials control's address: one beginning "unix:" as a Unix socket (no TLS,
// `tls` unused), any other as host and port with TLS. A missing `tls` for
// a host and port is refused.
Result<std::shared_ptr<Conn>> Dial(std::string_view address, const TlsConfig* tls,
                                   Duration timeout);

// Server side, for tests and benchmarks: wraps an accepted TCP or Unix
// socket descriptor (the Conn takes it over).
std::shared_ptr<Conn> AdoptSocket(int fd);
// Runs the TLS server handshake on an accepted TCP descriptor.
Result<std::shared_ptr<Conn>> AcceptTLS(int fd, boost::asio::ssl::context& ctx, Duration timeout);

}  // namespace vennic::cluster
