/*
 * Keeps each context as a shared state block that its parent references weakly. Deadlines are
 * merged when a child is made and compared with the clock on demand, while cancellation is pushed
 * down: the flag is set and waiters woken under the lock, then callbacks run one by one without
 * it, then the children are cancelled.
 */
#include "base/context.h"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vennic {

struct Context::State {
  // Fixed at creation: the earliest deadline along the ancestors.
  std::optional<Clock::time_point> deadline;

  Mutex mu;
  CondVar cv;
  bool cancelled GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> callbacks GUARDED_BY(mu);
  std::vector<std::weak_ptr<State>> children GUARDED_BY(mu);
  // 0 means that no callback is running; ids start at 1, so it never matches a registered one.
  uint64_t running_id GUARDED_BY(mu) = 0;
  std::thread::id running_thread GUARDED_BY(mu);
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& s) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    MutexLock lock(s->mu);
    if (s->cancelled) return;
    s->cancelled = true;
    // The list is complete: once cancelled is set, WithDeadlineImpl adds no more children.
    children.swap(s->children);
    s->cv.notify_all();
  }
  // One callback at a time, each removed before it runs, so that a
  // Registration being destroyed either removes it first or waits for it.
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(s->mu);
      if (s->callbacks.empty()) break;
      auto it = s->callbacks.begin();
      s->running_id = it->first;
      s->running_thread = std::this_thread::get_id();
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
    // Runs unlocked, so the callback may itself use this context.
    fn();
    MutexLock lock(s->mu);
    s->running_id = 0;
    s->cv.notify_all();
  }
  for (auto& w : children) {
    if (auto c = w.lock()) CancelState(c);
  }
}

}  // namespace

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithCancel() const { return WithDeadlineImpl(std::nullopt); }

Context Context::WithTimeout(Duration d) const {
  return WithDeadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
}

Context Context::WithDeadline(Clock::time_point deadline) const { return WithDeadlineImpl(deadline); }

Context Context::WithDeadlineImpl(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  // The earlier deadline wins: under a parent with 1 ms left, a child asking for an hour keeps the
  // parent's deadline.
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  bool cancel_now = false;
  {
    MutexLock lock(state_->mu);
    if (state_->cancelled) {
      cancel_now = true;
    } else {
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](const auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  // The cancelled parent will not go through its children again, so the newcomer is cancelled
  // here.
  if (cancel_now) CancelState(child);
  return Context(child);
}

void Context::Cancel() const { CancelState(state_); }

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  {
    MutexLock lock(state_->mu);
    // Checked before the clock, so a context both cancelled and past its deadline reports
    // ErrCanceled.
    if (state_->cancelled) return ErrCanceled;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitUntil(Clock::time_point until) const {
  // A passing deadline notifies nobody, so the wait itself must end there.
  if (state_->deadline) until = std::min(until, *state_->deadline);
  MutexLock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&]() REQUIRES(state_->mu) { return state_->cancelled; });
  lock.unlock();
  return Done();
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    MutexLock lock(state_->mu);
    if (!state_->cancelled) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    // Takes over the old registration; its destructor unregisters that callback, or waits for it,
    // when this block ends.
    Registration gone(std::move(*this));
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  MutexLock lock(state_->mu);
  if (state_->callbacks.erase(id_) > 0) return;
  // Nothing was erased, so the callback has finished or is running. The thread test lets a
  // callback destroy its own registration without waiting for itself forever.
  state_->cv.wait(lock, [&]() REQUIRES(state_->mu) {
    return state_->running_id != id_ || state_->running_thread == std::this_thread::get_id();
  });
}

}  // namespace vennic
