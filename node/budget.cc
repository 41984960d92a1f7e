// Disk budgets and the quota sweeps.
#include "base/log.h"
#include "node/machine.h"

namespace vennic::node {

namespace {
const Error ErrNotBuilt = Error::Shared("not available yet");
}  // namespace

void Machine::SetDiskLimit(const std::string& name, int64_t mb) {
  (void)name;
  (void)mb;
}

vennic::Status Machine::ensureBudget(const store::App& app) {
  (void)app;
  return ErrNotBuilt;
}

vennic::Status Machine::assignToGroup(const std::string& subvolume, const std::string& group) {
  (void)subvolume;
  (void)group;
  return ErrNotBuilt;
}

void Machine::destroyBudgetGently(int64_t uid) {
  (void)uid;
}

void Machine::EnableDiskBudgets() {}

vennic::Status Machine::RefreshDiskUsage() { return ErrNotBuilt; }

void Machine::DiskUsageLoop(const Context& stop) { (void)stop; }

void Machine::SweepStaleQgroups() {}

void Machine::QgroupSweepLoop(Duration period, const Context& stop) {
  (void)period;
  (void)stop;
}

}  // namespace vennic::node
