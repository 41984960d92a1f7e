// The node daemon's metrics: host memory, apps-pool disk and load, the
// number of apps, and the number of commands run in app containers. They
// live in one process-wide registry, registered on first use; the sampling
// loop refreshes the host figures and the app count. The listener that
// serves them is metrics/server.h. Safe for concurrent use.
#pragma once

#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "metrics/registry.h"
#include "system/stats/stats.h"

namespace vennic::store {
class Store;
}

namespace vennic::metrics {

// The process-wide registry, holding the node's metrics.
Registry& Default();

// Registers the node's metrics in Default() unless they already are, so
// that the first exposition shows every one.
void RegisterNode();

// Counts one command run in an app container ("vennic_node_execs_total");
// the exec path calls it for every command, with or without a listener.
void CountExec();

// One sample: the host figures of the file system of apps_dir (each MB
// figure times 1 000 000) and the number of app rows. When the apps cannot
// be listed, the app count keeps its previous value.
void Sample(stats::Interface& host, store::Store& store, const std::string& apps_dir);

// Samples every interval, the first time one interval from now, until stop
// ends. Logs nothing.
void Refresh(const Context& stop, stats::Interface& host, store::Store& store,
             const std::string& apps_dir, Duration interval = std::chrono::seconds(15));

// Samples at once, then as Refresh does.
void Loop(const Context& stop, stats::Interface& host, store::Store& store,
          const std::string& apps_dir, Duration interval = std::chrono::seconds(15));

}  // namespace vennic::metrics
