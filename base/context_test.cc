/*
 * Checks how cancellation, deadlines and callbacks pass along chains of contexts.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vennic {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenNotParents) {
  Context root;
  Context mid = root.WithCancel();
  Context leaf = mid.WithCancel();
  mid.Cancel();
  EXPECT_FALSE(root.Done());
  ASSERT_TRUE(leaf.Done());
  EXPECT_TRUE(leaf.Err()->Is(ErrCanceled));
  // A child of an ended context is born ended.
  EXPECT_TRUE(mid.WithCancel().Done());
}

TEST(Context, DeadlineIsTheEarliestAlongTheChain) {
  Context parent = Context().WithTimeout(1ms);
  Context child = parent.WithTimeout(std::chrono::hours(1));
  // The child asked for an hour but takes the parent's deadline, so the wait below ends after
  // about 1 ms.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitUntil(Context::Clock::now() + std::chrono::hours(1)));
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnceAndNotAfterUnregistering) {
  Context ctx = Context().WithCancel();
  std::atomic<int> kept{0}, dropped{0};
  auto reg = ctx.OnDone([&] { ++kept; });
  { auto gone = ctx.OnDone([&] { ++dropped; }); }
  std::thread t([&] { ctx.Cancel(); });
  t.join();
  ctx.Cancel();
  // The second Cancel found the context already cancelled and ran nothing, so the count stays 1.
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto reg2 = ctx.OnDone([&] { ++late; });
  // The callback ran on this thread before OnDone returned, so a plain int is enough.
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace vennic
