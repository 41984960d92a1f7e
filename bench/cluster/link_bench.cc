// The control link's throughput and latency, each against its anchor in
// the same run, every TLS connection on one suite (TLS_AES_128_GCM_SHA256,
// what Go's TLS picks here; ours is pinned to it):
//   - one stream of `bytes` (1 GiB) over our yamux session, the node
//     writing and control writing, against the same bytes over bare TLS
//     (goal: at least 0.9) and against two sessions of the reference Go
//     implementation over Go's TLS (goal: at least 1.2), with the futex
//     calls, context switches and CPU seconds per GiB of each (both ends
//     counted);
//   - the same stream between our session and the reference one, each way;
//   - for reference, the same bytes in yamux frames under the same 256 KiB
//     window with nothing else (no multiplexer);
//   - 1,000 concurrent small exchanges that a Go control opens on the
//     reference session against our node's server, in its real role
//     (the connect handshake, then Serve), against the same exchanges
//     between a Go control and a Go node (goal: wall and p99 at most 1.0);
//     and our duplex client against a Go server and against ours.
// Every reader checks every byte it was sent, every exchange its answer;
// anything that does not hold ends the benchmark with status 1. The pairs
// run interleaved, round after round; each ratio is the median of the
// rounds, with their spread. Latencies count from one common start.
// Usage: cluster_bench [bytes [rounds [exchange rounds]]] (0 rounds: only
// the exchanges)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "bench/linkpeer.h"
#include "bench/spread.h"
#include "cluster/conn.h"
#include "cluster/frame.h"
#include "cluster/http.h"
#include "cluster/link.h"
#include "cluster/session.h"
#include "cluster/testing/peer.h"
#include "cluster/tls.h"

using namespace vennic;
using namespace vennic::cluster;
using namespace vennic::bench;
using namespace std::chrono_literals;

namespace {

constexpr size_t kChunk = 256 * 1024;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Checks, as it comes, that a stream is testing::Pattern(_, 0).
class PatternCheck {
 public:
  PatternCheck() : ref_(testing::Pattern(256 + kChunk, 0)) {}
  void Feed(const char* p, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, kChunk);
      if (std::memcmp(p, ref_.data() + got_ % 256, k) != 0) good_ = false;
      got_ += k;
      p += k;
      n -= k;
    }
  }
  // Dies unless exactly `total` bytes of the pattern came.
  void Expect(size_t total, const char* what) const {
    if (got_ != total || !good_) {
      Die(std::string(what) + ": got " + std::to_string(got_) + " of " + std::to_string(total) +
          (good_ ? " bytes" : " bytes, not the bytes sent"));
    }
  }

 private:
  std::string ref_;
  size_t got_ = 0;
  bool good_ = true;
};

const std::string& Chunk() {
  static const std::string c = testing::Pattern(kChunk, 0);
  return c;
}

// Writes `total` bytes of the pattern through write(span).
template <typename W>
void WritePattern(size_t total, W write, const char* what) {
  for (size_t sent = 0; sent < total;) {
    size_t k = std::min(kChunk, total - sent);
    Must(write(std::span<const char>(Chunk().data(), k)), what);
    sent += k;
  }
}

struct TlsPair {
  std::shared_ptr<Conn> client, server;
};

TlsPair Connect(const Setup& s) {
  testing::TcpListener l;
  TlsPair p;
  std::thread t([&] { p.server = Must(AcceptTLS(l.Accept(), *s.server, 10s), "accept TLS"); });
  p.client = Must(DialTLS(l.addr, s.tls, 10s), "dial TLS");
  t.join();
  return p;
}

