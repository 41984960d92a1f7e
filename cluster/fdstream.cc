/*
 * Polls before each non-blocking socket call, so that a wait ends at a shared atomic deadline, and
 * serves accepted connections in threads of their own. Beside its reader and writer, a stream
 * keeps a thread that polls for the peer's hang-up and then stops the token of Done. The server
 * passes a descriptor through admission, wraps it in a stream and lists it under mu_ until its
 * thread ends; Stop uses that list and running_ to end and await them.
 */
#include "cluster/fdstream.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/log.h"

namespace vennic::cluster {

namespace {
using SteadyClock = std::chrono::steady_clock;
constexpr auto kNever = SteadyClock::time_point::max().time_since_epoch().count();
}  // namespace

SocketStream::SocketStream(int fd) : fd_(fd), deadline_(kNever) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return;
  auto t = StartThread([this] { Watch(); });
  if (t.ok()) watcher_ = std::move(*t);
}

SocketStream::~SocketStream() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Joined before the descriptors are closed, or the watcher could poll a number the system has
    // meanwhile given to another file.
    watcher_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  ::close(fd_);
}

void SocketStream::Watch() {
  pollfd fds[2] = {{fd_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      // Callbacks registered on the token run here, in the watcher thread; one that destroyed the
      // stream would make this thread join itself.
      done_.request_stop();
      return;
    }
  }
}

Status SocketStream::Wait(short events) {
  for (;;) {
    auto deadline = SteadyClock::time_point(SteadyClock::duration(deadline_.load()));
    int timeout = -1;
    if (deadline != SteadyClock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return Error::New("i/o timeout");
      // Rounds up what the cast cut off: with 2.7 ms left it waits 3 ms, so poll does not wake
      // before the deadline. The cap keeps a distant deadline within int, and the loop waits
      // again.
      timeout = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd_, events, 0};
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
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    // Readiness can be gone by the time of the call; going back to Wait keeps the deadline in
    // force.
    if (errno == EINTR || errno == EAGAIN) continue;
    int e = errno;
    done_.request_stop();
    return Error::Sys("read", e);
  }
}

Status SocketStream::Write(std::span<const char> data) {
  while (!data.empty()) {
    VN_TRY(Wait(POLLOUT));
    // May take only part of data; the loop sends the rest. MSG_NOSIGNAL makes a broken connection
    // an error here instead of a SIGPIPE.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      int e = errno;
      done_.request_stop();
      return Error::Sys("write", e);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Ok();
}

Status SocketStream::CloseWrite() {
  if (::shutdown(fd_, SHUT_WR) != 0) return Error::Sys("shutdown", errno);
  return Ok();
}

// Shutting down wakes polls in other threads, while the descriptor number stays reserved until the
// destructor, so they cannot hit a reused one.
void SocketStream::Close() { ::shutdown(fd_, SHUT_RDWR); }

void SocketStream::SetDeadline(SteadyClock::time_point t) {
  deadline_.store(t.time_since_epoch().count());
}

SocketServer::SocketServer(Listener listener, ServeFn serve,
                           std::function<void(const Error&)> on_error, ServerOptions options)
    : listener_(std::move(listener)),
      serve_(std::move(serve)),
      on_error_(std::move(on_error)),
      options_(std::move(options)),
      admission_(options_.limits) {
  accept_ = std::thread([this] { AcceptLoop(); });
}

void SocketServer::Refused(const char* why) {
  if (admission_.FirstRefusal()) {
    log::Warn("Refusing connections", {{"server", options_.name}, {"reason", why},
                                        {"open", static_cast<int64_t>(admission_.Open())}});
  }
}

bool SocketServer::Take(int fd) {
  std::optional<uint64_t> peer;
  if (options_.peer) peer = options_.peer(fd);
  auto ticket = admission_.Admit(peer);
  if (!ticket) {
    ::close(fd);
    Refused("too many connections");
    return false;
  }
  // The stream owns fd from here, so the failing returns below close it by dropping the stream.
  auto stream = std::make_shared<SocketStream>(fd);
  if (!stream->watching()) {
    Refused("no descriptor or thread for the connection");
    return false;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_.load()) return false;
  open_.insert(stream);
  // Counted before the thread starts, so that Stop cannot see zero while a connection is about to
  // be served.
  ++running_;
  lock.unlock();
  auto held = std::make_shared<Admission::Ticket>(std::move(*ticket));
  auto t = StartThread([this, stream, held] {
    serve_(stream);
    stream->Close();
    std::lock_guard<std::mutex> done(mu_);
    open_.erase(stream);
    // Notifies with mu_ held, so that Stop cannot return, and the condition variable go away, in
    // the middle of the call.
    if (--running_ == 0) cv_.notify_all();
  });
  if (t.ok()) {
    t->detach();
    return true;
  }
  lock.lock();
  open_.erase(stream);
  if (--running_ == 0) cv_.notify_all();
  lock.unlock();
  Refused("no thread for the connection");
  return false;
}

SocketServer::~SocketServer() { Stop(); }

void SocketServer::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    auto c = listener_.Accept();
    if (!c.ok()) {
      if (stopping_.load()) return;
      // Running out of descriptors or memory passes: wait a little and
      // accept again, as long as the listener is open.
      int e = c.error().Errno().value_or(0);
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Consecutive failures wait 5, 10, 20 and so on to 640 ms, then 1000 ms each; a successful
        // accept starts over.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)),
                           std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      if (on_error_) on_error_(c.error());
      return;
    }
    backoff = std::chrono::milliseconds(0);
    if (stopping_.load()) {
      ::close(*c);
      return;
    }
    (void)Take(*c);
  }
}

void SocketServer::Stop() {
  if (stopping_.exchange(true)) {
    if (accept_.joinable() && accept_.get_id() != std::this_thread::get_id()) accept_.join();
    return;
  }
  listener_.Close();
  // Joined before mu_ is taken, because Take may need the lock to finish. Afterwards the accept
  // loop adds no more streams to open_.
  if (accept_.joinable()) accept_.join();
  std::unique_lock<std::mutex> lock(mu_);
  for (const auto& s : open_) s->Close();
  cv_.wait(lock, [this] { return running_ == 0; });
}

std::optional<uid_t> PeerUID(int fd) {
  sockaddr_storage addr{};
  socklen_t alen = sizeof addr;
  // The socket's own address is enough to tell its family, even when it is unnamed.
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
