// The control link's throughput and latency, each against its anchor in
// the same run:
//   - one 1 GiB stream over our yamux session on TLS on loopback, against
//     the same bytes over bare TLS (goal: at least 0.9);
//   - the same workload between two sessions of the reference Go
//     implementation over Go's TLS (goal: ours ahead);
//   - for reference, the same bytes in yamux frames under the same 256 KiB
//     window, one thread a side and nothing else (no multiplexer): what the
//     window's round trips alone leave of bare TLS on this machine;
//   - 1,000 concurrent small request-response exchanges through the
//     duplex client: p50 and p99.
// The three transfers run in turn, `rounds` times, and each reports its
// best time, so that other load on the machine skews the ratios less.
// Usage: cluster_bench [bytes [rounds]]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <thread>
#include <vector>

#include "cluster/conn.h"
#include "cluster/frame.h"
#include "cluster/http.h"
#include "cluster/session.h"
#include "cluster/testutil.h"
#include "cluster/tls.h"

using namespace vennic;
using namespace vennic::cluster;
using namespace std::chrono_literals;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct TlsPair {
  std::shared_ptr<Conn> client, server;
};

TlsPair Connect(const testing::TempDir& dir, const TlsConfig& tls) {
  testing::TcpListener l;
  auto ctx = testing::ServerContext(dir.File("server.pem"), dir.File("server.key"),
                                    dir.File("ca.pem"));
  TlsPair p;
  std::thread t([&] {
    auto c = AcceptTLS(l.Accept(), *ctx, 10s);
    if (!c.ok()) {
      std::fprintf(stderr, "accept: %s\n", c.error().what());
      std::exit(1);
    }
    p.server = *c;
  });
  auto c = DialTLS(l.addr, tls, 10s);
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().what());
    std::exit(1);
  }
  p.client = *c;
  t.join();
  return p;
}

double BareTls(const testing::TempDir& dir, const TlsConfig& tls, size_t total) {
  auto p = Connect(dir, tls);
  std::string buf = testing::Pattern(256 * 1024, 0);
  auto start = Clock::now();
  std::thread reader([&] {
    std::vector<char> in(256 * 1024);
    size_t got = 0;
    while (got < total) {
      auto n = p.server->ReadSome(in, Clock::now() + 60s);
      if (!n.ok()) break;
      got += *n;
    }
  });
  for (size_t sent = 0; sent < total; sent += buf.size()) {
    if (!p.client->WriteAll(buf, Clock::now() + 60s).ok()) break;
  }
  reader.join();
  return Seconds(Clock::now() - start);
}

// Counts the data bytes and window grants in what it is fed.
struct FrameCounter final : FrameSink {
  uint64_t data = 0, granted = 0;
  Status OnFrame(const FrameHeader& h) override {
    if (h.type == FrameType::kWindowUpdate) granted += h.length;
    return Ok();
  }
  Status OnPayload(const FrameHeader&, std::span<const char> piece) override {
    data += piece.size();
    return Ok();
  }
};

// One writer thread sending 64 KiB data frames while the window allows (as
// many as it allows in one write) and reading the updates when it does not; one reader thread granting what it
// has read each time half a window has come in.
double WindowOnly(const testing::TempDir& dir, const TlsConfig& tls, size_t total) {
  auto p = Connect(dir, tls);
  constexpr uint32_t kFrame = 64 * 1024;
  // A window's worth of frames back to back, so that a write of several
  // fills whole TLS records.
  constexpr size_t kPerWindow = kInitialStreamWindow / kFrame;
  std::string frames = testing::Pattern(kPerWindow * (kHeaderSize + kFrame), 0);
  FrameHeader h;
  h.stream_id = 1;
  h.length = kFrame;
  for (size_t i = 0; i < kPerWindow; ++i) {
    EncodeHeader(h, reinterpret_cast<uint8_t*>(frames.data() + i * (kHeaderSize + kFrame)));
  }
  auto start = Clock::now();
  std::thread reader([&] {
    FrameCounter count;
    FrameDecoder decoder(&count);
    std::vector<char> in(256 * 1024);
    uint64_t granted = 0;
    while (count.data < total) {
      auto n = p.server->ReadSome(in, Clock::now() + 60s);
      if (!n.ok() || !decoder.Feed(std::span<const char>(in.data(), *n)).ok()) break;
      if (count.data - granted < kInitialStreamWindow / 2) continue;
      uint8_t update[kHeaderSize];
      FrameHeader u;
      u.type = FrameType::kWindowUpdate;
      u.stream_id = 1;
      u.length = static_cast<uint32_t>(count.data - granted);
      EncodeHeader(u, update);
      granted = count.data;
      if (!p.server->WriteAll({reinterpret_cast<char*>(update), kHeaderSize}, Clock::now() + 60s).ok()) break;
    }
  });
  FrameCounter updates;
  FrameDecoder decoder(&updates);
  std::vector<char> in(4096);
  for (uint64_t sent = 0; sent < total;) {
    while (sent + kFrame > kInitialStreamWindow + updates.granted) {
      auto n = p.client->ReadSome(in, Clock::now() + 60s);
      if (!n.ok() || !decoder.Feed(std::span<const char>(in.data(), *n)).ok()) std::exit(1);
    }
    // Every whole frame the window allows, in one write.
    uint64_t room = kInitialStreamWindow + updates.granted - sent;
    size_t k = std::min<uint64_t>({room / kFrame, kPerWindow, (total - sent + kFrame - 1) / kFrame});
    if (!p.client->WriteAll({frames.data(), k * (kHeaderSize + kFrame)}, Clock::now() + 60s).ok()) {
      std::exit(1);
    }
    sent += k * kFrame;
  }
  reader.join();
  return Seconds(Clock::now() - start);
}

