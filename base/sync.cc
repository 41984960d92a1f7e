#include "base/sync.h"

#include <thread>

#include "base/mutex.h"

namespace vennic {

void Latch::Fire() {
  {
    MutexLock lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Latch::Fired() const {
  MutexLock lock(mu_);
  return fired_;
}

bool Latch::Wait(const Context& ctx) const {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return fired_ || ctx.Done(); });
  return fired_;
}

void TaskGroup::Go(std::function<void()> fn) {
  if (!Enter()) return;
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // its captures go before the group may
    Leave();
  }).detach();
}

bool TaskGroup::Enter() {
  MutexLock lock(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void TaskGroup::Leave() {
  MutexLock lock(mu_);
  // Notified under the lock: a waiter may destroy the group as soon as it
  // sees zero.
  if (--running_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  MutexLock lock(mu_);
  cv_.wait(lock, [&]() REQUIRES(mu_) { return running_ == 0; });
}

void TaskGroup::CloseAndWait() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  Wait();
}

int TaskGroup::Running() const {
  MutexLock lock(mu_);
  return running_;
}

}  // namespace vennic
