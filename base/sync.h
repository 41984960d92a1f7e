// Small concurrency helpers shared by the daemon's loops and the machine.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/mutex.h"

namespace vennic {

// A one-shot signal: once fired, it stays fired.
class Latch {
 public:
  void Fire();
  bool Fired() const;
  // Waits until fired or ctx ends; true when fired.
  bool Wait(const Context& ctx) const;

 private:
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool fired_ GUARDED_BY(mu_) = false;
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
  mutable Mutex mu_;
  CondVar cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace vennic
