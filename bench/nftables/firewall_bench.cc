// What the node's firewall costs every packet of the host: TLS round trips
// over loopback (64 bytes each way, every answer checked) with the node's
// table loaded for 1,000 and 3,000 apps, against no table, in interleaved
// rounds, in a network namespace of the benchmark's own with the real nft.
// The table has both chains (a bind address with allowed sources), the
// forwarders and proxy addresses; the benchmark's port is no app's, as the
// daemon's link and sshd are not. Prints the median round trip's speed
// with each table against no table (goal: at least 0.9 at 3,000 apps).
//
//   firewall_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/spread.h"
#include "cluster/testing/peer.h"
#include "system/nftables/nftables.h"
#include "system/run/process.h"
#include "testsupport/namespaces.h"
#include "testsupport/tempdir.h"

namespace {

using namespace vennic;
using Clock = std::chrono::steady_clock;
using bench::Die;

constexpr int kRounds = 11;
constexpr int kTrips = 6000;  // round trips per side and round
constexpr int kPort = 9443;
constexpr size_t kMessage = 64;

SSL_CTX* TlsContext(bool server, const std::string& dir) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) Die("cannot make a TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  if (server && (SSL_CTX_use_certificate_chain_file(ctx, (dir + "/server.pem").c_str()) != 1 ||
                 SSL_CTX_use_PrivateKey_file(ctx, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)) {
    Die("cannot load the server's certificate");
  }
  if (!server) {
    if (SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr) != 1) Die("cannot load the CA");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

void ReadFull(SSL* ssl, char* buf, size_t n) {
  for (size_t got = 0; got < n;) {
    int r = SSL_read(ssl, buf + got, static_cast<int>(n - got));
    if (r <= 0) Die("TLS read failed");
    got += static_cast<size_t>(r);
  }
}

void WriteFull(SSL* ssl, const char* buf, size_t n) {
  if (SSL_write(ssl, buf, static_cast<int>(n)) != static_cast<int>(n)) Die("TLS write failed");
}

// One TLS connection over loopback: an echoing server thread and the
// client's end.
struct Link {
  int listener = -1, client = -1;
  SSL* ssl = nullptr;
  std::thread server;

  Link(SSL_CTX* server_ctx, SSL_CTX* client_ctx) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 4) != 0) {
      Die("cannot listen on loopback");
    }
    server = std::thread([this, server_ctx] {
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) Die("accept failed");
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      SSL* s = SSL_new(server_ctx);
      SSL_set_fd(s, fd);
      if (SSL_accept(s) != 1) Die("TLS accept failed");
      char buf[kMessage];
      for (;;) {
        int r = SSL_read(s, buf, sizeof buf);
        if (r <= 0) break;
        WriteFull(s, buf, static_cast<size_t>(r));
      }
      SSL_free(s);
      close(fd);
    });
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("cannot connect over loopback");
    ssl = SSL_new(client_ctx);
    SSL_set_fd(ssl, client);
    SSL_set_tlsext_host_name(ssl, "control");
    SSL_set1_host(ssl, "control");
    if (SSL_connect(ssl) != 1) Die("TLS handshake failed");
  }

  // The median seconds of n round trips, each answer compared with its
  // question: the median, as other work on the machine stretches a few.
  double Trips(int n) {
    char out[kMessage], in[kMessage];
    std::vector<double> took;
    for (int i = 0; i < n; i++) {
      std::memset(out, 'a' + i % 26, sizeof out);
      std::memcpy(out, &i, sizeof i);
      auto start = Clock::now();
      WriteFull(ssl, out, sizeof out);
      ReadFull(ssl, in, sizeof in);
      took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      if (std::memcmp(in, out, sizeof in) != 0) Die(fmt::format("round trip {} answered wrongly", i));
    }
    std::nth_element(took.begin(), took.begin() + n / 2, took.end());
    return took[n / 2];
  }

  ~Link() {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    shutdown(client, SHUT_RDWR);
    close(client);
    server.join();
    close(listener);
  }
};

// The node's table for n apps, loaded; 0 apps: no table at all.
void Load(nftables::Service& firewall, int n) {
  if (n == 0) {
    run::Command del;
    del.args = {"nft", "delete", "table", "inet", firewall.config().table};
    del.capture = run::Capture::kCombined;
    (void)run::Execute(del);  // there may be none yet
    return;
  }
  std::vector<nftables::Rule> rules;
  for (int i = 0; i < n; i++) rules.push_back({10001 + i, 1000000 + int64_t(i + 1) * 65536});
  if (auto st = firewall.Apply(rules, {"10.0.0.5", "10.0.0.6", "2001:db8::5"}); !st.ok()) {
    Die("cannot load the table: " + st.error().message());
  }
  run::Command list;
  list.args = {"nft", "list", "table", "inet", firewall.config().table};
  list.capture = run::Capture::kCombined;
  auto out = run::Execute(list);
  if (!out.status.ok() || out.combined.find(fmt::format("{} . {}", 10000 + n, 1000000 + int64_t(n) * 65536)) ==
                              std::string::npos) {
    Die(fmt::format("the table for {} apps is not the one loaded", n));
  }
}

}  // namespace

int main() {
  testsupport::TempDir dir;
  if (!cluster::testing::MakeCerts(dir.path())) Die("the openssl program is needed to make certificates");
  auto made = nftables::Service::New({"vennic_bench", "127.0.0.2", {"127.0.0.3", "2001:db8::/32"}, {998, 999},
                                      {"10.20.0.0/16"}},
                                     {.slice_dir = dir.path() + "/no-slice", .temp_dir = dir.path(), .kept = ""});
  if (!made.ok()) Die(made.error().message());
  nftables::Service firewall = std::move(*made);
  SSL_CTX* server_ctx = TlsContext(true, dir.path());
  SSL_CTX* client_ctx = TlsContext(false, dir.path());

  const std::vector<int> sizes = {0, 1000, 3000};
  std::map<int, std::vector<double>> seconds;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
    if (auto st = testsupport::LoopbackUp(); !st.ok()) Die(st.error().message());
    Link link(server_ctx, client_ctx);
    link.Trips(500);  // warm up
    for (int r = 0; r < kRounds; r++) {
      // The order turns each round, so no side always runs first.
      for (size_t k = 0; k < sizes.size(); k++) {
        int n = sizes[(k + r) % sizes.size()];
        Load(firewall, n);
        seconds[n].push_back(link.Trips(kTrips));
      }
    }
    Load(firewall, 0);
  });
  if (!ns.ok()) Die("no network namespace: " + ns.error().message());
  SSL_CTX_free(server_ctx);
  SSL_CTX_free(client_ctx);

  for (int n : {1000, 3000}) {
    bench::Spread ratio, us;
    for (int r = 0; r < kRounds; r++) {
      ratio.Add(seconds[0][r] / seconds[n][r]);
      us.Add(seconds[n][r] * 1e6);
    }
    bench::Spread bare;
    for (double s : seconds[0]) bare.Add(s * 1e6);
    std::printf("TLS round trip on loopback with the node's table for %d apps: %.1f us against %.1f us without; "
                "speed against no table %s%s\n",
                n, us.Median(), bare.Median(), ratio.Text().c_str(), n == 3000 ? " (goal: at least 0.9)" : "");
  }
  return 0;
}
