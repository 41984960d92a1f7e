// The store's turn under contention: N threads each make short store calls
// (reading one setting) as fast as they can, for 1, 16 and 256 threads,
// rounds interleaved. Prints the calls per second at each count and their
// ratio to the single thread of the same round (the connection is one, so
// the ideal is 1.0: waiting callers should cost the holder nothing). Every
// call must answer the value written at the start; a wrong or failed answer
// ends the benchmark with status 1.
//
//   store_turn_bench [directory]   (default: a new directory under /dev/shm)
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/spread.h"
#include "bench/store/scratch.h"
#include "store/store.h"

using namespace vennic::bench::storebench;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kCallsPerRound = 40000;

// Calls per second with `threads` threads sharing kCallsPerRound calls.
double Run(vennic::store::Store& s, int threads) {
  std::atomic<int> left{kCallsPerRound};
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go) std::this_thread::yield();
      while (left.fetch_sub(1) > 0) {
        auto v = s.Setting("bench");
        if (!v.ok() || *v != "value") ++bad;
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (bad > 0) Die(fmt::format("{} calls failed or answered wrong", bad.load()));
  return kCallsPerRound / secs;
}

}  // namespace

int main(int argc, char** argv) {
  const ScratchDir scratch(argc, argv, std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp",
                           "store-turn-bench");
  const std::string dir = scratch.path();
  auto s = vennic::store::NewStore(dir + "/node.db");
  if (!s.ok()) Die(s.error().message());
  if (auto st = (*s)->SetSetting("bench", "value"); !st.ok()) Die(st.error().message());
  const std::vector<int> counts = {1, 16, 256};
  std::map<int, vennic::bench::Spread> rate, ratio;
  for (int r = 0; r < kRounds; ++r) {
    double single = 0;
    for (int n : counts) {
      double x = Run(**s, n);
      if (n == 1) single = x;
      rate[n].Add(x / 1000);
      ratio[n].Add(x / single);
    }
  }
  for (int n : counts) {
    std::printf("%3d threads: %s thousand calls/s; to one thread: %s\n", n, rate[n].Text().c_str(),
                ratio[n].Text().c_str());
  }
  (void)(*s)->Close();
  return 0;
}
