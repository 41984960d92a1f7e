/*
 * Keeps the connection counts in one mutex-guarded state, owned jointly by the Admission and the
 * tickets it hands out, so a late ticket still finds its counters. Admit raises the counts and
 * Release lowers them, once per ticket. Thread starts are separate: a failed one comes back as an
 * error value, and a process-wide counter lets tests force such failures.
 */
#include "cluster/limits.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <unordered_map>

#include "base/mutex.h"

namespace vennic::cluster {

struct Admission::Ticket::State {
  explicit State(ConnLimits l) : limits(l) {}
  const ConnLimits limits;
  mutable Mutex mu;
  size_t open GUARDED_BY(mu) = 0;
  std::unordered_map<uint64_t, size_t> by_peer GUARDED_BY(mu);
  bool refused GUARDED_BY(mu) = false;
  bool reported GUARDED_BY(mu) = false;
};

Admission::Ticket& Admission::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The place this ticket held is given back first; overwriting s_ alone would leave it counted
    // for good.
    Release();
    s_ = std::move(other.s_);
    peer_ = other.peer_;
  }
  return *this;
}

void Admission::Ticket::Release() {
  if (!s_) return;
  {
    MutexLock lock(s_->mu);
    --s_->open;
    if (peer_) {
      auto it = s_->by_peer.find(*peer_);
      // Erased at zero, so the map holds only peers with open connections.
      if (it != s_->by_peer.end() && --it->second == 0) s_->by_peer.erase(it);
    }
  }
  s_.reset();
}

Admission::Admission(ConnLimits limits) : s_(std::make_shared<Ticket::State>(limits)) {}

std::optional<Admission::Ticket> Admission::Admit(std::optional<uint64_t> peer) {
  MutexLock lock(s_->mu);
  const ConnLimits& l = s_->limits;
  bool full = l.total != 0 && s_->open >= l.total;
  if (!full && peer && l.per_peer != 0) {
    auto it = s_->by_peer.find(*peer);
    full = it != s_->by_peer.end() && it->second >= l.per_peer;
  }
  if (full) {
    s_->refused = true;
    return std::nullopt;
  }
  // An admission ends the run of refusals, so the next refusal is reported afresh.
  s_->refused = false;
  s_->reported = false;
  ++s_->open;
  if (peer) ++s_->by_peer[*peer];
  return Ticket(s_, peer);
}

size_t Admission::Open() const {
  MutexLock lock(s_->mu);
  return s_->open;
}

bool Admission::PeerFull(std::optional<uint64_t> peer) const {
  MutexLock lock(s_->mu);
  if (!peer || s_->limits.per_peer == 0) return false;
  auto it = s_->by_peer.find(*peer);
  return it != s_->by_peer.end() && it->second >= s_->limits.per_peer;
}

bool Admission::FirstRefusal() {
  MutexLock lock(s_->mu);
  if (!s_->refused || s_->reported) return false;
  s_->reported = true;
  return true;
}

namespace {
std::atomic<int> failing_starts{0};
}  // namespace

Result<std::thread> StartThread(std::function<void()> f) {
  for (int n = failing_starts.load(); n > 0;) {
    // A failed exchange reloads n, so concurrent callers each use up their own failure: after a
    // store of 2, two calls fail and the third starts.
    if (failing_starts.compare_exchange_weak(n, n - 1)) return Error::Sys("start a thread", EAGAIN);
  }
  try {
    return std::thread(std::move(f));
  } catch (const std::system_error& e) {
    return Error::Sys("start a thread", e.code().value());
  }
}

void testing::FailThreadStarts(int n) { failing_starts.store(n); }

}  // namespace vennic::cluster
