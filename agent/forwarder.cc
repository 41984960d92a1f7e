/*
 * Relays TCP connections to a Unix socket with asynchronous operations on one background thread,
 * so the connection state needs no locks. Listen opens the port, Start queues the first accept and
 * runs the loop, and each accepted client becomes a Conn that connects upstream and copies both
 * ways. A Conn is owned by the handlers pending on it and is destroyed when the last one is gone.
 */
#include "agent/forwarder.h"

#include <fcntl.h>

#include <array>
#include <boost/asio.hpp>
#include <thread>

#include "base/log.h"

namespace vennic::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

void SetCloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

std::string ErrorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::ErrnoText(ec.value());
  return ec.message();
}

// One forwarded connection: client (TCP) <-> upstream (app socket).
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket client, const std::string& socket_path)
      : client_(std::move(client)), upstream_(client_.get_executor()), path_(socket_path) {}

  void Start() {
    upstream_.async_connect(unix_stream::endpoint(path_), [self = shared_from_this()](error_code ec) {
      if (ec) return self->Refuse();
      SetCloexec(self->upstream_.native_handle());
      self->Copy(self->client_, self->upstream_, self->up_);
      self->Copy(self->upstream_, self->client_, self->down_);
    });
  }

 private:
  using Buffer = std::array<char, 64 * 1024>;

  // Reads, writes all of it, then reads again, so a slow receiver holds back the sender and buf is
  // never overwritten while being sent. The references stay valid because self, captured by each
  // handler, keeps the Conn alive.
  template <typename From, typename To>
  void Copy(From& from, To& to, Buffer& buf) {
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                error_code ec, size_t n) {
      if (ec == asio::error::eof) {
        // The sender is done: pass the end on, keep the other way open.
        error_code ignored;
        to.shutdown(asio::socket_base::shutdown_send, ignored);
        if (++self->ended_ == 2) self->Abort();
        return;
      }
      if (ec) return self->Abort();
      asio::async_write(to, asio::buffer(buf, n), [self, &from, &to, &buf](error_code ec2, size_t) {
        if (ec2) return self->Abort();
        self->Copy(from, to, buf);
      });
    });
  }

  // The app socket cannot be reached: answer as a gateway does.
  void Refuse() {
    // Static because async_write keeps a view of the bytes, not a copy, and returns before they
    // are sent.
    static constexpr std::string_view kReply =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::async_write(client_, asio::buffer(kReply), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Abort();
      error_code ignored;
      self->client_.shutdown(asio::socket_base::shutdown_send, ignored);
      // Closing with unread request bytes can make TCP send a reset, and the client might lose the
      // reply; so read until it closes.
      self->Discard();
    });
  }

  // Reads what the client still sends until it closes.
  void Discard() {
    client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->Abort();
      self->Discard();
    });
  }

  // Closing cancels operations pending on either socket; their handlers then run with an error and
  // may call this again, which does no harm.
  void Abort() {
    error_code ignored;
    client_.close(ignored);
    upstream_.close(ignored);
  }

  tcp::socket client_;
  unix_stream::socket upstream_;
  std::string path_;
  Buffer up_, down_;
  int ended_ = 0;
};

}  // namespace

struct Forwarder::Impl {
  explicit Impl(std::string path) : socket_path(std::move(path)) {}

  void Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        int e = ec.value();
        if (ec.category() == boost::system::system_category() &&
            (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
             e == EINTR)) {
          // When descriptors run out the waiting connection stays queued, so accepting again at
          // once would fail in a tight loop.
          retry.expires_after(std::chrono::milliseconds(50));
          retry.async_wait([this](error_code wec) {
            if (!wec) Accept();
          });
          return;
        }
        log::Warn("Container API loopback listener stopped", {{"error", ErrorText(ec)}});
        return;
      }
      SetCloexec(s.native_handle());
      std::make_shared<Conn>(std::move(s), socket_path)->Start();
      Accept();
    });
  }

  std::string socket_path;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::thread thread;
};

Forwarder::Forwarder(std::string socket_path) : impl_(std::make_unique<Impl>(std::move(socket_path))) {}

Forwarder::~Forwarder() { Stop(); }

Status Forwarder::Listen(const std::string& addr) {
  auto fail = [&addr](const error_code& ec) {
    return Errorf("listen tcp {}: {}", addr, ErrorText(ec));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Errorf("listen tcp {}: missing port in address", addr);
  error_code ec;
  auto ip = asio::ip::make_address(addr.substr(0, colon), ec);
  if (ec) return fail(ec);
  unsigned long port = 0;
  try {
    port = std::stoul(addr.substr(colon + 1));
  } catch (...) {
    return Errorf("listen tcp {}: invalid port", addr);
  }
  // Must precede the cast to 16 bits, where 65536 would become 0 and pick a free port.
  if (port > 65535) return Errorf("listen tcp {}: invalid port", addr);
  tcp::endpoint ep(ip, static_cast<uint16_t>(port));
  auto& a = impl_->acceptor;
  if (a.open(ep.protocol(), ec); ec) return fail(ec);
  SetCloexec(a.native_handle());
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) {
    a.close();
    return fail(ec);
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    a.close();
    return fail(ec);
  }
  return Ok();
}

uint16_t Forwarder::port() const {
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Forwarder::Start() {
  // Queued before the thread starts: run returns at once when the loop has no work. Listen must
  // have succeeded by then.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

void Forwarder::Stop() {
  if (!impl_) return;
  // stop makes run return without waiting for pending operations, so an idle connection can't hold
  // up the join. A second Stop finds the thread no longer joinable.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace vennic::agent
