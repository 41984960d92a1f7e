#include "cluster/conn.h"

#include <sys/socket.h>

#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "cluster/socket.h"

namespace vennic::cluster {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

Error FromCode(const error_code& ec) {
  if (ec == asio::error::eof) return Error::New("EOF");
  return Error::New(ec.message());
}

// A plain socket (TCP or Unix).
template <typename Socket>
class SocketConn final : public Conn {
 public:
  SocketConn(std::shared_ptr<asio::io_context> ctx, Socket sock)
      : Conn(std::move(ctx)), sock_(std::move(sock)), fd_(sock_.native_handle()) {}

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    sock_.async_read_some(buf, std::move(h));
  }
  void AsyncWrite(std::vector<asio::const_buffer> bufs, IoHandler h) override {
    auto held = std::make_shared<std::vector<asio::const_buffer>>(std::move(bufs));
    asio::async_write(sock_, *held,
                      [held, h = std::move(h)](const error_code& ec, size_t n) { h(ec, n); });
  }
  void Cancel() override {
    error_code ignored;
    sock_.cancel(ignored);
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  Socket sock_;
  int fd_;
};

class TlsConn final : public Conn {
 public:
  TlsConn(std::shared_ptr<asio::io_context> ctx, asio::ip::tcp::socket sock,
          asio::ssl::context& tls)
      : Conn(std::move(ctx)), stream_(std::move(sock), tls),
        fd_(stream_.next_layer().native_handle()) {}

  asio::ssl::stream<asio::ip::tcp::socket>& stream() { return stream_; }

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    stream_.async_read_some(buf, std::move(h));
  }
  void AsyncWrite(std::vector<asio::const_buffer> bufs, IoHandler h) override {
    auto held = std::make_shared<std::vector<asio::const_buffer>>(std::move(bufs));
    asio::async_write(stream_, *held,
                      [held, h = std::move(h)](const error_code& ec, size_t n) { h(ec, n); });
  }
  void Cancel() override {
    error_code ignored;
    stream_.next_layer().cancel(ignored);
  }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

  Status Handshake(asio::ssl::stream_base::handshake_type type, Clock::time_point deadline) {
    auto r = RunBlocking([&](IoHandler h) {
      stream_.async_handshake(type, [h = std::move(h)](const error_code& ec) { h(ec, 0); });
    }, deadline);
    if (!r.ok()) return r.error();
    return Ok();
  }

 private:
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  int fd_;
};

class BufferedConn final : public Conn {
 public:
  BufferedConn(std::shared_ptr<Conn> inner, std::string prefix)
      : Conn(std::shared_ptr<asio::io_context>(inner, &inner->Context())),
        inner_(std::move(inner)), prefix_(std::move(prefix)) {}

  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    if (pos_ < prefix_.size()) {
      size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::memcpy(buf.data(), prefix_.data() + pos_, n);
      pos_ += n;
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
      asio::post(Context(), [h = std::move(h), n] { h(error_code(), n); });
      return;
    }
    inner_->AsyncReadSome(buf, std::move(h));
  }
  void AsyncWrite(std::vector<asio::const_buffer> bufs, IoHandler h) override {
    inner_->AsyncWrite(std::move(bufs), std::move(h));
  }
  void Cancel() override { inner_->Cancel(); }
  void Shutdown() override { inner_->Shutdown(); }

 private:
  std::shared_ptr<Conn> inner_;
  std::string prefix_;
  size_t pos_ = 0;
};

// "host:port" or "[v6]:port".
Status SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("address {}: missing port in address", address);
  }
  std::string_view h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  if (port->empty()) return Errorf("address {}: missing port in address", address);
  return Ok();
}


}  // namespace

Conn::~Conn() = default;

Result<size_t> Conn::RunBlocking(const std::function<void(IoHandler)>& start,
                                 Clock::time_point deadline) {
  bool done = false;
  error_code result;
  size_t transferred = 0;
  start([&](const error_code& ec, size_t n) {
    result = ec;
    transferred = n;
    done = true;
  });
  ctx_->restart();
  bool timed_out = false;
  while (!done) {
    if (ctx_->run_one_until(deadline) == 0 && !done) {
      if (Clock::now() >= deadline) {
        timed_out = true;
        Cancel();
        ctx_->restart();
        while (!done) ctx_->run_one();
        break;
      }
      ctx_->restart();
    }
  }
  if (timed_out) return ErrIoTimeout;
  if (result) return FromCode(result);
  return transferred;
}

Result<size_t> Conn::ReadSome(std::span<char> buf, Clock::time_point deadline) {
  return RunBlocking([&](IoHandler h) { AsyncReadSome(asio::buffer(buf.data(), buf.size()), std::move(h)); },
                     deadline);
}

Status Conn::WriteAll(std::span<const char> data, Clock::time_point deadline) {
  auto r = RunBlocking(
      [&](IoHandler h) { AsyncWrite({asio::buffer(data.data(), data.size())}, std::move(h)); },
      deadline);
  if (!r.ok()) return r.error();
  return Ok();
}

std::shared_ptr<Conn> NewBufferedConn(std::shared_ptr<Conn> inner, std::string prefix) {
  return std::make_shared<BufferedConn>(std::move(inner), std::move(prefix));
}

