/*
 * Starts shell commands, records how they ended, copies their output and ends their process
 * groups. Spawn files a slot under the child's pid; Collect later polls waitpid, fills the slot
 * and removes the entry. Output takes a separate path: an OutputPump thread polls both pipes and
 * an eventfd, and passes what it reads to the supervisor's streams and the app log.
 */
#include "agent/child.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "system/run/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace vennic::agent {

std::optional<ChildExit> ExitSlot::Get() const {
  MutexLock lock(mu_);
  return exit_;
}

Reaper::Reaper(bool reap_all, std::function<void()> on_exit)
    : reap_all_(reap_all), on_exit_(std::move(on_exit)) {}

Result<std::shared_ptr<ExitSlot>> Reaper::Spawn(const std::function<Result<pid_t>()>& spawn,
                                                pid_t* pid) {
  MutexLock lock(mu_);
  VN_ASSIGN_OR_RETURN(*pid, spawn());
  auto slot = std::make_shared<ExitSlot>();
  waiting_[*pid] = slot;
  return slot;
}

std::string Reaper::StatusText(int wstatus) const {
  if (WIFSIGNALED(wstatus) && reap_all_) return "exit status -1";
  std::string s = run::ExitText(wstatus);
  if (WIFSIGNALED(wstatus) && WCOREDUMP(wstatus)) s += " (core dumped)";
  return s;
}

void Reaper::Collect() {
  bool delivered = false;
  {
    MutexLock lock(mu_);
    auto deliver = [&](pid_t pid, int wstatus) REQUIRES(mu_) {
      auto it = waiting_.find(pid);
      if (it == waiting_.end()) return;  // an orphan nobody waits for
      MutexLock slot_lock(it->second->mu_);
      it->second->exit_ = ChildExit{pid, StatusText(wstatus),
                                    WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0};
      waiting_.erase(it);
      delivered = true;
    };
    if (reap_all_) {
      // Several exits can merge into one SIGCHLD, so this drains until waitpid gives 0 (children
      // still running) or an error (none left).
      for (;;) {
        int wstatus;
        pid_t pid = ::waitpid(-1, &wstatus, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) break;
        deliver(pid, wstatus);
      }
    } else {
      // The pids are copied first because deliver erases from waiting_, which would invalidate the
      // iterator of a loop over the map.
      std::vector<pid_t> pids;
      for (const auto& [pid, slot] : waiting_) pids.push_back(pid);
      for (pid_t p : pids) {
        int wstatus;
        pid_t pid;
        do pid = ::waitpid(p, &wstatus, WNOHANG);
        while (pid < 0 && errno == EINTR);
        if (pid == p) deliver(pid, wstatus);
      }
    }
  }
  // Called once per Collect, however many exits arrived, and after the lock is released so the
  // callback may call back into the reaper.
  if (delivered && on_exit_) on_exit_();
}

Result<pid_t> SpawnShell(const std::string& command, const std::string& dir,
                         const std::vector<std::string>& env, int out_fd, int err_fd) {
  run::Spawn spec{.args = run::Spawn::LoginShell(command),
                  .env = &env,
                  .dir = dir,
                  .stdio = {run::Spawn::kNull, out_fd, err_fd},
                  .group = run::Spawn::Group::kNew};
  auto pid = run::SpawnChild(spec);
  if (!pid.ok()) return Error::Sys("start /bin/sh", pid.error().Errno().value_or(EINVAL));
  return *pid;
}

OutputPump::OutputPump(int out_fd, int err_fd, std::shared_ptr<AppLog> log)
    : fds_{UniqueFd(out_fd), UniqueFd(err_fd)},
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      writers_{TimestampWriter(log), TimestampWriter(log)} {
  thread_ = std::thread([this] { Loop(); });
}

OutputPump::~OutputPump() {
  Stop();
  thread_.join();
  // The pipes close before the writers let go of the log, as members would not.
  for (UniqueFd& fd : fds_) fd.Reset();
  stop_fd_.Reset();
}

// Loop never reads the eventfd, so it stays readable and a Stop that comes before the next poll
// isn't lost.
void OutputPump::Stop() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_.get(), &one, sizeof one);
}

bool OutputPump::Done() {
  MutexLock lock(mu_);
  return done_;
}

bool OutputPump::WaitDone(Duration timeout) {
  MutexLock lock(mu_);
  // done_ is set however Loop ends, so this is also true after Stop, even if a stream was still
  // open.
  return cv_.wait_for(lock, timeout, [this]() REQUIRES(mu_) { return done_; });
}

void OutputPump::Loop() {
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk);
  const int own_fds[2] = {STDOUT_FILENO, STDERR_FILENO};
  for (;;) {
    pollfd p[3];
    int idx[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!fds_[i]) continue;
      // Ended streams are left out of p, so idx maps a poll slot back to its stream: with stdout
      // gone, p[0] is stderr, idx[0] is 1 and p[1] is the eventfd.
      idx[n] = i;
      p[n++] = {fds_[i].get(), POLLIN, 0};
    }
    if (n == 0) break;
    p[n] = {stop_fd_.get(), POLLIN, 0};
    if (::poll(p, n + 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[n].revents != 0) break;
    for (nfds_t k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      int i = idx[k];
      ssize_t r = ::read(fds_[i].get(), buf.data(), buf.size());
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool stop = r <= 0;
      if (r > 0) {
        WriteAll(own_fds[i], std::string_view(buf.data(), static_cast<size_t>(r)));
        // A log that was closed reports success, so the child's output keeps being drained; a real
        // write error ends just this stream.
        stop = !writers_[i].Write(std::string_view(buf.data(), static_cast<size_t>(r))).ok();
      }
      if (stop) fds_[i].Reset();
    }
  }
  MutexLock lock(mu_);
  done_ = true;
  cv_.notify_all();
}

namespace {

// When /proc can't be read, assume the group still runs and keep waiting.
bool GroupAlive(pid_t pgid) { return GroupHasRunningMember(pgid).value_or(true); }

}  // namespace

// pgid must be above 1: kill takes 0 as the caller's own group and -1 as nearly every process.
// gone tests before it looks at the clock, so a zero wait still gets one check, and the call can
// take about twice wait.
bool EndProcessGroup(pid_t pgid, Duration wait) {
  auto gone = [pgid](Duration within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (!GroupAlive(pgid)) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (::kill(-pgid, SIGTERM) != 0 && errno == ESRCH) return true;
  if (gone(wait)) return true;
  ::kill(-pgid, SIGKILL);
  return gone(wait);
}

}  // namespace vennic::agent
