// Exec in an app's container, terminals as the app's account on the host,
// and the tails of the app log and of the daemon's journal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/confined.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/strings.h"
#include "metrics/node.h"
#include "node/exec_internal.h"
#include "node/machine.h"
#include "store/store.h"
#include "system/unixuser/unixuser.h"

namespace vennic::node {

namespace {

constexpr Duration kDefaultExecLimit = std::chrono::seconds(60);
constexpr Duration kMaxExecLimit = std::chrono::seconds(300);
constexpr Duration kEngineGrace = std::chrono::seconds(15);
constexpr const char* kKillAfter = "5s";
constexpr int kTimedOutCode = 124;
constexpr const char* kExecDir = "/home/app";
constexpr size_t kMaxAppLog = 16 * 1024 * 1024;
constexpr int64_t kDefaultJournalLines = 400;
constexpr const char* kTerminalType = "TERM=xterm-256color";
// The search path of an app account's terminal.
constexpr const char* kTerminalPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// The interactive terminal of an app account: the master side of its
// pseudo-terminal and the child started on the other side.
//
// Output is read by one task and input written by another; Close may come
// from either, or from a third, while a Read or Write waits. A waiting call
// is woken through a pipe, and the master side is closed only once no call
// uses it, so its descriptor number is never reused under a caller.
class LocalTerminal final : public api::TerminalSession {
 public:
  LocalTerminal(UniqueFd ptmx, UniqueFd wake_r, UniqueFd wake_w, pid_t pid)
      : ptmx_(std::move(ptmx)), wake_r_(std::move(wake_r)), wake_w_(std::move(wake_w)), pid_(pid) {}
  ~LocalTerminal() override { (void)Close(); }

  vennic::Status Close() override {
    {
      MutexLock lock(mu_);
      if (closed_) return Ok();
      closed_ = true;
      char b = 1;
      (void)!::write(wake_w_.get(), &b, 1);
      idle_.wait(lock, [&]() REQUIRES(mu_) { return users_ == 0; });
      ptmx_.Reset();
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      // Reaped here: SIGKILL ends it promptly and no zombie is left behind.
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid_ = -1;
    }
    return Ok();
  }

  Result<size_t> Read(std::span<char> buf) override {
    auto use = Use();
    if (!use) return size_t{0};
    for (;;) {
      VN_ASSIGN_OR_RETURN(bool ready, Wait(POLLIN));
      if (!ready) return size_t{0};
      ssize_t n = ::read(ptmx_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EAGAIN || errno == EINTR) continue;
      // The other side is gone: every process holding it has ended.
      if (errno == EIO) return size_t{0};
      return Error::Sys("read terminal", errno);
    }
  }

  vennic::Status Resize(uint16_t columns, uint16_t rows) override {
    auto use = Use();
    if (!use) return Error::New("resize terminal: terminal is closed");
    winsize ws{.ws_row = rows, .ws_col = columns, .ws_xpixel = 0, .ws_ypixel = 0};
    if (::ioctl(ptmx_.get(), TIOCSWINSZ, &ws) != 0) return Error::Sys("resize terminal", errno);
    return Ok();
  }

  Result<size_t> Write(std::string_view data) override {
    auto use = Use();
    if (!use) return Error::New("write terminal: terminal is closed");
    size_t done = 0;
    while (done < data.size()) {
      VN_ASSIGN_OR_RETURN(bool ready, Wait(POLLOUT));
      if (!ready) return Error::New("write terminal: terminal is closed");
      ssize_t n = ::write(ptmx_.get(), data.data() + done, data.size() - done);
      if (n >= 0) {
        done += static_cast<size_t>(n);
      } else if (errno != EAGAIN && errno != EINTR) {
        return Error::Sys("write terminal", errno);
      }
    }
    return done;
  }

