// The loopback container API: a TCP listener whose every connection is
// forwarded, byte for byte and in both directions, to the app socket, so an
// app reaches the same HTTP API on 127.0.0.1 as on the Unix socket. Each
// direction is copied as it arrives (long and streamed replies flow as they
// are sent) and an end of input on one side is passed on as a half-close of
// the other. The node identifies the app by the socket peer, which is the
// supervisor.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace vennic::agent {

inline constexpr const char* kContainerAPIAddr = "127.0.0.1:2586";
inline constexpr const char* kAppSocket = "/run/vennic/vennic.sock";

class Forwarder {
 public:
  explicit Forwarder(std::string socket_path);
  ~Forwarder();  // stops
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Binds and listens on "host:port" (port 0 picks a free one).
  Status Listen(const std::string& addr);
  uint16_t port() const;
  // Serves on a background thread until Stop. A listener that fails is
  // logged ("Container API loopback listener stopped").
  void Start();
  // Closes the listener and every forwarded connection and joins.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vennic::agent
