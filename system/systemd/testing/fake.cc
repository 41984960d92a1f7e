// Use in tests above the systemd adapter that start no units.

#include "system/systemd/testing/fake.h"

#include <fnmatch.h>

#include "base/mutex.h"

namespace vennic::systemd {
namespace {

// systemctl's own failure text for a failed command.
run::Output Failure(const run::Args& args, const Error& cause, std::string text = "") {
  // Fills text and out alike, so a caller reading either field sees what the command printed
  // before it failed. Both stay empty for an injected failure.
  run::Output o;
  o.text = text;
  o.out = text;
  o.status = run::CommandError(args, cause, text);
  return o;
}

}  // namespace

// Replaces the whole unit, which lets a test put in a state that no operation here produces, such
// as "failed".
void FakeSystemd::SetUnit(const std::string& name, Unit unit) {
  MutexLock lock(mu_);
  units_[name] = std::move(unit);
}

// Looks up with find because operator[] would enter the unknown name, and IsEnabled and ListUnits
// would then answer differently.
FakeSystemd::Unit FakeSystemd::Get(const std::string& name) const {
  MutexLock lock(mu_);
  auto it = units_.find(name);
  return it == units_.end() ? Unit{} : it->second;
}

void FakeSystemd::SetStatusText(const std::string& name, std::string text) {
  MutexLock lock(mu_);
  status_[name] = std::move(text);
}

// An enabled of 1 sets the flag, 0 clears it and -1 leaves it alone; a null state keeps the state.
// Start passes -1 and "active", so a disabled unit becomes active and stays disabled.
vennic::Status FakeSystemd::Change(const std::string& op, const std::string& unit, int enabled,
                                   const char* state) {
  if (auto injected = log_.Enter(op, {unit})) return *injected;
  MutexLock lock(mu_);
  // Enters an unknown unit with its defaults. Starting one therefore turns IsEnabled from true to
  // false, as the unit is now known and its flag is unset.
  Unit& u = units_[unit];
  if (enabled >= 0) u.enabled = enabled == 1;
  if (state != nullptr) u.state = state;
  return Ok();
}

vennic::Status FakeSystemd::EnableNow(const std::string& unit) {
  return Change("EnableNow", unit, 1, "active");
}
vennic::Status FakeSystemd::DisableNow(const std::string& unit) {
  return Change("DisableNow", unit, 0, "inactive");
}
vennic::Status FakeSystemd::Start(const std::string& unit) { return Change("Start", unit, -1, "active"); }
vennic::Status FakeSystemd::Stop(const std::string& unit) { return Change("Stop", unit, -1, "inactive"); }
vennic::Status FakeSystemd::Restart(const std::string& unit) {
  return Change("Restart", unit, -1, "active");
}

// Moves only a failed unit to "inactive"; an active one stays active and an unknown one is not
// entered.
vennic::Status FakeSystemd::ResetFailed(const std::string& unit) {
  if (auto injected = log_.Enter("ResetFailed", {unit})) return *injected;
  MutexLock lock(mu_);
  auto it = units_.find(unit);
  if (it != units_.end() && it->second.state == "failed") it->second.state = "inactive";
  return Ok();
}

run::Output FakeSystemd::IsActive(Duration limit, const std::vector<std::string>& units) {
  (void)limit;
  run::Args args = {"systemctl", "is-active"};
  args.insert(args.end(), units.begin(), units.end());
  if (auto injected = log_.Enter("IsActive", units)) return Failure(args, *injected);
  std::string words;
  // One unit that is not active fails the whole call, yet each still gets its line: an active a
  // and an unknown b give "active\ninactive\n" with exit status 3. An empty list succeeds with no
  // text.
  bool all_active = true;
  {
    MutexLock lock(mu_);
    for (const auto& u : units) {
      auto it = units_.find(u);
      std::string state = it == units_.end() ? "inactive" : it->second.state;
      all_active = all_active && state == "active";
      words += state + "\n";
    }
  }
  if (!all_active) return Failure(args, Error::New("exit status 3").WithExitStatus(3), words);
  return run::Output{.text = words, .out = words};
}

bool FakeSystemd::IsEnabled(const std::string& unit) {
  if (log_.Enter("IsEnabled", {unit})) return true;
  MutexLock lock(mu_);
  auto it = units_.find(unit);
  // systemctl fails for a unit it does not know, which reads as enabled.
  return it == units_.end() || it->second.enabled;
}

run::Output FakeSystemd::ListUnits(const std::string& pattern) {
  if (auto injected = log_.Enter("ListUnits", {pattern})) {
    return Failure({"systemctl", "list-units", pattern, "--all", "--no-legend", "--plain"}, *injected);
  }
  MutexLock lock(mu_);
  std::string text;
  for (const auto& [name, u] : units_) {
    // A name without a dot counts as a service, so "web" is matched and printed as "web.service".
    std::string full = name.find('.') == std::string::npos ? name + ".service" : name;
    // fnmatch returns 0 on a match. Pattern "web" fails against "web.service" as it stands and
    // matches once ".service" is added; "web*" matches at once.
    if (::fnmatch(pattern.c_str(), full.c_str(), 0) != 0 &&
        ::fnmatch((pattern + ".service").c_str(), full.c_str(), 0) != 0) {
      continue;
    }
    std::string sub = u.state == "active" ? "running" : u.state == "failed" ? "failed" : "dead";
    text += full + " loaded " + u.state + " " + sub + " " + full + "\n";
  }
  return run::Output{.text = text, .out = text};
}

run::Output FakeSystemd::Status(const std::string& unit) {
  if (auto injected = log_.Enter("Status", {unit})) {
    return Failure({"systemctl", "status", "--no-pager", unit}, *injected);
  }
  MutexLock lock(mu_);
  auto it = status_.find(unit);
  std::string text = it == status_.end() ? "" : it->second;
  return run::Output{.text = text, .out = text};
}

}  // namespace vennic::systemd
