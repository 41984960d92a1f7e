#include "cluster/serve.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"

namespace vennic::cluster {

namespace {
// Workers lingering at once, at most (and half the pool's at most).
constexpr size_t kMaxLingering = 16;
// Idle connections looked at for one that may make room.
constexpr int kRoomLook = 16;
// How long a newcomer past the cap may wait for its request in a burst.
constexpr auto kBurstGrace = std::chrono::seconds(1);
}  // namespace

// What the server keeps of one connection.
struct ConnServer::Conn {
  Conn(uint64_t i, std::unique_ptr<ServedConn> l, std::optional<uint64_t> p, const ServePolicy& policy)
      : id(i), link(std::move(l)), peer(p), http(link->Bytes(), policy.idle, policy.head) {}

  const uint64_t id;
  const std::unique_ptr<ServedConn> link;
  const std::optional<uint64_t> peer;
  // Used by the one job serving the connection, or by Take before it.
  HttpConnection http;
  Handler own;
  const Handler* handler = nullptr;
  // Guarded by the server's mu_.
  bool parked = false;
  bool fresh = false;    // parked and never sent a request
  bool grace = false;    // parked past the cap for a moment
  bool hung_up = false;
  uint64_t parking = 0;  // counts the times it was parked
  std::optional<Reactor::Id> timer;
  std::optional<std::multimap<Clock::time_point, uint64_t>::iterator> parked_at;
};

ConnServer::ConnServer(ServePolicy policy, Handler handler, Reactor* reactor)
    : policy_(std::move(policy)),
      handler_(std::move(handler)),
      reactor_(reactor),
      waiting_(policy_.limits),
      busy_(ConnLimits{policy_.max_busy, 0}),
      grace_(ConnLimits{policy_.max_busy, 0}),
      pool_(policy_.core.pool),
      long_pool_(policy_.core.long_pool) {
  if (policy_.linger > Duration::zero()) {
    max_lingering_ = std::min<size_t>(kMaxLingering, (policy_.limits.total > 0 ? policy_.limits.total : 256) / 2);
  }
  if (!pool_) pool_ = std::make_shared<WorkerPool>(policy_.pool);
  if (!long_pool_ && policy_.long_lived) long_pool_ = std::make_shared<WorkerPool>(policy_.long_pool);
}

ConnServer::~ConnServer() = default;

void ConnServer::Refused(const char* why) {
  if (waiting_.FirstRefusal()) Warn(policy_.refusal, why);
}

void ConnServer::Warn(std::string_view text, const char* why) const {
  log::Warn(text, {{"server", policy_.name}, {"reason", why}, {"open", static_cast<int64_t>(waiting_.Open())}});
}

void ConnServer::Take(std::unique_ptr<ServedConn> link, std::optional<uint64_t> peer,
                      const std::function<Handler()>& make) {
  auto ticket = waiting_.Admit(peer);
  if (ticket) {
    // Reported again once the flood has passed: room is left over.
    if (waiting_.Open() < policy_.limits.total) making_room_ = false;
  } else if (policy_.make_room && !waiting_.PeerFull(peer) && MakeRoom(peer)) {
    ticket = waiting_.Admit(peer);
  }
  bool grace = false;
  if (!ticket && policy_.burst_grace) {
    MutexLock lock(mu_);
    grace = fresh_ > 0 && Timed() && !stopping_.load();
  }
  if (grace) ticket = grace_.Admit(std::nullopt);
  if (!ticket) {
    link->Refuse();
    Refused("too many connections");
    return;
  }
  link->Hold(std::move(*ticket));
  Handler own = make ? make() : nullptr;
  std::shared_ptr<Conn> c;
  {
    MutexLock lock(mu_);
    c = std::make_shared<Conn>(next_id_++, std::move(link), peer, policy_);
    c->own = std::move(own);
    c->handler = c->own ? &c->own : &handler_;
    c->grace = grace;
    conns_.emplace(c->id, c);
  }
  auto deadline = c->http.Deadline();
  if (grace) deadline = std::min(deadline, Clock::now() + kBurstGrace);
  if (!Park(c, deadline, !grace)) End(c, "no descriptor to watch the connection");
}

bool ConnServer::MakeRoom(std::optional<uint64_t> newcomer) {
  std::shared_ptr<Conn> idlest;
  {
    MutexLock lock(mu_);
    // The room is taken from the peer holding the most connections, the
    // newcomer counted in: a flood that takes each place back as soon as it
    // is cut then churns its own, and never the few of anybody else.
    std::map<std::optional<uint64_t>, size_t> held{{newcomer, 1}};
    for (const auto& [id, c] : conns_) ++held[c->peer];
    size_t most = 0;
    int looked = 0;
    for (auto it = parked_.begin(); it != parked_.end() && looked < kRoomLook; ++it, ++looked) {
      auto c = conns_.find(it->second);
      if (c == conns_.end()) continue;
      // Bytes the reactor has not reported yet: a request on its way, not idle.
      if (c->second->link->Await(std::chrono::milliseconds(0))) continue;
      if (size_t n = held[c->second->peer]; n > most) {  // oldest first: ties keep the older
        most = n;
        idlest = c->second;
      }
    }
    if (idlest) ForgetLocked(*idlest);
  }
  if (!idlest) return false;
  if (!making_room_.exchange(true)) Warn("Closing the connections idle longest to make room", "too many connections");
  // Lets go of its place in the count at once.
  idlest->link->End();
  return true;
}

bool ConnServer::Park(const std::shared_ptr<Conn>& c, Clock::time_point deadline, bool fresh) {
  {
    MutexLock lock(mu_);
    if (Ending()) return false;
    c->parked = true;
    c->fresh = fresh;
    if (fresh) ++fresh_;
    ++c->parking;
    if (policy_.make_room) c->parked_at = parked_.emplace(Clock::now(), c->id);
    // Once stopped, nothing more is timed: the reactor may be gone.
    if (deadline != Clock::time_point::max() && !stopping_.load()) {
      c->timer = reactor_->At(deadline, [self = shared_from_this(), id = c->id, parking = c->parking] {
        self->Due(id, parking);
      });
    }
  }
  // Outside the lock: a kind may report at once.
  if (c->link->Park(*this, c->id)) return true;
  MutexLock lock(mu_);
  if (c->parked) UnparkLocked(*c);
  return false;
}

void ConnServer::UnparkLocked(Conn& c) {
  c.parked = false;
  if (c.fresh) --fresh_;
  c.fresh = false;
  c.grace = false;
  if (c.parked_at) {
    parked_.erase(*c.parked_at);
    c.parked_at.reset();
  }
  if (c.timer) {
    reactor_->Cancel(*c.timer);
    c.timer.reset();
  }
}

void ConnServer::ForgetLocked(Conn& c) {
  if (c.parked) UnparkLocked(c);
  c.link->Forget();
  conns_.erase(c.id);
}

void ConnServer::Due(uint64_t id, uint64_t parking) {
  std::shared_ptr<Conn> c;
  bool grace;
  {
    MutexLock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second->parked || it->second->parking != parking) return;
    c = it->second;
    grace = c->grace;
    c->timer.reset();
    ForgetLocked(*c);
  }
  // One given a moment past the cap is refused as one past it.
  if (grace) return End(c, "too many connections");
  c->http.Expire();
}

