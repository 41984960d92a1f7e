// Use in tests above the SSH key writer that write no keys.

#include "system/ssh/testing/fake.h"

#include "base/mutex.h"

namespace vennic::ssh {

Status FakeService::WriteAuthorizedKeys(const ConfinedDir& home, const std::string& account,
                                        const std::vector<std::string>& keys) {
  bool write_through;
  {
    // The lock covers the recording and the two settings and ends with this block, so the real
    // write below runs without it.
    MutexLock lock(mu_);
    calls_.push_back(Call{home.path(), account, keys});
    // The call is already recorded here, so failed writes show up in calls() too. A set failure
    // wins over write-through.
    if (fail_) return *fail_;
    write_through = write_through_;
  }
  if (write_through) return Service().WriteAuthorizedKeys(home, account, keys);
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

void FakeService::set_write_through(bool on) {
  MutexLock lock(mu_);
  write_through_ = on;
}

}  // namespace vennic::ssh
