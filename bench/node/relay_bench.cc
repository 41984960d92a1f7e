// The app socket's relay against a direct Unix-socket stand-in of control:
// 1 and 16 clients, each on one kept-alive connection, send small GETs as
// fast as they are answered. Ours goes through the real app socket (the
// app told by the peer uid of the connection, looked up in a real store of
// 1,000 apps) and over a real link session on a Unix socket to a stand-in
// control that answers "/apprelay/..."; the anchor is the same answer
// served straight on a Unix socket, a thread per connection. The clients
// run in a process of their own under the app's uid, for both sides alike,
// and control's stand-in in another, so that the CPU counted per request
// is the serving side's alone: the node's (its link and app socket) for
// ours, the direct server's for the anchor (goal: at most 2 times).
// Rounds interleave the two; prints requests per second, their ratio
// (median and range; the goal is at least 0.5) and the p99 latencies.
// Every answer is checked byte for byte: a wrong or failed one ends the
// benchmark with status 1.
//
//   relay_bench [rounds]
#include <grp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/spread.h"
#include "cluster/conn.h"
#include "cluster/link.h"
#include "cluster/socket_server.h"
#include "node/daemon/appsocket.h"
#include "node/daemon/testing/daemon.h"
#include "node/link/control.h"
#include "store/store.h"

namespace {

using vennic::bench::Die;
using Clock = std::chrono::steady_clock;
namespace cluster = vennic::cluster;

constexpr uid_t kAppUID = 1065536 + 65536 * 500;  // one app among a thousand
constexpr const char* kAppName = "app-0500";
constexpr int kRequestsPerRound = 6000;  // shared by the clients of a run

// The answer control gives an app's request for path: the same bytes on
// both sides.
std::string Answer(std::string_view app, std::string_view path) {
  return fmt::format("{} asked for {}\n", app, path);
}

void Reply(cluster::ResponseWriter& w, std::string_view app, std::string_view path) {
  w.Header().set("Content-Type", "text/plain");
  w.WriteHeader(200);
  (void)w.WriteString(Answer(app, path));
}

// ---- the clients' process ----

struct RunResult {
  double seconds = 0;
  double cpu_s = 0;  // this process's CPU over the run (the serving side's)
  double p99_us = 0;
  int bad = 0;
  char first_bad[160] = {};
};

// User and system CPU of this process so far, in seconds.
double ProcessCPU() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// This process's threads now.
int ProcessThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One GET on a kept-alive connection; the body, or an error text starting
// with '!'.
std::string Get(int fd, const std::string& target, std::string& buf) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: app\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return "!send";
  }
  size_t end;
  char chunk[4096];
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "!closed in the header";
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buf.substr(0, end);
  if (!head.starts_with("HTTP/1.1 200 ")) return "!" + head.substr(0, 60);
  size_t cl = head.find("Content-Length: ");
  if (cl == std::string::npos) return "!no Content-Length";
  size_t len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
  while (buf.size() < end + 4 + len) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return "!closed in the body";
    buf.append(chunk, static_cast<size_t>(n));
  }
  std::string body = buf.substr(end + 4, len);
  buf.erase(0, end + 4 + len);
  return body;
}

RunResult RunClients(const std::string& path, int clients) {
  RunResult r;
  const int per = kRequestsPerRound / clients;
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  std::vector<int> fds;
  for (int c = 0; c < clients; ++c) {
    int fd = Connect(path);
    if (fd < 0) {
      r.bad = 1;
      std::snprintf(r.first_bad, sizeof r.first_bad, "connect %s: %s", path.c_str(),
                    std::strerror(errno));
      return r;
    }
    fds.push_back(fd);
  }
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::string first;
  std::mutex first_mu;
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      std::string buf;
      lat[c].reserve(static_cast<size_t>(per));
      while (!go) std::this_thread::yield();
      for (int i = 0; i < per; ++i) {
        std::string path = fmt::format("/r/{}/{}", c, i);
        auto t0 = Clock::now();
        std::string got = Get(fds[c], path, buf);
        lat[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (got != Answer(kAppName, path)) {
          if (bad++ == 0) {
            std::lock_guard lock(first_mu);
            first = path + ": " + got.substr(0, 100);
          }
          return;
        }
      }
    });
  }
  auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  if (!all.empty()) r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.bad = bad.load();
  std::snprintf(r.first_bad, sizeof r.first_bad, "%s", first.c_str());
  return r;
}

