#include "system/run/process.h"
#include "system/run/spawn.h"
#include "base/fd.h"
#include "base/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "base/mutex.h"
#include "base/quote.h"
#include "base/strings.h"

extern char** environ;

namespace vennic::run {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the command itself ended, for
// children it left behind that still hold its pipes.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

Status MakePipe(UniqueFd* r, UniqueFd* w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::Sys("pipe", errno);
  r->Reset(p[0]);
  w->Reset(p[1]);
  return Ok();
}

// The name part of a "NAME=value" entry, "=" included.
std::string_view EnvName(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq + 1);
}

// The environment of a child: ours, with LC_ALL=C in place of any LC_ALL,
// then the command's own entries in place of ours of the same names.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> entries{"LC_ALL=C"};
  for (const auto& x : extra) {
    if (EnvName(x) != "LC_ALL=") entries.push_back(x);
  }
  return EnvironWith(entries);
}

// Kills the child's process group at most once, and never after the child
// was reaped (its id could then belong to someone else).
class GroupKiller {
 public:
  explicit GroupKiller(pid_t pgid) : pgid_(pgid) {}

  void Kill(const Error& why) {
    MutexLock lock(mu_);
    if (reaped_ || why_) return;
    why_ = why;
    ::kill(-pgid_, SIGKILL);
    cv_.notify_all();
  }
  // Called once the caller stopped watching; no kill happens afterwards.
  void MarkReaped() {
    MutexLock lock(mu_);
    reaped_ = true;
    cv_.notify_all();
  }
  std::optional<Error> why() {
    MutexLock lock(mu_);
    return why_;
  }
  // Waits until `deadline` (then kills) or until the watch is over.
  void Watch(Clock::time_point deadline) {
    MutexLock lock(mu_);
    if (cv_.wait_until(lock, deadline,
                       [&]() REQUIRES(mu_) { return finished_ || why_.has_value(); })) return;
    lock.unlock();
    Kill(ErrDeadlineExceeded);
  }
  void Finish() {
    MutexLock lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }

 private:
  const pid_t pgid_;
  Mutex mu_;
  CondVar cv_;
  bool reaped_ GUARDED_BY(mu_) = false;
  bool finished_ GUARDED_BY(mu_) = false;
  std::optional<Error> why_ GUARDED_BY(mu_);
};

// Feeds a Reader into the child's standard input on its own thread, since a
// Reader may block. Writes wait with poll so that a stop request ends them
// even when the pipe is full and nobody reads it any more.
class InputPump {
 public:
  InputPump(Reader* r, UniqueFd w, GroupKiller* killer) : reader_(r), w_(std::move(w)), killer_(killer) {
    (void)MakePipe(&stop_r_, &stop_w_);
    ::fcntl(w_.get(), F_SETFL, ::fcntl(w_.get(), F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Loop(); });
  }
  // Stops feeding and waits for the thread; a Read in progress is waited out.
  std::optional<Error> Stop() {
    stop_w_.Reset();
    thread_.join();
    return error_;
  }

 private:
  void Loop() {
    // A write into a pipe whose reader is gone must fail with EPIPE here
    // rather than raise SIGPIPE in the daemon.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = reader_->Read(buf);
      if (!n.ok()) {
        error_ = Error::Wrap(n.error(), "cannot read the input");
        // A truncated input must not be taken for a whole one.
        killer_->Kill(*error_);
        break;
      }
      if (*n == 0 || !WriteAll(buf.data(), *n)) break;
    }
    w_.Reset();
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
    }
  }
  bool WriteAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(w_.get(), p, n);
      if (k > 0) {
        p += k;
        n -= static_cast<size_t>(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && errno == EAGAIN) {
        struct pollfd fds[2] = {{w_.get(), POLLOUT, 0}, {stop_r_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        continue;
      }
      return false;  // EPIPE: the command stopped reading
    }
    return true;
  }

  Reader* reader_;
  UniqueFd w_;
  GroupKiller* killer_;
  UniqueFd stop_r_, stop_w_;
  std::optional<Error> error_;
  std::thread thread_;
};

bool GroupAlive(pid_t pgid) { return GroupHasRunningMember(pgid).value_or(false); }

