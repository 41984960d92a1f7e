// The node RPC router under bursts of control's requests: a Go control on
// the reference yamux session sends n concurrent "POST /v1/snapshots" (the
// list of every snapshot, read from the store) to the real router, machine
// and store (fakes only for host tools) with 1,000 apps, behind our link
// server in its real role (the connect handshake, then Serve); against the
// same Go control calling the link's echo server in the same run.
//   - at 1,000 requests: wall and p99 of the echo server over ours (goal:
//     at least 0.5);
//   - at 10,000: every request answered, and the peak of the process's
//     threads while they are served (with the echo server's beside it).
// Every answer is checked against the router's own answer, taken before
// the rounds; a miss ends the benchmark with status 1. The pairs run
// interleaved, round after round; each ratio is the median of the rounds,
// with their spread.
//
//   router_bench [rounds [burst sizes...]]   (default: 5 rounds of 1000 and 10000)
// The store is made in a new directory under /dev/shm; ROUTER_BENCH_LOG=1
// prints the daemon's log lines.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bench/linkpeer.h"
#include "bench/node/fake_node.h"
#include "bench/spread.h"
#include "cluster/session.h"
#include "node/link/router.h"

namespace {

using namespace vennic;
using namespace vennic::bench;

constexpr int kApps = 1000;
constexpr int kSnapshots = 50;

size_t ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  Die("no thread count in /proc/self/status");
}

// The most threads the process had while it lived, sampled every
// millisecond.
class ThreadPeak {
 public:
  ThreadPeak() : t_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), ProcessThreads());
        std::this_thread::sleep_for(1ms);
      }
    }) {}
  size_t Stop() {
    stop_ = true;
    t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> peak_{0};
  std::thread t_;
};

// The router's answer to the request every exchange sends, through our own
// server and client on a session pair.
std::string RouterAnswer(const Handler& router) {
  auto [a, b] = testing::ConnPair();
  auto node = Session::Client(a);
  auto control = Session::Server(b);
  std::thread tn([node] { node->Run(); });
  std::thread tc([control] { control->Run(); });
  std::thread server([node, router] { ServeStreams(node, router); });
  DuplexClient client(control);
  ClientRequest r;
  r.method = "POST";
  r.url = "http://node/v1/snapshots";
  r.body = "{}";
  auto resp = Must(client.Do(r), "the router's answer");
  std::string body = Must(resp.ReadBody(), "the router's answer body");
  resp.body.reset();
  node->Close();
  control->Close();
  tn.join();
  tc.join();
  server.join();
  if (resp.status != 200) Die("the router answered " + resp.StatusText());
  size_t listed = 0;
  for (size_t at = 0; (at = body.find("\"snap-", at)) != std::string::npos; ++at) ++listed;
  if (listed != kSnapshots) Die("the router listed other snapshots than the store holds: " + body);
  return body;
}

// One burst of n exchanges from a Go control against `handler` behind our
// link server; dies unless every one got its answer.
Exchange Burst(const Setup& s, int n, const Handler& handler, std::vector<std::string> extra,
               const std::string& name, size_t* peak) {
  extra.insert(extra.begin(), {"-n", std::to_string(n), "-waves", "1"});
  GoControl g(s, "rpcbench", extra);
  ThreadPeak threads;
  Must(Serve(g.conn, "node-1", "node", handler, nullptr), "serve");
  *peak = std::max(*peak, threads.Stop());
  std::string out = WaitPeer(*g.peer, name.c_str());
  auto all = FromPeer(out);
  if (all.size() != 1) Die(name + ": the peer timed other bursts than asked:\n" + out);
  if (all[0].ok != n || all[0].failed != 0) {
    Die(name + ": " + std::to_string(all[0].failed) + " of " + std::to_string(n) +
        " exchanges failed:\n" + out);
  }
  return all[0];
}


}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  const std::string root = TempRoot("router-bench");
  log::SetSink([](std::string_view line) {
    if (getenv("ROUTER_BENCH_LOG") != nullptr) std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  Setup setup;
  FakeNode node(root + "/node", kApps);
  for (int i = 0; i < kSnapshots; ++i) {
    store::Snapshot snap{fmt::format("snap-{:04d}", i), node.apps[i * (kApps / kSnapshots)].name,
                         "", Time::FromUnix(1700000000 + i), i % 2 == 0};
    Must(node.store->AddSnapshot(snap), "add a snapshot");
  }
  Handler router = link::RPCHandler(*node.machine);
  const std::string want = RouterAnswer(router);
  const std::string want_file = setup.dir.Join("want.json");
  std::ofstream(want_file) << want;
  const std::vector<std::string> ours = {"-path", "/v1/snapshots", "-body", "{}", "-want-file", want_file};
  std::printf("threads before the bursts: %zu\n", ProcessThreads());

  for (int n : sizes) {
    Spread wall, p99;
    size_t peak_echo = 0, peak_ours = 0;
    for (int r = 0; r < rounds; ++r) {
      Exchange echo = Burst(setup, n, Echo, {}, "echo server", &peak_echo);
      Exchange rpc = Burst(setup, n, router, ours, "router", &peak_ours);
      std::printf("round %d, %d requests: echo wall %.3f s, p99 %.1f ms; router wall %.3f s, p99 %.1f ms\n",
                  r + 1, n, echo.wall, echo.p99, rpc.wall, rpc.p99);
      wall.Add(echo.wall / rpc.wall);
      p99.Add(echo.p99 / rpc.p99);
    }
    std::printf("%d requests, every one answered; peak threads: router %zu, echo server %zu\n", n,
                peak_ours, peak_echo);
    std::printf("%d requests, echo server over router: wall %s, p99 %s%s\n", n, wall.Text().c_str(),
                p99.Text().c_str(), n == 1000 ? " (goal >= 0.50)" : "");
  }
  log::SetSink(nullptr);
  std::filesystem::remove_all(root);
  return 0;
}
