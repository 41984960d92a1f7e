// A bounded pool of threads for the jobs a server hands out: up to a core
// sized to the machine started as jobs come, a hard maximum, and an
// unbounded FIFO of jobs, so a burst queues instead of starting a thread
// per job.
//
// A job may block for long (a terminal, an export): when every worker is
// busy and none finished a job within starve_tick, one more worker starts,
// up to max, so short jobs are not held up behind long ones for more than a
// tick. A worker (and the monitor that watches for starvation) that waits
// longer than `idle` for something to do ends, so the pool holds no thread
// at rest. A thread the system refuses to start is no failure while the
// pool has another: the job stays queued and the monitor's next tick tries
// again. When the system gives the pool no thread at all, Submit refuses
// the job.
//
// Safe for concurrent use. Jobs must not throw. The destructor lets the
// workers run what is queued (runs it itself when none is left) and waits
// for them; it may run inside one of the pool's own jobs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/duration.h"

namespace vennic::cluster {

struct PoolOptions {
  size_t core = 0;  // started without the starvation wait; 0: max(8, 4 x hardware_concurrency), never above max
  size_t max = 256;
  Duration starve_tick = std::chrono::milliseconds(10);
  Duration idle = std::chrono::seconds(30);
};

class WorkerPool {
 public:
  explicit WorkerPool(PoolOptions options = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the job; never blocks. False when no thread of the pool's is
  // there to run it and none could be started: the job was dropped.
  bool Submit(std::function<void()> job);
  // Workers alive now, and the most there ever were at once.
  size_t Threads() const;
  size_t PeakThreads() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vennic::cluster
