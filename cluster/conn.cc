#include "cluster/conn.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/mutex.h"
#include "cluster/socket.h"

namespace vennic::cluster {
namespace asio = boost::asio;
using boost::system::error_code;

namespace {

Error FromCode(const error_code& ec) {
  if (ec == asio::error::eof) return Error::New("EOF");
  return Error::New(ec.message());
}

// Readiness of one descriptor as one-shot events of an epoll set of its
// own, which the context watches: the descriptor itself is not in the
// context's (edge-triggered) set, so its arrivals wake nobody while a
// thread that leads the reading reads it directly. Arming is level-
// triggered: what is there already fires at once. Wait and the handlers
// run on Context(); Pause and Resume come from any thread (a reader that
// takes the reading over stops the wait for arrivals meanwhile, without
// waking the context).
class ReadyWatch {
 public:
  ReadyWatch(asio::io_context& ctx, int fd)
      : fd_(fd), ep_(ctx, ::epoll_create1(EPOLL_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    ev.data.fd = fd_;
    ::epoll_ctl(ep_.native_handle(), EPOLL_CTL_ADD, fd_, &ev);
  }
  using Handler = std::function<void(const error_code&)>;
  void Wait(bool out, Handler h) {
    MutexLock lock(mu_);
    (out ? on_out_ : on_in_) = std::move(h);
    ArmLocked();
    ListenLocked();
  }
  void Pause(bool on) {
    MutexLock lock(mu_);
    if (paused_ == on) return;
    paused_ = on;
    if (on_in_) ArmLocked();
  }
  void Cancel() {
    error_code ignored;
    ep_.cancel(ignored);
  }

 private:
  void ArmLocked() REQUIRES(mu_) {
    epoll_event ev{};
    ev.events = EPOLLONESHOT | (on_in_ && !paused_ ? uint32_t{EPOLLIN} : 0u) |
                (on_out_ ? uint32_t{EPOLLOUT} : 0u);
    ev.data.fd = fd_;
    ::epoll_ctl(ep_.native_handle(), EPOLL_CTL_MOD, fd_, &ev);
  }
  // Context() only.
  void ListenLocked() REQUIRES(mu_) {
    if (waiting_) return;
    waiting_ = true;
    ep_.async_wait(asio::posix::stream_descriptor::wait_read, [this](const error_code& ec) {
      OnReady(ec);
    });
  }
  void OnReady(const error_code& ec) {
    Handler in, out;
    {
      MutexLock lock(mu_);
      waiting_ = false;
      if (ec) {
        in = std::move(on_in_);
        out = std::move(on_out_);
      } else {
        epoll_event ev{};
        int n = ::epoll_wait(ep_.native_handle(), &ev, 1, 0);
        uint32_t got = n == 1 ? ev.events : 0;
        bool all = (got & (EPOLLERR | EPOLLHUP)) != 0;
        if (all || (got & EPOLLIN)) in = std::move(on_in_);
        if (all || (got & EPOLLOUT)) out = std::move(on_out_);
      }
      on_in_ = in ? nullptr : std::move(on_in_);
      on_out_ = out ? nullptr : std::move(on_out_);
      // The set fired once and is disarmed: what still waits arms it
      // again (a paused wait for arrivals only once resumed).
      if (!ec && (on_in_ || on_out_)) {
        ArmLocked();
        ListenLocked();
      }
    }
    if (in) in(ec);
    if (out) out(ec);
  }

  int fd_;
  asio::posix::stream_descriptor ep_;
  Mutex mu_;
  bool waiting_ GUARDED_BY(mu_) = false;
  bool paused_ GUARDED_BY(mu_) = false;
  Handler on_in_ GUARDED_BY(mu_);
  Handler on_out_ GUARDED_BY(mu_);
};

// A connection on a non-blocking descriptor of its own, watched through a
// ReadyWatch rather than Asio's edge-triggered set: arrivals wake the I/O
// thread only when it asked (AsyncWaitReadable, or an operation that
// would block), so a stream's Read that leads the reading takes them
// without a hand-off.
class WatchedConn : public Conn {
 public:
  ~WatchedConn() override { ::close(fd_); }
  void AsyncReadSome(asio::mutable_buffer buf, IoHandler h) override {
    read_buf_ = buf;
    read_h_ = std::move(h);
    DoRead();
  }
  void AsyncWrite(std::vector<asio::const_buffer> bufs, IoHandler h) override {
    wbufs_ = std::move(bufs);
    written_ = 0;
    write_h_ = std::move(h);
    BeginWrite();
  }
  void Cancel() override { watch_.Cancel(); }
  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  bool CanReadNow() const override { return true; }
  int Fd() const override { return fd_; }
  void AsyncWaitReadable(std::function<void(const error_code&)> h) override {
    watch_.Wait(false, std::move(h));
  }
  void PauseWaitReadable(bool on) override { watch_.Pause(on); }