double BareTls(const Setup& s, size_t total) {
  auto p = Connect(s);
  PatternCheck check;
  auto start = Clock::now();
  std::thread reader([&] {
    std::vector<char> in(kChunk);
    for (size_t got = 0; got < total;) {
      size_t n = Must(p.server->ReadSome(in, Clock::now() + 60s), "bare TLS read");
      check.Feed(in.data(), n);
      got += n;
    }
  });
  WritePattern(total, [&](std::span<const char> b) { return p.client->WriteAll(b, Clock::now() + 60s); },
               "bare TLS write");
  reader.join();
  double secs = Seconds(Clock::now() - start);
  check.Expect(total, "bare TLS");
  return secs;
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
// many as it allows in one write) and reading the updates when it does
// not; one reader thread granting what it has read each time half a
// window has come in.
double WindowOnly(const Setup& s, size_t total) {
  auto p = Connect(s);
  constexpr uint32_t kFrame = 64 * 1024;
  constexpr size_t kPerWindow = kInitialStreamWindow / kFrame;
  std::string frames = testing::Pattern(kPerWindow * (kHeaderSize + kFrame), 0);
  FrameHeader h;
  h.stream_id = 1;
  h.length = kFrame;
  for (size_t i = 0; i < kPerWindow; ++i) {
    EncodeHeader(h, reinterpret_cast<uint8_t*>(frames.data() + i * (kHeaderSize + kFrame)));
  }
  const uint64_t want = (total + kFrame - 1) / kFrame * kFrame;
  auto start = Clock::now();
  uint64_t received = 0;
  std::thread reader([&] {
    FrameCounter count;
    FrameDecoder decoder(&count);
    std::vector<char> in(kChunk);
    uint64_t granted = 0;
    while (count.data < want) {
      size_t n = Must(p.server->ReadSome(in, Clock::now() + 60s), "window read");
      Must(decoder.Feed(std::span<const char>(in.data(), n)), "window frames");
      if (count.data - granted < kInitialStreamWindow / 2) continue;
      uint8_t update[kHeaderSize];
      FrameHeader u;
      u.type = FrameType::kWindowUpdate;
      u.stream_id = 1;
      u.length = static_cast<uint32_t>(count.data - granted);
      EncodeHeader(u, update);
      granted = count.data;
      Must(p.server->WriteAll({reinterpret_cast<char*>(update), kHeaderSize}, Clock::now() + 60s),
           "window update");
    }
    received = count.data;
  });
  FrameCounter updates;
  FrameDecoder decoder(&updates);
  std::vector<char> in(4096);
  for (uint64_t sent = 0; sent < want;) {
    while (sent + kFrame > kInitialStreamWindow + updates.granted) {
      size_t n = Must(p.client->ReadSome(in, Clock::now() + 60s), "window updates");
      Must(decoder.Feed(std::span<const char>(in.data(), n)), "window updates");
    }
    uint64_t room = kInitialStreamWindow + updates.granted - sent;
    size_t k = std::min<uint64_t>({room / kFrame, kPerWindow, (want - sent) / kFrame});
    Must(p.client->WriteAll({frames.data(), k * (kHeaderSize + kFrame)}, Clock::now() + 60s),
         "window write");
    sent += k * kFrame;
  }
  reader.join();
  double secs = Seconds(Clock::now() - start);
  if (received != want) Die("window: " + std::to_string(received) + " of " + std::to_string(want));
  return secs;
}

struct Sessions {
  std::shared_ptr<Session> client, server;
  std::thread tc, ts;
  explicit Sessions(const Setup& s) {
    auto p = Connect(s);
    client = Session::Client(p.client);
    server = Session::Server(p.server);
    tc = std::thread([c = client] { c->Run(); });
    ts = std::thread([c = server] { c->Run(); });
  }
  ~Sessions() {
    client->Close();
    server->Close();
    tc.join();
    ts.join();
  }
};

// Reads a stream to its end, checking every byte.
void ReadChecked(Stream& in, size_t total, const char* what) {
  PatternCheck check;
  std::vector<char> buf(kChunk);
  for (;;) {
    size_t n = Must(in.Read(buf), what);
    if (n == 0) break;
    check.Feed(buf.data(), n);
  }
  check.Expect(total, what);
}

// One stream between our sessions; the node (client) writes, or control.
double Yamux(const Setup& setup, size_t total, bool node_writes) {
  Sessions s(setup);
  auto& writer = node_writes ? s.client : s.server;
  auto& reader_side = node_writes ? s.server : s.client;
  auto start = Clock::now();
  auto out = Must(writer->Open(), "open");
  std::thread reader([&] {
    auto in = Must(reader_side->Accept(), "accept");
    ReadChecked(*in, total, "yamux");
    in->Close();
  });
  WritePattern(total, [&](std::span<const char> b) { return out->Write(b); }, "yamux write");
  Must(out->CloseWrite(), "yamux end");
  reader.join();
  double secs = Seconds(Clock::now() - start);
  out->Close();
  return secs;
}

// Runs the peer in a mode that needs nobody dialling it (both sides are
// Go) and returns its output; dies when it fails.
std::string RunGoPair(const Setup& s, const std::string& mode, std::vector<std::string> extra) {
  auto args = s.PeerArgs(mode);
  args.insert(args.end(), extra.begin(), extra.end());
  std::string cmd = s.peer;
  for (auto& a : args) cmd += " " + a;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) Die("cannot run the peer");
  std::string out;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) out += line;
  if (::pclose(f) != 0) Die("the Go pair (" + mode + ") failed:\n" + out);
  return out;
}

