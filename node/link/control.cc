/*
 * Turns events on the machine into small JSON records and posts them over whichever client the
 * link has at that moment. The callbacks differ only in the record they build; all of them end in
 * Post, which takes the client, sends on the calling thread and turns every bad outcome into a log
 * line.
 */
#include "node/link/control.h"

#include "base/log.h"
#include "base/mutex.h"

namespace vennic::link {

// A Post under way holds its own reference, so replacing or clearing the client here does not
// destroy it during that request.
void ControlLink::SetClient(std::shared_ptr<cluster::HttpClient> client) {
  MutexLock lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<cluster::HttpClient> ControlLink::Client() const {
  MutexLock lock(mu_);
  return client_;
}

void ControlLink::PowerChanged(const std::string& name, bool powered_off) {
  Json j = Json::object();
  j["name"] = name;
  j["powered_off"] = powered_off;
  Post("power", j);
}

void ControlLink::SnapshotsChanged(const std::string& name, const std::vector<store::Snapshot>& snapshots) {
  Json j = Json::object();
  j["name"] = name;
  if (snapshots.empty()) {
    j["snapshots"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& s : snapshots) list.push_back(store::SnapshotToJSON(s));
    j["snapshots"] = std::move(list);
  }
  Post("snapshots", j);
}

void ControlLink::UsageChanged(const std::string& name, int64_t disk_kb) {
  Json j = Json::object();
  j["name"] = name;
  j["used_kb"] = disk_kb;
  Post("usage", j);
}

void ControlLink::Post(std::string_view kind, const Json& body) {
  std::shared_ptr<cluster::HttpClient> client = Client();
  if (!client) {
    log::Warn("Dropping control callback; not connected", {{"kind", kind}});
    return;
  }
  cluster::ClientRequest req;
  req.method = "POST";
  // The kind goes into the path as it stands, so a new one must need no escaping: "usage" gives
  // "/callback/usage".
  req.url = "http://control/callback/" + std::string(kind);
  req.headers.set("Content-Type", "application/json");
  req.body = DumpJSON(body);
  auto resp = client->Do(std::move(req));
  if (!resp.ok()) {
    log::Warn("Control callback failed", {{"kind", kind}, {"error", resp.error()}});
    return;
  }
  // Only 200 counts as accepted; a 204 would be logged as refused too.
  if (resp->status != 200) {
    log::Warn("Control callback refused", {{"kind", kind}, {"status", resp->StatusText()}});
  }
  // The answer's body is closed unread when resp goes.
}

}  // namespace vennic::link
