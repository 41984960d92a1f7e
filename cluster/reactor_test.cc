#include "cluster/reactor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/mutex.h"

namespace vennic::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits up to 10 s for pred.
template <typename Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A watch reports once, then only again after Rearm; an unwatched
// descriptor reports nothing.
TEST(Reactor, AWatchReportsOnceUntilRearmed) {
  auto r = Reactor::Start();
  ASSERT_TRUE(r.ok()) << r.error().message();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> seen{0};
  std::atomic<uint32_t> events{0};
  auto id = (*r)->Watch(sv[0], EPOLLIN | EPOLLRDHUP, [&](uint32_t ev) {
    events = ev;
    ++seen;
  });
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(::write(sv[1], "x", 1), 1);
  EXPECT_TRUE(Eventually([&] { return seen == 1; }));
  EXPECT_TRUE(events & EPOLLIN);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen, 1);  // still readable, but not armed
  ASSERT_TRUE((*r)->Rearm(*id, EPOLLIN));
  EXPECT_TRUE(Eventually([&] { return seen == 2; }));
  (*r)->Unwatch(*id);
  EXPECT_FALSE((*r)->Rearm(*id, EPOLLIN));
  ::close(sv[1]);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen, 2);
  ::close(sv[0]);
}

// Deadlines run in their order, also when a later one was set first and an
// earlier one set while the thread waits; a cancelled one never runs.
TEST(Reactor, DeadlinesRunInOrderAndCancelledOnesNever) {
  auto r = Reactor::Start();
  ASSERT_TRUE(r.ok());
  Mutex mu;
  std::vector<int> order;
  auto note = [&](int n) {
    return [&, n] {
      MutexLock lock(mu);
      order.push_back(n);
    };
  };
  auto now = Clock::now();
  (*r)->At(now + 300ms, note(3));
  std::this_thread::sleep_for(20ms);  // the thread waits for the 300 ms one
  (*r)->At(now + 100ms, note(1));
  auto cancelled = (*r)->At(now + 150ms, note(99));
  (*r)->At(now + 200ms, note(2));
  (*r)->Cancel(cancelled);
  // Many cancelled ones are dropped from the heap on the way.
  for (int i = 0; i < 1000; ++i) (*r)->Cancel((*r)->At(now + 1h, note(98)));
  ASSERT_TRUE(Eventually([&] {
    MutexLock lock(mu);
    return order.size() >= 3;
  }));
  std::this_thread::sleep_for(50ms);
  MutexLock lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Sync returns only once the callback running when it was called is done,
// and at once from the reactor's own thread.
TEST(Reactor, SyncWaitsForTheRunningCallback) {
  auto r = Reactor::Start();
  ASSERT_TRUE(r.ok());
  std::atomic<bool> started{false}, finished{false}, synced_inside{false};
  (*r)->At(Clock::now(), [&] {
    started = true;
    std::this_thread::sleep_for(200ms);
    (*r)->Sync();  // on its own thread: does not wait for itself
    synced_inside = true;
    finished = true;
  });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  (*r)->Sync();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(synced_inside);
}

// A callback's closure may hold the last of what, going away, calls on the
// reactor (a server's connection cancels its deadline): whether it ran or
// was cancelled or unwatched, it is let go without the reactor's lock held.
TEST(Reactor, AClosureGoesAwayOutsideTheLock) {
  auto r = Reactor::Start();
  ASSERT_TRUE(r.ok());
  Reactor& reactor = **r;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> gone{0};
  struct Calls {
    Calls(Reactor& reactor, std::atomic<int>& n) : r(reactor), gone(n) {}
    Reactor& r;
    std::atomic<int>& gone;
    ~Calls() {
      r.Cancel(r.At(Clock::time_point::max(), [] {}));
      ++gone;
    }
  };
  auto holder = [&] { return [c = std::make_shared<Calls>(reactor, gone)] { (void)c; }; };
  std::thread caller([&] {
    reactor.At(Clock::now(), holder());  // runs, and goes
    reactor.Cancel(reactor.At(Clock::now() + 1h, holder()));
    auto w = reactor.Watch(sv[0], EPOLLIN, [f = holder()](uint32_t) { f(); });
    if (w.ok()) reactor.Unwatch(*w);
  });
  if (!Eventually([&] { return gone.load() == 3; })) {
    // A thread stuck on the reactor's lock: left, not joined.
    caller.detach();
    new std::shared_ptr<Reactor>(std::move(*r));
    FAIL() << "closures gone: " << gone.load();
  }
  caller.join();
  ::close(sv[0]);
  ::close(sv[1]);
}

}  // namespace
}  // namespace vennic::cluster
