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
  // Recorded; like the real service, they fail until an Apply succeeded,
  // and a failed one leaves them failing until the next.
  Status Add(const Rule& rule) override;
  Status Remove(int port) override;

  // The Apply calls, the whole loads.
  std::vector<Call> calls() const;
  std::vector<Rule> adds() const;
  std::vector<int> removes() const;
  // The rules the table holds: the last Apply's, with the Adds and
  // Removes since (both failed ones changing nothing).
  std::vector<Rule> rules() const;
  // Makes the following calls fail with err (nullopt: succeed again).
  void FailWith(std::optional<Error> err);
  // Makes the following Add and Remove calls fail with err.
  void FailElementsWith(std::optional<Error> err);

 private:
  Status ElementResult() REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<Call> calls_ GUARDED_BY(mu_);
  std::vector<Rule> adds_ GUARDED_BY(mu_);
  std::vector<int> removes_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
  std::vector<Rule> table_ GUARDED_BY(mu_);
  std::optional<Error> fail_ GUARDED_BY(mu_);
  std::optional<Error> fail_elements_ GUARDED_BY(mu_);
};

}  // namespace vennic::nftables
