// Use in tests above the host measurement that measure nothing.
//
// A stand-in for the host measurement, for the layers above: answers the
// record it was given and records the directories asked for. Safe for
// concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "system/stats/stats.h"

namespace vennic::stats {

class FakeService : public Interface {
 public:
  explicit FakeService(Stats answer = {}) : answer_(std::move(answer)) {}

  Stats Measure(const std::string& apps_dir) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(apps_dir);
    return answer_;
  }
  void set_answer(Stats s) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(s);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  Stats answer_;                    // guarded by mu_
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace vennic::stats
