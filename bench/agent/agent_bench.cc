// The supervisor's cost on an app's output: an app writes 5 million 80-byte
// lines through "vennic-app agent" into the app log, against the same app
// writing straight to a file, in the same run. Prints the ratio of wall
// times (goal: at most 1.3) and the supervisor's CPU seconds; then the time
// from SIGHUP to the new command's start (goal: under 20 ms).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Reads from fd until `want` has appeared `count` times in total.
struct LineWaiter {
  explicit LineWaiter(int f) : fd(f) {}
  int fd;
  std::string seen;
  size_t found = 0;
  size_t scanFrom = 0;
  void Wait(const std::string& want, size_t count) {
    char buf[65536];
    for (;;) {
      for (size_t at; (at = seen.find(want, scanFrom)) != std::string::npos;) {
        ++found;
        scanFrom = at + want.size();
      }
      if (found >= count) return;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "supervisor output ended early:\n%s\n", seen.c_str());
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

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "vennic-agent-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string lines = std::to_string(kLines);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);

  // The anchor: the app writing straight to a file; then the same app
  // through the supervisor, until its exit is reported. Best of three each,
  // taken in turns, since other work on the machine adds noise to both.
  std::string home = dir + "/home";
  double directWall = 1e9, supWall = 1e9, cpu = 0;
  for (int round = 0; round < 3; ++round) {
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

  std::printf("app output, %ld lines of 80 bytes (best of 3):\n", kLines);
  std::printf("  straight to a file:     %.3f s\n", directWall);
  std::printf("  through the supervisor: %.3f s (supervisor CPU %.3f s)\n", supWall, cpu);
  std::printf("  ratio: %.2f (goal: at most 1.3)\n", supWall / directWall);

  // SIGHUP to the new command's start.
  std::filesystem::remove_all(home);
  std::filesystem::create_directory(home);
  std::ofstream(home + "/vennic.yml") << "run: exec " BENCH_WRITER " hold\n";
  int outPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return 1;
  pid_t sup = Spawn({VENNIC_APP, "agent"}, {"HOME=" + home}, outPipe[1], devnull);
  close(outPipe[1]);
  LineWaiter starts(outPipe[0]);
  starts.Wait("started\n", 1);
  constexpr int kReloads = 30;
  std::vector<double> ms;
  for (int i = 0; i < kReloads; ++i) {
    auto h = Clock::now();
    kill(sup, SIGHUP);
    starts.Wait("started\n", static_cast<size_t>(i) + 2);
    ms.push_back(Seconds(Clock::now() - h) * 1000);
  }
  StopSupervisor(sup);
  std::sort(ms.begin(), ms.end());
  std::printf("SIGHUP to the new command's start, %d reloads:\n", kReloads);
  std::printf("  median %.2f ms, slowest %.2f ms (goal: under 20 ms)\n", ms[ms.size() / 2], ms.back());
  std::filesystem::remove_all(dir);
  return 0;
}
