// The holder of the node's client to control, and the callbacks that the
// machine posts through it.
//
// The client is present while a link is up (the transport hands it over
// when the handshake succeeds and withdraws it when the link ends) and
// absent in between. The app-socket relay sends through Client(); the
// status socket reports the node connected when there is one.
//
// Callbacks are fire-and-forget: posted as JSON to "/callback/<kind>" on
// the caller's thread, dropped with a warning while disconnected, failures
// and refusals logged; nothing is queued, retried or reported back.
//
// Safe for concurrent use: the lock guards only the client pointer, so a
// slow callback never holds up another one or the relay.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "cluster/http.h"
#include "node/api/agent.h"
#include "store/snapshot.h"

namespace vennic::link {

class ControlLink final : public api::ControlSink {
 public:
  // With no client.
  ControlLink() = default;

  // Stores the client of a new link, or none when it has ended.
  void SetClient(std::shared_ptr<cluster::HttpClient> client);
  // The current client; none while disconnected.
  std::shared_ptr<cluster::HttpClient> Client() const;

  // "power": {"name", "powered_off"}.
  void PowerChanged(const std::string& name, bool powered_off) override;
  // "snapshots": {"name", "snapshots"}; an empty list is written as null.
  void SnapshotsChanged(const std::string& name, const std::vector<store::Snapshot>& snapshots) override;
  // "usage": {"name", "used_kb"}.
  void UsageChanged(const std::string& name, int64_t disk_kb) override;

 private:
  void Post(std::string_view kind, const Json& body);

  mutable Mutex mu_;
  std::shared_ptr<cluster::HttpClient> client_ GUARDED_BY(mu_);
};

}  // namespace vennic::link
