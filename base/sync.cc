#include "base/sync.h"

#include <thread>

namespace vennic {

void Latch::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Latch::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool Latch::Wait(const Context& ctx) const {
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ || ctx.Done(); });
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
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++running_;
  return true;
}

void TaskGroup::Leave() {
  std::lock_guard lock(mu_);
  // Notified under the lock: a waiter may destroy the group as soon as it
  // sees zero.
  if (--running_ == 0) cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void TaskGroup::CloseAndWait() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  Wait();
}

int TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace vennic
