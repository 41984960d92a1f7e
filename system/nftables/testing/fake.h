// Use in tests above the firewall adapter that load no rules.
//
// A recording stand-in for the node firewall, for the layers above.
// Safe for concurrent use.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system/nftables/nftables.h"

namespace vennic::nftables {

class FakeService : public Interface {
 public:
  struct Call {
    std::vector<Rule> rules;
    std::vector<std::string> proxy_addrs;
  };

  Status Apply(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs) override;

  std::vector<Call> calls() const;
  // Makes the following calls fail with err (nullopt: succeed again).
  void FailWith(std::optional<Error> err);

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;    // guarded by mu_
  std::optional<Error> fail_;  // guarded by mu_
};

}  // namespace vennic::nftables
