// Small concurrency helpers shared by the daemon's loops and the machine.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"

namespace vennic {

// A one-shot signal: once fired, it stays fired.
class Latch {
 public:
  void Fire();
  bool Fired() const;
  // Waits until fired or ctx ends; true when fired.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

// Counts running tasks and lets a caller wait until none runs.
class TaskGroup {
 public:
  // Runs fn on a thread of its own, counted until it returns; nothing once
  // closed.
  void Go(std::function<void()> fn);
  // Counts the caller in until Leave; false once closed.
  bool Enter();
  void Leave();
  void Wait();
  // Lets nothing more in, then waits for what runs.
  void CloseAndWait();
  int Running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int running_ = 0;      // guarded by mu_
};

}  // namespace vennic
