// The app-state cache: what control asks often and for many apps at once
// (is the container up, does the app inside run, how much memory and CPU it
// uses), measured in one sweep over all apps and kept for questions that
// allow some age.
#include <fcntl.h>

#include <chrono>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "system/run/process.h"
#include "node/machine.h"
#include "store/store.h"

namespace vennic::node {


namespace {

// Followed by the app's identifier, not its name, so the rest must be looked up in the store.
constexpr std::string_view kContainerPrefix = "vennic-app-";
constexpr std::string_view kStateFile = "log/state";
constexpr size_t kStateFileCap = 64;
constexpr auto kSampleReuse = std::chrono::seconds(5);

// Takes an optional sign and then digits to the end; on false *out is left alone. INT64_MIN is
// refused, as the digits are gathered as a positive number before the sign is applied.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
    if (s.size() == 1) return false;
  }
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Checked before multiplying, since signed overflow is undefined. With v at 922337203685477580
    // a digit 7 still fits and an 8 is refused.
    if (v > (INT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? -v : v;
  return true;
}

// The pieces are views into text, which must outlive them. Empty lines in the middle keep their
// place, but a final newline adds no piece.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

// ---- CPU meter ----

int64_t CPUMeter::Percent(const std::string& name, Duration cpu_time, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = samples_.find(name);
  if (it != samples_.end()) {
    const Sample& last = it->second;
    auto age = now - last.at;
    // A sample under five seconds old is answered again and stays the base, so frequent questions
    // do not shrink the interval measured over. CPU time below the stored value means the counter
    // started again, and skips this.
    if (cpu_time >= last.cpu_time && age >= Duration::zero() && age < kSampleReuse) {
      return last.percent;
    }
  }
  int64_t percent = 0;
  if (it != samples_.end()) {
    const Sample& last = it->second;
    auto elapsed = std::chrono::duration_cast<Duration>(now - last.at);
    if (elapsed > Duration::zero() && cpu_time >= last.cpu_time) {
      double gained = std::chrono::duration<double>(cpu_time - last.cpu_time).count();
      double secs = std::chrono::duration<double>(elapsed).count();
      // One busy core is 100: 9 s gained over 6 s give 150. Adding 0.5 before the cut rounds 12.5
      // up to 13.
      percent = static_cast<int64_t>(gained / secs * 100 + 0.5);
    }
  }
  // Stored even when percent stayed 0 for want of a usable base, so that the next call has one.
  samples_[name] = Sample{.cpu_time = cpu_time, .at = now, .percent = percent};
  return percent;
}

void CPUMeter::Keep(const std::set<std::string>& names) {
  MutexLock lock(mu_);
  std::erase_if(samples_, [&](const auto& kv) { return names.count(kv.first) == 0; });
}

// ---- seeding and refreshing ----

void Machine::SeedStates() {
  auto apps = store_->Apps();
  if (!apps.ok()) {
    log::Warn("Cannot list apps to seed states", {{"error", apps.error()}});
    return;
  }
  MutexLock lock(state_mu_);
  for (const auto& a : *apps) {
    // An entry already here may have been measured, so the guess must not replace it.
    if (state_cache_.count(a.name) > 0) continue;
    api::State s;
    if (!a.powered_off) {
      s.running = true;
      s.app_running = true;
      s.app_state = "running";
    }
    state_cache_[a.name] = s;
  }
}

// Lets one refresh run at a time; a second caller returns at once and may find the cache still
// old. The lock is let go while the store, systemd and podman are asked, so slow commands do not
// hold up readers.
void Machine::refreshLocal() {
  {
    MutexLock lock(state_mu_);
    if (state_refreshing_) return;
    state_refreshing_ = true;
  }
  auto apps = store_->Apps();
  if (!apps.ok()) {
    log::Warn("Cannot list apps for state refresh", {{"error", apps.error()}});
    MutexLock lock(state_mu_);
    // Without this no later refresh would start. The old entries and their time stay and go on
    // ageing.
    state_refreshing_ = false;
    return;
  }
  std::vector<std::string> names;
  names.reserve(apps->size());
  for (const auto& a : *apps) names.push_back(a.name);
  auto measured = measureStates(names);
  MutexLock lock(state_mu_);
  // Replacing the whole map drops apps that left the store. The time changes under the same lock,
  // so no reader pairs new entries with the old time.
  state_cache_ = std::move(measured);
  state_fresh_ = std::chrono::steady_clock::now();
  state_refreshing_ = false;
}

std::map<std::string, std::string> Machine::nameByID() {
  std::map<std::string, std::string> out;
  auto apps = store_->Apps();
  if (!apps.ok()) {
    log::Warn("Cannot list apps to map ids to names", {{"error", apps.error()}});
    return out;
  }
  for (const auto& a : *apps) out[a.id] = a.name;
  return out;
}

std::map<std::string, api::State> Machine::measureStates(const std::vector<std::string>& names) {
  std::map<std::string, api::State> result;
  if (names.empty()) return result;
  const Duration limit = timing_.command_limit;
  std::map<std::string, std::string> by_id = nameByID();
  // The identifier of each asked name; the name itself when the store has
  // no such app.
  std::map<std::string, std::string> id_of;
  for (const auto& [id, name] : by_id) id_of[name] = id;
  auto id_for = [&](const std::string& name) {
    auto it = id_of.find(name);
    return it == id_of.end() || it->second.empty() ? name : it->second;
  };
  // The pointer returned leads into by_id, so that map must not change while it is in use.
  auto app_of = [&](std::string_view container) -> const std::string* {
    if (!container.starts_with(kContainerPrefix)) return nullptr;
    auto it = by_id.find(std::string(container.substr(kContainerPrefix.size())));
    return it == by_id.end() ? nullptr : &it->second;
  };

  // 1. Container start times.
  std::map<std::string, int64_t> started;
  if (auto text = services_.Container->RunningStartTimes(limit); text.ok()) {
    for (std::string_view line : Lines(*text)) {
      line = TrimSpace(line);
      size_t bar = line.find('|');
      if (bar == std::string_view::npos) continue;
      std::string_view cname = line.substr(0, bar);
      std::string_view when = TrimSpace(line.substr(bar + 1));
      if (cname.empty() || when.empty()) continue;
      const std::string* app = app_of(cname);
      int64_t t = 0;
      if (app == nullptr || !ParseInt64(when, &t)) continue;
      started[*app] = t;
    }
  }

  // 2. Unit activity, one call for all; only the output counts.
  std::vector<std::string> units;
  units.reserve(names.size());
  for (const auto& n : names) units.push_back(workspace::UnitName(id_for(n)));
  // systemctl prints one word per unit in the order asked, which ties words[i] to names[i] below.
  run::Output active = services_.Systemd->IsActive(limit, units);
  std::vector<std::string_view> words = Lines(TrimSpace(active.text));
  if (TrimSpace(active.text).empty()) words.clear();

  // 3. Each app's state.
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    bool unit_running = i < words.size() && TrimSpace(words[i]) == "active";
    ProcessState ps = processStateIn(appFilesByID(id_for(name)));
    api::State s;
    s.running = unit_running;
    s.app_running = unit_running && ps.word == "running";
    // The file outlasts the run that wrote it, so its word counts only while the unit is active.
    s.app_state = unit_running ? ps.word : "";
    auto st = started.find(name);
    s.started_at = st == started.end() ? 0 : st->second;
    s.app_started_at = ps.modified_ms;
    result[name] = s;
  }

  // 4. and 5. Usage.
  auto raw = services_.Container->Stats(limit);
  if (raw.ok()) {
    auto stats = podman::ParseStats(*raw);
    if (stats.ok()) {
      std::set<std::string> sampled;
      auto now = CPUMeter::Clock::now();
      for (const auto& st : *stats) {
        const std::string* app = app_of(st.name);
        if (app == nullptr) continue;
        int64_t percent = st.cpu_percent;
        if (st.cpu_time > Duration::zero()) {
          percent = cpu_.Percent(*app, st.cpu_time, now);
          sampled.insert(*app);
        }
        // Stats is not limited to names, so this may add an app that was not asked about, with
        // usage filled in and the other fields at their defaults.
        api::State& s = result[*app];
        s.memory_mb = st.memory_mb;
        s.cpu_percent = percent;
      }
      // Forgets apps that gave no CPU time in this sweep. A failed Stats call does not get here,
      // so it costs no app its base.
      cpu_.Keep(sampled);
    }
  }
  return result;
}

Machine::ProcessState Machine::TEST_AppProcessState(const std::string& name) {
  auto home = AppFiles(name);
  if (!home.ok()) return {};  // unknown, as for a home without a state file
  return processStateIn(*home);
}

Machine::ProcessState Machine::processStateIn(const homefs::Dir& home) {
  auto root = homefs_.OpenRoot(home);
  if (!root.ok()) return {};
  auto content = homefs_.ReadCapped(root->get(), kStateFile, kStateFileCap);
  if (!content.ok()) return {};
  ProcessState ps;
  ps.word = std::string(TrimSpace(*content));
  // The time of the file read, looked up beneath the home again.
  if (auto fd = OpenBeneath(root->get(), kStateFile, O_PATH); fd.ok()) {
    // An O_PATH descriptor cannot read but is enough for fstat. If this lookup fails, the word is
    // kept and the time stays 0.
    if (auto st = Fstat(fd->get(), kStateFile); st.ok()) {
      ps.modified_ms = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000 +
                       static_cast<int64_t>(st->st_mtim.tv_nsec) / 1000000;
    }
  }
  return ps;
}

// ---- questions ----

std::optional<std::map<std::string, api::State>> Machine::fromCache(
    const std::vector<std::string>& names, Duration max_age) {
  MutexLock lock(state_mu_);
  // Unset until a first refresh has finished, which keeps seeded guesses from passing as
  // measurements.
  if (!state_fresh_) return std::nullopt;
  if (std::chrono::steady_clock::now() - *state_fresh_ > max_age) return std::nullopt;
  std::map<std::string, api::State> out;
  for (const auto& n : names) {
    auto it = state_cache_.find(n);
    // One missing name fails the whole question, so the caller never gets an answer with gaps.
    if (it == state_cache_.end()) return std::nullopt;
    out[n] = it->second;
  }
  return out;
}

std::map<std::string, api::State> Machine::States(const std::vector<std::string>& names,
                                                  Duration max_age) {
  if (max_age > Duration::zero()) {
    if (auto hit = fromCache(names, max_age)) return *std::move(hit);
    refreshLocal();
    // Can miss again when another refresh is still running or a name is not in the store; the
    // question then runs a sweep of its own, whose result is not cached.
    if (auto hit = fromCache(names, max_age)) return *std::move(hit);
  }
  return measureStates(names);
}

std::optional<api::State> Machine::TEST_MeasuredState(const std::string& name) {
  MutexLock lock(state_mu_);
  auto it = state_cache_.find(name);
  if (it == state_cache_.end()) return std::nullopt;
  return it->second;
}

void Machine::stateChanged(const std::string& name) {
  {
    MutexLock lock(state_mu_);
    state_cache_.erase(name);
  }
  std::function<void(const std::string&)> observer;
  {
    MutexLock lock(observer_mu_);
    // Copied so that the observer runs with neither lock held and can call back into the machine.
    observer = on_state_changed_;
  }
  if (observer) observer(name);
  followups_.Go([this] {
    for (int i = 0; i < timing_.followup_rounds; ++i) {
      // Waits first, so the first refresh comes one interval after the change. A true result means
      // life_ has ended, and the remaining rounds are dropped.
      if (life_.WaitUntil(Context::Clock::now() + timing_.followup_interval)) return;
      refreshLocal();
    }
  });
}

void Machine::StateLoop(const Context& stop) {
  log::Info("Starting app state loop", {{"interval", timing_.loop_interval}});
  for (;;) {
    refreshLocal();
    if (stop.WaitUntil(Context::Clock::now() + timing_.loop_interval)) break;
  }
  log::Info("Stopping app state loop");
}

}  // namespace vennic::node
