// The listener of the node daemon's metrics (metrics/node.h): it serves
// "/metrics" in the text exposition and answers every other path with a
// redirect to it. Safe for concurrent use.
#pragma once

#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "cluster/socket_server.h"

namespace vennic::metrics {

// The metrics listener on a TCP address ("host:port", "[v6]:port", ":port"
// for every address). Each request's header must be complete within
// header_time of the connection or of the answer before it.
class Server {
 public:
  // Scrapes served at once; further connections are closed at once.
  static constexpr size_t kMaxConns = 32;
  static constexpr auto kHeaderTime = std::chrono::seconds(5);

  // Listens and serves on the reactor and workers of `core`, or on its own
  // where it holds none; an empty address gives no server and no error.
  static Result<std::unique_ptr<Server>> Serve(const std::string& address,
                                               Duration header_time = kHeaderTime,
                                               cluster::ServingCore core = {});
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