 protected:
  // Takes fd over and makes it non-blocking.
  WatchedConn(std::shared_ptr<asio::io_context> ctx, int fd)
      : Conn(std::move(ctx)), fd_(NonBlocking(fd)), watch_(Context(), fd_) {}

  // Resumes once the descriptor is ready for writing (`out`) or reading;
  // a cancelled or failed wait ends the operation of `slot` instead.
  void Wait(bool out, std::function<void()> resume, IoHandler* slot) {
    watch_.Wait(out, [this, resume = std::move(resume), slot](const error_code& ec) {
      if (ec) return Finish(slot, ec, 0);
      resume();
    });
  }
  // Completes the operation of `slot` from the context, as Asio would.
  void Finish(IoHandler* slot, error_code ec, size_t n) {
    IoHandler h = std::move(*slot);
    *slot = nullptr;
    asio::post(Context(), [h = std::move(h), ec, n] { h(ec, n); });
  }

  // Go on with the read (write) in progress, from the start or once the
  // descriptor is ready; each ends with Finish.
  virtual void DoRead() = 0;
  virtual void DoWrite() = 0;
  virtual void BeginWrite() { DoWrite(); }

  const int fd_;  // owned; non-blocking
  asio::mutable_buffer read_buf_;
  IoHandler read_h_, write_h_;
  std::vector<asio::const_buffer> wbufs_;  // the write in progress
  size_t written_ = 0;

 private:
  static int NonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return fd;
  }

  ReadyWatch watch_;
};

// A plain socket (TCP or Unix).
class SocketConn final : public WatchedConn {
 public:
  SocketConn(std::shared_ptr<asio::io_context> ctx, int fd) : WatchedConn(std::move(ctx), fd) {}

  // Straight to the descriptor, so that a writer's frames leave without
  // waking the I/O thread; the reads on Context() do not mind.
  size_t WriteNow(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    ec = {};
    size_t sent = 0;
    while (!bufs.empty()) {
      iovec iov[64];
      size_t count = std::min(bufs.size(), std::size(iov));
      size_t want = 0;
      for (size_t i = 0; i < count; ++i) {
        iov[i].iov_base = const_cast<void*>(bufs[i].data());
        iov[i].iov_len = bufs[i].size();
        want += bufs[i].size();
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
        return sent;
      }
      sent += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < want) return sent;
      bufs = bufs.subspan(count);
    }
    return sent;
  }
  size_t ReadNow(std::span<char> buf, short& want, error_code& ec) override {
    ec = {};
    want = 0;
    size_t total = 0;
    while (total < buf.size()) {
      ssize_t n = ::recv(fd_, buf.data() + total, buf.size() - total, MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        want = POLLIN;
      } else if (total == 0) {
        ec = n == 0 ? error_code(asio::error::eof) : error_code(errno, boost::system::system_category());
      }
      break;
    }
    return total;
  }

