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
constexpr auto kNever = SteadyClock::time_point::max().time_since_epoch().count();
}  // namespace

SocketStream::SocketStream(int fd, bool watch) : fd_(fd), deadline_(kNever) {
  if (!watch) return;
  wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) return;
  auto t = StartThread([this] { Watch(); });
  if (t.ok()) watcher_ = std::move(*t);
}

SocketStream::~SocketStream() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    watcher_.join();
  }
}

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
  auto deadline = Deadline();
  if (deadline == SteadyClock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  if (left.count() <= 0) return Error::New("i/o timeout");
  return static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
}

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
    MutexLock lock(ticket_mu_);
    ticket.swap(ticket_);
  }
  ticket.reset();
  ::shutdown(fd_.get(), SHUT_RDWR);
}

void SocketStream::SetDeadline(SteadyClock::time_point t) {
  deadline_.store(t.time_since_epoch().count());
}

SteadyClock::time_point SocketStream::Deadline() const {
  return SteadyClock::time_point(SteadyClock::duration(deadline_.load()));
}

// What the server keeps of one connection.
struct SocketServer::Conn {
  Conn(uint64_t i, std::shared_ptr<SocketStream> s) : id(i), stream(std::move(s)) {}

  const uint64_t id;
  const std::shared_ptr<SocketStream> stream;
  std::optional<uint64_t> peer;  // set before it is shared
  Reactor::Id watch = 0;         // set before it is shared
  // Used by the one job serving the connection, or by the reactor before
  // the first.
  std::unique_ptr<HttpConnection> http;
  Handler handler;
  bool parked = true;    // guarded by mu_: waits in the reactor for a request
  bool hung_up = false;  // guarded by mu_
  uint64_t parking = 0;  // guarded by mu_: counts the times it was parked
  std::optional<Reactor::Id> timer;  // guarded by mu_
  std::optional<std::multimap<SteadyClock::time_point, uint64_t>::iterator> parked_at;  // guarded by mu_
};

namespace {
constexpr uint32_t kHangUp = EPOLLRDHUP | EPOLLHUP | EPOLLERR;
// How long the worker that answered waits for the connection's next request.
constexpr auto kLinger = std::chrono::milliseconds(1);
// Workers lingering at once, at most (and half the pool's at most).
constexpr size_t kMaxLingering = 16;
// Idle connections looked at for one that may make room.
constexpr int kRoomLook = 16;

std::atomic<int> failing_watches{0};

bool WatchFails() { return failing_watches.load() > 0 && failing_watches.fetch_sub(1) > 0; }
}  // namespace

void testing::FailWatches(int n) { failing_watches.store(n); }

SocketServer::SocketServer(Listener listener, ConnHandler handler,
                           std::function<void(const Error&)> on_error, ServerOptions options)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      on_error_(std::move(on_error)),
      options_(std::move(options)),
      admission_(options_.limits),
      reactor_(options_.core.reactor),
      pool_(options_.core.pool) {
  PoolOptions pool;
  pool.max = options_.limits.total > 0 ? options_.limits.total : 256;
  max_lingering_ = std::min<size_t>(kMaxLingering, pool.max / 2);
  if (!pool_) {
    pool_ = std::make_shared<WorkerPool>(pool);
    own_pool_ = true;
  }
  if (!reactor_) {
    // A thread the system refuses is the server's failure, not the process's.
    auto r = Reactor::Start();
    if (!r.ok()) {
      if (on_error_) on_error_(r.error());
      return;
    }
    reactor_ = std::move(*r);
  }
  // Accepting never blocks the reactor: the listener is drained until it
  // has nothing more.
  int flags = ::fcntl(listener_.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener_.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    if (on_error_) on_error_(Error::Sys("fcntl", errno));
    return;
  }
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

void SocketServer::Refused(const char* why) {
  if (admission_.FirstRefusal()) {
    log::Warn("Refusing connections", {{"server", options_.name}, {"reason", why},
                                        {"open", static_cast<int64_t>(admission_.Open())}});
  }
}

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
  std::optional<uint64_t> peer;
  if (options_.peer) peer = options_.peer(fd);
  auto ticket = admission_.Admit(peer);
  if (ticket) {
    // Reported again once the flood has passed: room is left over.
    if (admission_.Open() < options_.limits.total) making_room_ = false;
  } else if (!admission_.PeerFull(peer) && MakeRoom(peer)) {
    ticket = admission_.Admit(peer);
  }
  if (!ticket) {
    ::close(fd);
    Refused("too many connections");
    return;
  }
  auto stream = std::make_shared<SocketStream>(fd, false);
  stream->HoldUntilClosed(std::move(*ticket));
  auto http = std::make_unique<HttpConnection>(stream, options_.idle);
  Handler handler = handler_(*stream);
  MutexLock lock(mu_);
  auto c = std::make_shared<Conn>(next_id_++, stream);
  c->peer = peer;
  c->http = std::move(http);
  c->handler = std::move(handler);
  auto watch = WatchFails() ? Result<Reactor::Id>(Error::Sys("epoll_ctl", ENOMEM))
                            : reactor_->Watch(fd, EPOLLIN | EPOLLRDHUP,
                                              [this, id = c->id](uint32_t ev) { Event(id, ev); });
  if (!watch.ok()) {
    lock.unlock();
    Refused("no descriptor to watch the connection");
    return;
  }
  c->watch = *watch;
  conns_.emplace(c->id, c);
  ParkedLocked(*c);
}

