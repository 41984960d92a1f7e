// "vennic-app static" against Debian's nginx, each in a process of its own
// pinned to the same one CPU (so nginx runs one worker, its best on one
// CPU, with sendfile, TCP_NOPUSH and its default 2 MiB sendfile chunk
// spelled out), serving the same directory on the same filesystem to a
// load client of ours on the other CPUs, rounds interleaved:
//   - small files: 200 files of 0.5 to 16 KiB, fetched in turn over 1, 4
//     and 16 keep-alive connections: requests per second;
//   - one 256 MiB file fetched at once over each of 1, 4 and 16
//     connections: MiB per second, all connections together.
// Every answer is checked (status 200, Content-Length, every byte); a wrong
// one ends the benchmark with status 1. Prints each ratio to nginx with
// its median and range (goal: at least 0.8 each) over at least 5 rounds,
// and over more, up to 15, while a ratio's range is wide (its highest more
// than 1.5 times its lowest), as on a busy machine.
//
//   static_bench [directory]   (default: a new directory under /tmp; needs
//                               about 300 MiB; nginx from PATH or /usr/sbin)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/die.h"
#include "bench/spread.h"

extern char** environ;

namespace {

using vennic::bench::Die;
using Clock = std::chrono::steady_clock;
constexpr int kFiles = 200;
constexpr int kConnections[] = {1, 4, 16};
constexpr int kSmallRequests = 20000;  // per round and server
constexpr size_t kBig = 256u << 20;
constexpr int kRounds = 5, kMaxRounds = 15;
constexpr double kWide = 1.5;
constexpr int kServerCPU = 0;

std::string Content(int i, size_t size) {
  std::string s(size, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(i + 1);
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>('a' + (x >> 16) % 26);
  }
  return s;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra,
            const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The extra entries take the place of the inherited ones of their names.
  std::vector<std::string> env = env_extra;
  auto name = [](std::string_view e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& x : env_extra) replaced = replaced || name(x) == name(*e);
    if (!replaced) env.emplace_back(*e);
  }
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) Die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// One server process pinned to the server CPU.
struct Server {
  std::string name;
  pid_t pid = -1;
  uint16_t port = 0;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  void AwaitListening() {
    for (int i = 0; i < 500; ++i) {
      int fd = Connect(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Die(name + " did not start listening");
  }
};

// Reads the head of one answer on fd and checks its status and
// Content-Length against want_size; buf keeps what came after the head.
void ReadHead(int fd, std::string& buf, size_t want_size, const char* who) {
  size_t end;
  for (;;) {
    end = buf.find("\r\n\r\n");
    if (end != std::string::npos) break;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) Die(fmt::format("{}: connection ended in a head", who));
    buf.append(tmp, static_cast<size_t>(n));
  }
  std::string_view head(buf.data(), end);
  if (!head.starts_with("HTTP/1.1 200 ")) Die(fmt::format("{}: answered {}", who, head.substr(0, head.find('\r'))));
  size_t cl = std::string::npos;
  for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
    if (cl == std::string::npos) cl = head.find(name);
  }
  if (cl == std::string::npos) Die(fmt::format("{}: no Content-Length", who));
  size_t len = std::strtoull(head.data() + cl + 18, nullptr, 10);
  if (len != want_size) Die(fmt::format("{}: Content-Length {} for {} bytes", who, len, want_size));
  buf.erase(0, end + 4);
}

// Reads one answer on fd and checks every byte of its body against want;
// what follows it stays in buf.
void ReadAnswer(int fd, std::string& buf, std::string_view want, const char* who) {
  ReadHead(fd, buf, want.size(), who);
  const size_t first = std::min(buf.size(), want.size());
  if (std::string_view(buf).substr(0, first) != want.substr(0, first)) Die(fmt::format("{}: wrong bytes", who));
  buf.erase(0, first);
  std::vector<char> tmp(1 << 20);
  for (size_t have = first; have < want.size();) {
    ssize_t n = ::recv(fd, tmp.data(), std::min(tmp.size(), want.size() - have), 0);
    if (n <= 0) Die(fmt::format("{}: connection ended in a body", who));
    if (std::memcmp(tmp.data(), want.data() + have, static_cast<size_t>(n)) != 0) {
      Die(fmt::format("{}: wrong bytes at {}", who, have));
    }
    have += static_cast<size_t>(n);
  }
}

// Requests per second for kSmallRequests small files over conns connections.
double Small(const Server& s, const std::vector<std::string>& files, int conns) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int c = 0; c < conns; ++c) {
    pool.emplace_back([&] {
      int fd = Connect(s.port);
      if (fd < 0) Die(s.name + ": cannot connect");
      std::string buf;
      for (int i; (i = next.fetch_add(1)) < kSmallRequests;) {
        int f = i % kFiles;
        std::string req = fmt::format("GET /f{:03d}.txt HTTP/1.1\r\nHost: bench\r\n\r\n", f);
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          Die(s.name + ": send failed");
        }
        ReadAnswer(fd, buf, files[f], s.name.c_str());
      }
      ::close(fd);
    });
  }
  for (auto& t : pool) t.join();
  return kSmallRequests / std::chrono::duration<double>(Clock::now() - start).count();
}

