// Use in tests that run a program as a real child and read its output and log lines.
//
// Helpers of the supervisor's tests: temporary homes and a supervisor run
// as a real child process whose output is collected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "testsupport/tempdir.h"

namespace vennic::agent::testing {

using testsupport::TempDir;

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);  // "" when missing
bool Exists(const std::string& path);

// Polls until pred holds or the timeout passes; returns pred's last value.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A child process with its standard output and standard error collected.
class Process {
 public:
  // argv[0] is the program's path; env entries are added to ours.
  Process(std::vector<std::string> argv, std::vector<std::string> env = {});
  ~Process();  // kills it if still running

  pid_t pid() const { return pid_; }
  void Signal(int sig) const;
  // Waits for the end; the wait status, or -1 on timeout.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  std::string Stdout();
  std::string Stderr();
  // Stderr lines containing every one of the parts.
  std::vector<std::string> LinesWith(std::initializer_list<std::string> parts);
  // Waits until at least n stderr lines contain all the parts.
  bool WaitLines(std::initializer_list<std::string> parts, size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void Reader(int fd, std::string* out);

  pid_t pid_ = -1;
  bool reaped_ = false;
  Mutex mu_;
  std::string out_ GUARDED_BY(mu_), err_ GUARDED_BY(mu_);
  int open_pipes_ GUARDED_BY(mu_) = 2;  // readers not yet at end of file
  std::thread out_thread_, err_thread_;
};

// The value of key=value in a log line ("" when absent); quoted values are
// returned with their quotes.
std::string Attr(const std::string& line, const std::string& key);

// True when the process exists and is not a zombie.
bool Alive(pid_t pid);

}  // namespace vennic::agent::testing
