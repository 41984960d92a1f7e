// The one connection server: every kind of byte stream that can report
// "readable" (an accepted socket, a stream of the control link) is served
// under one policy record and one serve loop. A connection waiting for its
// next request costs no thread: parked, its kind waits for it to be
// readable and the reactor holds its deadline; then a worker runs
// HttpConnection on it and parks it again. One past a cap, or one that
// cannot be parked or given a worker, is refused at once (its kind closes
// or resets it), with a warning once per flood.
//
// Safe for concurrent use. The reactor passed in is touched only until
// Stop has returned; every callback and job holds the server.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/duration.h"
#include "base/mutex.h"
#include "cluster/http.h"
#include "cluster/io.h"
#include "cluster/limits.h"
#include "cluster/pool.h"
#include "cluster/reactor.h"

namespace vennic::cluster {

// What one server takes on and how; where the node's servers differ, this
// record says so per server.
struct ServePolicy {
  // Connections counted in total and per peer: the open ones, or with
  // `busy`, the waiting ones, those with a request queued or answered
  // being counted apart under `max_busy` (0: no cap).
  ConnLimits limits;
  bool busy = false;
  size_t max_busy = 0;
  // How long a connection may wait for each request's header, and a header
  // take once its first bytes are in (zero: no limit).
  Duration idle = Duration::zero();
  Duration head = Duration::zero();
  // At the total cap, a newcomer within its own cap is taken in place of
  // the connection idle longest of the peer holding the most, so that a
  // stranger holding many idle connections cannot keep everyone else out.
  bool make_room = false;
  // Past the cap, while new ones wait for their first request (a burst on
  // its way), a newcomer gets a second for its request.
  bool burst_grace = false;
  // The worker that answered waits this long (a few workers at once, and
  // not while others wait for one) for the next request itself.
  Duration linger = Duration::zero();
  // Stop ends the open connections and waits for every request; without
  // it, the connections taken by then are still served.
  bool stop_ends = false;
  // The peer an accepted socket is counted under (none or absent: unknown).
  std::function<std::optional<uint64_t>(int fd)> peer;
  // The refusal warning, with the server's name.
  std::string refusal = "Refusing connections";
  std::string name;
  // Requests this names run on the long-lived lane (none: all on the short).
  LaneFn long_lived;
  // The server's own pools, where `core` has none.
  PoolOptions pool;
  PoolOptions long_pool;
  ServingCore core;
};

class ConnServer;

// One connection as its kind waits and ends.
class ServedConn {
 public:
  virtual ~ServedConn() = default;
  virtual std::shared_ptr<ByteStream> Bytes() const = 0;
  // Waits once for it to be readable (or hung up), then calls
  // server.Readable(id, ...) once; false when it cannot be waited for.
  virtual bool Park(ConnServer& server, uint64_t id) = 0;
  // While a request is served: waits for a hang-up only.
  virtual void Serving() {}
  // Waits for nothing more.
  virtual void Forget() {}
  // Refuses it past a cap or without a worker.
  virtual void Refuse() = 0;
  // Ends it after its last request (a stream the handler took over is
  // the handler's).
  virtual void End() {}
  // The peer hung up, or the server stops.
  virtual void HungUp() {}
  // Counts it in an admission until it ends, in place of its ticket before.
  virtual void Hold(Admission::Ticket t) { ticket_ = std::move(t); }
  // Waits up to `wait` for bytes (or the end); true when some came.
  virtual bool Await(std::chrono::milliseconds) { return false; }

 private:
  std::optional<Admission::Ticket> ticket_;
};

class ConnServer final : public std::enable_shared_from_this<ConnServer> {
 public:
  // Starts no thread: the pools are the policy's core's, or the server's
  // own; the reactor is the caller's and must outlive Stop.
  ConnServer(ServePolicy policy, Handler handler, Reactor* reactor);
  ~ConnServer();
  ConnServer(const ConnServer&) = delete;
  ConnServer& operator=(const ConnServer&) = delete;

  // A new connection from peer (none: unknown); `make` gives its handler
  // once it is admitted (none: the server's).
  void Take(std::unique_ptr<ServedConn> link, std::optional<uint64_t> peer,
            const std::function<Handler()>& make = nullptr);
  // From a connection's kind: it is readable, or the peer hung up.
  void Readable(uint64_t id, bool hung_up);
  // See ServePolicy::stop_ends. No deadline of the server's is left in the
  // reactor, and no callback of it runs, once this returns.
  void Stop();

 private:
  struct Conn;
  using Clock = std::chrono::steady_clock;

  // The reason is logged with the first refusal of a flood.
  void Refused(const char* why);
  void Warn(std::string_view text, const char* why) const;
  bool Ending() const { return stopping_.load() && policy_.stop_ends; }
  bool Timed() const { return policy_.idle > Duration::zero() || policy_.head > Duration::zero(); }
  // Parks the connection until readable or the deadline; false when it
  // cannot be parked (it is not then).
  bool Park(const std::shared_ptr<Conn>& c, Clock::time_point deadline, bool fresh);
  void UnparkLocked(Conn& c) REQUIRES(mu_);
  void ForgetLocked(Conn& c) REQUIRES(mu_);
  // Ends the connection idle longest of the peer holding the most (the
  // newcomer counted in); false when none is idle.
  bool MakeRoom(std::optional<uint64_t> newcomer);
  // On the reactor: closes it if still parked as when its deadline was set.
  void Due(uint64_t id, uint64_t parking);
  // Hands it to a lane's pool; refuses it when no thread can be had.
  void Submit(std::shared_ptr<Conn> c, bool long_lane);
  // The serve loop: answers the requests the connection holds, then parks
  // it again. On the short lane, a long-lived request goes on to the long.
  void Work(const std::shared_ptr<Conn>& c, bool long_lane, bool read);
  bool Linger(Conn& c);
  // Counts it in `a` as it goes on, where busy ones are counted apart;
  // false when it was refused past the cap.
  bool Count(Admission& a, const std::shared_ptr<Conn>& c, const char* why);
  // Forgets it and ends it, or refuses it (the reason logged, if any).
  void End(const std::shared_ptr<Conn>& c, const char* refused = nullptr);

  const ServePolicy policy_;
  const Handler handler_;
  Reactor* const reactor_;
  Admission waiting_;  // open ones, or without `busy` all
  Admission busy_;     // with a request queued or answered
  Admission grace_;    // newcomers past the cap given a moment
  std::atomic<bool> stopping_{false};
  std::atomic<bool> making_room_{false};  // reported once per flood
  std::atomic<size_t> queued_{0};         // handed to a pool and not yet taken
  std::atomic<size_t> lingering_{0};      // workers in Linger
  size_t max_lingering_ = 0;

  Mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  // Parked ones by when they were parked (kept for make_room only).
  std::multimap<Clock::time_point, uint64_t> parked_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  size_t fresh_ GUARDED_BY(mu_) = 0;  // parked ones that never sent a request
  size_t jobs_ GUARDED_BY(mu_) = 0;   // handed to a pool and not yet done
  CondVar jobs_cv_;                   // jobs_ dropped to 0

  // Last, so that they go first: no worker of the server's own pools is
  // left when the rest is freed.
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<WorkerPool> long_pool_;
};

}  // namespace vennic::cluster