namespace {

// A Conn used only to run the blocking connect on a fresh context.
class ContextRunner final : public Conn {
 public:
  explicit ContextRunner(std::shared_ptr<asio::io_context> ctx) : Conn(std::move(ctx)) {}
  void AsyncReadSome(asio::mutable_buffer, IoHandler) override {}
  void AsyncWrite(std::vector<asio::const_buffer>, IoHandler) override {}
  void Cancel() override {
    if (cancel) cancel();
  }
  void Shutdown() override {}
  using Conn::RunBlocking;
  std::function<void()> cancel;
};

Result<std::unique_ptr<asio::ip::tcp::socket>> Connect(std::shared_ptr<asio::io_context> ctx,
                                                       std::string_view address,
                                                       Duration timeout) {
  std::string host, port;
  VN_TRY(SplitHostPort(address, &host, &port));
  auto deadline = Clock::now() + timeout;
  ContextRunner runner(ctx);
  asio::ip::tcp::resolver resolver(*ctx);
  asio::ip::tcp::resolver::results_type results;
  runner.cancel = [&] { resolver.cancel(); };
  auto r = runner.RunBlocking([&](IoHandler h) {
    resolver.async_resolve(host, port, [&results, h = std::move(h)](const error_code& ec, auto res) {
      results = res;
      h(ec, 0);
    });
  }, deadline);
  if (!r.ok()) return Wrapf(r.error(), "dial tcp {}", address);
  auto sock = std::make_unique<asio::ip::tcp::socket>(*ctx);
  runner.cancel = [&] {
    error_code ignored;
    sock->close(ignored);
  };
  r = runner.RunBlocking([&](IoHandler h) {
    asio::async_connect(*sock, results, [h = std::move(h)](const error_code& ec, const auto&) { h(ec, 0); });
  }, deadline);
  if (!r.ok()) return Wrapf(r.error(), "dial tcp {}", address);
  error_code ignored;
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);
  return sock;
}

}  // namespace

Result<std::shared_ptr<Conn>> DialTCP(std::string_view address, Duration timeout) {
  auto ctx = std::make_shared<asio::io_context>(1);
  VN_ASSIGN_OR_RETURN(auto sock, Connect(ctx, address, timeout));
  return std::shared_ptr<Conn>(
      std::make_shared<SocketConn<asio::ip::tcp::socket>>(ctx, std::move(*sock)));
}

Result<std::shared_ptr<Conn>> DialTLS(std::string_view address, const TlsConfig& tls,
                                      Duration timeout) {
  auto ctx = std::make_shared<asio::io_context>(1);
  VN_ASSIGN_OR_RETURN(auto sock, Connect(ctx, address, timeout));
  auto conn = std::make_shared<TlsConn>(ctx, std::move(*sock), *tls.ctx);
  SSL* ssl = conn->stream().native_handle();
  if (!tls.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
    SSL_set1_host(ssl, tls.server_name.c_str());
  }
  Status st = conn->Handshake(asio::ssl::stream_base::client, Clock::now() + timeout);
  if (!st.ok()) return Wrapf(st.error(), "tls handshake with {}", address);
  return std::shared_ptr<Conn>(conn);
}

Result<std::shared_ptr<Conn>> DialSocket(std::string_view path) {
  auto ctx = std::make_shared<asio::io_context>(1);
  asio::local::stream_protocol::socket sock(*ctx);
  error_code ec;
  sock.connect(asio::local::stream_protocol::endpoint(std::string(path)), ec);
  if (ec) return Errorf("dial unix {}: {}", path, ec.message());
  return std::shared_ptr<Conn>(
      std::make_shared<SocketConn<asio::local::stream_protocol::socket>>(ctx, std::move(sock)));
}

Result<std::shared_ptr<Conn>> Dial(std::string_view address, const TlsConfig* tls,
                                   Duration timeout) {
  if (IsSocketAddr(address)) return DialSocket(SocketPath(address));
  if (tls == nullptr) return Errorf("dial {}: no TLS settings for a remote control", address);
  return DialTLS(address, *tls, timeout);
}

std::shared_ptr<Conn> AdoptSocket(int fd) {
  auto ctx = std::make_shared<asio::io_context>(1);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_UNIX) {
    asio::local::stream_protocol::socket sock(*ctx, asio::local::stream_protocol(), fd);
    return std::make_shared<SocketConn<asio::local::stream_protocol::socket>>(ctx, std::move(sock));
  }
  asio::ip::tcp::socket sock(*ctx, ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
  error_code ignored;
  sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  return std::make_shared<SocketConn<asio::ip::tcp::socket>>(ctx, std::move(sock));
}

Result<std::shared_ptr<Conn>> AcceptTLS(int fd, asio::ssl::context& tls, Duration timeout) {
  auto ctx = std::make_shared<asio::io_context>(1);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  asio::ip::tcp::socket sock(*ctx, ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
  error_code ignored;
  sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto conn = std::make_shared<TlsConn>(ctx, std::move(sock), tls);
  VN_TRY(conn->Handshake(asio::ssl::stream_base::server, Clock::now() + timeout));
  return std::shared_ptr<Conn>(conn);
}

}  // namespace vennic::cluster
