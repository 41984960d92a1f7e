/*
 * Keeps one version string for the whole process behind a mutex; Version copies it under the lock,
 * so callers hold independent text.
 */
#include "node/version.h"

#include "base/mutex.h"

namespace vennic::node {

namespace {
Mutex& Mu() {
  static Mutex mu;
  return mu;
}
std::string& Text() {
  static std::string* text = new std::string("dev");  // lives until the process ends
  return *text;
}
}  // namespace

std::string Version() {
  MutexLock lock(Mu());
  return Text();
}

void SetVersion(std::string version) {
  MutexLock lock(Mu());
  Text() = std::move(version);
}

}  // namespace vennic::node
