// Use in tests above the pre-flight checks that check no host.
//
// A stand-in for the pre-flight checks, for the layers above: records each
// call and answers with the error set for it. Safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "system/preflight/preflight.h"

namespace vennic::preflight {

class FakeService : public Interface {
 public:
  Status Check(const std::string& apps_dir) override;
  Status CheckHost() override;
  Status RequireBtrfs(const std::string& apps_dir) override;

  void FailHost(std::optional<Error> err);
  void FailBtrfs(std::optional<Error> err);
  // "Check /apps", "CheckHost", "RequireBtrfs /apps", in order.
  std::vector<std::string> calls() const;

 private:
  mutable Mutex mu_;
  std::optional<Error> host_ GUARDED_BY(mu_);
  std::optional<Error> btrfs_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace vennic::preflight
