/*
 * Supervises one app command in a container. Run blocks the signals and hands them to a thread,
 * SignalLoop, which turns them into request flags or child collections. Loop stays on the caller's
 * thread and sleeps in WaitEvent or WaitExit until a flag, an exit or a deadline ends the wait.
 * mu_ guards the flags and cv_ carries the wake-ups. A pass of Loop that is not paused reads the
 * configuration anew, runs the prepare step and starts the command, so a restart after a crash
 * also picks up a changed configuration.
 */
#include "agent/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "agent/forwarder.h"
#include "agent/state.h"
#include "agent/tuning.h"
#include "app/config.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "system/run/process.h"

namespace vennic::agent {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kQuickCrashLimit = 5;

Duration Scale(Duration d, double f) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(d) * f);
}

struct timespec RealNow() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// Descriptors 0, 1 and 2 must be taken, so that no pipe of ours lands on
// them and a child's output is never crossed with its input.
void EnsureStdFds() {
  // open returns the lowest free number, so going upwards from 0 fills each gap with the
  // descriptor just opened.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR);
    if (n >= 0 && n != fd) ::close(n);
  }
}

void NoOpHandler(int) {}

std::optional<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  int err = ReadToEnd(fd, &out);
  ::close(fd);
  if (err != 0) return std::nullopt;
  return out;
}

}  // namespace

// t starts with the default values, so a field added to Timing but not here would silently stay
// unscaled.
Timing Timing::Scaled(double f) const {
  Timing t;
  t.restart_delay = Scale(restart_delay, f);
  t.backoff_base = Scale(backoff_base, f);
  t.backoff_max = Scale(backoff_max, f);
  t.quick_run = Scale(quick_run, f);
  t.kill_wait = Scale(kill_wait, f);
  t.drain = Scale(drain, f);
  return t;
}

std::string HomeFromEnv() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return "/root";
  return h;
}

std::unique_ptr<Agent> Agent::New(std::string home) {
  Options o;
  o.home = std::move(home);
  return std::make_unique<Agent>(std::move(o));
}

Agent::Agent(Options options)
    : opt_(std::move(options)),
      reaper_(opt_.reap.value_or(::getpid() == 1), [this] { Notify(); }) {}

Agent::~Agent() = default;

// Taking mu_ puts the wake-up either before a waiter's check or after it has begun to wait, so it
// cannot get lost between the two.
void Agent::Notify() {
  MutexLock lock(mu_);
  cv_.notify_all();
}

void Agent::Stop() {
  MutexLock lock(mu_);
  stop_ = true;
  cv_.notify_all();
}

// paused_ changes before the flag is raised, so the loop already sees the new value when it wakes.
// Pause and Resume keep the same order.
void Agent::Reload() {
  paused_ = false;
  MutexLock lock(mu_);
  reload_ = true;
  cv_.notify_all();
}

void Agent::Pause() {
  paused_ = true;
  MutexLock lock(mu_);
  wake_ = true;
  cv_.notify_all();
}

void Agent::Resume() {
  paused_ = false;
  MutexLock lock(mu_);
  wake_ = true;
  cv_.notify_all();
}

