#include "cluster/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/log.h"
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
  mutable std::mutex mu;
  std::condition_variable work_cv;     // a job was queued, or the pool stops
  std::condition_variable monitor_cv;  // the queue outgrew the workers, or the pool stops
  std::condition_variable done_cv;     // a worker ended, or a job came while stopping
  // Guarded by mu.
  std::deque<std::function<void()>> queue;
  size_t threads = 0;   // workers running
  size_t starting = 0;  // workers asked for and not yet running
  size_t waiting = 0;   // workers waiting for a job
  size_t peak = 0;
  uint64_t finished = 0;  // jobs done, for the starvation check
  bool stopping = false;
  bool monitor_running = false;

  // More jobs wait than workers are there to take them.
  bool Uncovered() const { return queue.size() > waiting + starting; }

  // Starts a thread of the pool's (mu held, let go meanwhile).
  bool StartLocked(std::unique_lock<std::mutex>& lock, void (State::*run)()) {
    lock.unlock();
    auto t = StartThread([self = shared_from_this(), run] { ((*self).*run)(); });
    lock.lock();
    if (!t.ok()) return false;
    t->detach();
    return true;
  }

  // One more worker. A refusal of the system leaves the job queued for
  // the monitor's next tick.
  void StartWorkerLocked(std::unique_lock<std::mutex>& lock) {
    ++starting;
    if (StartLocked(lock, &State::Work)) return;
    --starting;
    monitor_cv.notify_one();
  }

  // The monitor; a refusal is tried again at the next submit that needs it.
  void StartMonitorLocked(std::unique_lock<std::mutex>& lock) {
    monitor_running = true;
    if (StartLocked(lock, &State::Monitor)) return;
    monitor_running = false;
    done_cv.notify_all();
  }

  void Work() {
    current_pool = this;
    std::unique_lock lock(mu);
    --starting;
    peak = std::max(peak, ++threads);
    for (;;) {
      while (queue.empty() && !stopping) {
        ++waiting;
        bool woken = work_cv.wait_for(lock, opt.idle, [&] { return !queue.empty() || stopping; });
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

  // Takes the first job and runs it (mu held, let go meanwhile).
  void RunFirstLocked(std::unique_lock<std::mutex>& lock) {
    auto job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }

  void End() {  // mu held
    --threads;
    done_cv.notify_all();
  }

  void Monitor() {
    std::unique_lock lock(mu);
    Watch(lock);
    monitor_running = false;
    done_cv.notify_all();
  }

  // Ends once nothing needed watching for `idle`; the next submit that
  // needs it starts it again.
  void Watch(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (!monitor_cv.wait_for(lock, opt.idle, [&] { return stopping || Uncovered(); })) return;
      if (stopping) return;
      if (threads + starting < opt.core) {
        StartWorkerLocked(lock);  // the core, or one the system refused before
        if (threads + starting < opt.core) monitor_cv.wait_for(lock, opt.starve_tick, [&] { return stopping; });
        continue;
      }
      uint64_t seen = finished;
      monitor_cv.wait_for(lock, opt.starve_tick, [&] { return stopping; });
      if (stopping) return;
      if (Uncovered() && finished == seen && threads + starting < opt.max) StartWorkerLocked(lock);
    }
  }

  bool Submit(std::function<void()> job) {
    std::unique_lock lock(mu);
    queue.push_back(std::move(job));
    if (stopping) {
      work_cv.notify_one();
      done_cv.notify_all();
      return true;
    }
    if (waiting > 0) work_cv.notify_one();
    if (!Uncovered()) return true;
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
    std::unique_lock lock(mu);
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
  std::lock_guard lock(s_->mu);
  return s_->threads;
}

size_t WorkerPool::PeakThreads() const {
  std::lock_guard lock(s_->mu);
  return s_->peak;
}

}  // namespace vennic::cluster
