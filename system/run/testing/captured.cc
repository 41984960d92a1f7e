// Use in tests of host adapters and their fakes: recorded tool runs, call logs, stand-in programs.

#include "system/run/testing/captured.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/mutex.h"

namespace vennic::run {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text is noise, then standard output, then standard error, whatever order the tool printed
// them in. noise appears only in text, never in out. A .rc file holding "1" and a newline gives 1,
// as stoi stops at the newline.
Reply Captured(const std::string& dir, const std::string& name, const std::string& noise) {
  std::string base = dir + "/" + name;
  std::string out = ReadFile(base + ".out");
  std::string err = ReadFile(base + ".err");
  std::string rc = ReadFile(base + ".rc");
  return Reply{.text = noise + out + err, .out = out, .exit_status = rc.empty() ? 0 : std::stoi(rc)};
}

// Returns the oldest error planned for op and uses it up, or nullopt when the call should succeed.
// The line kept for op "mount" with arguments "a" and "b" is "mount a b".
std::optional<Error> CallLog::Enter(const std::string& op, const std::vector<std::string>& args) {
  MutexLock lock(mu_);
  std::string line = op;
  for (const auto& a : args) line += " " + a;
  calls_.push_back(std::move(line));
  auto it = fail_.find(op);
  if (it == fail_.end() || it->second.empty()) return std::nullopt;
  Error e = it->second.front();
  it->second.erase(it->second.begin());
  return e;
}

void CallLog::FailNext(const std::string& op, Error err) {
  MutexLock lock(mu_);
  fail_[op].push_back(std::move(err));
}

std::vector<std::string> CallLog::Calls() const {
  MutexLock lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // calling Enter.
  return calls_;
}

// Returns nullopt on success, else the reason, which a test can give for skipping. The process
// stays in the new namespaces afterwards.
std::optional<std::string> EnterPrivateNamespaces(bool network) {
  if (geteuid() != 0) return "needs root";
  int flags = CLONE_NEWNS | (network ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) return "cannot make private namespaces: " + Error::ErrnoText(errno);
  // Recursive, so that mounts below the root stop passing events to the host as well.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make the mounts private: " + Error::ErrnoText(errno);
  }
  return std::nullopt;
}

std::optional<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return tmpl;
}

StandIn::StandIn(const std::string& program, const std::string& script) {
  dir_ = MakeTempDir("vennic-standin").value_or("/tmp");
  std::string path = dir_ + "/" + program;
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0700);
  const char* old = getenv("PATH");
  old_path_ = old != nullptr ? old : "/usr/bin:/bin";
  setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

StandIn::~StandIn() {
  setenv("PATH", old_path_.c_str(), 1);
  std::filesystem::remove_all(dir_);
}

Result<std::unique_ptr<PtySession>> PtySession::Start(const Args& args) {
  VN_ASSIGN_OR_RETURN(TerminalChild child, StartOnNewTerminal(args, EnvironWith({})));
  return std::unique_ptr<PtySession>(new PtySession(child.master, child.pid));
}

PtySession::~PtySession() {
  // Once reaped, the pid may belong to another process and must not be signalled. Otherwise the
  // negative pid kills the whole process group, and the wait leaves no zombie.
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(master_);
}

Status PtySession::Type(std::string_view keys) {
  while (!keys.empty()) {
    ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::Sys("write to the terminal", errno);
    // A terminal may take only part of the keys, so the rest is sent on the next round.
    keys.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Waits up to ms milliseconds for output and adds it to shown_. True means that more may come,
// even if nothing arrived this time; false means that reading has ended or failed.
bool PtySession::ReadSome(int ms) {
  struct pollfd p = {master_, POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  if (r <= 0) return r == 0 || errno == EINTR;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;  // EIO once no process holds the terminal
  shown_.append(buf, static_cast<size_t>(n));
  return true;
}

// Searches everything shown so far, so text split over two reads is found, and text shown before
// the call matches at once. Gives up after 20 seconds or when the terminal ends.
bool PtySession::WaitFor(std::string_view text) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (shown_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || !ReadSome(100)) return shown_.find(text) != std::string::npos;
  }
  return true;
}

// Returns the raw wait status, to be read with ExitText or the W macros: on Linux, exit 3 comes
// back as 768. After 30 seconds it returns -1 and leaves the child to the destructor.
int PtySession::Wait() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    // Reading goes on during the wait because a program blocked on a full terminal would never
    // exit. The sleep keeps the loop from spinning once ReadSome fails at once.
    if (!ReadSome(20)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What the program showed last may still wait in the terminal.
  for (size_t before = std::string::npos; before != shown_.size();) {
    // The loop ends after a read that adds nothing within 50 ms; starting from npos makes it run
    // at least once.
    before = shown_.size();
    if (!ReadSome(50)) break;
  }
  return status;
}

}  // namespace vennic::run
