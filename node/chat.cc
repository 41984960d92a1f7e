// Chat workspaces.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

vennic::Status Machine::ReleaseChatRuntime(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::PrepareServing(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::ensureChatWorkspace(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

Result<std::vector<std::string>> Machine::ReleaseLeakedChatRuntimes() { return ErrNotBuilt; }

}  // namespace vennic::node