// Pending events are taken in a fixed order: stop, reload, wake, exit, timeout. stop_ stays set,
// so each later call returns kStop at once. The other two flags are cleared here, so two reloads
// before one call count as one. Without a deadline kTimeout is not returned.
Agent::Event Agent::WaitEvent(std::optional<Clock::time_point> deadline, ExitSlot* slot) {
  MutexLock lock(mu_);
  for (;;) {
    if (stop_) return Event::kStop;
    if (reload_) {
      reload_ = false;
      return Event::kReload;
    }
    if (wake_) {
      wake_ = false;
      return Event::kWake;
    }
    if (slot != nullptr && slot->Get()) return Event::kExit;
    if (deadline) {
      if (Clock::now() >= *deadline) return Event::kTimeout;
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

// Looks at the slot alone, so a request made meanwhile keeps its flag for the next WaitEvent.
// Without a timeout the result has a value, and Prepare dereferences it unchecked.
std::optional<ChildExit> Agent::WaitExit(ExitSlot& slot, std::optional<Duration> timeout) {
  MutexLock lock(mu_);
  auto ready = [&slot] { return slot.Get().has_value(); };
  if (timeout) {
    cv_.wait_for(lock, *timeout, ready);
  } else {
    cv_.wait(lock, ready);
  }
  return slot.Get();
}

void Agent::SignalLoop(int sig_fd, int stop_fd) {
  for (;;) {
    pollfd p[2] = {{sig_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    signalfd_siginfo si[8];
    ssize_t n = ::read(sig_fd, si, sizeof si);
    if (n <= 0) continue;
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof si[0]; ++i) {
      switch (si[i].ssi_signo) {
        case SIGHUP: Reload(); break;
        case SIGUSR1: Pause(); break;
        case SIGUSR2: Resume(); break;
        case SIGTERM:
        case SIGINT: Stop(); break;
        // Equal pending signals merge, so one SIGCHLD may stand for several ended children.
        case SIGCHLD: reaper_.Collect(); break;
      }
    }
  }
}

void Agent::Run() {
  EnsureStdFds();
  sigset_t set, old;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGINT, SIGCHLD}) {
    sigaddset(&set, s);
    // A handler of our own, so that as process 1 these signals are not
    // discarded; they are read from the signal descriptor while blocked.
    struct sigaction sa = {};
    sa.sa_handler = NoOpHandler;
    sa.sa_flags = SA_RESTART | (s == SIGCHLD ? SA_NOCLDSTOP : 0);
    sigemptyset(&sa.sa_mask);
    ::sigaction(s, &sa, nullptr);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Must come before the first thread starts, because threads inherit the mask. A thread with
  // these signals unblocked would run the empty handler and the descriptor would not see them.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  int sig_fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  std::thread signals([this, sig_fd, stop_fd] { SignalLoop(sig_fd, stop_fd); });
  // A SIGCHLD from before the block went to the empty handler, so one collection is made without
  // waiting for a signal.
  reaper_.Collect();

  Forwarder api(opt_.app_socket);
  if (Status st = api.Listen(opt_.listen_addr); !st.ok()) {
    log::Warn("Container API not served on TCP; the unix socket is unaffected",
              {{"addr", opt_.listen_addr}, {"error", st.error()}});
  } else {
    log::Info("Container API on loopback, in addition to the unix socket", {{"addr", opt_.listen_addr}});
    api.Start();
  }

  Loop();

  CloseLog();
  for (auto& p : pumps_) p->Stop();
  pumps_.clear();
  api.Stop();
  // The signal thread has to outlive Loop, since KillAndWait learns of an exit through its SIGCHLD
  // handling. Joining before the closes keeps it from polling a closed descriptor.
  uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(stop_fd, &one, sizeof one);
  signals.join();
  ::close(sig_fd);
  ::close(stop_fd);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void Agent::Loop() {
  for (;;) {
    if (paused_) {
      log::Info("App stopped; container stays up until it is started");
      WriteState(kStateStopped);
      if (WaitEvent({}, nullptr) == Event::kStop) return;
      continue;
    }
    auto command = LoadCommand();
    if (!command) {
      log::Info("No run command configured; idling until reload");
      WriteState(kStateIdle);
      if (WaitEvent({}, nullptr) == Event::kStop) return;
      continue;
    }
    // A sleep that a reload, pause or resume cuts short; the callers then go round the loop at
    // once.
    auto sleep = [this](Duration d) { return WaitEvent(Clock::now() + d, nullptr); };
    if (Status st = Prepare(command->first); !st.ok()) {
      log::Error("Prepare step failed; not starting the app", {{"error", st.error()}});
      if (sleep(opt_.timing.restart_delay) == Event::kStop) return;
      continue;
    }
    // A log that cannot be opened takes the same retry path as a failed start. The environment is
    // built afresh, so the tuning from Prepare does not reach the app.
    auto opened = OpenLog();
    auto started = opened.ok() ? StartChild(command->second, run::EnvironWith({}))
                               : Result<Child>(opened.error());
    if (!started.ok()) {
      log::Error("Cannot start command", {{"error", started.error()}});
      if (sleep(opt_.timing.restart_delay) == Event::kStop) return;
      continue;
    }
    Child child = std::move(*started);
    auto started_at = Clock::now();
    log::Info("Started app command", {{"pid", child.pid}, {"command", command->second}});
    WriteState(kStateRunning, RealNow());

    switch (WaitEvent({}, child.slot.get())) {
      case Event::kStop:
        KillAndWait(child);
        return;
      case Event::kReload:
        log::Info("Reloading: stopping app command");
        crashes_ = 0;
        KillAndWait(child);
        continue;
      case Event::kWake:
        crashes_ = 0;
        KillAndWait(child);
        continue;
      case Event::kExit:
      case Event::kTimeout:
        break;
    }

    ChildExit exit = *child.slot->Get();
    // Measured before Finish, whose waiting for leftovers would lengthen the run.
    Duration ran = Clock::now() - started_at;
    Finish(child);
    Duration delay = opt_.timing.backoff_base;
    if (ran >= opt_.timing.quick_run) {
      crashes_ = 0;
    } else {
      // The number of quick crashes before this one. With the default 2s base the first four
      // crashes wait 2s, 4s, 8s and 16s; the fifth gives up, so the 60s cap is not reached.
      int earlier = crashes_++;
      if (crashes_ >= kQuickCrashLimit) {
        log::Error("App keeps crashing; stopping restarts until it is redeployed or started",
                   {{"crashes", crashes_}, {"lastStatus", exit.status}});
        LogNotice(fmt::format("App crashed {} times in a row; giving up on automatic restarts. "
                              "Fix the app, then redeploy or start it.",
                              crashes_));
        WriteState(kStateFailed);
        crashes_ = 0;
        if (WaitEvent({}, nullptr) == Event::kStop) return;
        continue;
      }
      for (int i = 0; i < earlier && delay < opt_.timing.backoff_max; ++i) delay *= 2;
      delay = std::min(delay, opt_.timing.backoff_max);
    }
    // Half a second is added to round to the nearest second: 1.6s becomes 2s.
    auto ran_for = std::chrono::duration_cast<std::chrono::seconds>(ran + 500ms);
    log::Warn("App command exited, restarting",
              {{"status", exit.status}, {"ranFor", Duration(ran_for)}, {"delay", delay}});
    WriteState(kStateCrashed);
    if (sleep(delay) == Event::kStop) return;
  }
}

std::optional<std::pair<std::string, std::string>> Agent::LoadCommand() {
  auto bytes = ReadFile(opt_.home + "/" + std::string(app::kConfigFile));
  if (!bytes) return std::nullopt;
  auto c = app::ParseConfig(*bytes);
  if (!c.ok()) {
    log::Error("Cannot parse vennic.yml", {{"error", c.error()}});
    return std::nullopt;
  }
  // Static mode needs no run entry; every other mode, known or not, must have one.
  if (c->mode != app::kModeStatic && c->run.empty()) return std::nullopt;
  return std::make_pair(c->prepare, c->Command(opt_.tool_path));
}

Status Agent::Prepare(const std::string& command) {
  if (command.empty()) return Ok();
  VN_TRY(OpenLog());
  log::Info("Running prepare step", {{"command", command}});
  std::vector<std::string> env = run::EnvironWith({});
  std::vector<std::string> tuning = GoBuildTuning(ContainerMemLimitBytes(opt_.memory_max_file), env);
  if (!tuning.empty()) {
    log::Info("Low-memory container: tuning the Go compiler for the build", {{"env", tuning}});
    env.insert(env.end(), tuning.begin(), tuning.end());
  }
  VN_ASSIGN_OR_RETURN(Child child, StartChild(command, env));
  ChildExit exit = *WaitExit(*child.slot, std::nullopt);
  // A background process may still hold the output open. Its pump then moves to pumps_, where a
  // later Finish drops it once it is done.
  if (!child.pump->WaitDone(opt_.timing.drain)) pumps_.push_back(std::move(child.pump));
  if (!exit.success) return Error::New(exit.status);
  return Ok();
}

Result<Agent::Child> Agent::StartChild(const std::string& command,
                                       const std::vector<std::string>& env) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Error::Sys("pipe", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Error::Sys("pipe", e);
  }
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);  // fewer, larger reads
  Child child;
  // Our write ends are closed right after the spawn, whether it worked or not; otherwise the
  // reader would never see end of file.
  auto slot = reaper_.Spawn(
      [&]() { return SpawnShell(command, opt_.home, env, out[1], err[1]); }, &child.pid);
  ::close(out[1]);
  ::close(err[1]);
  if (!slot.ok()) {
    ::close(out[0]);
    ::close(err[0]);
    return slot.error();
  }
  child.slot = std::move(*slot);
  child.pump = std::make_unique<OutputPump>(out[0], err[0], log_);
  return child;
}

void Agent::Finish(Child& child) {
  EndProcessGroup(child.pid, opt_.timing.kill_wait);
  if (!child.pump->WaitDone(opt_.timing.drain)) pumps_.push_back(std::move(child.pump));
  std::erase_if(pumps_, [](const std::unique_ptr<OutputPump>& p) { return p->Done(); });
}

// A negative pid signals the whole process group, so the child must lead its own. The default
// waits add up to 10s after SIGTERM and 10s after SIGKILL, and Finish runs in either case.
void Agent::KillAndWait(Child& child) {
  ::kill(-child.pid, SIGTERM);
  if (!WaitExit(*child.slot, opt_.timing.kill_wait)) {
    ::kill(-child.pid, SIGKILL);
    if (!WaitExit(*child.slot, opt_.timing.kill_wait))
      log::Error("Child did not die even after SIGKILL", {{"pid", child.pid}});
  }
  Finish(child);
}

void Agent::WriteState(std::string_view state, std::optional<struct timespec> began) {
  (void)WriteStateFile(opt_.home, state, began.value_or(RealNow()));
}

// log_ is set again only after the new log has opened, so after a failure it is null and LogNotice
// does nothing.
Result<std::shared_ptr<AppLog>> Agent::OpenLog() {
  CloseLog();
  std::string dir = opt_.home + "/log";
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::Sys("mkdir " + dir, errno);
  auto log = std::make_shared<AppLog>(dir + "/app.log");
  VN_TRY(log->Open());
  log_ = log;
  return log;
}

void Agent::CloseLog() {
  if (log_) log_->Close();
  log_.reset();
}

void Agent::LogNotice(const std::string& text) {
  if (!log_) return;
  (void)log_->Write(FormatStamp(::time(nullptr)) + " [vennic] " + text + "\n");
}

}  // namespace vennic::agent
