// Exec, terminals and logs.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

Result<api::ExecResult> Machine::Exec(const std::string& name, const std::string& command, Duration limit) {
  (void)name;
  (void)command;
  (void)limit;
  return ErrNotBuilt;
}

Result<std::unique_ptr<api::TerminalSession>> Machine::Terminal(const std::string& name) {
  (void)name;
  return ErrNotBuilt;
}

Result<std::string> Machine::Logs(const std::string& name, int64_t lines) {
  (void)name;
  (void)lines;
  return ErrNotBuilt;
}

Result<std::string> Machine::SystemLogs(int64_t lines) {
  (void)lines;
  return ErrNotBuilt;
}

}  // namespace vennic::node
