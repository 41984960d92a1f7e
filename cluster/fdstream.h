// HTTP servers on plain sockets: a blocking byte stream over an accepted
// socket descriptor, and the accept loop that serves each connection in a
// thread of its own. The node's app socket, status socket and metrics
// listener run on these; the status command's client uses the stream too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "cluster/io.h"
#include "cluster/limits.h"
#include "cluster/socket.h"

namespace vennic::cluster {

// A stream over a connected socket, which it owns. Done() is stopped when
// the peer hangs up (it shuts down its side or the connection breaks), also
// while nobody reads; a watcher thread notices that. Reads and writes
// from one thread each at a time; Close and Done from any thread.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(int fd);
  ~SocketStream() override;

  int fd() const { return fd_; }
  // False when the watcher (its descriptor or its thread) could not be
  // had: Done() then never fires, and a server refuses the connection.
  bool watching() const { return watcher_.joinable(); }

  Result<size_t> Read(std::span<char> buf) override;
  Status Write(std::span<const char> data) override;
  Status CloseWrite() override;
  void Close() override;
  void SetDeadline(std::chrono::steady_clock::time_point t) override;
  std::stop_token Done() const override { return done_.get_token(); }

 private:
  // Waits until fd is ready for events or the deadline passes.
  Status Wait(short events);
  void Watch();

  int fd_;
  int wake_ = -1;  // eventfd that ends the watcher
  std::atomic<std::chrono::steady_clock::time_point::rep> deadline_;
  std::stop_source done_;
  std::thread watcher_;
};

// How a SocketServer bounds what it serves.
struct ServerOptions {
  ConnLimits limits;
  // The peer a connection is counted under (none: unknown); absent, every
  // peer is unknown.
  std::function<std::optional<uint64_t>(int fd)> peer;
  // Named in the warning logged when a flood of connections is refused.
  std::string name;
};

// Accepts connections on a listener and runs `serve` for each in a thread of
// its own. A connection past the caps, or one for which a descriptor or a
// thread cannot be had, is closed at once and the server goes on. Stop
// closes the listener, ends the open connections and waits until every
// thread has finished, so that nothing served touches state the caller
// frees afterwards.
class SocketServer {
 public:
  using ServeFn = std::function<void(std::shared_ptr<SocketStream>)>;
  // Starts the accept loop. A shortage of descriptors or memory is waited
  // out (5 ms, doubling up to 1 s) and accepting goes on; any other error of
  // Accept, except after Stop, ends the loop and is passed to on_error.
  SocketServer(Listener listener, ServeFn serve, std::function<void(const Error&)> on_error,
               ServerOptions options = {});
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  void Stop();

 private:
  void AcceptLoop();
  // Serves one accepted connection; false when it was refused.
  bool Take(int fd);
  void Refused(const char* why);

  Listener listener_;
  ServeFn serve_;
  std::function<void(const Error&)> on_error_;
  const ServerOptions options_;
  Admission admission_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::shared_ptr<SocketStream>> open_;  // guarded by mu_
  int running_ = 0;                               // guarded by mu_
  std::thread accept_;
};

// The peer's uid on a Unix socket (SO_PEERCRED); none for another kind of
// socket or when the credentials cannot be read.
std::optional<uid_t> PeerUID(int fd);

}  // namespace vennic::cluster
