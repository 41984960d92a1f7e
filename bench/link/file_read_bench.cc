// Peak memory of "GET /v1/file" without a limit on a 1 GiB sparse file in
// an app home, served by a machine (over the adapter fakes) through the
// router on a multiplexed session pair, the body read on control's side.
// Prints the peak resident size before and after, and the growth as a
// ratio to the file size; the goal is far below 1 (the file is streamed,
// not held). Then the same file through the capped read, which holds it
// whole, as the anchor.
//
// Usage: link_file_bench [scratch-dir] [size-in-MiB]   (default /tmp, 1024)
// The anchor holds the file several times over (about 4 GiB of memory for
// 1 GiB under the sanitizers); the streamed read is measured first, since
// the peak only grows. Under AddressSanitizer run it with
// ASAN_OPTIONS=quarantine_size_mb=0, or freed buffers count as held.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/die.h"
#include "cluster/http.h"
#include "node/link/testing/harness.h"
#include "node/machine.h"
#include "node/testing/fakes.h"
#include "store/store.h"

namespace {

using namespace vennic;
using vennic::bench::Die;

// Peak resident size of this process so far, in bytes.
uint64_t PeakRSS() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<uint64_t>(ru.ru_maxrss) * 1024;
}

struct Read {
  int status = 0;
  uint64_t bytes = 0;
  uint64_t nonzero = 0;
  bool complete = false;
};

// One GET over the harness's link, the body counted rather than kept.
Read Get(link::testing::Harness& h, const std::string& target) {
  auto stream = h.Open();
  cluster::ClientRequest req;
  req.url = "http://node" + target;
  auto resp = cluster::RoundTrip(stream, std::move(req));
  if (!resp.ok()) Die("request: " + resp.error().message());
  Read r;
  r.status = resp->status;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    auto n = resp->body->Read(buf);
    if (!n.ok()) return r;
    if (*n == 0) break;
    for (size_t i = 0; i < *n; ++i) r.nonzero += buf[i] != 0;
    r.bytes += *n;
  }
  r.complete = true;
  return r;
}

double MiB(uint64_t b) { return static_cast<double>(b) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  std::string scratch = argc > 1 ? argv[1] : "/tmp";
  uint64_t size = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
  std::string root = scratch + "/link-file-bench-" + std::to_string(::getpid());
  std::string apps = root + "/apps";
  std::filesystem::create_directories(apps + "/big/home/app");

  // A sparse file: its holes read as zeros and cost no memory to read.
  std::string file = apps + "/big/home/app/big.bin";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) Die("create " + file);
    std::fclose(f);
  }
  if (::truncate(file.c_str(), static_cast<off_t>(size)) != 0) Die("truncate " + file);

  auto st = store::NewStore(root + "/node.db");
  if (!st.ok()) Die("store: " + st.error().message());
  auto cfg = std::make_shared<nodeconfig::Config>();
  cfg->data_dir = root + "/data";
  cfg->apps_dir = apps;
  cfg->node_id = "local";
  node::Services s = node::testing::FakeServices();
  node::MachineOptions options;
  options.probe_ipv6 = [] { return false; };
  auto machine = node::Machine::New(cfg, st->get(), s, std::move(options));

  int failed = 0;
  {
    link::testing::Harness h(*machine);
    uint64_t before = PeakRSS();
    // The app "big" has no record: its name stands for its identifier.
    Read streamed = Get(h, "/v1/file?name=big&path=big.bin");
    uint64_t after = PeakRSS();
    std::printf("file size                  %10.1f MiB\n", MiB(size));
    std::printf("streamed read: peak RSS    %10.1f MiB before, %.1f MiB after\n", MiB(before), MiB(after));
    std::printf("streamed read: growth/size %10.4f\n", static_cast<double>(after - before) / static_cast<double>(size));
    if (streamed.status != 200 || !streamed.complete || streamed.bytes != size || streamed.nonzero != 0) {
      std::printf("streamed read WRONG: status %d, %llu bytes, complete %d, %llu nonzero\n", streamed.status,
                  static_cast<unsigned long long>(streamed.bytes), streamed.complete,
                  static_cast<unsigned long long>(streamed.nonzero));
      failed = 1;
    }

    // The anchor: the capped read returns the file whole.
    before = PeakRSS();
    Read whole = Get(h, "/v1/file?name=big&path=big.bin&max=" + std::to_string(size));
    after = PeakRSS();
    std::printf("whole read:    peak RSS    %10.1f MiB after\n", MiB(after));
    std::printf("whole read:    growth/size %10.4f\n", static_cast<double>(after - before) / static_cast<double>(size));
    if (whole.status != 200 || !whole.complete || whole.bytes != size || whole.nonzero != 0) {
      std::printf("whole read WRONG: status %d, %llu bytes\n", whole.status,
                  static_cast<unsigned long long>(whole.bytes));
      failed = 1;
    }
  }
  machine.reset();
  std::filesystem::remove_all(root);
  return failed;
}
