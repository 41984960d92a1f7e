/*
 * Checks how WorkerPool grows, queues, refuses, shrinks and dies, holding its workers at a Gate so
 * that thread counts stand still while they are read. The pool's destructor waits for its jobs, so
 * a test opens its gate before the pool goes. Tests that make thread starts fail set the count
 * back to 0 themselves.
 */
#include "cluster/pool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/limits.h"

namespace vennic::cluster {
namespace {

using namespace std::chrono_literals;

// Waits (without a time limit of the test's own) until cond holds.
template <typename F>
void Eventually(F cond) {
  while (!cond()) std::this_thread::sleep_for(1ms);
}

// A gate the blocking jobs wait at until the test opens it.
struct Gate {
  std::promise<void> open;
  // A promise gives out its future only once, and `open` must stay declared first to be built by
  // now.
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
};

TEST(WorkerPool, AShortJobRunsWhileEveryWorkerIsHeldByALongOne) {
  Gate gate;
  std::atomic<int> long_started{0};
  std::promise<void> short_ran;
  WorkerPool pool(PoolOptions{.core = 2, .max = 8, .starve_tick = 5ms});
  for (int i = 0; i < 2; ++i) {
    pool.Submit([&] {
      ++long_started;
      gate.Wait();
    });
  }
  Eventually([&] { return long_started == 2; });
  pool.Submit([&] { short_ran.set_value(); });
  // Both core workers still stand at the gate, so only a third can end this wait; opening the gate
  // earlier would prove nothing.
  short_ran.get_future().wait();
  EXPECT_EQ(pool.Threads(), 3u);  // one more than the core, for the starved job
  gate.open.set_value();
}

TEST(WorkerPool, ABurstQueuesWithinTheMaximum) {
  constexpr int kJobs = 10000;
  Gate gate;
  std::atomic<int> ran{0};
  WorkerPool pool(PoolOptions{.core = 4, .max = 16, .starve_tick = 1ms});
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit([&] {
      gate.Wait();
      ++ran;
    });
  }
  // Every worker blocked: the pool grows to its maximum and no further.
  Eventually([&] { return pool.Threads() == 16; });
  // Twenty ticks with jobs still queued: time enough for a 17th worker to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Threads(), 16u);
  gate.open.set_value();
  Eventually([&] { return ran == kJobs; });
  EXPECT_EQ(pool.PeakThreads(), 16u);
}

TEST(WorkerPool, JobsRunInTheOrderSubmitted) {
  std::vector<int> order;
  {
    // With a single worker the jobs need no lock around the vector, and they run in the queue's
    // order.
    WorkerPool pool(PoolOptions{.core = 1, .max = 1});
    for (int i = 0; i < 100; ++i) pool.Submit([&order, i] { order.push_back(i); });
  }  // the destructor runs what is queued
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, ARefusedThreadLeavesTheJobQueuedForALaterTry) {
  Gate gate;
  std::promise<void> ran;
  WorkerPool pool(PoolOptions{.core = 2, .max = 4, .starve_tick = 1ms});
  pool.Submit([&] { gate.Wait(); });  // the monitor and one worker, held
  testing::FailThreadStarts(2);
  pool.Submit([&] { ran.set_value(); });
  // The first job holds the only worker, so this one needs a new thread, and two starts are
  // refused before it gets one.
  ran.get_future().wait();  // on the third try
  testing::FailThreadStarts(0);
  EXPECT_EQ(pool.Threads(), 2u);
  gate.open.set_value();
}

TEST(WorkerPool, WithNoThreadAtAllAJobIsRefused) {
  testing::FailThreadStarts(1 << 30);
  std::atomic<int> ran{0};
  {
    WorkerPool pool(PoolOptions{.core = 2, .max = 2});
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(pool.Submit([&] { ++ran; }));
    EXPECT_EQ(pool.Threads(), 0u);
    testing::FailThreadStarts(0);
    EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  }
  // The ten refused jobs were dropped: had they stayed queued, the destructor would have run them
  // too and made this 11.
  EXPECT_EQ(ran, 1);
}

TEST(WorkerPool, IdleWorkersEnd) {
  Gate gate;
  std::atomic<int> started{0};
  WorkerPool pool(PoolOptions{.core = 1, .max = 4, .starve_tick = 1ms, .idle = 20ms});
  for (int i = 0; i < 4; ++i) {
    pool.Submit([&] {
      ++started;
      gate.Wait();
    });
  }
  Eventually([&] { return started == 4; });
  EXPECT_EQ(pool.Threads(), 4u);
  gate.open.set_value();
  Eventually([&] { return pool.Threads() == 0; });
  std::atomic<bool> again{false};
  pool.Submit([&] { again = true; });  // and it grows again
  // `again` is declared after the pool and goes first, so the job must have written it before the
  // test returns.
  Eventually([&] { return again.load(); });
}

TEST(WorkerPool, MayBeDestroyedByOneOfItsOwnJobs) {
  Gate gate;
  std::promise<void> done;
  std::atomic<int> ran{0};
  // The job shares the holder, so the unique_ptr it resets outlives the reset.
  auto pool = std::make_shared<std::unique_ptr<WorkerPool>>(
      std::make_unique<WorkerPool>(PoolOptions{.core = 2, .max = 2}));
  (*pool)->Submit([&ran] { ++ran; });
  (*pool)->Submit([pool, &gate, &done, &ran] {
    // Held until the test's own Submit has returned, since this job destroys the pool that call
    // runs on.
    gate.Wait();
    ++ran;
    pool->reset();
    done.set_value();
  });
  gate.open.set_value();
  done.get_future().wait();
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace vennic::cluster