void ConnServer::Readable(uint64_t id, bool hung_up) {
  std::shared_ptr<Conn> c;
  bool serve = false;
  {
    MutexLock lock(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    c = it->second;
    if (hung_up) c->hung_up = true;
    if (c->parked) {
      UnparkLocked(*c);
      serve = true;
      if (!hung_up) c->link->Serving();
    }
  }
  // Outside the lock: what waits on Done() runs now.
  if (hung_up) c->link->HungUp();
  if (serve && Count(busy_, c, "too many requests")) Submit(std::move(c), false);
}

bool ConnServer::Count(Admission& a, const std::shared_ptr<Conn>& c, const char* why) {
  if (!policy_.busy) return true;
  auto ticket = a.Admit(c->peer);
  if (!ticket) {
    End(c, why);
    return false;
  }
  c->link->Hold(std::move(*ticket));
  return true;
}

void ConnServer::Submit(std::shared_ptr<Conn> c, bool long_lane) {
  ++queued_;
  {
    MutexLock lock(mu_);
    ++jobs_;
  }
  auto done = [this] {
    MutexLock lock(mu_);
    if (--jobs_ == 0) jobs_cv_.notify_all();
  };
  auto& pool = long_lane ? long_pool_ : pool_;
  if (pool->Submit([self = shared_from_this(), c, long_lane, done] {
        --self->queued_;
        if (long_lane && c->link->Bytes()->Done().stop_requested()) {
          // Its peer gave it up before a worker was free: not started.
          self->End(c, "");
        } else if (!long_lane || c->http.Serve(*c->handler)) {
          // The header of a long-lived one is in already: what follows
          // its answer is looked at before anything more is read.
          self->Work(c, long_lane, !long_lane);
        } else {
          self->End(c);
        }
        done();
      })) {
    return;
  }
  --queued_;
  done();
  End(c, "no thread to serve the connection");
}

bool ConnServer::Linger(Conn& c) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Clock::duration>(policy_.linger, c.http.Deadline() - Clock::now()));
  // Not while connections wait for a worker, nor by more than a few
  // workers at once, so that lingering never holds up another's request.
  if (wait.count() <= 0 || queued_.load() > 0) return false;
  if (lingering_.fetch_add(1) >= max_lingering_) {
    --lingering_;
    return false;
  }
  bool got = c.link->Await(wait);
  --lingering_;
  return got;
}

