// Sending and receiving apps moved between nodes.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

Result<std::string> Machine::AppBaseUUID(const std::string& name, const std::string& id) {
  (void)name;
  (void)id;
  return ErrNotBuilt;
}

Result<bool> Machine::AppSubvolumeExists(const std::string& name, const std::string& id) {
  (void)name;
  (void)id;
  return ErrNotBuilt;
}

Result<bool> Machine::BaseExists(const std::string& base_uuid) {
  (void)base_uuid;
  return ErrNotBuilt;
}

vennic::Status Machine::SendAppSubvolume(const Context& ctx, const std::string& name, const std::string& id, Writer& out) {
  (void)ctx;
  (void)name;
  (void)id;
  (void)out;
  return ErrNotBuilt;
}

vennic::Status Machine::SendBaseSubvolume(const Context& ctx, const std::string& base_uuid, Writer& out) {
  (void)ctx;
  (void)base_uuid;
  (void)out;
  return ErrNotBuilt;
}

vennic::Status Machine::ReceiveApp(const Context& ctx, const api::ProvisionSpec& spec, Reader& stream) {
  (void)ctx;
  (void)spec;
  (void)stream;
  return ErrNotBuilt;
}

vennic::Status Machine::ReceiveBase(const Context& ctx, const std::string& base_uuid, Reader& stream) {
  (void)ctx;
  (void)base_uuid;
  (void)stream;
  return ErrNotBuilt;
}

}  // namespace vennic::node
