// Use in tests that run a program as a real child and read its output and log lines.

#include "agent/testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/mutex.h"
#include "system/run/spawn.h"

extern char** environ;

namespace vennic::agent::testing {

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened puts nothing into the stream, so missing and empty files look the
// same to the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    // One last try at the deadline, since the condition may have come true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Starts the child with its standard output and error on two pipes and gives each pipe a reader
// thread, so that a child writing a lot to one of them never blocks on a full pipe.
Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
  int out[2], err[2];
  // Close-on-exec matters for the write ends: a copy left open in some other program would hold
  // back the readers' end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // Entries are compared by the name before '='. With "HOME=/x" in env, the inherited HOME is
    // dropped, so the child does not get the name twice.
    for (auto& x : env) replaced = replaced || name(x) == name(entry);
    if (!replaced) envs.push_back(entry);
  }
  for (auto& e : env) envs.push_back(e);
  auto pid = run::SpawnChild({.args = argv,
                              .env = &envs,
                              .stdio = {run::Spawn::kNull, out[1], err[1]},
                              .group = run::Spawn::Group::kSame});
  ::close(out[1]);
  ::close(err[1]);
  if (!pid.ok()) throw std::runtime_error("spawn " + argv[0]);
  pid_ = *pid;
  out_thread_ = std::thread([this, fd = out[0]] { Reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err[0]] { Reader(fd, &err_); });
}

// The child has to be gone before the joins, because the readers run until their pipes reach the
// end.
Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  out_thread_.join();
  err_thread_.join();
}

// Runs on a reader thread and owns fd. The read happens outside the lock, so Stdout and Stderr
// stay available while the child is silent.
void Process::Reader(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MutexLock lock(mu_);
    out->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  MutexLock lock(mu_);
  // Counts down from 2 to 0 as the two readers finish; Wait polls for the 0.
  --open_pipes_;
}

void Process::Signal(int sig) const { ::kill(pid_, sig); }

// Polls with WNOHANG so that the timeout can be kept. The result is the raw wait status, to be
// taken apart with WIFEXITED and its relatives. It can be collected once: afterwards waitpid no
// longer knows the child, and another call runs to its timeout and returns -1.
int Process::Wait(std::chrono::milliseconds timeout) {
  int status = -1;
  bool done = Eventually(
      [&] {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        return r == pid_;
      },
      timeout);
  if (!done) return -1;
  reaped_ = true;
  // The exit can be seen before the readers have drained the pipes: give
  // them a moment to reach the end (a left-behind child may hold a pipe).
  Eventually([&] {
    MutexLock lock(mu_);
    return open_pipes_ == 0;
  }, std::chrono::milliseconds(2000));
  return status;
}

std::string Process::Stdout() {
  MutexLock lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  MutexLock lock(mu_);
  return err_;
}

// The parts may stand in any order within a line, and a last line without a line end counts too.
std::vector<std::string> Process::LinesWith(std::initializer_list<std::string> parts) {
  std::vector<std::string> found;
  std::istringstream in(Stderr());
  std::string line;
  while (std::getline(in, line)) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

// Each poll recounts everything collected so far, so lines printed before the call count towards
// n.
bool Process::WaitLines(std::initializer_list<std::string> parts, size_t n,
                        std::chrono::milliseconds timeout) {
  std::vector<std::string> p(parts);
  return Eventually(
      [&] {
        size_t count = 0;
        std::istringstream in(Stderr());
        std::string line;
        while (std::getline(in, line)) {
          bool all = true;
          for (const auto& s : p) all = all && line.find(s) != std::string::npos;
          count += all;
        }
        return count >= n;
      },
      timeout);
}

std::string Attr(const std::string& line, const std::string& key) {
  // The leading space keeps "id" from matching inside "pid=7"; it also means a key at the very
  // start of the line is not found.
  std::string k = " " + key + "=";
  size_t at = line.find(k);
  if (at == std::string::npos) return "";
  size_t b = at + k.size();
  if (b < line.size() && line[b] == '"') {
    // A backslash skips the character after it, so the value "a \"b\"" ends at its last quote and
    // not at the first escaped one.
    size_t e = b + 1;
    while (e < line.size() && line[e] != '"') e += line[e] == '\\' ? 2 : 1;
    return line.substr(b, e + 1 - b);
  }
  size_t e = line.find(' ', b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that closes it. The state letter follows one space later: in "12 (a) b) S" it is the
  // S.
  size_t rp = stat.rfind(')');
  return rp != std::string::npos && rp + 2 < stat.size() && stat[rp + 2] != 'Z';
}

}  // namespace vennic::agent::testing
