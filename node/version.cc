#include "node/version.h"

#include <mutex>

namespace vennic::node {

namespace {
std::mutex version_mu;
std::string version_text = "dev";  // guarded by version_mu
}  // namespace

std::string Version() {
  std::lock_guard lock(version_mu);
  return version_text;
}

void SetVersion(std::string text) {
  std::lock_guard lock(version_mu);
  version_text = std::move(text);
}

}  // namespace vennic::node
