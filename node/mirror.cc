// The registry mirror, heartbeats, the callbacks to control and the after-upgrade pass.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

vennic::Status Machine::Sync(const api::SyncState& state) {
  (void)state;
  return ErrNotBuilt;
}

api::Heartbeat Machine::Heartbeat() {
  return {};
}

void Machine::notifyPower(const std::string& name, bool powered_off) {
  (void)name;
  (void)powered_off;
}

void Machine::notifyUsage(const std::string& name, int64_t disk_kb) {
  (void)name;
  (void)disk_kb;
}

void Machine::ResetSyncSeq() {}

Result<std::vector<std::string>> Machine::RestartStaleAgents(const std::string& version) {
  (void)version;
  return ErrNotBuilt;
}

}  // namespace vennic::node
