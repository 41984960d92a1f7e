/*
 * Runs a single thread in Loop that waits in epoll with the lock free, then runs the callbacks of
 * reported descriptors, then those of due timers, each through RunLocked. Other threads change the
 * maps and the heap under mu_ and write to the eventfd when the wait must end early. Watches and
 * timers draw their ids from one counter, and an id no longer in its map means the callback was
 * withdrawn.
 */
#include "cluster/reactor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cluster/limits.h"

namespace vennic::cluster {

namespace {
// next_id_ starts at 1, so no watch can get this id.
constexpr Reactor::Id kWakeID = 0;
}  // namespace

Result<std::shared_ptr<Reactor>> Reactor::Start() {
  std::shared_ptr<Reactor> r(new Reactor());
  r->epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!r->epoll_) return Error::Sys("epoll_create1", errno);
  r->wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake_) return Error::Sys("eventfd", errno);
  epoll_event ev{};
  // Not one-shot, unlike the watches: it must report every wake without being rearmed.
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeID;
  if (::epoll_ctl(r->epoll_.get(), EPOLL_CTL_ADD, r->wake_.get(), &ev) != 0) {
    return Error::Sys("epoll_ctl", errno);
  }
  // The thread holds the reactor by a plain pointer: the destructor joins it.
  VN_ASSIGN_OR_RETURN(r->thread_, StartThread([p = r.get()] { p->Loop(); }));
  // No callback can read this too early, as none can be registered before Start returns.
  r->thread_id_ = r->thread_.get_id();
  return r;
}

Reactor::~Reactor() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

void Reactor::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

// A closure may hold what calls on the reactor as it goes: every one is let
// go with the lock free (its holder declared before the lock).
Result<Reactor::Id> Reactor::Watch(int fd, uint32_t events, EventFn f) {
  std::shared_ptr<EventFn> refused;
  MutexLock lock(mu_);
  Id id = next_id_++;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  // The id, not a pointer: an event that comes after Unwatch then finds no entry instead of freed
  // memory.
  ev.data.u64 = id;
  // Entered before the descriptor is armed: its first event finds it.
  watched_.emplace(id, Watched{fd, std::make_shared<EventFn>(std::move(f))});
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Saved first, since the clean-up below may change errno.
    int e = errno;
    refused = std::move(watched_[id].f);
    watched_.erase(id);
    return Error::Sys("epoll_ctl", e);
  }
  return id;
}

bool Reactor::Rearm(Id id, uint32_t events) {
  MutexLock lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return false;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = id;
  // What is already pending is reported again at once, so bytes left unread need no new arrival.
  return ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &ev) == 0;
}

void Reactor::Unwatch(Id id) {
  std::shared_ptr<EventFn> f;
  MutexLock lock(mu_);
  auto it = watched_.find(id);
  if (it == watched_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  f = std::move(it->second.f);
  watched_.erase(it);
}

Reactor::Id Reactor::At(TimePoint t, TimerFn f) {
  MutexLock lock(mu_);
  Id id = next_id_++;
  timers_.emplace(id, std::make_shared<TimerFn>(std::move(f)));
  heap_.push(Deadline{t, id});
  // The thread waits past it: told to look again.
  if (t < wakes_at_) {
    // Lowered here so that a later deadline set before the thread looks again, say 200 ms after
    // one at 100 ms, writes no second wake.
    wakes_at_ = t;
    lock.unlock();
    Wake();
  }
  return id;
}

void Reactor::Cancel(Id id) {
  std::shared_ptr<TimerFn> f;
  MutexLock lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  f = std::move(it->second);
  timers_.erase(it);
  // A heap cannot drop entries from its middle. With 30 live timers a rebuild comes at 65 entries,
  // with 100 at 201, so its cost is spread over many cancels.
  if (heap_.size() > 64 && heap_.size() > 2 * timers_.size()) {
    std::vector<Deadline> live;
    live.reserve(timers_.size());
    while (!heap_.empty()) {
      if (timers_.contains(heap_.top().id)) live.push_back(heap_.top());
      heap_.pop();
    }
    heap_ = decltype(heap_)(std::greater<>(), std::move(live));
  }
}

void Reactor::Sync() {
  if (std::this_thread::get_id() == thread_id_) return;
  MutexLock lock(mu_);
  if (!running_) return;
  // Counted, because running_ may be true again for the next callback by the time this thread
  // wakes; ran_ going from 7 to 8 shows that the one seen here has ended.
  uint64_t seen = ran_;
  ran_cv_.wait(lock, [&]() REQUIRES(mu_) { return ran_ != seen; });
}

void Reactor::RunLocked(MutexLock& lock, const std::function<void()>& f) {
  running_ = true;
  lock.unlock();
  f();
  lock.lock();
  running_ = false;
  ++ran_;
  ran_cv_.notify_all();
}

int Reactor::TimeoutLocked() {
  while (!heap_.empty() && !timers_.contains(heap_.top().id)) heap_.pop();
  wakes_at_ = heap_.empty() ? TimePoint::max() : heap_.top().t;
  if (wakes_at_ == TimePoint::max()) return -1;
  // Cut to whole milliseconds: 2.4 ms left gives 2, so a wait of 3; 5 ms overdue gives -4, clamped
  // to 0.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wakes_at_ - std::chrono::steady_clock::now());
  // Rounded up: woken before the deadline, it would only wait again.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 1 << 30));
}

void Reactor::Loop() {
  epoll_event events[64];
  MutexLock lock(mu_);
  while (!stopping_) {
    int timeout = TimeoutLocked();
    // A wake sent between here and epoll_wait is not lost: the eventfd's count stays until read
    // and ends the wait at once.
    lock.unlock();
    int n = ::epoll_wait(epoll_.get(), events, 64, timeout);
    lock.lock();
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n && !stopping_; ++i) {
      Id id = events[i].data.u64;
      if (id == kWakeID) {
        // Reading sets the count back to zero; left unread, it would end every later wait at once.
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof count);
        continue;
      }
      auto it = watched_.find(id);
      if (it == watched_.end()) continue;
      std::shared_ptr<EventFn> f = it->second.f;
      uint32_t got = events[i].events;
      // The closure is let go inside the call, so Sync waits for its destructor as well.
      RunLocked(lock, [&] {
        (*f)(got);
        f.reset();
      });
    }
    // Read once per round, so a timer that keeps setting itself for a later moment cannot keep the
    // descriptors from their turn.
    auto now = std::chrono::steady_clock::now();
    while (!stopping_ && !heap_.empty() && heap_.top().t <= now) {
      Id id = heap_.top().id;
      heap_.pop();
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;
      std::shared_ptr<TimerFn> f = std::move(it->second);
      // Gone from the map before it runs: a Cancel from now on finds nothing and does not stop it.
      timers_.erase(it);
      RunLocked(lock, [&] {
        (*f)();
        f.reset();
      });
    }
  }
}

}  // namespace vennic::cluster
