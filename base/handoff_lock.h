// A lock that one thread may take and another release: for locks whose
// release is handed out as a function and called wherever the work ends.
// Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vennic {

class HandoffLock {
 public:
  // Waits as long as needed.
  void Lock() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;  // guarded by mu_
};

}  // namespace vennic