// Two Go sessions over Go's TLS, the node writing.
double GoReference(const Setup& s, size_t total) {
  std::string out = RunGoPair(s, "gobench", {"-bytes", std::to_string(total)});
  ExpectSuite(out);
  auto w = PeerLine(out, "GOBENCH");
  if (w.size() != 4 || std::stoull(w[1]) != total || w[3] != "true") {
    Die("the Go pair moved other bytes than it was given:\n" + out);
  }
  return std::stod(w[2]);
}

// Go control writes one stream, our node reads it.
double GoToOurs(const Setup& s, size_t total) {
  GoControl g(s, "source", {"-bytes", std::to_string(total)});
  auto conn = g.Handshake();
  auto start = Clock::now();
  auto session = Session::Client(conn);
  std::thread io([session] { session->Run(); });
  auto in = Must(session->Accept(), "accept");
  ReadChecked(*in, total, "Go to ours");
  double secs = Seconds(Clock::now() - start);
  in->Close();
  session->Close();
  io.join();
  ExpectSuite(WaitPeer(*g.peer, "Go to ours"));
  return secs;
}

// Our node writes one stream, Go control reads it and answers what came.
double OursToGo(const Setup& s, size_t total) {
  GoControl g(s, "bench");
  auto conn = g.Handshake();
  auto start = Clock::now();
  auto session = Session::Client(conn);
  std::thread io([session] { session->Run(); });
  auto out = Must(session->Open(), "open");
  WritePattern(total, [&](std::span<const char> b) { return out->Write(b); }, "ours to Go write");
  Must(out->CloseWrite(), "ours to Go end");
  std::string answer = Must(testing::ReadLine(*out), "the Go reader's answer");
  double secs = Seconds(Clock::now() - start);
  if (answer != std::to_string(total) + " true") Die("the Go reader got: " + answer);
  out->Close();
  session->Close();
  io.join();
  ExpectSuite(WaitPeer(*g.peer, "ours to Go"));
  return secs;
}

// Two bursts, one after the other on one link: the first meets a server
// that has just started, the second one that has served a burst.
constexpr int kWaves = 2;

// A Go control's exchanges against our node's server in its real role.
std::vector<Exchange> GoClientOurServer(const Setup& s, int count) {
  GoControl g(s, "rpcbench", {"-n", std::to_string(count), "-waves", std::to_string(kWaves)});
  Must(Serve(g.conn, "node-1", "node", Echo, nullptr), "serve");
  return FromPeer(WaitPeer(*g.peer, "Go client, our server"));
}

std::vector<Exchange> GoClientGoServer(const Setup& s, int count) {
  return FromPeer(RunGoPair(s, "gorpcbench",
                            {"-n", std::to_string(count), "-waves", std::to_string(kWaves)}));
}