// After a kill: waits, for a bounded time, until nothing of the group runs,
// so that the caller never sees a failed call while part of the tree still
// writes.
void WaitGroupGone(pid_t pgid) {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (GroupAlive(pgid) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status CheckArgs(const Args& args, const std::vector<std::string>& env) {
  if (args.empty()) return ErrNoCommand;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return Errorf("argument {} ({}) contains a NUL byte", i, Quote(args[i]));
    }
  }
  // The values may be secrets: only the names appear in the error.
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos || eq == 0 || e.find('\0') != std::string::npos) {
      return Errorf("environment entry {} is not NAME=value without NUL bytes",
                    Quote(e.substr(0, std::min(eq, e.find('\0')))));
    }
  }
  return Ok();
}

// Whether the caller's standard input is its controlling terminal with the
// caller's group in the foreground: only then is the terminal handed over.
bool HoldsTerminal() { return ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp(); }

// Makes the caller's group the terminal's foreground group again. The
// caller is in the background while the child holds the terminal, so
// SIGTTOU is blocked for the call.
void TakeTerminalBack() {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  (void)::tcsetpgrp(STDIN_FILENO, ::getpgrp());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Appends chunk to a captured text that keeps only its last `keep` bytes
// (all when keep is 0). The front is cut once the text holds twice that, so
// each byte is moved a bounded number of times.
void AppendTail(std::string* text, std::string_view chunk, size_t keep) {
  if (keep == 0) {
    text->append(chunk);
  } else if (chunk.size() >= keep) {
    text->assign(chunk.substr(chunk.size() - keep));
  } else {
    text->append(chunk);
    if (text->size() >= 2 * keep) text->erase(0, text->size() - keep);
  }
}

}  // namespace

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view name = EnvName(*e);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || EnvName(x) == name;
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void KeepTail(std::string* text, size_t keep) {
  if (keep > 0 && text->size() > keep) text->erase(0, text->size() - keep);
}

std::string JoinArgs(const Args& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    for (char c : args[i]) {
      if (c == '\0') {
        out += "\\x00";
      } else {
        out += c;
      }
    }
  }
  return out;
}

Error CommandError(const Args& args, const Error& cause, std::string_view output) {
  return Error::WithCause(
      fmt::format("{} failed: {}: {}", JoinArgs(args), cause.message(), TrimSpace(output)), cause);
}

