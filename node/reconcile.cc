// The reconcile of desired state and the leftover pass.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

std::vector<std::string> Machine::Reconcile(const std::optional<api::DesiredState>& desired) {
  (void)desired;
  return {};
}

}  // namespace vennic::node