 private:
  void DoRead() override {
    short want;
    error_code ec;
    size_t n = ReadNow({static_cast<char*>(read_buf_.data()), read_buf_.size()}, want, ec);
    if (n == 0 && !ec && want != 0) return Wait(false, [this] { DoRead(); }, &read_h_);
    Finish(&read_h_, ec, n);
  }
  void DoWrite() override {
    error_code ec;
    auto rest = BuffersPast(wbufs_, written_);
    written_ += WriteNow(rest, ec);
    if (ec) return Finish(&write_h_, ec, written_);
    if (written_ < asio::buffer_size(wbufs_)) return Wait(true, [this] { DoWrite(); }, &write_h_);
    Finish(&write_h_, {}, written_);
  }
};

// A BIO over a socket descriptor that never raises SIGPIPE (OpenSSL's own
// socket BIO writes with write(2)).
int SockWrite(BIO* b, const char* data, size_t len, size_t* written) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int SockRead(BIO* b, char* data, size_t len, size_t* got) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fd, data, len, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  if (n == 0) errno = 0;
  return 0;
}

long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int SockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO* NewSockBIO(int fd) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vennic socket");
    BIO_meth_set_write_ex(m, SockWrite);
    BIO_meth_set_read_ex(m, SockRead);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_create(m, SockCreate);
    return m;
  }();
  BIO* b = BIO_new(method);
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

// TLS straight on the non-blocking descriptor: OpenSSL reads and writes
// the socket itself, and Asio only says when it is ready. A read takes
// every record already there (up to the caller's buffer), a write sends
// whole records straight from large buffers and packs the rest into whole
// records, so a busy link needs few system calls and few wake-ups. WriteNow lets another
// thread write while the reads go on here: every OpenSSL call on the
// connection holds ssl_mu_.
class TlsConn final : public WatchedConn {
 public:
  TlsConn(std::shared_ptr<asio::io_context> ctx, asio::ip::tcp::socket sock, SSL_CTX* tls,
          bool client)
      : WatchedConn(std::move(ctx), Release(sock)), ssl_(SSL_new(tls)) {
    BIO* bio = NewSockBIO(fd_);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_read_ahead(ssl_, 1);
    SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_default_read_buffer_len(ssl_, 64 * 1024);
    if (client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  ~TlsConn() override { SSL_free(ssl_); }

  SSL* ssl() { return ssl_; }

  size_t WriteNow(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    Cursor cur(bufs);
    int want;
    return WriteRecords(cur, want, ec);
  }

  size_t ReadNow(std::span<char> buf, short& want, error_code& ec) override {
    int err = 0;
    size_t n = ReadRecords(buf, err, ec);
    want = err == SSL_ERROR_WANT_WRITE ? POLLOUT : err == SSL_ERROR_WANT_READ ? POLLIN : 0;
    return n;
  }
  Status Handshake(Clock::time_point deadline) {
    auto r = RunBlocking([&](IoHandler h) {
      hs_h_ = std::move(h);
      DoHandshake();
    }, deadline);
    if (!r.ok()) return r.error();
    return Ok();
  }

 private:
  // Where a write stands in its buffers.
  struct Cursor {
    Cursor() = default;
    explicit Cursor(std::span<const asio::const_buffer> b) : bufs(b) { Skip(); }
    std::span<const asio::const_buffer> bufs;
    size_t index = 0, offset = 0;

    bool Done() const { return index == bufs.size(); }
    const char* Data() const { return static_cast<const char*>(bufs[index].data()) + offset; }
    size_t Left() const { return bufs[index].size() - offset; }
    bool Last() const { return index + 1 == bufs.size(); }
    void Advance(size_t n) {
      while (n > 0) {
        size_t k = std::min(n, Left());
        offset += k;
        n -= k;
        Skip();
      }
    }
    // Past the buffers written to their end (and empty ones).
    void Skip() {
      while (index < bufs.size() && offset == bufs[index].size()) {
        ++index;
        offset = 0;
      }
    }
  };

  // Writes from `cur` what the connection takes at once, and returns the
  // bytes written. A record comes straight from a buffer while a whole one
  // is left in it; otherwise the buffer's tail is packed with what follows
  // into one record, so that frame headers and the tails of frames don't
  // each cost a record and a system call of their own. When the connection
  // would block, `want` says on what. OpenSSL wants a write it could not
  // finish repeated with the same bytes: the next write from the same place
  // in the same buffers makes the same record, packed or not. One writer at
  // a time.
  size_t WriteRecords(Cursor& cur, int& want, error_code& ec) {
    constexpr size_t kRecord = 16 * 1024;
    want = 0;
    ec = {};
    size_t total = 0;
    while (!cur.Done()) {
      const char* src = cur.Data();
      size_t len = cur.Left();
      if (len < kRecord && !cur.Last()) {
        scratch_.clear();
        for (Cursor peek = cur; !peek.Done() && scratch_.size() < kRecord;) {
          size_t k = std::min(peek.Left(), kRecord - scratch_.size());
          scratch_.append(peek.Data(), k);
          peek.Advance(k);
        }
        src = scratch_.data();
        len = scratch_.size();
      } else if (!cur.Last()) {
        // Only whole records straight: the tail goes packed with what follows
        // (a frame's last bytes would otherwise be a record of their own).
        len -= len % kRecord;
      }
      size_t n = 0;
      MutexLock lock(ssl_mu_);
      int r = SSL_write_ex(ssl_, src, len, &n);
      if (r != 1) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
          want = err;
        } else {
          ec = SslError(r);
        }
        return total;
      }
      cur.Advance(n);
      total += n;
    }
    return total;
  }

