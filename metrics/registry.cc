/*
 * Keeps gauges and counters by name and writes them out as Prometheus text. Registering and
 * exposing share one lock, but updating a metric does not take it, so an exposition can mix values
 * from before and after a sample running meanwhile.
 */
#include "metrics/registry.h"

#include <cmath>

#include <fmt/format.h>

#include "base/mutex.h"

namespace vennic::metrics {

namespace {

// Help texts escape backslashes and line breaks.
std::string EscapeHelp(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Counter::Add(double d) { value_.fetch_add(d); }

Gauge& Registry::NewGauge(const std::string& name, const std::string& help) {
  MutexLock lock(mu_);
  Family& f = families_[name];
  if (!f.gauge) {
    f.help = help;
    f.gauge = std::make_unique<Gauge>();
  }
  // Usable after the lock is released: the metric sits on the heap and families are never erased.
  return *f.gauge;
}

Counter& Registry::NewCounter(const std::string& name, const std::string& help) {
  MutexLock lock(mu_);
  Family& f = families_[name];
  if (!f.counter) {
    f.help = help;
    f.counter = std::make_unique<Counter>();
  }
  return *f.counter;
}

std::string Registry::Expose() const {
  MutexLock lock(mu_);
  std::string out;
  for (const auto& [name, f] : families_) {
    double v = f.gauge ? f.gauge->Value() : f.counter->Value();
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{} {}\n", name, EscapeHelp(f.help), name,
                       f.gauge ? "gauge" : "counter", name, FormatValue(v));
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The bound also keeps the cast within int64_t: 3.0 becomes "3", while 1e300 is whole but falls
  // through to the general format.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  return fmt::format("{}", v);
}

}  // namespace vennic::metrics
