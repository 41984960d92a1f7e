/*
 * Accepts connections on a listener and passes them to a connection server that runs their
 * requests. A readiness event on the listener runs Accepting on the reactor's thread, which wraps
 * each new descriptor in a SocketStream inside a SocketConn. The connection server parks that
 * SocketConn on the reactor until input or a hang-up arrives, and the handler's reads and writes
 * wait in poll under the stream's deadline. mu_ guards the listener's watch and the pending end of
 * a pause, so that Stop and the reactor's callbacks agree on whether accepting goes on.
 */
#include "cluster/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace vennic::cluster {

namespace {
using SteadyClock = std::chrono::steady_clock;
// The largest time point stands for no deadline; PollTimeout tests for it before it subtracts.
constexpr auto kNever = SteadyClock::time_point::max().time_since_epoch().count();
}  // namespace

SocketStream::SocketStream(int fd, bool watch) : fd_(fd), deadline_(kNever) {
  if (!watch) return;
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return;
  auto t = StartThread([this] { Watch(); });
  if (t.ok()) watcher_ = std::move(*t);
}

// The watcher polls both descriptors, so it is woken and joined before the members that own them
// are destroyed.
SocketStream::~SocketStream() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    watcher_.join();
  }
}

// The wake descriptor is tested first, so destroying the stream does not stop Done(), even if the
// peer hangs up at the same moment. Plain input is not asked for, since unread bytes would end the
// poll at once.
void SocketStream::Watch() {
  pollfd fds[2] = {{fd_.get(), POLLRDHUP, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      done_.request_stop();
      return;
    }
  }
}

Result<int> SocketStream::PollTimeout() const {
  SteadyClock::time_point deadline{SteadyClock::duration(deadline_.load())};
  if (deadline == SteadyClock::time_point::max()) return -1;
  // The cast drops the fraction, and the 1 added below keeps poll from waking before the deadline:
  // 2.7 ms left becomes 2, then a time-out of 3. Less than 1 ms left counts as passed. The cap
  // keeps the value within int, and a longer wait takes another turn of Wait's loop.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return Error::New("i/o timeout");
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Each turn works out the time left anew, so interrupted polls do not stretch the deadline. An
// error or hang-up on the socket also ends the wait with Ok; the recv or send that follows reports
// it.
Status SocketStream::Wait(short events) {
  for (;;) {
    VN_ASSIGN_OR_RETURN(int timeout, PollTimeout());
    pollfd p{fd_.get(), events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Sys("poll", errno);
    if (n == 0) continue;  // the loop above reports the passed deadline
    return Ok();
  }
}

Result<size_t> SocketStream::Read(std::span<char> buf) {
  for (;;) {
    VN_TRY(Wait(POLLIN));
    // MSG_DONTWAIT keeps the deadline binding: if the bytes are gone after all, recv gives EAGAIN
    // and the loop waits again instead of blocking. A result of 0 for a non-empty buffer is the
    // peer's end of stream.
    ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN) continue;
    int e = errno;
    done_.request_stop();
    return Error::Sys("read", e);
  }
}

// A write tries the socket first and waits only when it has no room, which
// it mostly has: a poll before each send would double the system calls.
Status SocketStream::Write(std::span<const char> data) {
  while (!data.empty()) {
    // Called only for its error, so a peer that keeps taking bytes cannot carry a long write past
    // the deadline.
    VN_TRY(PollTimeout());
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        VN_TRY(Wait(POLLOUT));
        continue;
      }
      int e = errno;
      done_.request_stop();
      return Error::Sys("write", e);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Status SocketStream::CloseWrite() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) return Error::Sys("shutdown", errno);
  return Ok();
}

void SocketStream::HoldUntilClosed(Admission::Ticket ticket) {
  MutexLock lock(ticket_mu_);
  ticket_.emplace(std::move(ticket));
}