  // The error of a failed TLS call as an error_code whose message is
  // OpenSSL's.
  error_code SslError(int ret) REQUIRES(ssl_mu_) {
    int err = SSL_get_error(ssl_, ret);
    if (err == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    if (err == SSL_ERROR_SYSCALL) {
      int e = errno;
      ERR_clear_error();
      if (e == 0) return asio::error::eof;  // the peer hung up without close_notify
      return error_code(e, boost::system::system_category());
    }
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return asio::error::fault;
    return error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }

  static int Release(asio::ip::tcp::socket& sock) {
    error_code ignored;
    return sock.release(ignored);
  }

  void Wait(int err, void (TlsConn::*resume)(), IoHandler* h) {
    WatchedConn::Wait(err == SSL_ERROR_WANT_WRITE, [this, resume] { (this->*resume)(); }, h);
  }

  // Reads every record already there, up to buf's size. `want` is the
  // SSL_ERROR_WANT_* it stopped on (0: buf is full, or an error).
  size_t ReadRecords(std::span<char> buf, int& want, error_code& ec) {
    want = 0;
    ec = {};
    size_t total = 0;
    while (total < buf.size()) {
      size_t n = 0;
      MutexLock lock(ssl_mu_);
      int r = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
      if (r == 1) {
        total += n;
        continue;
      }
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        want = err;
        break;
      }
      if (total > 0) {
        ERR_clear_error();
        break;  // the error comes again on the next read
      }
      ec = SslError(r);
      break;
    }
    return total;
  }

  void DoRead() override {
    int want;
    error_code ec;
    size_t n = ReadRecords({static_cast<char*>(read_buf_.data()), read_buf_.size()}, want, ec);
    if (n == 0 && !ec && want != 0) return Wait(want, &TlsConn::DoRead, &read_h_);
    Finish(&read_h_, ec, n);
  }

  void BeginWrite() override {
    wcur_ = Cursor(wbufs_);
    DoWrite();
  }

  void DoWrite() override {
    int want;
    error_code ec;
    written_ += WriteRecords(wcur_, want, ec);
    if (ec) return Finish(&write_h_, ec, written_);
    if (want != 0) return Wait(want, &TlsConn::DoWrite, &write_h_);
    Finish(&write_h_, {}, written_);
  }