// Reads "<clients> <socket path>\n" orders and answers each with a
// RunResult, until the pipe ends. Runs under the app's uid.
[[noreturn]] void ClientProcess(int orders, int results) {
  if (::setgroups(0, nullptr) != 0 || ::syscall(SYS_setresgid, kAppUID, kAppUID, kAppUID) != 0 ||
      ::syscall(SYS_setresuid, kAppUID, kAppUID, kAppUID) != 0) {
    std::perror("setresuid");
    std::_Exit(1);
  }
  FILE* in = ::fdopen(orders, "r");
  int clients;
  char path[256];
  while (std::fscanf(in, "%d %255s", &clients, path) == 2) {
    RunResult r = RunClients(path, clients);
    if (::write(results, &r, sizeof r) != sizeof r) std::_Exit(1);
  }
  std::_Exit(0);
}

// ---- control's stand-in's process ----

// The stand-in's answer to the node's relay of an app's request.
void ControlHandler(cluster::Request& req, cluster::ResponseWriter& w) {
  constexpr std::string_view kPrefix = "/apprelay";
  std::string app = req.Header("X-Vennic-App");
  if (!req.target.starts_with(kPrefix) || app.empty()) {
    w.WriteHeader(400);
    return;
  }
  Reply(w, app, std::string_view(req.target).substr(kPrefix.size()));
}

// Serves the link at `socket` until `stop` ends; says on `ready` when it
// listens.
[[noreturn]] void ControlProcess(const std::string& socket, int ready, int stop) {
  auto control = std::make_unique<vennic::node::testing::FakeControl>(socket, ControlHandler);
  char c = 1;
  if (::write(ready, &c, 1) != 1) std::_Exit(1);
  while (::read(stop, &c, 1) > 0) {
  }
  control->Drop();
  std::_Exit(0);
}

// ---- the node's process ----

struct Clients {
  FILE* orders;
  int results;
  RunResult Run(const std::string& path, int clients) {
    double cpu0 = ProcessCPU();
    std::fprintf(orders, "%d %s\n", clients, path.c_str());
    std::fflush(orders);
    RunResult r;
    if (::read(results, &r, sizeof r) != sizeof r) Die("the clients' process ended");
    r.cpu_s = ProcessCPU() - cpu0;
    if (r.bad > 0) Die(fmt::format("{}: {} wrong answers, first: {}", path, r.bad, r.first_bad));
    return r;
  }
};

// Control's handler served straight on a Unix socket, one thread per
// connection.
class DirectControl {
 public:
  explicit DirectControl(const std::string& path) {
    auto l = cluster::ListenSocket(path, 0666);
    if (!l.ok()) Die(l.error().message());
    listener_ = std::make_unique<cluster::Listener>(std::move(*l));
    accept_ = std::thread([this] {
      for (;;) {
        auto fd = listener_->Accept();
        if (!fd.ok()) return;
        std::lock_guard lock(mu_);
        conns_.emplace_back([fd = *fd] {
          auto conn = std::make_shared<cluster::SocketStream>(fd, false);
          cluster::ServeHTTP(conn, [](cluster::Request& req, cluster::ResponseWriter& w) {
            Reply(w, kAppName, req.target);
          });
        });
      }
    });
  }
  ~DirectControl() {
    listener_->Close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }

