#include "node/version.h"

#include <mutex>

namespace vennic::node {

namespace {
std::mutex version_mu;
std::string& VersionText() {
  static std::string text = "dev";  // guarded by version_mu
  return text;
}
}  // namespace

std::string Version() {
  std::lock_guard lock(version_mu);
  return VersionText();
}

void SetVersion(std::string text) {
  std::lock_guard lock(version_mu);
  VersionText() = std::move(text);
}

}  // namespace vennic::node