// `count` exchanges through our duplex client, all released at once.
Exchange OurClient(DuplexClient& client, int count) {
  std::vector<double> ms(static_cast<size_t>(count));
  std::vector<std::string> errors(static_cast<size_t>(count));
  std::latch ready(count + 1);
  std::latch go(1);
  Clock::time_point start;
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      ready.count_down();
      go.wait();
      ClientRequest r;
      r.method = "POST";
      r.url = "http://control/v1/echo";
      r.body = "ping " + std::to_string(i);
      auto resp = client.Do(r);
      std::string err;
      if (!resp.ok()) {
        err = resp.error().message();
      } else {
        auto body = resp->ReadBody();
        if (!body.ok()) {
          err = body.error().message();
        } else if (resp->status != 200 || *body != r.body) {
          err = "answer " + std::to_string(resp->status) + " " + *body;
        }
      }
      ms[static_cast<size_t>(i)] = Seconds(Clock::now() - start) * 1000;
      errors[static_cast<size_t>(i)] = err;
    });
  }
  ready.arrive_and_wait();
  start = Clock::now();
  go.count_down();
  for (auto& t : threads) t.join();
  Exchange e;
  e.wall = Seconds(Clock::now() - start);
  std::vector<double> good;
  std::string first;
  for (size_t i = 0; i < ms.size(); ++i) {
    if (errors[i].empty()) {
      good.push_back(ms[i]);
    } else if (first.empty()) {
      first = errors[i];
    }
  }
  std::sort(good.begin(), good.end());
  e.ok = static_cast<int>(good.size());
  e.failed = count - e.ok;
  if (!good.empty()) {
    e.p50 = good[(good.size() - 1) / 2];
    e.p99 = good[(good.size() - 1) * 99 / 100];
  }
  if (!first.empty()) std::fprintf(stderr, "first failed exchange: %s\n", first.c_str());
  return e;
}

Exchange OurClientGoServer(const Setup& s, int count) {
  GoControl g(s, "serve");
  auto conn = g.Handshake();
  auto session = Session::Client(conn);
  std::thread io([session] { session->Run(); });
  DuplexClient client(session);
  Exchange e = OurClient(client, count);
  session->Close();
  io.join();
  ExpectSuite(WaitPeer(*g.peer, "our client, Go server"));
  return e;
}

