// Use in tests above the host measurement that measure nothing.
//
// A stand-in for the host measurement, for the layers above: answers the
// record it was given and records the directories asked for. Safe for
// concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/mutex.h"
#include "system/stats/stats.h"

namespace vennic::stats {

class FakeService : public Interface {
 public:
  explicit FakeService(Stats answer = {}) : answer_(std::move(answer)) {}

  Stats Measure(const std::string& apps_dir) override {
    MutexLock lock(mu_);
    calls_.push_back(apps_dir);
    return answer_;
  }
  void set_answer(Stats s) {
    MutexLock lock(mu_);
    answer_ = std::move(s);
  }
  std::vector<std::string> calls() const {
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  mutable Mutex mu_;
  Stats answer_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace vennic::stats
