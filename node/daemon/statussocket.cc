/*
 * Gathers the node's status, turns it into JSON and back, and serves it over a Unix socket. One
 * field list per struct drives both writing and reading, so the two directions agree on key names.
 * A request passes the path and method checks in the handler, then NodeStatus builds a fresh
 * Status and ToJSON renders it. The handler holds plain pointers to the store and the limits, so
 * both must outlive the server.
 */
#include "node/daemon/statussocket.h"

#include "base/fields.h"
#include "base/log.h"
#include "cluster/http.h"
#include "store/store.h"

namespace vennic::node {

namespace status {

namespace {

// Encode and Read both run this list, each with its own io. The order of the calls is the order of
// the keys in the output, and VN_TRY stops at the first field that fails.
template <typename IO, typename R>
vennic::Status AppFields(IO& io, R& a) {
  VN_TRY(io.Omit("id", a.id));
  VN_TRY(io("name", a.name));
  VN_TRY(io.Omit("kind", a.kind));
  VN_TRY(io("uid", a.uid));
  VN_TRY(io("port", a.port));
  VN_TRY(io.Omit("memory_mb", a.memory_mb));
  VN_TRY(io.Omit("disk_mb", a.disk_mb));
  VN_TRY(io.Omit("deleted", a.deleted));
  return Ok();
}

// The list of apps is read and written apart: it is [] when empty, and its
// refusals have words of their own.
template <typename IO, typename R>
vennic::Status StatusFields(IO& io, R& s) {
  VN_TRY(io("node_id", s.node_id));
  VN_TRY(io("version", s.version));
  VN_TRY(io("control_url", s.control_url));
  VN_TRY(io("connected", s.connected));
  return Ok();
}

// A function template cannot be handed over as a value, so these generic lambdas wrap them and let
// each caller pick the io and record types.
constexpr auto kAppFields = [](auto& io, auto& r) { return AppFields(io, r); };
constexpr auto kStatusFields = [](auto& io, auto& r) { return StatusFields(io, r); };

}  // namespace

Json ToJSON(const Status& s) {
  Json j = fields::Encode(s, kStatusFields);
  Json apps = Json::array();
  for (const StatusApp& a : s.apps) apps.push_back(fields::Encode(a, kAppFields));
  // Set even when the loop added nothing, which gives [] rather than a missing key.
  j["apps"] = std::move(apps);
  return j;
}

Result<Status> FromJSON(const Json& j) {
  if (!j.is_object()) return Error::New("status: not a JSON object");
  Status s;
  VN_TRY(fields::Read(j, &s, kStatusFields));
  auto it = j.find("apps");
  // A missing or null list reads as no apps; another type is refused.
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Error::New("status: apps is not a list");
    for (const Json& o : *it) {
      if (!o.is_object()) return Error::New("status: an app is not a JSON object");
      StatusApp a;
      VN_TRY(fields::Read(o, &a, kAppFields));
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
    // Limits are looked up by app name, not by id.
    sa.memory_mb = limits.MemoryLimit(a.name);
    sa.disk_mb = limits.DiskLimit(a.name);
    // Soft-deleted apps stay in the list and are only marked.
    sa.deleted = !a.soft_deleted_at.IsZero();
    s.apps.push_back(std::move(sa));
  }
  // Read after the store and the limits, so the document is not one atomic snapshot.
  s.connected = link.Client() != nullptr;
  return s;
}

Result<std::unique_ptr<cluster::SocketServer>> ServeStatusSocket(
    const std::string& path, std::shared_ptr<const nodeconfig::Config> config, store::Store* store,
    LimitReader* limits, std::shared_ptr<link::ControlLink> link, const std::string& version,
    cluster::ServingCore core) {
  VN_ASSIGN_OR_RETURN(cluster::Listener listener, cluster::ListenSocket(path, 0600));
  // Copies the shared pointers and the version string, which keeps config and link alive after
  // this function returns.
  auto handle = [=](cluster::Request& req, cluster::ResponseWriter& w) {
    // The path is checked before the method, so a POST to an unknown path gets 404, not 405.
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