  void DoHandshake() {
    MutexLock lock(ssl_mu_);
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      lock.unlock();
      return Finish(&hs_h_, {}, 0);
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      lock.unlock();
      return Wait(err, &TlsConn::DoHandshake, &hs_h_);
    }
    error_code ec = SslError(r);
    lock.unlock();
    Finish(&hs_h_, ec, 0);
  }

  Mutex ssl_mu_;  // held across every OpenSSL call on ssl_
  SSL* ssl_;
  IoHandler hs_h_;
  // Where the write in progress stands (one at a time: AsyncWrite, or
  // WriteNow while none is).
  Cursor wcur_;
  std::string scratch_;  // a record packed from several buffers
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
  size_t WriteNow(std::span<const asio::const_buffer> bufs, error_code& ec) override {
    return inner_->WriteNow(bufs, ec);
  }
  bool CanReadNow() const override { return inner_->CanReadNow(); }
  size_t ReadNow(std::span<char> buf, short& want, error_code& ec) override {
    if (pos_ == prefix_.size()) return inner_->ReadNow(buf, want, ec);
    size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0;
    want = 0;  // more may be there
    ec = {};
    return n;
  }
  int Fd() const override { return inner_->Fd(); }
  void AsyncWaitReadable(std::function<void(const error_code&)> h) override {
    if (pos_ < prefix_.size()) {
      asio::post(Context(), [h = std::move(h)] { h(error_code()); });
      return;
    }
    inner_->AsyncWaitReadable(std::move(h));
  }
  void PauseWaitReadable(bool on) override { inner_->PauseWaitReadable(on); }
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

std::vector<asio::const_buffer> BuffersPast(std::span<const asio::const_buffer> bufs, size_t n) {
  std::vector<asio::const_buffer> rest;
  for (const auto& b : bufs) {
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    rest.push_back(b + n);
    n = 0;
  }
  return rest;
}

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

Result<std::shared_ptr<Conn>> DialTLS(std::string_view address, const TlsConfig& tls,
                                      Duration timeout) {
  auto ctx = std::make_shared<asio::io_context>(1);
  VN_ASSIGN_OR_RETURN(auto sock, Connect(ctx, address, timeout));
  auto conn = std::make_shared<TlsConn>(ctx, std::move(*sock), tls.ctx->native_handle(), true);
  SSL* ssl = conn->ssl();
  if (!tls.server_name.empty()) {
    SSL_set_tlsext_host_name(ssl, tls.server_name.c_str());
    SSL_set1_host(ssl, tls.server_name.c_str());
  }
  Status st = conn->Handshake(Clock::now() + timeout);
  if (!st.ok()) return Wrapf(st.error(), "tls handshake with {}", address);
  return std::shared_ptr<Conn>(conn);
}

Result<std::shared_ptr<Conn>> DialSocket(std::string_view path) {
  auto ctx = std::make_shared<asio::io_context>(1);
  asio::local::stream_protocol::socket sock(*ctx);
  error_code ec;
  sock.connect(asio::local::stream_protocol::endpoint(std::string(path)), ec);
  if (ec) return Errorf("dial unix {}: {}", path, ec.message());
  return std::shared_ptr<Conn>(std::make_shared<SocketConn>(ctx, sock.release(ec)));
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
  if (ss.ss_family != AF_UNIX) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return std::make_shared<SocketConn>(ctx, fd);
}

Result<std::shared_ptr<Conn>> AcceptTLS(int fd, asio::ssl::context& tls, Duration timeout) {
  auto ctx = std::make_shared<asio::io_context>(1);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  asio::ip::tcp::socket sock(*ctx, ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd);
  error_code ignored;
  sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto conn = std::make_shared<TlsConn>(ctx, std::move(sock), tls.native_handle(), false);
  VN_TRY(conn->Handshake(Clock::now() + timeout));
  return std::shared_ptr<Conn>(conn);
}

}  // namespace vennic::cluster
