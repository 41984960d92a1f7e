// Use in tests above the firewall adapter that load no rules.

#include "system/nftables/testing/fake.h"

#include "base/mutex.h"

namespace vennic::nftables {

Status FakeService::Apply(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs) {
  MutexLock lock(mu_);
  calls_.push_back(Call{rules, proxy_addrs});
  if (fail_) return *fail_;
  return Ok();
}

std::vector<FakeService::Call> FakeService::calls() const {
  MutexLock lock(mu_);
  return calls_;
}

void FakeService::FailWith(std::optional<Error> err) {
  MutexLock lock(mu_);
  fail_ = std::move(err);
}

}  // namespace vennic::nftables
