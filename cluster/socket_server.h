// HTTP servers on plain sockets: a blocking byte stream over an accepted
// socket descriptor, and the server that serves every connection's
// requests on a pool of threads, with the reactor watching every connection
// in between. The node's app socket, status socket and metrics listener run
// on these; the status command's client uses the stream too.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "cluster/http.h"
#include "cluster/io.h"
#include "cluster/limits.h"
#include "cluster/pool.h"
#include "cluster/reactor.h"
#include "cluster/serve.h"
#include "cluster/socket.h"

namespace vennic::cluster {

// A stream over a connected socket, which it owns. Done() is stopped when
// the peer hangs up (it shuts down its side or the connection breaks), also
// while nobody reads: a lone stream (a client's) has a watcher thread that
// notices, a SocketServer's streams are watched by the server's reactor.
// Reads and writes from one thread each at a time; Close and Done from any
// thread.
class SocketStream final : public ByteStream {
 public:
  // With watch false, nothing notices a hang-up but HungUp's caller; when
  // the watcher (its descriptor or its thread) cannot be had, Done() never
  // fires by itself.
  explicit SocketStream(int fd, bool watch = true);
  ~SocketStream() override;

  int fd() const { return fd_.get(); }
  // The peer hung up: stops Done().
  void HungUp() { done_.request_stop(); }
  // Counts the connection in a server's admission until Close, so that the
  // count has dropped before the peer can see the connection end: a peer
  // that connects again at once finds its place free, and a count that
  // drops later lets no one past the cap.
  void HoldUntilClosed(Admission::Ticket ticket);

  Result<size_t> Read(std::span<char> buf) override;
  Status Write(std::span<const char> data) override;
  Status CloseWrite() override;
  void Close() override;
  void SetDeadline(std::chrono::steady_clock::time_point t) override;
  std::stop_token Done() const override { return done_.get_token(); }

 private:
  // The poll time-out left until the deadline (-1: none); an error once
  // it has passed.
  Result<int> PollTimeout() const;
  // Waits until fd is ready for events or the deadline passes.
  Status Wait(short events);
  void Watch();

  Mutex ticket_mu_;
  std::optional<Admission::Ticket> ticket_ GUARDED_BY(ticket_mu_);

  UniqueFd fd_;
  UniqueFd wake_;  // eventfd that ends the watcher
  std::atomic<std::chrono::steady_clock::time_point::rep> deadline_;
  std::stop_source done_;
  std::thread watcher_;
};

// A SocketServer's policy: caps in total and per peer, the idle time-out
// (zero: none), its name and its core; the server sets the rest.
using ServerOptions = ServePolicy;

// Accepts connections on a listener and serves them on a connection server
// (cluster/serve.h) whose policy is the sockets': the caps count the open
// connections, room is made at the total cap, the worker that answered
// lingers 1 ms, and a hang-up while a request is served stops its Done().
// Stop closes the listener, ends the open connections and waits until
// every request has finished, so that nothing served touches state the
// caller frees afterwards.
class SocketServer {
 public:
  // The handler of one connection's requests, made once it is accepted.
  using ConnHandler = std::function<Handler(SocketStream& conn)>;
  // Starts accepting. A shortage of descriptors or memory in accepting is
  // waited out (5 ms, doubling up to 1 s) and accepting goes on; any other
  // error of Accept, except after Stop, ends accepting and is passed to
  // on_error (connections already open are still served).
  SocketServer(Listener listener, ConnHandler handler, std::function<void(const Error&)> on_error,
               ServerOptions options = {});
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  void Stop();

 private:
  // The reactor's callbacks, on its thread.
  void Accepting();
  void AcceptSome();
  void PauseAccepting(std::chrono::milliseconds pause);
  void Take(int fd);

  Listener listener_;
  ConnHandler handler_;
  std::function<void(const Error&)> on_error_;
  std::function<std::optional<uint64_t>(int fd)> peer_;
  std::shared_ptr<Reactor> reactor_;
  std::shared_ptr<ConnServer> server_;
  std::atomic<bool> stopping_{false};

  Mutex mu_;
  std::optional<Reactor::Id> listening_ GUARDED_BY(mu_);  // the listener's watch
  std::optional<Reactor::Id> resume_ GUARDED_BY(mu_);     // the end of an accept pause

  // The reactor's own (its callbacks run one at a time).
  std::chrono::milliseconds backoff_{0};
};

// The peer's uid on a Unix socket (SO_PEERCRED); none for another kind of
// socket or when the credentials cannot be read.
std::optional<uid_t> PeerUID(int fd);

namespace testing {
// The next n connections cannot be watched, as when the system refuses
// the reactor another descriptor.
void FailWatches(int n);
}  // namespace testing

}  // namespace vennic::cluster