Outcome Execute(const Command& cmd) {
  Outcome o;
  if (auto st = CheckArgs(cmd.args, cmd.env); !st.ok()) {
    o.status = st;
    return o;
  }
  if (cmd.context != nullptr) {
    if (auto err = cmd.context->Err()) {
      o.status = *err;
      return o;
    }
  }

  // Where the child's standard streams go; a terminal command keeps ours.
  const bool tty = cmd.terminal;
  const bool stream_out = !tty && cmd.output != nullptr;
  const bool capture_out = !tty && !stream_out && !cmd.discard_output;
  const bool merged = capture_out && cmd.capture == Capture::kCombined;
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!tty && cmd.input != nullptr) {
    if (auto st = MakePipe(&in_r, &in_w); !st.ok()) return {.status = st};
  }
  if (!tty && !cmd.discard_output) {
    if (auto st = MakePipe(&out_r, &out_w); !st.ok()) return {.status = st};
  }
  if (!tty && !merged) {
    if (auto st = MakePipe(&err_r, &err_w); !st.ok()) return {.status = st};
  }

  std::vector<std::string> env = ChildEnv(cmd.env);
  Spawn spec{.args = cmd.args, .env = &env, .group = Spawn::Group::kNew};
  if (!tty) {
    spec.stdio = {in_r ? in_r.get() : Spawn::kNull, out_w ? out_w.get() : Spawn::kNull,
                  merged ? out_w.get() : err_w.get()};
  }
  // The child makes its new group the foreground one itself, after joining
  // it and before it runs the program (it has every signal blocked then).
  const bool foreground = tty && HoldsTerminal();
  spec.foreground = foreground;

  auto started = SpawnChild(spec);
  if (!started.ok()) {
    if (foreground) TakeTerminalBack();
    o.status = Error::Sys(fmt::format("exec: {}", Quote(cmd.args[0])),
                          started.error().Errno().value_or(EINVAL));
    return o;
  }
  const pid_t pid = *started;
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();

  // The child stays unreaped until nothing can kill its group any more.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  GroupKiller killer(pid);

  std::optional<Clock::time_point> deadline;
  if (cmd.timeout > Duration::zero()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(cmd.timeout);
  }
  if (cmd.context != nullptr) {
    auto d = cmd.context->Deadline();
    if (d && (!deadline || *d < *deadline)) deadline = d;
  }
  std::thread watchdog;
  if (deadline) watchdog = std::thread([&killer, d = *deadline] { killer.Watch(d); });
  Context::Registration on_cancel;
  if (cmd.context != nullptr) {
    on_cancel = cmd.context->OnDone([&killer] { killer.Kill(ErrCanceled); });
  }
  std::optional<InputPump> pump;
  if (in_w) pump.emplace(cmd.input, std::move(in_w), &killer);

  // Read until both pipes reach their end and the child has ended.
  std::optional<Error> write_error;
  bool exited = false;
  Clock::time_point exit_time;
  char buf[64 * 1024];
  for (;;) {
    struct pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, pid_i = -1;
    if (out_r) {
      out_i = n;
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r) {
      err_i = n;
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (!exited && pidfd) {
      pid_i = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (exited && !out_r && !err_r) break;
    int wait_ms = -1;
    if (exited) {
      auto left = exit_time + kDrainAfterExit - Clock::now();
      if (left <= Clock::duration::zero()) break;
      wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (!pidfd) {
      wait_ms = 20;  // no pidfd: look at the child now and then
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0 && errno != EINTR) break;
    if (r < 0) continue;
    if (!exited) {
      if (pid_i >= 0 && fds[pid_i].revents != 0) {
        exited = true;
      } else if (!pidfd) {
        siginfo_t si{};
        exited = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                 si.si_pid == pid;
      }
      if (exited) exit_time = Clock::now();
    }
    auto drain = [&](int i, UniqueFd& fd, std::string* sink, bool to_writer) {
      if (i < 0 || fds[i].revents == 0) return;
      ssize_t k = ::read(fd.get(), buf, sizeof buf);
      if (k < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (k <= 0) {
        fd.Reset();
        return;
      }
      std::string_view chunk(buf, static_cast<size_t>(k));
      if (to_writer) {
        if (write_error) return;
        if (auto st = cmd.output->Write(chunk); !st.ok()) {
          write_error = Error::Wrap(st.error(), "cannot write the output");
          killer.Kill(*write_error);
        }
        return;
      }
      AppendTail(&o.combined, chunk, cmd.keep_last);
      if (sink != nullptr) AppendTail(sink, chunk, cmd.keep_last);
      if (sink == &o.err && cmd.error_copy != nullptr) (void)cmd.error_copy->Write(chunk);
    };
    drain(out_i, out_r, merged ? nullptr : &o.out, stream_out);
    drain(err_i, err_r, &o.err, false);
  }

  for (std::string* text : {&o.combined, &o.out, &o.err}) KeepTail(text, cmd.keep_last);
  killer.Finish();
  if (watchdog.joinable()) watchdog.join();
  on_cancel = Context::Registration();
  killer.MarkReaped();
  // The leader is not reaped yet, so the group's id is still ours.
  if (killer.why()) WaitGroupGone(pid);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (foreground) TakeTerminalBack();
  std::optional<Error> input_error;
  if (pump) input_error = pump->Stop();

  if (auto why = killer.why()) {
    if (why->Is(ErrDeadlineExceeded) || why->Is(ErrCanceled)) {
      o.status = Error::WithCause("signal: killed", *why);
    } else {
      o.status = *why;
    }
  } else if (auto exit = ExitStatus(wstatus); !exit.ok()) {
    o.status = exit;
  } else if (input_error) {
    o.status = *input_error;
  } else if (write_error) {
    o.status = *write_error;
  }
  return o;
}

Result<TerminalChild> StartOnNewTerminal(const Args& args, const std::vector<std::string>& env) {
  if (args.empty()) return ErrNoCommand;
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Error::Sys("open pseudo-terminal", errno);
  char path[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, path, sizeof path) != 0) {
    Error e = Error::Sys("cannot set up the pseudo-terminal", errno);
    ::close(master);
    return e;
  }
  // A session leader that opens a terminal without O_NOCTTY makes it its
  // controlling terminal.
  Spawn spec{.args = args, .env = &env, .terminal = path, .group = Spawn::Group::kSession};
  auto pid = SpawnChild(spec);
  if (!pid.ok()) {
    ::close(master);
    return Error::Sys("start " + args[0], pid.error().Errno().value_or(EINVAL));
  }
  return TerminalChild{.master = master, .pid = *pid};
}

}  // namespace vennic::run
