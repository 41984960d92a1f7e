// Deploy, power and restart of an app.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

Result<std::string> Machine::Up(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

Result<std::string> Machine::PowerOn(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

Result<std::string> Machine::Ensure(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::Down(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::Restart(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::RestartApp(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::StopApp(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::StartApp(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

Result<std::string> Machine::Status(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

Result<std::string> Machine::apply(const store::App& app, const std::optional<app::Config>& cfg, bool reload) {
  (void)app;
  (void)cfg;
  (void)reload;
  return ErrNotBuilt;
}

Result<std::string> Machine::up(const std::string& name, bool pre_snapshot) {
  (void)name;
  (void)pre_snapshot;
  return ErrNotBuilt;
}

Result<std::string> Machine::upLocked(const std::string& name, bool pre_snapshot) {
  (void)name;
  (void)pre_snapshot;
  return ErrNotBuilt;
}

Result<std::string> Machine::powerOn(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

vennic::Status Machine::startOrEnableUnit(const store::App& app) {
  (void)app;
  return ErrNotBuilt;
}

bool Machine::isActive(const std::string& name) {
  (void)name;
  return false;
}

vennic::Status Machine::signalAgent(const std::string& name, const std::string& signal) {
  (void)name;
  (void)signal;
  return ErrNotBuilt;
}

vennic::Status Machine::MountRawAppsView(const std::string& dir) {
  (void)dir;
  return ErrNotBuilt;
}

vennic::Status Machine::EnsureWorkspaceBase() { return ErrNotBuilt; }

void Machine::PruneOldWorkspaceImages() {}

}  // namespace vennic::node
