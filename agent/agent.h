// The process supervisor: the main process of every app container
// ("vennic agent"). It reads "vennic.yml" from the app home, runs the build
// step and the app command, restarts the command when it ends (backing off
// after quick crashes and giving up after the fifth), reacts to the signals
// the node sends through the container engine, reaps orphans when it is
// process 1, keeps the state file and the app log current, and forwards a
// loopback TCP port to the app socket.
//
// Signals: SIGHUP reloads (and ends a pause), SIGUSR1 stops the command and
// keeps the container up, SIGUSR2 starts it again (or restarts it), SIGTERM
// and SIGINT stop the command and end Run.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/applog.h"
#include "agent/child.h"
#include "base/duration.h"
#include "base/mutex.h"

namespace vennic::agent {

// The supervisor's waits; tests scale them down.
struct Timing {
  Duration restart_delay = std::chrono::seconds(2);  // after a failed build or start
  Duration backoff_base = std::chrono::seconds(2);   // first delay after a quick crash
  Duration backoff_max = std::chrono::seconds(60);
  Duration quick_run = std::chrono::seconds(30);  // a shorter run counts as a crash
  Duration kill_wait = std::chrono::seconds(10);  // after SIGTERM, and again after SIGKILL
  // How long an ended child's output may still be drained into the app log.
  Duration drain = std::chrono::seconds(2);

  Timing Scaled(double factor) const;
};

struct Options {
  std::string home;
  std::string app_socket = "/run/vennic/vennic.sock";
  std::string memory_max_file = "/sys/fs/cgroup/memory.max";
  std::string listen_addr = "127.0.0.1:2586";
  std::string tool_path = "/usr/bin/vennic";  // runs "static" for mode "static"
  Timing timing;
  // Reap every child of the container; by default when our pid is 1.
  std::optional<bool> reap;
};

// The home of the supervisor: $HOME, or "/root" when it is empty.
std::string HomeFromEnv();

class Agent {
 public:
  // The production supervisor for the given home.
  static std::unique_ptr<Agent> New(std::string home);
  explicit Agent(Options options);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Runs until a stop request; the command is stopped before it returns.
  void Run();

  // Requests from the signals; safe from any thread.
  void Stop();
  void Reload();
  void Pause();
  void Resume();

 private:
  enum class Event { kStop, kReload, kWake, kExit, kTimeout };
  struct Child {
    pid_t pid = 0;
    std::shared_ptr<ExitSlot> slot;
    std::unique_ptr<OutputPump> pump;
  };

  void Loop();
  // Takes the first pending request (or the child's exit, or the deadline).
  Event WaitEvent(std::optional<std::chrono::steady_clock::time_point> deadline, ExitSlot* slot);
  // Waits for the child's exit only, up to the timeout.
  std::optional<ChildExit> WaitExit(ExitSlot& slot, std::optional<Duration> timeout);
  void Notify();

  // The build step and the command to run, or nothing to run.
  std::optional<std::pair<std::string, std::string>> LoadCommand();
  Status Prepare(const std::string& command);
  Result<Child> StartChild(const std::string& command, const std::vector<std::string>& env);
  // After the command's leader ended: ends the rest of its group and lets
  // its last output reach the log.
  void Finish(Child& child);
  void KillAndWait(Child& child);

  void WriteState(std::string_view state, std::optional<struct timespec> began = {});
  Result<std::shared_ptr<AppLog>> OpenLog();
  void CloseLog();
  void LogNotice(const std::string& text);

  void SignalLoop(int sig_fd, int stop_fd);

  const Options opt_;
  Reaper reaper_;
  std::atomic<bool> paused_{false};

  Mutex mu_;
  CondVar cv_;
  bool stop_ GUARDED_BY(mu_) = false;  // set once
  bool reload_ GUARDED_BY(mu_) = false;  // one pending reload
  bool wake_ GUARDED_BY(mu_) = false;  // one pending pause or resume

  // Touched only by the run loop.
  std::shared_ptr<AppLog> log_;
  int crashes_ = 0;
  std::vector<std::unique_ptr<OutputPump>> pumps_;  // output still being drained
};

}  // namespace vennic::agent
