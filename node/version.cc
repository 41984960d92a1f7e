#include "node/version.h"

#include <mutex>

namespace vennic::node {

namespace {
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
std::string& Text() {
  static std::string* text = new std::string("dev");  // lives until the process ends
  return *text;
}
}  // namespace

std::string Version() {
  std::lock_guard<std::mutex> lock(Mu());
  return Text();
}

void SetVersion(std::string version) {
  std::lock_guard<std::mutex> lock(Mu());
  Text() = std::move(version);
}

}  // namespace vennic::node
