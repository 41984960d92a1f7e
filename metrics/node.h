// The node daemon's metrics: host memory, apps-pool disk and load, the
// number of apps, and the number of commands run in app containers. They
// live in one process-wide registry, registered on first use.
//
// The listener serves "/metrics" in the text exposition and answers every
// other path with a redirect to it; the sampling loop refreshes the host
// figures and the app count. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "cluster/fdstream.h"
#include "metrics/registry.h"
#include "system/stats/stats.h"

namespace vennic::store {
class Store;
}

namespace vennic::metrics {

// The process-wide registry, holding the node's metrics.
Registry& Default();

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

// The metrics listener on a TCP address ("host:port", "[v6]:port", ":port"
// for every address). Each request's header must be complete within
// header_time of the connection or of the answer before it.
class Server {
 public:
  // Scrapes served at once; further connections are closed at once.
  static constexpr size_t kMaxConns = 32;

  // Listens and serves in threads of its own; an empty address gives no
  // server and no error.
  static Result<std::unique_ptr<Server>> Serve(const std::string& address,
                                               Duration header_time = std::chrono::seconds(5));
  ~Server();
  // The bound address ("127.0.0.1:9100").
  const std::string& Address() const { return address_; }
  void Close();

 private:
  Server(std::string address, std::unique_ptr<cluster::SocketServer> server)
      : address_(std::move(address)), server_(std::move(server)) {}
  std::string address_;
  std::unique_ptr<cluster::SocketServer> server_;
};

}  // namespace vennic::metrics
