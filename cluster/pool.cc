#include "cluster/pool.h"

#include <algorithm>
#include <deque>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "cluster/limits.h"

namespace vennic::cluster {
namespace {
// The pool whose worker this thread is, if any.
thread_local const void* current_pool = nullptr;
}  // namespace

struct WorkerPool::State : std::enable_shared_from_this<WorkerPool::State> {
  explicit State(PoolOptions o) : opt(o) {
    if (opt.max == 0) opt.max = 1;
    if (opt.core == 0) {
      opt.core = std::max<size_t>(8, 4 * static_cast<size_t>(std::thread::hardware_concurrency()));
    }
    opt.core = std::min(opt.core, opt.max);
  }

  PoolOptions opt;
  mutable Mutex mu;
  CondVar work_cv;     // a job was queued, or the pool stops
  CondVar monitor_cv;  // the queue outgrew the workers, or the pool stops
  CondVar done_cv;     // a worker ended, or a job came while stopping
  std::deque<std::function<void()>> queue GUARDED_BY(mu);
  size_t threads GUARDED_BY(mu) = 0;   // workers running
  size_t starting GUARDED_BY(mu) = 0;  // workers asked for and not yet running
  size_t waiting GUARDED_BY(mu) = 0;   // workers waiting for a job
  size_t peak GUARDED_BY(mu) = 0;
  uint64_t finished GUARDED_BY(mu) = 0;  // jobs done, for the starvation check
  bool stopping GUARDED_BY(mu) = false;
  bool monitor_running GUARDED_BY(mu) = false;

  // More jobs wait than workers are there to take them.
  bool Uncovered() const REQUIRES(mu) { return queue.size() > waiting + starting; }

  // Starts a thread of the pool's (mu let go meanwhile). Unchecked inside:
  // the analysis cannot follow the caller's lock let go and taken again.
  bool StartLocked(MutexLock& lock, void (State::*run)()) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    lock.unlock();
    auto t = StartThread([self = shared_from_this(), run] { ((*self).*run)(); });
    lock.lock();
    if (!t.ok()) return false;
    t->detach();
    return true;
  }

  // One more worker. A refusal of the system leaves the job queued for
  // the monitor's next tick.
  void StartWorkerLocked(MutexLock& lock) REQUIRES(mu) {
    ++starting;
    if (StartLocked(lock, &State::Work)) return;
    --starting;
    monitor_cv.notify_one();
  }

  // The monitor; a refusal is tried again at the next submit that needs it.
  void StartMonitorLocked(MutexLock& lock) REQUIRES(mu) {
    monitor_running = true;
    if (StartLocked(lock, &State::Monitor)) return;
    monitor_running = false;
    done_cv.notify_all();
  }

  void Work() {
    current_pool = this;
    MutexLock lock(mu);
    --starting;
    peak = std::max(peak, ++threads);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++waiting;
        bool woken = work_cv.wait_for(lock, opt.idle,
                                      [&]() REQUIRES(mu) { return !queue.empty() || stopping; });
        --waiting;
        if (!woken) {  // idle for long: the pool shrinks back to nothing at rest
          End();
          return;
        }
      }
      if (queue.empty()) break;  // stopping, and nothing left
      RunFirstLocked(lock);
      ++finished;
    }
    End();
  }

  // Takes the first job and runs it (mu let go meanwhile). Unchecked inside,
  // as StartLocked.
  void RunFirstLocked(MutexLock& lock) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    auto job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }

  void End() REQUIRES(mu) {
    --threads;
    done_cv.notify_all();
  }

  void Monitor() {
    MutexLock lock(mu);
    Watch(lock);
    monitor_running = false;
    done_cv.notify_all();
  }

  // Ends once nothing needed watching for `idle`; the next submit that
  // needs it starts it again.
  void Watch(MutexLock& lock) REQUIRES(mu) {
    for (;;) {
      if (!monitor_cv.wait_for(lock, opt.idle,
                               [&]() REQUIRES(mu) { return stopping || Uncovered(); })) return;
      if (stopping) return;
      if (threads + starting < opt.core) {
        StartWorkerLocked(lock);  // the core, or one the system refused before
        if (threads + starting < opt.core) {
          monitor_cv.wait_for(lock, opt.starve_tick, [&]() REQUIRES(mu) { return stopping; });
        }
        continue;
      }
      uint64_t seen = finished;
      monitor_cv.wait_for(lock, opt.starve_tick, [&]() REQUIRES(mu) { return stopping; });
      if (stopping) return;
      if (Uncovered() && finished == seen && threads + starting < opt.max) StartWorkerLocked(lock);
    }
  }

  bool Submit(std::function<void()> job) {
    MutexLock lock(mu);
    queue.push_back(std::move(job));
    if (stopping) {
      work_cv.notify_one();
      done_cv.notify_all();
      return true;
    }
    if (!Uncovered()) {
      // A waiting worker takes it. Woken after the lock is let go, so that
      // it does not wake only to wait for the lock.
      lock.unlock();
      work_cv.notify_one();
      return true;
    }
    if (waiting > 0) work_cv.notify_one();
    if (!monitor_running) StartMonitorLocked(lock);
    if (threads + starting < opt.core) {
      StartWorkerLocked(lock);
    } else {
      monitor_cv.notify_one();
    }
    if (threads + starting > 0 || monitor_running) return true;
    // No thread of the pool's is left to run it or to try again later:
    // the caller refuses what the job stands for rather than leave it
    // waiting for a submit that may never come.
    auto refused = std::move(queue.back());
    queue.pop_back();
    lock.unlock();
    refused = nullptr;
    return false;
  }

  // Lets the workers run what is queued and waits for them to end; runs
  // the queue itself once none is left. `self` is 1 when called from one
  // of them, which is then left to end on its own.
  void Stop() {
    MutexLock lock(mu);
    stopping = true;
    work_cv.notify_all();
    monitor_cv.notify_all();
    const size_t self = current_pool == this ? 1 : 0;
    for (;;) {
      bool alone = threads + starting <= self;
      if (alone && !queue.empty()) {
        RunFirstLocked(lock);
        continue;
      }
      if (alone && !monitor_running) return;
      done_cv.wait(lock);
    }
  }
};

WorkerPool::WorkerPool(PoolOptions options) : s_(std::make_shared<State>(options)) {}

WorkerPool::~WorkerPool() { s_->Stop(); }

bool WorkerPool::Submit(std::function<void()> job) { return s_->Submit(std::move(job)); }

size_t WorkerPool::Threads() const {
  MutexLock lock(s_->mu);
  return s_->threads;
}

size_t WorkerPool::PeakThreads() const {
  MutexLock lock(s_->mu);
  return s_->peak;
}

}  // namespace vennic::cluster
