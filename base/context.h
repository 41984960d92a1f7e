// Cancellation and deadlines for work that may have to stop early.
//
// A Context is a cheap, copyable handle; copies share one state. It ends when
// it is cancelled, when its deadline passes, or when its parent ends. Ending
// is final. Done() reports a passed deadline even when nobody cancelled; the
// callbacks registered with OnDone run on Cancel (of this context or of an
// ancestor) only, so code that must react to a deadline waits with WaitUntil.
//
// Safe for concurrent use from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/duration.h"
#include "base/error.h"

namespace vennic {

// Why a context ended.
inline const Error ErrCanceled = Error::Shared("context canceled");
inline const Error ErrDeadlineExceeded = Error::Shared("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends by itself (it can still be cancelled).
  Context();

  // A child that ends with this one, or earlier.
  Context WithCancel() const;
  Context WithTimeout(Duration d) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and every child made from it; later calls do nothing.
  void Cancel() const;

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; nothing before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context is done or `until` passes; true when done.
  bool WaitUntil(Clock::time_point until) const;

  struct State;

  // Runs fn once when the context is cancelled (at once, on this thread,
  // when it already is). Destroying the returned handle unregisters fn and
  // waits for a run of it in progress on another thread to finish.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context WithDeadlineImpl(std::optional<Clock::time_point> deadline) const;
  std::shared_ptr<State> state_;
};

}  // namespace vennic