bool SocketServer::MakeRoom(std::optional<uint64_t> newcomer) {
  std::shared_ptr<Conn> idlest;
  {
    MutexLock lock(mu_);
    // The room is taken from the peer holding the most connections, the
    // newcomer counted in: a flood that takes each place back as soon as it
    // is cut then churns its own, and never the few of anybody else.
    std::map<std::optional<uint64_t>, size_t> held{{newcomer, 1}};
    for (const auto& [id, c] : conns_) ++held[c->peer];
    size_t most = 0;
    int looked = 0;
    for (auto it = parked_.begin(); it != parked_.end() && looked < kRoomLook; ++it, ++looked) {
      auto c = conns_.find(it->second);
      if (c == conns_.end()) continue;
      // Bytes the reactor has not reported yet: a request on its way, not idle.
      pollfd p{c->second->stream->fd(), POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) != 0) continue;
      if (size_t n = held[c->second->peer]; n > most) {  // oldest first: ties keep the older
        most = n;
        idlest = c->second;
      }
    }
    if (idlest) ForgetLocked(*idlest);
  }
  if (!idlest) return false;
  if (!making_room_) {
    making_room_ = true;
    log::Warn("Closing the connections idle longest to make room",
              {{"server", options_.name}, {"open", static_cast<int64_t>(admission_.Open())}});
  }
  // Lets go of its place in the count at once.
  idlest->stream->Close();
  return true;
}

void SocketServer::ParkedLocked(Conn& c) {
  ++c.parking;
  c.parked_at = parked_.emplace(SteadyClock::now(), c.id);
  auto deadline = c.stream->Deadline();
  if (deadline != SteadyClock::time_point::max()) {
    c.timer = reactor_->At(deadline, [this, id = c.id, parking = c.parking] { Expire(id, parking); });
  }
}

void SocketServer::UntimeLocked(Conn& c) {
  if (c.parked_at) {
    parked_.erase(*c.parked_at);
    c.parked_at.reset();
  }
  if (!c.timer) return;
  reactor_->Cancel(*c.timer);
  c.timer.reset();
}

void SocketServer::ForgetLocked(Conn& c) {
  UntimeLocked(c);
  reactor_->Unwatch(c.watch);
  conns_.erase(c.id);
}

void SocketServer::Event(uint64_t id, uint32_t events) {
  std::shared_ptr<Conn> c;
  bool hung_up = (events & kHangUp) != 0;
  bool serve = false;
  {
    MutexLock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    c = it->second;
    if (hung_up) c->hung_up = true;
    if (c->parked) {
      c->parked = false;
      UntimeLocked(*c);
      serve = true;
      // While served, only a hang-up is watched for.
      if (!hung_up) (void)reactor_->Rearm(c->watch, EPOLLRDHUP);
    }
  }
  // Outside the lock: what waits on Done() runs now.
  if (hung_up) c->stream->HungUp();
  if (!serve) return;
  ++queued_;
  {
    MutexLock lock(mu_);
    ++jobs_;
  }
  auto done = [this] {
    MutexLock lock(mu_);
    if (--jobs_ == 0) jobs_cv_.notify_all();
  };
  if (!pool_->Submit([this, c, done] {
        --queued_;
        Serve(c);
        done();
      })) {
    --queued_;
    done();
    End(c);
    Refused("no thread to serve the connection");
  }
}

