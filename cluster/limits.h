// Bounds on what a server takes on: how many connections it serves at once,
// in total and from one peer, and starting threads without letting a refusal
// of the system end the process. A server past a cap refuses the connection
// at once (closes it, or resets the stream) instead of queuing it or failing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace vennic::cluster {

struct ConnLimits {
  size_t total = 0;     // connections at once; 0: no cap
  size_t per_peer = 0;  // from one peer, where the peer is known; 0: no cap
};

// Counts the connections a server serves. Safe for concurrent use; tickets
// may outlive it.
class Admission {
 public:
  // Held for as long as the admitted connection is served.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { Release(); }

   private:
    friend class Admission;
    struct State;
    void Release();
    Ticket(std::shared_ptr<State> s, std::optional<uint64_t> peer) : s_(std::move(s)), peer_(peer) {}
    std::shared_ptr<State> s_;
    std::optional<uint64_t> peer_;
  };

  explicit Admission(ConnLimits limits);

  // A ticket for one more connection from peer (none: unknown, counted in
  // the total only), or none when a cap is reached.
  std::optional<Ticket> Admit(std::optional<uint64_t> peer);
  // Connections admitted and not yet let go.
  size_t Open() const;
  // Whether peer has reached its own cap (never for an unknown peer), so
  // that making room in the total would not admit it.
  bool PeerFull(std::optional<uint64_t> peer) const;
  // True once after the first refusal since the last admitted connection,
  // so that a flood is reported once rather than per connection.
  bool FirstRefusal();

 private:
  std::shared_ptr<Ticket::State> s_;
};

// Starts f on a thread of its own; when the system has no thread to give
// (EAGAIN), the error rather than an exception.
Result<std::thread> StartThread(std::function<void()> f);

namespace testing {
// The next n calls of StartThread fail as the system does when no thread is
// left.
void FailThreadStarts(int n);
}  // namespace testing

}  // namespace vennic::cluster
