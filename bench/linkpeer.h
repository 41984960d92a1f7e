// What the benchmarks of the control link share: certificates and the
// reference Go peer, failing loudly, and the exchanges a Go control times.
#pragma once

#include <linux/perf_event.h>
#include <openssl/ssl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cluster/conn.h"
#include "cluster/http.h"
#include "cluster/link.h"
#include "cluster/testing/peer.h"
#include "cluster/tls.h"
#include "testsupport/tempdir.h"

namespace vennic::bench {

using namespace vennic::cluster;
using namespace std::chrono_literals;

// The TLS suite of every connection: what Go's TLS picks here; ours is pinned to it.
inline constexpr const char* kSuite = "TLS_AES_128_GCM_SHA256";

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) Die(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}

inline void Must(const Status& st, const char* what) {
  if (!st.ok()) Die(std::string(what) + ": " + st.error().message());
}

struct Setup {
  testsupport::TempDir dir;
  TlsConfig tls;
  std::shared_ptr<boost::asio::ssl::context> server;
  std::string peer;

  Setup() {
    if (!testing::MakeCerts(dir.path())) Die("the openssl program is needed to make certificates");
    tls = Must(DialCreds({dir.Join("node.pem"), dir.Join("node.key"), dir.Join("ca.pem")}),
               "client TLS");
    server = testing::ServerContext(dir.Join("server.pem"), dir.Join("server.key"),
                                    dir.Join("ca.pem"));
    if (SSL_CTX_set_ciphersuites(tls.ctx->native_handle(), kSuite) != 1 ||
        SSL_CTX_set_ciphersuites(server->native_handle(), kSuite) != 1) {
      Die("cannot pin the TLS suite");
    }
    peer = testing::PeerBinary();
    if (peer.empty()) Die("the reference peer (Go and Debian's yamux) is needed");
  }
  std::vector<std::string> PeerArgs(const std::string& mode) const {
    return {"-mode", mode, "-cert", dir.Join("server.pem"), "-key", dir.Join("server.key"),
            "-ca", dir.Join("ca.pem"), "-client-cert", dir.Join("node.pem"), "-client-key",
            dir.Join("node.key")};
  }
};

// The words of every "<tag> ..." line in the peer's output; dies without one.
inline std::vector<std::vector<std::string>> PeerLines(const std::string& out, const std::string& tag) {
  std::vector<std::vector<std::string>> lines;
  for (size_t at = 0; (at = out.find(tag + " ", at)) != std::string::npos;) {
    size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end;
    std::vector<std::string> words;
    for (size_t i = 0; i < line.size();) {
      size_t j = line.find(' ', i);
      if (j == std::string::npos) j = line.size();
      words.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    lines.push_back(std::move(words));
  }
  if (lines.empty()) Die("the peer printed no " + tag + " line:\n" + out);
  return lines;
}

inline std::vector<std::string> PeerLine(const std::string& out, const std::string& tag) {
  return PeerLines(out, tag).front();
}

inline void ExpectSuite(const std::string& out) {
  auto w = PeerLine(out, "SUITE");
  if (w.size() < 2 || w[1] != kSuite) Die("the Go side negotiated " + (w.size() < 2 ? "" : w[1]));
}

inline std::string WaitPeer(testing::Peer& peer, const char* what) {
  int status = 0;
  std::string out = peer.Wait(&status);
  if (status != 0) Die(std::string(what) + ": the peer failed:\n" + out);
  return out;
}

// Our node's session dialled to a Go control in `mode`, after the connect
// handshake.
struct GoControl {
  std::unique_ptr<testing::Peer> peer;
  std::shared_ptr<Conn> conn;
  GoControl(const Setup& s, const std::string& mode, std::vector<std::string> extra = {}) {
    auto args = s.PeerArgs(mode);
    args.insert(args.end(), extra.begin(), extra.end());
    peer = testing::Peer::Start(args);
    if (!peer) Die("cannot start the peer");
    conn = Must(DialTLS(peer->addr(), s.tls, 10s), "dial the peer");
  }
  std::shared_ptr<Conn> Handshake() {
    return Must(ConnectHandshake(conn, "node-1", "node", 10s), "connect handshake");
  }
};

struct Exchange {
  int ok = 0, failed = 0;
  double wall = 0, p50 = 0, p99 = 0;  // s, ms, ms
};

// The bursts of exchanges the peer timed, in order.
inline std::vector<Exchange> FromPeer(const std::string& out) {
  ExpectSuite(out);
  std::vector<Exchange> all;
  for (const auto& w : PeerLines(out, "RPCBENCH")) {
    if (w.size() != 6) Die("bad RPCBENCH line:\n" + out);
    all.push_back({std::stoi(w[1]), std::stoi(w[2]), std::stod(w[3]), std::stod(w[4]), std::stod(w[5])});
  }
  return all;
}

// Context switches, futex calls and CPU time of the calling thread and of every
// thread and process it starts while the counts are open (perf counters
// that children inherit; a child's count joins once it has ended). A count
// the kernel does not give is -1.
class SysCounts {
 public:
  SysCounts()
      : switches_(Open(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_CONTEXT_SWITCHES)),
        futex_(Open(PERF_TYPE_TRACEPOINT, FutexTracepoint())),
        cpu_(Open(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK)) {}
  ~SysCounts() {
    for (int fd : {switches_, futex_, cpu_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  SysCounts(const SysCounts&) = delete;
  SysCounts& operator=(const SysCounts&) = delete;
  double Switches() const { return Value(switches_); }
  double Futex() const { return Value(futex_); }
  double CpuSeconds() const {
    double ns = Value(cpu_);
    return ns < 0 ? -1 : ns / 1e9;
  }

 private:
  static int64_t FutexTracepoint() {
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug/tracing"}) {
      std::ifstream f(std::string(dir) + "/events/syscalls/sys_enter_futex/id");
      int64_t id = -1;
      if (f >> id) return id;
    }
    return -1;
  }
  static int Open(uint32_t type, int64_t config) {
    if (config < 0) return -1;
    perf_event_attr a{};
    a.size = sizeof a;
    a.type = type;
    a.config = static_cast<uint64_t>(config);
    a.inherit = 1;
    a.exclude_hv = 1;
    return static_cast<int>(::syscall(SYS_perf_event_open, &a, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
  }
  static double Value(int fd) {
    uint64_t v = 0;
    if (fd < 0 || ::read(fd, &v, sizeof v) != sizeof v) return -1;
    return static_cast<double>(v);
  }
  int switches_, futex_, cpu_;
};

inline void Echo(Request& req, ResponseWriter& w) {
  auto body = ReadAll(*req.body);
  if (!body.ok()) {
    w.WriteHeader(500);
    return;
  }
  (void)w.WriteString(*body);
}


}  // namespace vennic::bench
