// Use in tests above the firewall adapter that load no rules.
//
// A recording stand-in for the node firewall, for the layers above.
// Safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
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
  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::optional<Error> fail_ GUARDED_BY(mu_);
};

}  // namespace vennic::nftables
