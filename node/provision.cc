// Provisioning and deprovisioning of apps.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

vennic::Status Machine::Provision(const api::ProvisionSpec& spec) {
  (void)spec;
  return ErrNotBuilt;
}

void Machine::Deprovision(const api::DeprovisionSpec& spec) {
  (void)spec;
}

void Machine::awaitTeardown(const std::string& name) {
  (void)name;
}

vennic::Status Machine::createUserAndKeys(const api::ProvisionSpec& spec) {
  (void)spec;
  return ErrNotBuilt;
}

void Machine::provisionRollback(const api::ProvisionSpec& spec) {
  (void)spec;
}

}  // namespace vennic::node