 private:
  std::unique_ptr<cluster::Listener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Forks a process that runs body(in, out) on two pipes: it reads `in`,
// which the parent writes through `to`, and writes `out`, which the parent
// reads through `from`.
struct Child {
  pid_t pid;
  int from, to;
};
template <typename Body>
Child Spawn(Body body) {
  int down[2], back[2];
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(back, O_CLOEXEC) != 0) Die("pipe");
  pid_t pid = ::fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    ::close(down[1]);
    ::close(back[0]);
    body(down[0], back[1]);
    std::_Exit(0);
  }
  ::close(down[0]);
  ::close(back[1]);
  return {pid, back[0], down[1]};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char tmpl[] = "/tmp/relay-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  std::string dir = tmpl;
  ::chmod(dir.c_str(), 0755);  // the app's uid reaches the sockets in it

  // The other processes first, while this one has no other thread.
  auto [control, up, stop] = Spawn([&](int stop_in, int ready_out) {
    ControlProcess(dir + "/control.sock", ready_out, stop_in);
  });
  char c;
  if (::read(up, &c, 1) != 1) Die("control's stand-in did not start");
  auto [child, results, orders] = Spawn(ClientProcess);
  Clients clients{::fdopen(orders, "w"), results};

  auto store = vennic::store::NewStore(dir + "/node.db");
  if (!store.ok()) Die(store.error().message());
  std::vector<vennic::store::App> apps;
  for (int i = 0; i < 1000; ++i) {
    vennic::store::App a;
    a.name = fmt::format("app-{:04}", i);
    a.id = fmt::format("{:012x}", i + 1);
    a.port = 10001 + i;
    a.host = "node1";
    a.uid = 1065536 + 65536 * static_cast<int64_t>(i);
    apps.push_back(a);
  }
  if (auto st = (*store)->ReplaceNodeMirror(apps, {}); !st.ok()) Die(st.error().message());

  // The node's end of the link, dialing control's stand-in.
  auto link = std::make_shared<vennic::link::ControlLink>();
  std::thread node([&] {
    auto conn = cluster::DialSocket(dir + "/control.sock");
    if (!conn.ok()) Die(conn.error().message());
    (void)cluster::ServeAgent(
        *conn, "node1", [](cluster::Request&, cluster::ResponseWriter& w) { w.WriteHeader(404); },
        [&](std::shared_ptr<cluster::HttpClient> c) { link->SetClient(c); });
  });
  for (int i = 0; i < 1000 && !link->Client(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!link->Client()) Die("the link did not come up");

  std::string app_socket = dir + "/app/vennic.sock";
  auto server = vennic::node::ServeAppSocket(app_socket, store->get(), link);
  if (!server.ok()) Die(server.error().message());
  // At rest: the node's end of the link with its app socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("threads at rest (node's link and app socket): %d\n", ProcessThreads());
  std::string direct_socket = dir + "/direct.sock";
  auto direct = std::make_unique<DirectControl>(direct_socket);

  const std::vector<int> counts = {1, 16};
  std::map<int, vennic::bench::Spread> ratio, ours_rate, anchor_rate;
  std::map<int, std::vector<double>> ours_p99, anchor_p99;
  std::map<int, vennic::bench::Spread> ours_cpu, anchor_cpu, cpu_ratio;  // CPU per request
  clients.Run(app_socket, 1);  // warm both paths
  clients.Run(direct_socket, 1);
  for (int r = 0; r < rounds; ++r) {
    for (int n : counts) {
      // Alternate which side goes first.
      RunResult ours, anchor;
      if (r % 2 == 0) {
        ours = clients.Run(app_socket, n);
        anchor = clients.Run(direct_socket, n);
      } else {
        anchor = clients.Run(direct_socket, n);
        ours = clients.Run(app_socket, n);
      }
      double ours_rps = kRequestsPerRound / n * n / ours.seconds;
      double anchor_rps = kRequestsPerRound / n * n / anchor.seconds;
      ours_rate[n].Add(ours_rps);
      anchor_rate[n].Add(anchor_rps);
      ratio[n].Add(ours_rps / anchor_rps);
      double requests = kRequestsPerRound / n * n;
      ours_cpu[n].Add(ours.cpu_s / requests * 1e6);
      anchor_cpu[n].Add(anchor.cpu_s / requests * 1e6);
      cpu_ratio[n].Add(ours.cpu_s / anchor.cpu_s);
      ours_p99[n].push_back(ours.p99_us);
      anchor_p99[n].push_back(anchor.p99_us);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  for (int n : counts) {
    std::printf("relay %2d client%s: %.0f req/s, direct %.0f req/s; ratio %s (goal 0.5: %s); "
                "p99 %.0f us against %.0f us\n",
                n, n == 1 ? " " : "s", ours_rate[n].Median(), anchor_rate[n].Median(),
                ratio[n].Text().c_str(), ratio[n].Median() >= 0.5 ? "met" : "NOT met",
                median(ours_p99[n]), median(anchor_p99[n]));
    std::printf("relay %2d client%s: CPU %.1f us per request (the node's), direct server %.1f us; "
                "ratio %s (goal at most 2)\n",
                n, n == 1 ? " " : "s", ours_cpu[n].Median(), anchor_cpu[n].Median(),
                cpu_ratio[n].Text().c_str());
  }

  (*server)->Stop();
  direct.reset();
  ::fclose(clients.orders);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(stop);  // control's stand-in drops the link and ends
  ::waitpid(control, &status, 0);
  node.join();
  std::filesystem::remove_all(dir);
  return 0;
}
