#include "node/daemon/statussocket.h"

#include "base/log.h"
#include "cluster/http.h"
#include "store/store.h"

namespace vennic::node {

namespace status {

Json ToJSON(const Status& s) {
  Json j = Json::object();
  j["node_id"] = s.node_id;
  j["version"] = s.version;
  j["control_url"] = s.control_url;
  j["connected"] = s.connected;
  Json apps = Json::array();
  for (const StatusApp& a : s.apps) {
    Json o = Json::object();
    PutIfNotEmpty(o, "id", a.id);
    o["name"] = a.name;
    PutIfNotEmpty(o, "kind", a.kind);
    o["uid"] = a.uid;
    o["port"] = a.port;
    PutIfNotZero(o, "memory_mb", a.memory_mb);
    PutIfNotZero(o, "disk_mb", a.disk_mb);
    PutIfTrue(o, "deleted", a.deleted);
    apps.push_back(std::move(o));
  }
  j["apps"] = std::move(apps);
  return j;
}

Result<Status> FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("status: not a JSON object");
  Status s;
  VN_TRY(ReadJSON(j, "node_id", &s.node_id));
  VN_TRY(ReadJSON(j, "version", &s.version));
  VN_TRY(ReadJSON(j, "control_url", &s.control_url));
  VN_TRY(ReadJSON(j, "connected", &s.connected));
  auto it = j.find("apps");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("status: apps is not a list");
    for (const Json& o : *it) {
      if (!o.is_object()) return Error::New("status: an app is not a JSON object");
      StatusApp a;
      VN_TRY(ReadJSON(o, "id", &a.id));
      VN_TRY(ReadJSON(o, "name", &a.name));
      VN_TRY(ReadJSON(o, "kind", &a.kind));
      VN_TRY(ReadJSON(o, "uid", &a.uid));
      VN_TRY(ReadJSON(o, "port", &a.port));
      VN_TRY(ReadJSON(o, "memory_mb", &a.memory_mb));
      VN_TRY(ReadJSON(o, "disk_mb", &a.disk_mb));
      VN_TRY(ReadJSON(o, "deleted", &a.deleted));
      s.apps.push_back(std::move(a));
    }
  }
  return s;
}

}  // namespace status

Result<status::Status> NodeStatus(const nodeconfig::Config& config, store::Store& store,
                                  LimitReader& limits, const link::ControlLink& link,
                                  const std::string& version) {
  VN_ASSIGN_OR_RETURN(std::vector<store::App> apps, store.Apps());
  status::Status s;
  s.node_id = config.node_id;
  s.version = version;
  s.control_url = config.control_url;
  for (const store::App& a : apps) {
    status::StatusApp sa;
    sa.id = a.id;
    sa.name = a.name;
    sa.kind = a.kind;
    sa.uid = a.uid;
    sa.port = a.port;
    sa.memory_mb = limits.MemoryLimit(a.name);
    sa.disk_mb = limits.DiskLimit(a.name);
    sa.deleted = !a.soft_deleted_at.IsZero();
    s.apps.push_back(std::move(sa));
  }
  s.connected = link.Client() != nullptr;
  return s;
}

Result<std::unique_ptr<cluster::SocketServer>> ServeStatusSocket(
    const std::string& path, std::shared_ptr<const nodeconfig::Config> config, store::Store* store,
    LimitReader* limits, std::shared_ptr<link::ControlLink> link, const std::string& version,
    cluster::ServingCore core) {
  VN_ASSIGN_OR_RETURN(cluster::Listener listener, cluster::ListenSocket(path, 0600));
  auto handle = [=](cluster::Request& req, cluster::ResponseWriter& w) {
    if (req.path != "/v1/status") {
      w.Header().set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.WriteString("404 page not found\n");
      return;
    }
    if (req.method != "GET") {
      w.Header().set("Allow", "GET");
      w.Header().set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(405);
      (void)w.WriteString("Method Not Allowed\n");
      return;
    }
    auto s = NodeStatus(*config, *store, *limits, *link, version);
    if (!s.ok()) {
      w.Header().set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      (void)w.WriteString(s.error().message() + "\n");
      return;
    }
    w.Header().set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.WriteString(DumpJSON(status::ToJSON(*s)) + "\n");
  };
  cluster::ServerOptions options;
  options.limits = {kStatusSocketMaxConns, kStatusSocketMaxPerUID};
  options.peer = [](int fd) -> std::optional<uint64_t> { return cluster::PeerUID(fd); };
  options.name = "status socket";
  options.idle = kStatusSocketIdle;
  options.core = std::move(core);
  auto server = std::make_unique<cluster::SocketServer>(
      std::move(listener), [handle](cluster::SocketStream&) -> cluster::Handler { return handle; },
      [path](const Error& err) {
        log::Warn("Status socket server failed", {{"socket", path}, {"error", err}});
      },
      std::move(options));
  return server;
}

}  // namespace vennic::node