bool SocketServer::ParkLocked(const std::shared_ptr<Conn>& c) {
  c->parked = true;
  if (!reactor_->Rearm(c->watch, EPOLLIN | EPOLLRDHUP)) {
    c->parked = false;
    return false;
  }
  ParkedLocked(*c);
  return true;
}

bool SocketServer::Linger(Conn& c) {
  // Not while connections wait for a worker, nor by more than a few
  // workers at once, so that lingering never holds up another's request.
  if (queued_.load() > 0) return false;
  if (lingering_.fetch_add(1) >= max_lingering_) {
    --lingering_;
    return false;
  }
  struct Done {
    std::atomic<size_t>& n;
    ~Done() { --n; }
  } done{lingering_};
  std::chrono::milliseconds wait = kLinger;
  auto deadline = c.stream->Deadline();
  if (deadline != SteadyClock::time_point::max()) {
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()));
  }
  if (wait.count() <= 0) return false;
  pollfd p{c.stream->fd(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

void SocketServer::Serve(const std::shared_ptr<Conn>& c) {
  bool read = true;  // the reactor saw bytes (or the end) to read
  bool answered = false;  // a request was answered and nothing of the next one read
  while (!stopping_.load()) {
    switch (c->http->ReadHeader(read)) {
      case HttpConnection::Step::kEnded:
        End(c);
        return;
      case HttpConnection::Step::kRequest:
        if (!c->http->Serve(c->handler)) {
          End(c);
          return;
        }
        // A next request read with this one is served without the reactor.
        read = false;
        answered = true;
        continue;
      case HttpConnection::Step::kMore:
        break;
    }
    // A client that asks again at once is served by this worker, without
    // the reactor's hand-offs; once per answer, so that a connection
    // trickling its header in still waits in the reactor, not here.
    if (answered && !read) {
      answered = false;
      if (Linger(*c)) {
        read = true;
        continue;
      }
    }
    answered = false;
    MutexLock lock(mu_);
    if (stopping_.load()) break;
    // A peer that hung up: its reads end at once, so no waiting for it.
    if (c->hung_up) {
      read = true;
      continue;
    }
    if (ParkLocked(c)) return;
    break;
  }
  End(c);
}

void SocketServer::End(const std::shared_ptr<Conn>& c) {
  {
    MutexLock lock(mu_);
    ForgetLocked(*c);
  }
  c->stream->Close();
}

void SocketServer::Expire(uint64_t id, uint64_t parking) {
  std::shared_ptr<Conn> c;
  {
    MutexLock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second->parked || it->second->parking != parking) return;
    c = it->second;
    c->timer.reset();
    ForgetLocked(*c);
  }
  c->stream->Close();
}

void SocketServer::Stop() {
  if (stopping_.exchange(true)) return;
  std::vector<std::shared_ptr<Conn>> open;
  {
    MutexLock lock(mu_);
    if (listening_) reactor_->Unwatch(*listening_);
    listening_.reset();
    if (resume_) reactor_->Cancel(*resume_);
    resume_.reset();
    for (auto& [id, c] : conns_) open.push_back(c);
    for (auto& c : open) {
      if (c->parked) ForgetLocked(*c);
    }
  }
  // An accept under way has taken its connection in by now.
  if (reactor_) reactor_->Sync();
  listener_.Close();
  {
    MutexLock lock(mu_);
    for (auto& [id, c] : conns_) {
      if (std::find(open.begin(), open.end(), c) == open.end()) open.push_back(c);
    }
  }
  // Requests still served see their connection end and return.
  for (auto& c : open) {
    c->stream->Close();
    c->stream->HungUp();
  }
  // The pool may be shared: this server's own requests are waited for.
  if (own_pool_) pool_.reset();
  {
    MutexLock lock(mu_);
    jobs_cv_.wait(lock, [&]() REQUIRES(mu_) { return jobs_ == 0; });
    for (auto& [id, c] : conns_) {
      UntimeLocked(*c);
      reactor_->Unwatch(c->watch);
    }
    conns_.clear();
    parked_.clear();
  }
  // No callback of the reactor's is left touching the server.
  if (reactor_) reactor_->Sync();
}

std::optional<uid_t> PeerUID(int fd) {
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0 || addr.ss_family != AF_UNIX) {
    return std::nullopt;
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  return cred.uid;
}

}  // namespace vennic::cluster
