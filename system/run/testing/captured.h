// Use in tests of host adapters and their fakes: recorded tool runs, call logs, stand-in programs.
//
// Support for tests of host adapters and of the fakes that stand in for them.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "system/run/testing/fake.h"

namespace vennic::run {

// The whole file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// A reply made from a run of a real tool recorded as NAME.out (standard
// output), NAME.err (standard error) and NAME.rc (exit status) under dir;
// `noise` is put in front of the combined text, as a tool's warnings on
// standard error would be, so that readers of data must take standard
// output alone.
Reply Captured(const std::string& dir, const std::string& name, const std::string& noise = "");

// Records the calls of a fake ("Op arg1 arg2") and hands out failures that a
// test asked for. Safe for concurrent use.
class CallLog {
 public:
  // Records the call; the failure queued for op, if any.
  std::optional<Error> Enter(const std::string& op, const std::vector<std::string>& args);
  void FailNext(const std::string& op, Error err);
  std::vector<std::string> Calls() const;

 private:
  mutable Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<Error>> fail_ GUARDED_BY(mu_);
};

// Puts the calling process into its own mount namespace (and, when asked,
// network namespace) with every mount private, so that what a test mounts
// never reaches the host. Call it before the test starts threads. The reason
// a test must skip, or nothing.
std::optional<std::string> EnterPrivateNamespaces(bool network);

// A new directory under /tmp named after prefix; nothing on failure.
std::optional<std::string> MakeTempDir(const std::string& prefix);

// Puts a shell script named `program` first on the search path for as long
// as it lives, standing in for a host tool (one that fails half-way, hangs,
// prints warnings). Not for concurrent use with other changes of PATH.
class StandIn {
 public:
  StandIn(const std::string& program, const std::string& script);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

 private:
  std::string dir_;
  std::string old_path_;
};

// A program that leads a session of its own whose controlling terminal is
// a fresh pseudo-terminal, as a login would: what it shows is read from the
// terminal's other side, and keys typed there reach it. The program starts
// in the terminal's foreground group with the environment of the test.
class PtySession {
 public:
  static Result<std::unique_ptr<PtySession>> Start(const Args& args);
  ~PtySession();  // kills the session's group if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Types keys into the terminal.
  Status Type(std::string_view keys);
  // Reads what the terminal shows until `text` has appeared (true) or 20
  // seconds passed (false).
  bool WaitFor(std::string_view text);
  // Waits for the program to end (at most 30 seconds, -1 after that) and
  // reads the rest of what it showed; the wait status.
  int Wait();
  // Everything shown so far; the terminal ends lines with "\r\n".
  const std::string& Shown() const { return shown_; }
  // The program's process id, which is also its session's.
  pid_t pid() const { return pid_; }

 private:
  PtySession(int master, pid_t pid) : master_(master), pid_(pid) {}
  // Reads what is there, waiting at most ms; false at the terminal's end.
  bool ReadSome(int ms);

  int master_;
  pid_t pid_;
  bool reaped_ = false;
  std::string shown_;
};

}  // namespace vennic::run
