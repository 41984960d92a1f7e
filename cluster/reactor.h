// One thread that waits for every idle connection and every deadline of the
// servers that share it: an epoll set, an eventfd that wakes it, and a heap
// of deadlines. Callbacks run on that thread, one at a time, and must never
// block (they look at their own state, hand work to a pool and return).
//
// Watches are one-shot: a descriptor reports one event, then stays quiet
// until Rearm. Unwatch and Cancel never wait, so they may be called under a
// lock that a callback takes too; a callback already on its way may still
// run once afterwards, so its owner checks its own state, and calls Sync
// (outside its locks) before it frees what the callbacks touch.
//
// Safe for concurrent use. The destructor stops the thread; nothing may be
// watched then.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace vennic::cluster {

class Reactor {
 public:
  using Id = uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;
  using EventFn = std::function<void(uint32_t events)>;
  using TimerFn = std::function<void()>;

  // Starts the thread; an error when the system refuses the descriptors or
  // the thread.
  static Result<std::shared_ptr<Reactor>> Start();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Waits once for `events` (EPOLLIN, EPOLLRDHUP, ...) on fd; f gets what
  // came. An error when the descriptor cannot be watched.
  Result<Id> Watch(int fd, uint32_t events, EventFn f);
  // Waits once more, for `events`; false when that failed.
  bool Rearm(Id id, uint32_t events);
  // Stops watching; the descriptor must still be open.
  void Unwatch(Id id);

  // Calls f once t has come.
  Id At(TimePoint t, TimerFn f);
  void Cancel(Id id);

  // Returns once no callback that started before the call is still running
  // (at once on the reactor's own thread).
  void Sync();

 private:
  Reactor() = default;
  void Loop();
  int TimeoutLocked() REQUIRES(mu_);
  void Wake();
  // Runs one callback as the running one (mu_ let go meanwhile). Unchecked
  // inside: the analysis cannot follow the caller's lock let go and taken
  // again.
  void RunLocked(MutexLock& lock, const std::function<void()>& f) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  struct Watched {
    int fd;
    std::shared_ptr<EventFn> f;
  };
  struct Deadline {
    TimePoint t;
    Id id;
    bool operator>(const Deadline& o) const { return t > o.t || (t == o.t && id > o.id); }
  };

  UniqueFd epoll_;
  UniqueFd wake_;
  std::thread thread_;
  std::thread::id thread_id_;

  Mutex mu_;
  CondVar ran_cv_;  // a callback ended
  bool stopping_ GUARDED_BY(mu_) = false;
  Id next_id_ GUARDED_BY(mu_) = 1;
  std::unordered_map<Id, Watched> watched_ GUARDED_BY(mu_);
  std::unordered_map<Id, std::shared_ptr<TimerFn>> timers_ GUARDED_BY(mu_);
  // Cancelled deadlines stay in the heap until they come up or the heap is
  // rebuilt (once they outnumber the live ones).
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> heap_ GUARDED_BY(mu_);
  TimePoint wakes_at_ GUARDED_BY(mu_) = TimePoint::max();  // what the thread's wait ends at
  bool running_ GUARDED_BY(mu_) = false;
  uint64_t ran_ GUARDED_BY(mu_) = 0;  // callbacks finished
};

}  // namespace vennic::cluster
