// Use in tests above the firewall adapter that load no rules.

#include "system/nftables/testing/fake.h"

#include "base/mutex.h"

namespace vennic::nftables {

Status FakeService::Apply(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs) {
  MutexLock lock(mu_);
  // Recorded before the outcome is decided, so calls() also lists the loads that failed.
  calls_.push_back(Call{rules, proxy_addrs});
  loaded_ = !fail_;
  if (fail_) return *fail_;
  table_ = rules;
  return Ok();
}

Status FakeService::Add(const Rule& rule) {
  MutexLock lock(mu_);
  adds_.push_back(rule);
  // An error returns here, after adds_ took the rule but before table_ does.
  VN_TRY(ElementResult());
  table_.push_back(rule);
  return Ok();
}

Status FakeService::Remove(int port) {
  MutexLock lock(mu_);
  removes_.push_back(port);
  VN_TRY(ElementResult());
  // Erases every rule on the port; a port with no rule changes nothing and still gives Ok.
  std::erase_if(table_, [port](const Rule& r) { return r.port == port; });
  return Ok();
}

// Decides the result of an Add or Remove. fail_elements_ wins over fail_, and either one clears
// loaded_: after FailElementsWith(err), one Add and FailElementsWith(nullopt), the next Add still
// fails, now with the error below.
Status FakeService::ElementResult() {
  if (fail_elements_ || fail_) loaded_ = false;
  if (fail_elements_) return *fail_elements_;
  if (fail_) return *fail_;
  if (!loaded_) return Error::New("the firewall table has no whole load of this process to change");
  return Ok();
}

std::vector<Rule> FakeService::rules() const {
  MutexLock lock(mu_);
  return table_;
}

std::vector<Rule> FakeService::adds() const {
  MutexLock lock(mu_);
  return adds_;
}

std::vector<int> FakeService::removes() const {
  MutexLock lock(mu_);
  return removes_;
}

void FakeService::FailElementsWith(std::optional<Error> err) {
  MutexLock lock(mu_);
  fail_elements_ = std::move(err);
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