Exchange OurClientOurServer(const Setup& setup, int count) {
  Sessions s(setup);
  std::thread server([srv = s.server] { ServeStreams(srv, Echo); });
  DuplexClient client(s.client);
  Exchange e = OurClient(client, count);
  s.client->Close();
  s.server->Close();
  server.join();
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (size_t{1} << 30);
  int rounds = argc > 2 ? std::max(0, std::atoi(argv[2])) : 5;  // 0: exchanges only
  int xrounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  constexpr int kExchanges = 1000;
  Setup setup;
  std::printf("TLS suite on every connection: %s\n", kSuite);

  Spread bare_node, bare_control, go_node, go_control, window, go_to_ours, ours_to_go;
  Spread t_bare, t_node, t_control, t_go;
  // Futex calls, context switches and CPU per GiB, in the order of `counted`.
  const char* counted[] = {"bare TLS", "ours node->control", "ours control->node", "Go pair"};
  Spread futex[4], switches[4], cpu[4];
  double gib = static_cast<double>(total) / (1 << 30);
  auto count = [&](int k, auto run) {
    SysCounts c;
    double secs = run();
    futex[k].Add(c.Futex() / gib);
    switches[k].Add(c.Switches() / gib);
    cpu[k].Add(c.CpuSeconds() / gib);
    return secs;
  };
  for (int i = 0; i < rounds; ++i) {
    double bare = count(0, [&] { return BareTls(setup, total); });
    double node = count(1, [&] { return Yamux(setup, total, true); });
    double control = count(2, [&] { return Yamux(setup, total, false); });
    double go = count(3, [&] { return GoReference(setup, total); });
    double win = WindowOnly(setup, total);
    double g2o = GoToOurs(setup, total);
    double o2g = OursToGo(setup, total);
    // Bare TLS itself swings between rounds on a shared machine; each
    // round's seconds show which ratios moved with it.
    std::printf("round %d, seconds: bare TLS %.3f, ours node->control %.3f, ours control->node %.3f, "
                "Go pair %.3f, frames under the window %.3f\n",
                i + 1, bare, node, control, go, win);
    t_bare.Add(bare);
    t_node.Add(node);
    t_control.Add(control);
    t_go.Add(go);
    bare_node.Add(bare / node);
    bare_control.Add(bare / control);
    go_node.Add(go / node);
    go_control.Add(go / control);
    window.Add(bare / win);
    go_to_ours.Add(go / g2o);
    ours_to_go.Add(go / o2g);
  }
  if (rounds > 0) std::printf("one stream of %.2f GiB, median seconds: bare TLS %.3f, ours node->control %.3f, "
              "ours control->node %.3f, Go pair %.3f\n",
              gib, t_bare.Median(), t_node.Median(), t_control.Median(), t_go.Median());
  if (rounds > 0) {
    std::printf("ours to bare TLS, node writing:    %s (goal >= 0.90)\n", bare_node.Text().c_str());
    std::printf("ours to bare TLS, control writing: %s (goal >= 0.90)\n", bare_control.Text().c_str());
    std::printf("ours to the Go pair, node writing:    %s (goal >= 1.20)\n", go_node.Text().c_str());
    std::printf("ours to the Go pair, control writing: %s (goal >= 1.20)\n", go_control.Text().c_str());
    std::printf("Go control writing to our node, to the Go pair: %s\n", go_to_ours.Text().c_str());
    std::printf("our node writing to Go control, to the Go pair: %s\n", ours_to_go.Text().c_str());
    std::printf("frames under the window alone, to bare TLS: %s\n", window.Text().c_str());
    for (int k = 0; k < 4; ++k) {
      if (futex[k].Median() < 0 || switches[k].Median() < 0) {
        std::printf("per GiB, %s: the kernel gives no counts here\n", counted[k]);
        continue;
      }
      std::printf("per GiB, %s: %.0f futex calls, %.0f context switches, %.2f s CPU (medians)\n",
                  counted[k], futex[k].Median(), switches[k].Median(), cpu[k].Median());
    }
  }

  Spread wall_ratio[kWaves], p99_ratio[kWaves];
  for (int i = 0; i < xrounds; ++i) {
    auto ours = GoClientOurServer(setup, kExchanges);
    auto ref = GoClientGoServer(setup, kExchanges);
    Exchange oc_go = OurClientGoServer(setup, kExchanges);
    Exchange oc_ours = OurClientOurServer(setup, kExchanges);
    if (ours.size() != kWaves || ref.size() != kWaves) Die("the peer timed other bursts than asked");
    std::vector<std::pair<std::string, Exchange>> all;
    for (int w = 0; w < kWaves; ++w) {
      all.emplace_back("Go client, our server, burst " + std::to_string(w + 1), ours[w]);
      all.emplace_back("Go client, Go server, burst " + std::to_string(w + 1), ref[w]);
      wall_ratio[w].Add(ours[w].wall / ref[w].wall);
      p99_ratio[w].Add(ours[w].p99 / ref[w].p99);
    }
    all.emplace_back("our client, Go server", oc_go);
    all.emplace_back("our client, our server", oc_ours);
    for (const auto& [name, e] : all) {
      std::printf("round %d, %d exchanges, %s: wall %.3f s, p50 %.1f ms, p99 %.1f ms\n", i + 1,
                  kExchanges, name.c_str(), e.wall, e.p50, e.p99);
      if (e.ok != kExchanges || e.failed != 0) {
        Die(name + ": " + std::to_string(e.failed) + " of " + std::to_string(kExchanges) +
            " exchanges failed");
      }
    }
  }
  for (int w = 0; w < kWaves; ++w) {
    std::printf("our server to the Go server (Go client), burst %d: wall %s, p99 %s (goal <= 1.00)\n",
                w + 1, wall_ratio[w].Text().c_str(), p99_ratio[w].Text().c_str());
  }
  return 0;
}
