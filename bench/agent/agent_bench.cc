// The supervisor's cost on an app's output: an app writes 5 million 80-byte
// lines through "vennic-app agent" into the app log, against the same app
// writing straight to a file, in the same run. Prints the ratio of wall
// times (goal: at most 1.3) and the supervisor's CPU seconds; then the time
// from SIGHUP to the new command's start (goal: median under 20 ms), on a
// quiet machine and with three CPU-burning threads per core beside it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr long kLines = 5'000'000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Starts argv with the environment plus extra, output to the given fds.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
            int outFd, int errFd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, errFd, 2);
  std::vector<std::string> env;
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (auto& x : extraEnv) replaced = replaced || name(x) == name(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Reads from fd until a text has appeared a number of times in total
// (each text counted on its own).
struct LineWaiter {
  explicit LineWaiter(int f) : fd(f) {}
  int fd;
  std::string seen;
  struct Count {
    size_t found = 0, scanFrom = 0;
  };
  std::map<std::string, Count> counts;
  void Wait(const std::string& want, size_t count) {
    char buf[65536];
    Count& c = counts[want];
    for (;;) {
      for (size_t at; (at = seen.find(want, c.scanFrom)) != std::string::npos;) {
        ++c.found;
        c.scanFrom = at + want.size();
      }
      if (c.found >= count) return;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "FAILED: supervisor output ended early:\n%s\n", seen.c_str());
        std::exit(1);
      }
      seen.append(buf, static_cast<size_t>(n));
    }
  }
};

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t rp = stat.rfind(')');
  std::vector<std::string> f;
  std::string cur;
  for (char c : stat.substr(rp + 2)) {
    if (c == ' ') {
      f.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Fields after the name start at "state" (3): utime is 14, stime 15.
  double ticks = std::stod(f[14 - 3]) + std::stod(f[15 - 3]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void StopSupervisor(pid_t pid) {
  kill(pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
}

}  // namespace

// "agent_bench restart" measures the restarts alone.
int main(int argc, char** argv) {
  bool restartOnly = argc > 1 && std::string(argv[1]) == "restart";
  std::string dir = (std::filesystem::temp_directory_path() / "vennic-agent-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string lines = std::to_string(kLines);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);

  // The anchor: the app writing straight to a file; then the same app
  // through the supervisor, until its exit is reported. Best of three each,
  // taken in turns, since other work on the machine adds noise to both.
  std::string home = dir + "/home";
  double directWall = 1e9, supWall = 1e9, cpu = 0;
  for (int round = 0; round < (restartOnly ? 0 : 3); ++round) {
    std::string direct = dir + "/direct.out";
    int out = open(direct.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto t0 = Clock::now();
    pid_t app = Spawn({BENCH_WRITER, "lines", lines}, {}, out, devnull);
    int st;
    waitpid(app, &st, 0);
    directWall = std::min(directWall, Seconds(Clock::now() - t0));
    close(out);
    std::filesystem::remove(direct);

    std::filesystem::remove_all(home);
    std::filesystem::create_directory(home);
    std::ofstream(home + "/vennic.yml") << "mode: app\nrun: exec " BENCH_WRITER " lines " << lines << "\n";
    int errPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0) return 1;
    t0 = Clock::now();
    pid_t sup = Spawn({VENNIC_APP, "agent"}, {"HOME=" + home}, devnull, errPipe[1]);
    close(errPipe[1]);
    LineWaiter errs(errPipe[0]);
    errs.Wait("App command exited, restarting", 1);
    double wall = Seconds(Clock::now() - t0);
    if (wall < supWall) {
      supWall = wall;
      cpu = CpuSeconds(sup);
    }
    StopSupervisor(sup);
    close(errPipe[0]);
  }

  if (!restartOnly) {
    std::printf("app output, %ld lines of 80 bytes (best of 3):\n", kLines);
    std::printf("  straight to a file:     %.3f s\n", directWall);
    std::printf("  through the supervisor: %.3f s (supervisor CPU %.3f s)\n", supWall, cpu);
    std::printf("  ratio: %.2f (goal: at most 1.3)\n", supWall / directWall);
  }

  // SIGHUP to the new command's start, quiet and then with every core busy.
  std::filesystem::remove_all(home);
  std::filesystem::create_directory(home);
  std::ofstream(home + "/vennic.yml") << "run: exec " BENCH_WRITER " hold\n";
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return 1;
  // The supervisor's log and the command's output on one pipe: its line
  // "Started app command" comes once the new command is spawned, the
  // command's "started" once its shell has run it.
  pid_t sup = Spawn({VENNIC_APP, "agent"}, {"HOME=" + home}, outPipe[1], outPipe[1]);
  close(outPipe[1]);
  LineWaiter spawned(outPipe[0]);
  spawned.Wait("started\n", 1);
  size_t started = 1;
  struct Times {
    std::vector<double> spawn, start;  // ms from SIGHUP
  };
  auto reloads = [&](int count) {
    Times t;
    for (int i = 0; i < count; ++i) {
      auto h = Clock::now();
      kill(sup, SIGHUP);
      ++started;
      spawned.Wait("Started app command", started);
      t.spawn.push_back(Seconds(Clock::now() - h) * 1000);
      spawned.Wait("started\n", started);
      t.start.push_back(Seconds(Clock::now() - h) * 1000);
    }
    std::sort(t.spawn.begin(), t.spawn.end());
    std::sort(t.start.begin(), t.start.end());
    return t;
  };
  auto quiet = reloads(30);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<bool> burn{true};
  std::vector<std::thread> burners;
  for (unsigned i = 0; i < 3 * cores; ++i) {
    burners.emplace_back([&] {
      volatile uint64_t x = 0;
      while (burn.load(std::memory_order_relaxed)) x = x + 1;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto busy = reloads(20);
  burn = false;
  for (auto& t : burners) t.join();
  StopSupervisor(sup);
  double load1 = 0;
  if (std::ifstream la("/proc/loadavg"); la) la >> load1;
  auto report = [](const char* what, const Times& t) {
    std::printf("  %s, %zu reloads: command started after median %.2f ms, slowest %.2f ms "
                "(goal: under 20 ms); of that, spawned after median %.2f ms\n",
                what, t.start.size(), t.start[t.start.size() / 2], t.start.back(),
                t.spawn[t.spawn.size() / 2]);
  };
  std::printf("SIGHUP to the new command's start:\n");
  report("quiet", quiet);
  report(fmt::format("{} busy threads on {} cores (load average {:.1f})", 3 * cores, cores, load1).c_str(),
         busy);
  std::filesystem::remove_all(dir);
  return 0;
}
