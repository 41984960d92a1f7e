// Use in tests above the pre-flight checks that check no host.

#include "system/preflight/testing/fake.h"

#include "base/mutex.h"

namespace vennic::preflight {

Status FakeService::Check(const std::string& apps_dir) {
  MutexLock lock(mu_);
  // Recorded before the outcome is chosen, so a call that fails is listed too.
  calls_.push_back("Check " + apps_dir);
  // With both errors set, the host one wins and the btrfs one stays hidden.
  if (host_) return *host_;
  if (btrfs_) return *btrfs_;
  return Ok();
}

Status FakeService::CheckHost() {
  MutexLock lock(mu_);
  calls_.push_back("CheckHost");
  if (host_) return *host_;
  return Ok();
}

Status FakeService::RequireBtrfs(const std::string& apps_dir) {
  MutexLock lock(mu_);
  calls_.push_back("RequireBtrfs " + apps_dir);
  if (btrfs_) return *btrfs_;
  return Ok();
}

void FakeService::FailHost(std::optional<Error> err) {
  MutexLock lock(mu_);
  // Stays in force for later calls until replaced; nullopt clears it.
  host_ = std::move(err);
}

void FakeService::FailBtrfs(std::optional<Error> err) {
  MutexLock lock(mu_);
  btrfs_ = std::move(err);
}

std::vector<std::string> FakeService::calls() const {
  MutexLock lock(mu_);
  // Copied under the lock, so later calls don't change the caller's list.
  return calls_;
}

}  // namespace vennic::preflight
