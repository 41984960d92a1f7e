// Unix-socket routines of the node: control reached through a local
// socket ("unix:" addresses) and the listener of the node's own sockets.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace vennic::cluster {

// Whether a control address names a Unix socket: it begins "unix:".
bool IsSocketAddr(std::string_view address);
// The address with a leading "unix:" removed.
std::string SocketPath(std::string_view address);

// A listening Unix stream socket (close-on-exec). Closing it ends the
// server that accepts on it; Accept is safe from one thread while another
// calls Close.
class Listener {
 public:
  explicit Listener(int fd) : fd_(fd) {}
  Listener(Listener&& other) noexcept = default;
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;

  int fd() const { return fd_.get(); }
  // The next connection (close-on-exec), or the error once closed.
  Result<int> Accept();
  // Stops the listener: a blocked Accept returns an error.
  void Close();

 private:
  UniqueFd fd_;
};

// The address of the Unix socket at path; "<verb> unix <path>: socket path
// too long" when the path does not fit.
Result<sockaddr_un> SocketAddress(std::string_view verb, const std::string& path);

// Creates the parent directory (mode 0755, with missing parents), removes a
// file left at the path, listens there and sets the socket's mode.
Result<Listener> ListenSocket(const std::string& path, mode_t mode);

// A stream connected to the Unix socket at path (close-on-exec); the
// caller owns the descriptor.
Result<int> ConnectSocket(const std::string& path);

}  // namespace vennic::cluster