void ConnServer::Work(const std::shared_ptr<Conn>& c, bool long_lane, bool read) {
  bool answered = false;  // a request was answered and nothing of the next one read
  while (!Ending()) {
    switch (c->http.ReadHeader(read)) {
      case HttpConnection::Step::kEnded:
        End(c);
        return;
      case HttpConnection::Step::kRequest:
        if (!long_lane && policy_.long_lived && policy_.long_lived(c->http.Method(), c->http.Path())) {
          Submit(c, true);
          return;
        }
        if (!c->http.Serve(*c->handler)) {
          End(c);
          return;
        }
        // A next request read with this one is served without the reactor.
        read = false;
        answered = true;
        continue;
      case HttpConnection::Step::kMore:
        break;
    }
    // A client that asks again at once is served by this worker; once per
    // answer, so that a connection trickling its header in still waits in
    // the reactor, not here.
    if (std::exchange(answered, false) && !read && Linger(*c)) {
      read = true;
      continue;
    }
    {
      // A peer that hung up: its reads end at once, so no waiting for it.
      MutexLock lock(mu_);
      read = c->hung_up;
    }
    if (read) continue;
    if (!Count(waiting_, c, "too many connections")) return;
    if (Park(c, c->http.Deadline(), false)) return;
    break;
  }
  End(c);
}

void ConnServer::End(const std::shared_ptr<Conn>& c, const char* refused) {
  {
    MutexLock lock(mu_);
    ForgetLocked(*c);
  }
  if (!refused) {
    c->link->End();
    return;
  }
  c->link->Refuse();
  if (*refused) Refused(refused);
}

void ConnServer::Stop() {
  if (stopping_.exchange(true)) return;
  std::vector<std::shared_ptr<Conn>> open;
  {
    MutexLock lock(mu_);
    for (auto& [id, c] : conns_) {
      if (c->timer) {
        reactor_->Cancel(*c->timer);
        c->timer.reset();
      }
      if (policy_.stop_ends) open.push_back(c);
    }
    for (auto& c : open) {
      if (c->parked) ForgetLocked(*c);
    }
  }
  reactor_->Sync();
  if (!policy_.stop_ends) return;
  // Requests still served see their connection end and return.
  for (auto& c : open) {
    c->link->End();
    c->link->HungUp();
  }
  {
    MutexLock lock(mu_);
    jobs_cv_.wait(lock, [&]() REQUIRES(mu_) { return jobs_ == 0; });
    for (auto& [id, c] : conns_) {
      if (c->parked) UnparkLocked(*c);
      c->link->Forget();
    }
    conns_.clear();
  }
  // No callback of the reactor's is left touching the server.
  reactor_->Sync();
}

}  // namespace vennic::cluster
