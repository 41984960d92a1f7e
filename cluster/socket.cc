/*
 * Opens stream sockets in the Unix domain for both ends of a connection. Addresses carry a "unix:"
 * prefix that is stripped to get a filesystem path, and listening and dialing both turn that path
 * into a sockaddr_un through one length-checked helper. Failures come back as Result errors naming
 * the step that failed.
 */
#include "cluster/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace vennic::cluster {

bool IsSocketAddr(std::string_view address) { return address.starts_with("unix:"); }

// An address without the prefix passes through unchanged: both "unix:/run/a.sock" and
// "/run/a.sock" give "/run/a.sock".
std::string SocketPath(std::string_view address) {
  if (address.starts_with("unix:")) address.remove_prefix(5);
  return std::string(address);
}

Result<int> Listener::Accept() {
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    // A signal or a peer that hung up while queued says nothing about the listener, so neither
    // ends the loop. Other errors do, including the one accept gives after Close.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Error::Sys("accept", errno);
  }
}

void Listener::Close() {
  // shutdown wakes a thread blocked in accept; the descriptor is closed
  // with the Listener so that a racing Accept never sees a reused number.
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<sockaddr_un> SocketAddress(std::string_view verb, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps one byte for the terminating NUL, which the zeroed addr supplies.
  if (path.size() >= sizeof addr.sun_path) {
    return Errorf("{} unix {}: socket path too long", verb, path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Result<Listener> ListenSocket(const std::string& path, mode_t mode) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // Creates each parent in turn: "/run/a" gives "/run", then "/run/a". Starting at 1 skips the
  // empty prefix before a leading slash, and an empty dir skips the loop.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error::Sys("mkdir " + prefix, errno);
    }
  }
  ::unlink(path.c_str());
  VN_ASSIGN_OR_RETURN(sockaddr_un addr, SocketAddress("listen", path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Sys("socket", errno);
  // From here the Listener owns fd, so the error returns below close it.
  Listener l(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::Sys("listen unix " + path, errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) return Error::Sys("listen unix " + path, errno);
  // bind creates the socket file with permissions cut by the umask, so the requested mode is set
  // explicitly.
  if (::chmod(path.c_str(), mode) != 0) return Error::Sys("chmod " + path, errno);
  return l;
}

Result<int> ConnectSocket(const std::string& path) {
  VN_ASSIGN_OR_RETURN(sockaddr_un addr, SocketAddress("dial", path));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::Sys("socket", errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::Sys("dial unix " + path, errno);
  }
  // Ownership passes to the caller, who must close the descriptor.
  return fd.release();
}

}  // namespace vennic::cluster
