// A lock that one thread may take and another release: for locks whose
// release is handed out as a function and called wherever the work ends.
// Safe for concurrent use.
#pragma once

#include "base/mutex.h"

namespace vennic {

class HandoffLock {
 public:
  // Waits as long as needed.
  void Lock() {
    MutexLock lock(mu_);
    cv_.wait(lock, [&]() REQUIRES(mu_) { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      MutexLock lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace vennic
