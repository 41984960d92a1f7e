// The status socket: a root-only Unix socket on which the running daemon
// answers GET "/v1/status" with one JSON document: who this node is,
// whether a link to control is up, and every app placed here with the
// limits control last set. Nothing is cached; each request reads the
// database, the limits and the link holder at that moment.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cluster/socket_server.h"
#include "node/config/config.h"
#include "node/link/control.h"
#include "node/machine.h"

namespace vennic::store {
class Store;
}

namespace vennic::node {

inline constexpr const char* kStatusSocket = "/run/vennic/node/node.sock";

namespace status {

struct StatusApp {
  std::string id;    // "id", left out when empty
  std::string name;  // "name"
  std::string kind;  // "kind", left out when empty ("chat" for a chat workspace)
  int64_t uid = 0;   // "uid"
  int64_t port = 0;  // "port"
  int64_t memory_mb = 0;  // "memory_mb", left out when 0
  int64_t disk_mb = 0;    // "disk_mb", left out when 0
  bool deleted = false;   // "deleted", left out when false

  bool operator==(const StatusApp&) const = default;
};

struct Status {
  std::string node_id;      // "node_id"
  std::string version;      // "version"
  std::string control_url;  // "control_url"
  bool connected = false;   // "connected"
  std::vector<StatusApp> apps;  // "apps", by name; [] when none

  bool operator==(const Status&) const = default;
};

Json ToJSON(const Status& s);
Result<Status> FromJSON(const Json& j);

}  // namespace status

// The document at this moment: the apps by name with their limits from
// limits, connected while the link holder has a client.
Result<status::Status> NodeStatus(const nodeconfig::Config& config, store::Store& store,
                                  LimitReader& limits, const link::ControlLink& link,
                                  const std::string& version);

// What the status socket takes on: only root reaches it, and one status
// command asks once.
inline constexpr size_t kStatusSocketMaxConns = 16;
inline constexpr size_t kStatusSocketMaxPerUID = 16;
inline constexpr auto kStatusSocketIdle = std::chrono::seconds(10);

// Listens at path (directory 0755, the socket 0600) and answers GET
// "/v1/status"; every other path 404, another method 405. Served on the
// daemon's shared reactor and workers where `core` holds them.
Result<std::unique_ptr<cluster::SocketServer>> ServeStatusSocket(
    const std::string& path, std::shared_ptr<const nodeconfig::Config> config, store::Store* store,
    LimitReader* limits, std::shared_ptr<link::ControlLink> link, const std::string& version,
    cluster::ServingCore core = {});

}  // namespace vennic::node