void SocketStream::Close() {
  std::optional<Admission::Ticket> ticket;
  {
    // The ticket is moved out under the lock and released after it, so its release does not run
    // with ticket_mu_ held. A second Close finds none.
    MutexLock lock(ticket_mu_);
    ticket.swap(ticket_);
  }
  ticket.reset();
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void SocketStream::SetDeadline(SteadyClock::time_point t) {
  deadline_.store(t.time_since_epoch().count());
}


namespace {
constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// epoll reports EPOLLHUP and EPOLLERR unasked, so they need no mention here.
constexpr uint32_t kParked = EPOLLIN | EPOLLRDHUP;

std::atomic<int> failing_watches{0};

// The load keeps the counter from sinking below zero once it is used up: after FailWatches(2), two
// calls return true (2 to 1 to 0) and later ones leave it alone.
bool WatchFails() { return failing_watches.load() > 0 && failing_watches.fetch_sub(1) > 0; }

// An accepted socket as the connection server serves it: the reactor
// watches its descriptor, and its place in the count goes with Close.
class SocketConn final : public ServedConn {
 public:
  SocketConn(std::shared_ptr<SocketStream> s, Reactor& r) : s_(std::move(s)), reactor_(r) {}

  std::shared_ptr<ByteStream> Bytes() const override { return s_; }
  // The first call registers the descriptor and later ones rearm that same watch. False means that
  // the connection is not being watched.
  bool Park(ConnServer& server, uint64_t id) override {
    if (Reactor::Id w = watch_.load()) return reactor_.Rearm(w, kParked);
    auto w = WatchFails() ? Result<Reactor::Id>(Error::Sys("epoll_ctl", ENOMEM))
                          : reactor_.Watch(s_->fd(), kParked,
                                           [&server, id](uint32_t ev) { server.Readable(id, (ev & kHangUp) != 0); });
    if (!w.ok()) return false;
    watch_.store(*w);
    return true;
  }
  // Input is left out while a request is served, so further bytes from the peer raise no event but
  // a hang-up still does.
  void Serving() override { (void)reactor_.Rearm(watch_.load(), EPOLLRDHUP); }
  void Forget() override {
    if (Reactor::Id w = watch_.load()) reactor_.Unwatch(w);
  }
  void Refuse() override { s_->Close(); }
  void End() override { s_->Close(); }
  void HungUp() override { s_->HungUp(); }
  void Hold(Admission::Ticket t) override { s_->HoldUntilClosed(std::move(t)); }
  // True also for a hang-up, so it does not promise bytes to read.
  bool Await(std::chrono::milliseconds wait) override {
    pollfd p{s_->fd(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

 private:
  const std::shared_ptr<SocketStream> s_;
  Reactor& reactor_;
  std::atomic<Reactor::Id> watch_{0};  // none yet: 0
};

}  // namespace

void testing::FailWatches(int n) { failing_watches.store(n); }

SocketServer::SocketServer(Listener listener, ConnHandler handler,
                           std::function<void(const Error&)> on_error, ServerOptions options)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      on_error_(std::move(on_error)),
      peer_(options.peer),
      reactor_(options.core.reactor) {
  // What the sockets' servers share: they make room, linger, and end
  // their connections on Stop.
  options.make_room = true;
  options.linger = std::chrono::milliseconds(1);
  options.stop_ends = true;
  // A total cap of 40 connections gives at most 40 workers; without a cap the limit is 256.
  options.pool.max = options.limits.total > 0 ? options.limits.total : 256;
  if (!reactor_) {
    // A thread the system refuses is the server's failure, not the process's.
    auto r = Reactor::Start();
    if (!r.ok()) {
      if (on_error_) on_error_(r.error());
      return;
    }
    reactor_ = std::move(*r);
  }
  server_ = std::make_shared<ConnServer>(std::move(options), nullptr, reactor_.get());
  // Accepting never blocks the reactor: the listener is drained until it
  // has nothing more.
  int flags = ::fcntl(listener_.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    if (on_error_) on_error_(Error::Sys("fcntl", errno));
    return;
  }
  // Held across Watch because the callback may run at once on the reactor's thread: Accepting then
  // waits for mu_ and finds listening_ set when it decides on rearming.
  MutexLock lock(mu_);
  auto id = reactor_->Watch(listener_.fd(), EPOLLIN, [this](uint32_t) { Accepting(); });
  if (!id.ok()) {
    lock.unlock();
    if (on_error_) on_error_(id.error());
    return;
  }
  listening_ = *id;
}

SocketServer::~SocketServer() { Stop(); }

// Rearms only if accepting is still on: during a pause resume_ is set and the timer rearms
// instead, and after a lasting error listening_ is empty.
void SocketServer::Accepting() {
  AcceptSome();
  MutexLock lock(mu_);
  if (listening_ && !resume_ && !stopping_.load()) reactor_->Rearm(*listening_, EPOLLIN);
}

void SocketServer::PauseAccepting(std::chrono::milliseconds pause) {
  MutexLock lock(mu_);
  if (stopping_.load()) return;
  resume_ = reactor_->At(SteadyClock::now() + pause, [this] {
    MutexLock lock(mu_);
    resume_.reset();
    if (listening_ && !stopping_.load()) reactor_->Rearm(*listening_, EPOLLIN);
  });
}

void SocketServer::AcceptSome() {
  // Bounded so that a flood of connections does not hold up the reactor's other callbacks; the
  // rearmed watch fires again for those still queued.
  for (int i = 0; i < 64; ++i) {
    auto c = listener_.Accept();
    if (c.ok()) {
      backoff_ = std::chrono::milliseconds(0);
      if (stopping_.load()) {
        ::close(*c);
        return;
      }
      Take(*c);
      continue;
    }
    int e = c.error().Errno().value_or(0);
    if (e == EAGAIN || e == EWOULDBLOCK) return;
    // Running out of descriptors or memory passes: wait a little and
    // accept again, as long as the listener is open.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Failures in a row pause for 5, 10, 20 and so on to 640 ms, then 1000; one accepted
      // connection sets it back to 0.
      backoff_ = std::min(std::max(backoff_ * 2, std::chrono::milliseconds(5)),
                          std::chrono::milliseconds(1000));
      PauseAccepting(backoff_);
      return;
    }
    {
      MutexLock lock(mu_);
      if (listening_) reactor_->Unwatch(*listening_);
      listening_.reset();
    }
    if (on_error_ && !stopping_.load()) on_error_(c.error());
    return;
  }
}

void SocketServer::Take(int fd) {
  auto peer = peer_ ? peer_(fd) : std::nullopt;
  auto stream = std::make_shared<SocketStream>(fd, false);
  // Taken before the pointer is moved away; the SocketConn then keeps the stream alive for the
  // handler.
  SocketStream& s = *stream;
  server_->Take(std::make_unique<SocketConn>(std::move(stream), *reactor_), peer,
                [this, &s] { return handler_(s); });
}

// Only the first call does the work. mu_ is released before Sync, since the callbacks Sync waits
// for take it themselves, and the listener is closed only once none of them can be using it.
void SocketServer::Stop() {
  if (stopping_.exchange(true)) return;
  {
    MutexLock lock(mu_);
    if (listening_) reactor_->Unwatch(*listening_);
    listening_.reset();
    if (resume_) reactor_->Cancel(*resume_);
    resume_.reset();
  }
  // An accept under way has taken its connection in by now.
  if (reactor_) reactor_->Sync();
  listener_.Close();
  if (server_) server_->Stop();
}

std::optional<uid_t> PeerUID(int fd) {
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  // The kernel recorded these credentials when the connection was made, so a later change of uid
  // in the peer does not show.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

}  // namespace vennic::cluster
