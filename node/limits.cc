// The limits control gives each app, held in memory only: empty after a
// start until control's next reconcile; an app without an entry has 0.
#include "node/machine.h"

namespace vennic::node {

namespace {

int64_t Lookup(const std::map<std::string, int64_t>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

void Machine::SetMemoryLimit(const std::string& name, int64_t mb) {
  std::lock_guard lock(mu_);
  memory_mb_[name] = mb;
}

void Machine::SetCPULimit(const std::string& name, int64_t cpu_milli) {
  std::lock_guard lock(mu_);
  cpu_milli_[name] = cpu_milli;
}

void Machine::RecordDiskLimit(const std::string& name, int64_t mb) {
  std::lock_guard lock(mu_);
  disk_mb_[name] = mb;
}

int64_t Machine::MemoryLimit(const std::string& name) {
  std::lock_guard lock(mu_);
  return Lookup(memory_mb_, name);
}

int64_t Machine::CPULimit(const std::string& name) {
  std::lock_guard lock(mu_);
  return Lookup(cpu_milli_, name);
}

int64_t Machine::DiskLimit(const std::string& name) {
  std::lock_guard lock(mu_);
  return Lookup(disk_mb_, name);
}

}  // namespace vennic::node