 private:
  // Counts a call that uses the master side; empty once closed.
  struct User {
    LocalTerminal* t = nullptr;
    explicit operator bool() const { return t != nullptr; }
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    User(User&& o) noexcept : t(std::exchange(o.t, nullptr)) {}
    explicit User(LocalTerminal* tt) : t(tt) {}
    ~User() {
      if (t == nullptr) return;
      MutexLock lock(t->mu_);
      if (--t->users_ == 0) t->idle_.notify_all();
    }
  };
  User Use() {
    MutexLock lock(mu_);
    if (closed_) return User(nullptr);
    ++users_;
    return User(this);
  }

  // Waits until the master side is ready for events; false once closed.
  Result<bool> Wait(short events) {
    for (;;) {
      pollfd p[2] = {{.fd = ptmx_.get(), .events = events, .revents = 0},
                     {.fd = wake_r_.get(), .events = POLLIN, .revents = 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Error::Sys("poll terminal", errno);
      }
      if (p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

  UniqueFd ptmx_;  // closed once under mu_, when users_ is 0
  UniqueFd wake_r_;
  UniqueFd wake_w_;
  pid_t pid_;  // -1 once reaped; touched only by the Close that closes

  Mutex mu_;
  CondVar idle_;
  bool closed_ GUARDED_BY(mu_) = false;
  int users_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::string CapOutput(std::string output, bool* truncated) {
  *truncated = output.size() > kExecOutputCap;
  if (!*truncated) return output;
  return fmt::format("[...truncated, showing the last {} bytes...]\n", kExecOutputCap) +
         output.substr(output.size() - kExecOutputCap);
}

int64_t ExitCode(const vennic::Status& status) {
  if (status.ok()) return 0;
  return status.error().ExitStatus().value_or(-1);
}

int64_t ExecLimitSeconds(Duration limit) {
  if (limit <= Duration::zero()) return std::chrono::duration_cast<std::chrono::seconds>(kDefaultExecLimit).count();
  limit = std::min(limit, kMaxExecLimit);
  // "timeout 0" would run the command without a limit: under a second is one.
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::string TailLines(std::string_view text, int64_t lines) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  // A count below zero keeps nothing, as zero does.
  if (lines <= 0) return "\n";
  // The kept lines start after the lines-th newline from the end, or at
  // the start when there are fewer.
  size_t begin = 0;
  size_t end = text.size();
  for (int64_t n = 0; n < lines; ++n) {
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    if (nl == std::string_view::npos) {
      begin = 0;
      break;
    }
    begin = nl + 1;
    end = nl;
  }
  std::string out(text.substr(begin));
  out += '\n';
  return out;
}

namespace {
// Releases at the end of its scope a lock the caller took with try_lock.
class SCOPED_CAPABILITY HeldUntilScopeEnd {
 public:
  explicit HeldUntilScopeEnd(Mutex& mu) REQUIRES(mu) : mu_(mu) {}
  ~HeldUntilScopeEnd() RELEASE() { mu_.unlock(); }
  HeldUntilScopeEnd(const HeldUntilScopeEnd&) = delete;
  HeldUntilScopeEnd& operator=(const HeldUntilScopeEnd&) = delete;

 private:
  Mutex& mu_;
};
}  // namespace

bool Machine::lockExecUnlessDone(const Context& ctx) NO_THREAD_SAFETY_ANALYSIS {
  // Polled: the lock is a plain mutex that other paths take too, and a
  // waiter need not learn of its end sooner than this.
  constexpr auto kPoll = std::chrono::milliseconds(50);
  while (!exec_mu_.try_lock()) {
    if (ctx.WaitUntil(Context::Clock::now() + kPoll)) return false;
  }
  if (!ctx.Done()) return true;
  exec_mu_.unlock();
  return false;
}

Result<api::ExecResult> Machine::Exec(const Context& ctx, const std::string& name, const std::string& command,
                                      Duration limit) {
  metrics::CountExec();
  VN_TRY(ensureChatWorkspace(name));
  VN_TRY(Ensure(name));
  std::string cmd(TrimSpace(command));
  if (cmd.empty()) return Error::Detail(api::ErrInvalidRequest, "no command given");
  VN_ASSIGN_OR_RETURN(const std::string container, ContainerName(name));

  // An exec its caller gave up while it waited for the lock never runs.
  if (!lockExecUnlessDone(ctx)) return Error::Wrap(ctx.Err().value_or(ErrCanceled), "exec given up");
  HeldUntilScopeEnd exec(exec_mu_);
  const int64_t secs = ExecLimitSeconds(limit);
  const Duration chosen = std::chrono::seconds(secs);
  const auto began = std::chrono::steady_clock::now();
  // Only the tail is kept while the command runs, one byte past the cap so
  // that CapOutput still sees whether anything was cut.
  run::Output out = services_.Container->ExecTail(
      ctx, chosen + kEngineGrace, kExecOutputCap + 1, container, kExecDir,
      {"timeout", "--kill-after", kKillAfter, std::to_string(secs), "/bin/sh", "-lc", cmd});
  api::ExecResult result;
  result.exit_code = ExitCode(out.status);
  result.output = CapOutput(std::move(out.text), &result.truncated);
  result.timed_out = result.exit_code == kTimedOutCode ||
                     (!out.ok() && std::chrono::steady_clock::now() - began >= chosen);
  return result;
}

Result<std::unique_ptr<api::TerminalSession>> Machine::Terminal(const std::string& name) {
  VN_ASSIGN_OR_RETURN(store::App app, store_->App(name));
  // The daemon's own environment (its secrets among it) stays with the
  // daemon: the account's shell gets a clean one.
  std::optional<std::string> home = services_.User->Home(app.name);
  if (!home) home = appFilesByID(IDOrName(app)).Path();
  return StartTerminal({"runuser", "-u", app.name, "--", unixuser::kAppShell},
                       TerminalEnvironment(app.name, *home));
}

std::vector<std::string> TerminalEnvironment(const std::string& user, const std::string& home) {
  std::vector<std::string> env = {kTerminalPath,
                                  "HOME=" + home,
                                  "USER=" + user,
                                  "LOGNAME=" + user,
                                  std::string("SHELL=") + unixuser::kAppShell,
                                  kTerminalType};
  if (const char* lang = ::getenv("LANG"); lang != nullptr) env.push_back(std::string("LANG=") + lang);
  return env;
}

Result<std::unique_ptr<api::TerminalSession>> StartTerminal(const run::Args& args,
                                                            const std::vector<std::string>& env) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error::Sys("pipe", errno);
  UniqueFd wake_r(wake[0]), wake_w(wake[1]);
  VN_ASSIGN_OR_RETURN(run::TerminalChild child, run::StartOnNewTerminal(args, env));
  UniqueFd ptmx(child.master);
  if (::fcntl(ptmx.get(), F_SETFL, O_NONBLOCK) != 0) {
    int err = errno;
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
    return Error::Sys("terminal", err);
  }
  return std::unique_ptr<api::TerminalSession>(
      new LocalTerminal(std::move(ptmx), std::move(wake_r), std::move(wake_w), child.pid));
}

Result<std::string> Machine::Logs(const std::string& name, int64_t lines) {
  VN_TRY(store_->App(name));
  VN_ASSIGN_OR_RETURN(homefs::Dir home, AppFiles(name));
  VN_ASSIGN_OR_RETURN(UniqueFd root, homefs_.OpenRoot(home));
  auto log = homefs_.ReadCapped(root.get(), "log/app.log", kMaxAppLog);
  if (!log.ok()) return Error::Wrap(log.error(), "no logs yet");
  return TailLines(*log, lines);
}

Result<std::string> Machine::SystemLogs(int64_t lines) {
  const std::string unit = config_->LogUnitName();
  if (lines <= 0) lines = kDefaultJournalLines;
  run::Output out = Runner().Run(
      {"journalctl", "-u", unit, "-n", std::to_string(lines), "--no-pager", "-o", "short-iso"});
  if (!out.ok()) return Wrapf(out.status.error(), "cannot read the node journal for unit {}", Quote(unit));
  return out.text;
}

}  // namespace vennic::node
