// "vennic-app static" against Debian's nginx (one worker), each in a
// process of its own pinned to the same CPU, serving the same directory to
// a load client of ours on other CPUs, rounds interleaved:
//   - small files: 200 files of 0.5 to 16 KiB, fetched in turn over 32
//     keep-alive connections: requests per second;
//   - one 256 MiB file over one connection: MiB per second.
// Every answer is checked (status 200, Content-Length, every byte); a wrong
// one ends the benchmark with status 1. Prints both ratios to nginx with
// their median and range (goal: at least 0.8 each).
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
constexpr int kConnections = 32;
constexpr int kSmallRequests = 40000;  // per round and server
constexpr size_t kBig = 256u << 20;
constexpr int kRounds = 5;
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

// Reads one answer on fd into body; its status and Content-Length are
// checked against the expected size.
void ReadAnswer(int fd, std::string& buf, std::string& body, size_t want_size, const char* who) {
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
  body.assign(buf, end + 4, std::string::npos);
  buf.clear();
  if (body.size() > len) {
    buf.assign(body, len, std::string::npos);
    body.resize(len);
  }
  size_t have = body.size();
  body.resize(len);
  while (have < len) {
    ssize_t n = ::recv(fd, body.data() + have, len - have, 0);
    if (n <= 0) Die(fmt::format("{}: connection ended in a body", who));
    have += static_cast<size_t>(n);
  }
}

// Requests per second for kSmallRequests small files over kConnections.
double Small(const Server& s, const std::vector<std::string>& files) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    pool.emplace_back([&] {
      int fd = Connect(s.port);
      if (fd < 0) Die(s.name + ": cannot connect");
      std::string buf, body;
      for (int i; (i = next.fetch_add(1)) < kSmallRequests;) {
        int f = i % kFiles;
        std::string req = fmt::format("GET /f{:03d}.txt HTTP/1.1\r\nHost: bench\r\n\r\n", f);
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
          Die(s.name + ": send failed");
        }
        ReadAnswer(fd, buf, body, files[f].size(), s.name.c_str());
        if (body != files[f]) Die(fmt::format("{}: wrong bytes for file {}", s.name, f));
      }
      ::close(fd);
    });
  }
  for (auto& t : pool) t.join();
  return kSmallRequests / std::chrono::duration<double>(Clock::now() - start).count();
}

// MiB per second for the big file over one connection.
double Big(const Server& s, const std::string& big) {
  int fd = Connect(s.port);
  if (fd < 0) Die(s.name + ": cannot connect");
  std::string req = "GET /big.bin HTTP/1.1\r\nHost: bench\r\n\r\n";
  auto start = Clock::now();
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) Die("send");
  std::string buf, body;
  ReadAnswer(fd, buf, body, big.size(), s.name.c_str());
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (body != big) Die(s.name + ": wrong bytes in the big file");
  return (kBig >> 20) / secs;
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
      "http {{\n  access_log off;\n  sendfile on;\n  tcp_nopush on;\n  tcp_nodelay on;\n"
      "  keepalive_requests 10000000;\n  keepalive_timeout 300s;\n"
      "  client_body_temp_path {0}/nginx/body;\n  default_type application/octet-stream;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/public; }}\n}}\n",
      dir, anchor.port);
  anchor.pid = Spawn({"taskset", "-c", cpu, nginx, "-p", dir + "/nginx", "-c", dir + "/nginx/nginx.conf"},
                     {}, dir + "/nginx.log");
  ours.AwaitListening();
  anchor.AwaitListening();

  vennic::bench::Spread small_ratio, big_ratio;
  vennic::bench::Spread small_ours, small_nginx, big_ours, big_nginx;
  (void)Small(ours, files);  // warm both page caches and connections paths
  (void)Small(anchor, files);
  for (int r = 0; r < kRounds; ++r) {
    bool ours_first = r % 2 == 0;
    double so, sn, bo, bn;
    if (ours_first) {
      so = Small(ours, files);
      sn = Small(anchor, files);
      bo = Big(ours, big);
      bn = Big(anchor, big);
    } else {
      sn = Small(anchor, files);
      so = Small(ours, files);
      bn = Big(anchor, big);
      bo = Big(ours, big);
    }
    small_ours.Add(so);
    small_nginx.Add(sn);
    big_ours.Add(bo);
    big_nginx.Add(bn);
    small_ratio.Add(so / sn);
    big_ratio.Add(bo / bn);
  }
  std::printf("small files, %d connections: %.0f against nginx's %.0f requests/s (medians)\n", kConnections,
              small_ours.Median(), small_nginx.Median());
  std::printf("small files, requests/s to nginx: %s (goal: at least 0.8)\n", small_ratio.Text().c_str());
  std::printf("one 256 MiB file: %.0f against nginx's %.0f MiB/s (medians)\n", big_ours.Median(),
              big_nginx.Median());
  std::printf("one 256 MiB file, MiB/s to nginx: %s (goal: at least 0.8)\n", big_ratio.Text().c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
