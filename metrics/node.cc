/*
 * Turns host measurements and the store's app list into gauges of one process-wide registry,
 * beside a counter of commands. Sampling and counting reach the metrics through one lazily built
 * set of references, so whichever comes first registers them all. Loop takes a sample and hands
 * over to Refresh, which repeats until its context ends.
 */
#include "metrics/node.h"

#include <fmt/format.h>

#include "store/store.h"

namespace vennic::metrics {

namespace {

constexpr double kMB = 1000000;

// The references stay valid because the registry is never destroyed and never removes a metric.
struct NodeMetrics {
  Gauge& apps;
  Gauge& memory_used;
  Gauge& memory_total;
  Gauge& disk_used;
  Gauge& disk_total;
  Gauge& load1;
  Counter& execs;
};

// The static is initialised once even when several threads arrive together, and it is never
// deleted, so late callers during process exit still find it.
NodeMetrics& Node() {
  static NodeMetrics* m = [] {
    Registry& r = Default();
    return new NodeMetrics{
        r.NewGauge("vennic_node_apps", "Apps hosted on this node."),
        r.NewGauge("vennic_node_memory_used_bytes", "Used host memory."),
        r.NewGauge("vennic_node_memory_total_bytes", "Total host memory."),
        r.NewGauge("vennic_node_disk_used_bytes", "Used apps-pool disk."),
        r.NewGauge("vennic_node_disk_total_bytes", "Total apps-pool disk."),
        r.NewGauge("vennic_node_load1", "Host 1-minute load average."),
        r.NewCounter("vennic_node_execs_total", "Commands run in app containers on this node."),
    };
  }();
  return *m;
}

}  // namespace

Registry& Default() {
  static Registry* r = new Registry();  // lives until the process ends
  return *r;
}

void RegisterNode() { Node(); }

void CountExec() { Node().execs.Inc(); }

void Sample(stats::Interface& host, store::Store& store, const std::string& apps_dir) {
  NodeMetrics& m = Node();
  stats::Stats s = host.Measure(apps_dir);
  m.memory_used.Set(static_cast<double>(s.memory_used_mb) * kMB);
  m.memory_total.Set(static_cast<double>(s.memory_total_mb) * kMB);
  m.disk_used.Set(static_cast<double>(s.disk_used_mb) * kMB);
  m.disk_total.Set(static_cast<double>(s.disk_total_mb) * kMB);
  m.load1.Set(s.load1);
  auto apps = store.Apps();
  if (apps.ok()) m.apps.Set(static_cast<double>(apps->size()));
}

void Refresh(const Context& stop, stats::Interface& host, store::Store& store,
             const std::string& apps_dir, Duration interval) {
  // The deadline counts from the end of the previous sample: with a 15 s interval and a 2 s
  // sample, samples start 17 s apart.
  auto step = std::chrono::duration_cast<Context::Clock::duration>(interval);
  while (!stop.WaitUntil(Context::Clock::now() + step)) Sample(host, store, apps_dir);
}

void Loop(const Context& stop, stats::Interface& host, store::Store& store,
          const std::string& apps_dir, Duration interval) {
  Sample(host, store, apps_dir);
  Refresh(stop, host, store, apps_dir, interval);
}

}  // namespace vennic::metrics
