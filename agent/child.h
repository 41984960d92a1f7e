// Child processes of the supervisor: starting a shell command in its own
// process group, collecting exits, and copying a child's output into the
// app log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/applog.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"

namespace vennic::agent {

struct ChildExit {
  pid_t pid = 0;
  std::string status;  // "exit status 0", "signal: killed", ...
  bool success = false;
};

// Where the exit of one child arrives. Written once by the reaper.
class ExitSlot {
 public:
  std::optional<ChildExit> Get() const;

 private:
  friend class Reaper;
  mutable Mutex mu_;
  std::optional<ChildExit> exit_ GUARDED_BY(mu_);
};

// Collects ended children and hands each registered child's exit to its
// slot; no registered exit is ever dropped, however many children end at
// once. With reap_all (the supervisor is process 1) every ended child of the
// container is collected and the exits nobody waits for are dropped;
// otherwise only the registered children are waited for. Safe for
// concurrent use.
class Reaper {
 public:
  // on_exit runs (without the reaper's lock) after any registered exit arrived.
  Reaper(bool reap_all, std::function<void()> on_exit);

  // Runs spawn under the reaper's lock and registers the child it started,
  // so its exit cannot be collected before anyone waits for it.
  Result<std::shared_ptr<ExitSlot>> Spawn(const std::function<Result<pid_t>()>& spawn,
                                          pid_t* pid);
  // Collects every ended child that is ready, without blocking (on SIGCHLD).
  void Collect();

 private:
  std::string StatusText(int wstatus) const;

  const bool reap_all_;
  const std::function<void()> on_exit_;
  Mutex mu_;
  std::map<pid_t, std::shared_ptr<ExitSlot>> waiting_ GUARDED_BY(mu_);
};

// "/bin/sh" "-lc" <command> in dir with the given environment, standard
// input from the null device, output to out_fd and err_fd, in a new process
// group of its own, with an empty signal mask, default signal dispositions
// and no other descriptor of ours.
Result<pid_t> SpawnShell(const std::string& command, const std::string& dir,
                         const std::vector<std::string>& env, int out_fd, int err_fd);

// Copies a child's standard output and standard error, each to the
// supervisor's own stream of the same kind and through its own
// TimestampWriter into the app log. A stream whose log write fails is no
// longer read (the child's later writes to it fail). Runs on its own thread
// until both streams end or Stop is called.
class OutputPump {
 public:
  // Takes the read ends of the two pipes.
  OutputPump(int out_fd, int err_fd, std::shared_ptr<AppLog> log);
  ~OutputPump();  // stops and joins
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // Waits until both streams ended, up to the timeout; true when they did.
  bool WaitDone(Duration timeout);
  bool Done();
  void Stop();

 private:
  void Loop();

  UniqueFd fds_[2];
  UniqueFd stop_fd_;
  TimestampWriter writers_[2];
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Ends what is left of a process group: SIGTERM, then SIGKILL when members
// are still there after `wait`, then waits up to `wait` again. True when the
// group is gone.
bool EndProcessGroup(pid_t pgid, Duration wait);

}  // namespace vennic::agent
