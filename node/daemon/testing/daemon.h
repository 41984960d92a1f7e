// Use in tests of the daemon and its sockets, and in e2e: control's end of the link, a client.
//
// Test helpers of the daemon, the app socket and the status socket: a
// control end that accepts the node's link on a Unix socket, and a real
// HTTP client (curl) run as a given uid.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "cluster/http.h"
#include "cluster/session.h"
#include "cluster/socket.h"

namespace vennic::node::testing {

// Control's side of the link on a Unix socket: answers the connect request
// (101, or 403 when refusing), runs the multiplexer and serves every stream
// the node opens with the handler.
class FakeControl {
 public:
  FakeControl(const std::string& socket_path, cluster::Handler handler);
  ~FakeControl();

  // Refuse the handshakes from now on.
  void Refuse(bool on);
  // Connect requests seen so far (refused ones included).
  int Attempts();
  // Waits until at least n links are up or have been refused; false on time-out.
  bool WaitAttempts(int n, std::chrono::seconds limit = std::chrono::seconds(20));
  // The connect request's header lines of the last attempt.
  std::string LastConnect();
  // Sends a request to the node over the current link; the answer's body.
  Result<std::string> Post(const std::string& target, const std::string& body);
  // Ends the current link as a lost connection would.
  void Drop();
  // Waits until the node has ended every link (its side closed).
  bool WaitNoLink(std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  void AcceptLoop();
  void Handle(int fd);

  cluster::Listener listener_;
  cluster::Handler handler_;
  Mutex mu_;
  CondVar cv_;
  bool refuse_ GUARDED_BY(mu_) = false;
  int attempts_ GUARDED_BY(mu_) = 0;
  int live_ GUARDED_BY(mu_) = 0;
  std::string last_connect_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<cluster::Session>> sessions_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  std::thread accept_;
};

// curl's "-i" output (status line, headers, body) for one request over the
// Unix socket at path, run as uid (and gid) with setpriv; extra are further
// curl arguments. Empty when curl could not be run.
std::string CurlAs(uid_t uid, const std::string& socket, const std::string& target,
                   const std::string& extra = "");

// The header block and the body of curl's "-i" output, with CRLF made LF.
struct CurlAnswer {
  int status = 0;
  std::string headers;
  std::string body;
  std::string Header(const std::string& name) const;
};
CurlAnswer ParseCurl(const std::string& out);

}  // namespace vennic::node::testing