struct Sessions {
  std::shared_ptr<Session> client, server;
  std::thread tc, ts;
  Sessions(const testing::TempDir& dir, const TlsConfig& tls) {
    auto p = Connect(dir, tls);
    client = Session::Client(p.client);
    server = Session::Server(p.server);
    tc = std::thread([s = client] { s->Run(); });
    ts = std::thread([s = server] { s->Run(); });
  }
  ~Sessions() {
    client->Close();
    server->Close();
    tc.join();
    ts.join();
  }
};

double Yamux(const testing::TempDir& dir, const TlsConfig& tls, size_t total) {
  Sessions s(dir, tls);
  std::string buf = testing::Pattern(256 * 1024, 0);
  auto start = Clock::now();
  std::thread reader([&] {
    auto st = s.server->Accept();
    if (!st.ok()) return;
    std::vector<char> in(256 * 1024);
    for (;;) {
      auto n = (*st)->Read(in);
      if (!n.ok() || *n == 0) break;
    }
    (*st)->Close();
  });
  auto out = s.client->Open();
  if (!out.ok()) std::exit(1);
  for (size_t sent = 0; sent < total; sent += buf.size()) {
    if (!(*out)->Write(buf).ok()) break;
  }
  (void)(*out)->CloseWrite();
  reader.join();
  double secs = Seconds(Clock::now() - start);
  (*out)->Close();
  return secs;
}

double GoReference(const testing::TempDir& dir, size_t total) {
  std::string bin = testing::PeerBinary();
  if (bin.empty()) return 0;
  std::string cmd = bin + " -mode gobench -bytes " + std::to_string(total) + " -cert " +
                    dir.File("server.pem") + " -key " + dir.File("server.key") + " -ca " +
                    dir.File("ca.pem") + " -client-cert " + dir.File("node.pem") +
                    " -client-key " + dir.File("node.key");
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  double secs = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    long long n;
    if (std::sscanf(line, "GOBENCH %lld %lf", &n, &secs) == 2) break;
  }
  ::pclose(f);
  return secs;
}

void Exchanges(const testing::TempDir& dir, const TlsConfig& tls, int count) {
  Sessions s(dir, tls);
  std::thread server([srv = s.server] {
    ServeStreams(srv, [](Request& req, ResponseWriter& w) {
      auto body = ReadAll(*req.body);
      (void)w.WriteString(body.value_or(""));
    });
  });
  DuplexClient client(s.client);
  std::vector<double> ms(static_cast<size_t>(count));
  std::latch go(count + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      auto start = Clock::now();
      ClientRequest r;
      r.method = "POST";
      r.url = "http://control/echo";
      r.body = "ping " + std::to_string(i);
      auto resp = client.Do(r);
      if (resp.ok()) (void)resp->ReadBody();
      ms[static_cast<size_t>(i)] = Seconds(Clock::now() - start) * 1000;
    });
  }
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  std::sort(ms.begin(), ms.end());
  std::printf("%d concurrent exchanges: p50 %.2f ms, p99 %.2f ms\n", count,
              ms[static_cast<size_t>(count / 2)], ms[static_cast<size_t>(count * 99 / 100)]);
  s.client->Close();
  s.server->Close();
  server.join();
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (size_t{1} << 30);
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  testing::TempDir dir;
  if (!testing::MakeCerts(dir.path())) {
    std::fprintf(stderr, "the openssl program is needed to make certificates\n");
    return 1;
  }
  auto tls = DialCreds({dir.File("node.pem"), dir.File("node.key"), dir.File("ca.pem")});
  if (!tls.ok()) return 1;
  double bare = 0, ours = 0, go = 0, window = 0;
  auto best = [](double& b, double t) {
    if (t > 0 && (b == 0 || t < b)) b = t;
  };
  for (int i = 0; i < rounds; ++i) {
    best(bare, BareTls(dir, *tls, total));
    best(ours, Yamux(dir, *tls, total));
    best(window, WindowOnly(dir, *tls, total));
    best(go, GoReference(dir, total));
  }
  std::printf("best of %d rounds\n", rounds);
  double gib = static_cast<double>(total) / (1 << 30);
  std::printf("bare TLS:       %.3f s (%.2f GiB/s)\n", bare, gib / bare);
  std::printf("yamux on TLS:   %.3f s (%.2f GiB/s)\n", ours, gib / ours);
  std::printf("ratio to bare TLS: %.2f (goal >= 0.90)\n", bare / ours);
  std::printf("frames under the window alone: %.3f s, %.2f of bare TLS\n", window, bare / window);
  if (go > 0) {
    std::printf("reference Go yamux on Go TLS: %.3f s (%.2f GiB/s)\n", go, gib / go);
    std::printf("ratio to the reference: %.2f (goal > 1)\n", go / ours);
  } else {
    std::printf("reference peer not built: no ratio to it\n");
  }
  Exchanges(dir, *tls, 1000);
  return 0;
}
