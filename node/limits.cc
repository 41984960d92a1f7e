// The limits control gives each app. They are kept in the node's settings
// as well, so that a container made after a daemon restart (the
// after-upgrade pass, a power-on of a missing container) gets the limits
// control set rather than none; an app without an entry has 0.
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "node/machine.h"
#include "store/store.h"

namespace vennic::node {

namespace {

// The setting that holds the three limit maps as one JSON object.
constexpr const char* kLimitsSetting = "app_limits";
constexpr const char* kMemoryKey = "memory_mb";
constexpr const char* kCPUKey = "cpu_milli";
constexpr const char* kDiskKey = "disk_mb";

int64_t Lookup(const std::map<std::string, int64_t>& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? 0 : it->second;
}

// Sets m[name]; whether that changed anything.
bool Put(std::map<std::string, int64_t>& m, const std::string& name, int64_t v) {
  auto [it, added] = m.try_emplace(name, v);
  if (added) return true;
  if (it->second == v) return false;
  it->second = v;
  return true;
}

Status ReadMap(const Json& j, const char* key, std::map<std::string, int64_t>* out) {
  if (!j.contains(key)) return Ok();
  const Json& m = j[key];
  if (!m.is_object()) return Errorf("{} is not an object", key);
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (!it.value().is_number_integer()) return Errorf("{} of {} is not an integer", key, it.key());
    (*out)[it.key()] = it.value().get<int64_t>();
  }
  return Ok();
}

}  // namespace

void Machine::SetMemoryLimit(const std::string& name, int64_t mb) {
  bool changed;
  {
    MutexLock lock(limits_mu_);
    changed = Put(memory_mb_, name, mb);
  }
  if (changed) saveLimits();
}

void Machine::SetCPULimit(const std::string& name, int64_t cpu_milli) {
  bool changed;
  {
    MutexLock lock(limits_mu_);
    changed = Put(cpu_milli_, name, cpu_milli);
  }
  if (changed) saveLimits();
}

void Machine::RecordDiskLimit(const std::string& name, int64_t mb) {
  bool changed;
  {
    MutexLock lock(limits_mu_);
    changed = Put(disk_mb_, name, mb);
  }
  if (changed) saveLimits();
}

int64_t Machine::MemoryLimit(const std::string& name) {
  MutexLock lock(limits_mu_);
  return Lookup(memory_mb_, name);
}

int64_t Machine::CPULimit(const std::string& name) {
  MutexLock lock(limits_mu_);
  return Lookup(cpu_milli_, name);
}

int64_t Machine::DiskLimit(const std::string& name) {
  MutexLock lock(limits_mu_);
  return Lookup(disk_mb_, name);
}

void Machine::saveLimits() {
  // The maps are read inside the save lock, so the last write holds the
  // latest maps.
  MutexLock save(limits_save_mu_);
  Json j = Json::object();
  {
    MutexLock lock(limits_mu_);
    j[kMemoryKey] = memory_mb_;
    j[kCPUKey] = cpu_milli_;
    j[kDiskKey] = disk_mb_;
  }
  if (auto st = store_->SetSetting(kLimitsSetting, DumpJSON(j)); !st.ok()) {
    log::Warn("Cannot store the app limits", {{"error", st.error()}});
  }
}

void Machine::restoreLimits() {
  auto text = store_->Setting(kLimitsSetting);
  if (!text.ok()) {
    log::Warn("Cannot read the stored app limits; they wait for control's next reconcile",
              {{"error", text.error()}});
    return;
  }
  // Never stored: a node that has not had a reconcile yet.
  if (text->empty()) return;
  std::map<std::string, int64_t> memory, cpu, disk;
  auto read = [&]() -> vennic::Status {
    VN_ASSIGN_OR_RETURN(Json j, ParseJSON(*text));
    if (!j.is_object()) return Error::New("not an object");
    VN_TRY(ReadMap(j, kMemoryKey, &memory));
    VN_TRY(ReadMap(j, kCPUKey, &cpu));
    return ReadMap(j, kDiskKey, &disk);
  };
  if (vennic::Status st = read(); !st.ok()) {
    log::Warn("Cannot read the stored app limits; they wait for control's next reconcile",
              {{"error", st.error()}});
    return;
  }
  {
    MutexLock lock(limits_mu_);
    memory_mb_ = std::move(memory);
    cpu_milli_ = std::move(cpu);
    disk_mb_ = std::move(disk);
  }
  limits_known_.Fire();
}

Machine::LimitsChange Machine::recordLimits(const api::AppDesired& d) {
  MutexLock lock(limits_mu_);
  LimitsChange c;
  c.memory_or_cpu =
      Lookup(memory_mb_, d.name) != d.memory_mb || Lookup(cpu_milli_, d.name) != d.cpu_milli;
  bool memory = Put(memory_mb_, d.name, d.memory_mb);
  bool cpu = Put(cpu_milli_, d.name, d.cpu_milli);
  bool disk = Put(disk_mb_, d.name, d.disk_mb);
  c.any = memory || cpu || disk;
  return c;
}

void Machine::limitsReceived(bool changed) {
  // The first time stored even when nothing changed, so that the next
  // start knows them.
  if (changed || !limits_known_.Fired()) saveLimits();
  limits_known_.Fire();
}

}  // namespace vennic::node