// MiB per second, all connections together, for the big file fetched once
// over each of conns connections at the same time.
double Big(const Server& s, const std::string& big, int conns) {
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int c = 0; c < conns; ++c) {
    pool.emplace_back([&] {
      int fd = Connect(s.port);
      if (fd < 0) Die(s.name + ": cannot connect");
      std::string req = "GET /big.bin HTTP/1.1\r\nHost: bench\r\n\r\n";
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send");
      std::string buf;
      ReadAnswer(fd, buf, big, s.name.c_str());
      ::close(fd);
    });
  }
  for (auto& t : pool) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(conns) * static_cast<double>(kBig >> 20) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
    std::filesystem::create_directories(dir);
  } else {
    char tmpl[] = "/tmp/static-bench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
    dir = tmpl;
  }
  std::string nginx = "nginx";
  if (std::filesystem::exists("/usr/sbin/nginx")) nginx = "/usr/sbin/nginx";
  std::filesystem::create_directories(dir + "/public");
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    size_t size = 512 + static_cast<size_t>(i) * (16 * 1024 - 512) / (kFiles - 1);
    files.push_back(Content(i, size));
    std::ofstream(fmt::format("{}/public/f{:03d}.txt", dir, i), std::ios::binary) << files.back();
  }
  std::string big = Content(kFiles, kBig);
  std::ofstream(dir + "/public/big.bin", std::ios::binary) << big;

  // The client keeps off the servers' CPU.
  cpu_set_t client;
  CPU_ZERO(&client);
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  for (int c = 0; c < cpus; ++c) {
    if (c != kServerCPU) CPU_SET(c, &client);
  }
  if (cpus < 2 || ::sched_setaffinity(0, sizeof client, &client) != 0) Die("need a CPU apart for the client");

  Server ours{"vennic-app static"};
  ours.port = FreePort();
  const std::string cpu = std::to_string(kServerCPU);
  ours.pid = Spawn({"taskset", "-c", cpu, VENNIC_APP, "static", "--port", std::to_string(ours.port)},
                   {"HOME=" + dir}, dir + "/ours.log");
  Server anchor{"nginx"};
  anchor.port = FreePort();
  std::filesystem::create_directories(dir + "/nginx");
  std::ofstream(dir + "/nginx/nginx.conf") << fmt::format(
      "user root;\nworker_processes 1;\ndaemon off;\npid {0}/nginx/nginx.pid;\n"
      "error_log {0}/nginx/error.log;\nevents {{ worker_connections 1024; }}\n"
      "http {{\n  access_log off;\n  sendfile on;\n  sendfile_max_chunk 2m;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
      "  keepalive_requests 10000000;\n  keepalive_timeout 300s;\n"
      "  client_body_temp_path {0}/nginx/body;\n  default_type application/octet-stream;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/public; }}\n}}\n",
      dir, anchor.port);
  anchor.pid = Spawn({"taskset", "-c", cpu, nginx, "-p", dir + "/nginx", "-c", dir + "/nginx/nginx.conf"},
                     {}, dir + "/nginx.log");
  ours.AwaitListening();
  anchor.AwaitListening();

  (void)Small(ours, files, kConnections[0]);  // warm both page caches and connections paths
  (void)Small(anchor, files, kConnections[0]);
  for (int conns : kConnections) {
    vennic::bench::Spread small_ratio, big_ratio, small_ours, small_nginx, big_ours, big_nginx;
    auto wide = [](const vennic::bench::Spread& s) {
      auto [lo, hi] = std::minmax_element(s.v.begin(), s.v.end());
      return *hi > kWide * *lo;
    };
    for (int r = 0; r < kRounds || (r < kMaxRounds && (wide(small_ratio) || wide(big_ratio))); ++r) {
      const Server* order[2] = {&ours, &anchor};
      if (r % 2 == 1) std::swap(order[0], order[1]);
      double small[2], large[2];  // ours, nginx
      for (const Server* srv : order) small[srv == &anchor] = Small(*srv, files, conns);
      for (const Server* srv : order) large[srv == &anchor] = Big(*srv, big, conns);
      small_ours.Add(small[0]);
      small_nginx.Add(small[1]);
      big_ours.Add(large[0]);
      big_nginx.Add(large[1]);
      small_ratio.Add(small[0] / small[1]);
      big_ratio.Add(large[0] / large[1]);
    }
    std::printf("small files, %2d connections: %.0f against nginx's %.0f requests/s (medians); ratio %s (goal: at least 0.8)\n",
                conns, small_ours.Median(), small_nginx.Median(), small_ratio.Text().c_str());
    std::printf("one 256 MiB file, %2d connections: %.0f against nginx's %.0f MiB/s (medians); ratio %s (goal: at least 0.8)\n",
                conns, big_ours.Median(), big_nginx.Median(), big_ratio.Text().c_str());
    std::fflush(stdout);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
