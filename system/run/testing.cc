/*
 * Helpers for tests that replace or isolate host tools. Captured loads a recorded run from files,
 * CallLog notes calls and hands out planned errors, and StandIn puts a script ahead of the real
 * program on PATH. EnterPrivateNamespaces and StandIn change the state of the whole process, not
 * just of one object.
 */
#include "system/run/testing.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vennic::run {

// A file that cannot be opened reads as an empty string, which Captured relies on for recordings
// without all three files.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Reply Captured(const std::string& dir, const std::string& name, const std::string& noise) {
  std::string base = dir + "/" + name;
  std::string out = ReadFile(base + ".out");
  std::string err = ReadFile(base + ".err");
  std::string rc = ReadFile(base + ".rc");
  // A recording without a .rc file counts as exit status 0.
  return Reply{.text = noise + out + err, .out = out, .exit_status = rc.empty() ? 0 : std::stoi(rc)};
}

std::optional<Error> CallLog::Enter(const std::string& op, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  std::string line = op;
  for (const auto& a : args) line += " " + a;
  // Logged before a planned error is looked up, so failed calls show in Calls too.
  calls_.push_back(std::move(line));
  auto it = fail_.find(op);
  if (it == fail_.end() || it->second.empty()) return std::nullopt;
  // Errors queued for one op come out in the order they were added, one per call; other ops are
  // unaffected.
  Error e = it->second.front();
  it->second.erase(it->second.begin());
  return e;
}

void CallLog::FailNext(const std::string& op, Error err) {
  std::lock_guard lock(mu_);
  fail_[op].push_back(std::move(err));
}

std::vector<std::string> CallLog::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::optional<std::string> EnterPrivateNamespaces(bool network) {
  if (geteuid() != 0) return "needs root";
  int flags = CLONE_NEWNS | (network ? CLONE_NEWNET : 0);
  if (::unshare(flags) != 0) return "cannot make private namespaces: " + Error::ErrnoText(errno);
  // A new mount namespace can still share mount events with the old one; without this step, mounts
  // made by a test could reach the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "cannot make the mounts private: " + Error::ErrnoText(errno);
  }
  return std::nullopt;
}

std::optional<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in tmpl itself, so tmpl then holds the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
  return tmpl;
}

StandIn::StandIn(const std::string& program, const std::string& script) {
  dir_ = MakeTempDir("vennic-standin").value_or("/tmp");
  std::string path = dir_ + "/" + program;
  std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
  ::chmod(path.c_str(), 0700);
  const char* old = getenv("PATH");
  // Copied into a string before setenv, which may invalidate the pointer from getenv.
  old_path_ = old != nullptr ? old : "/usr/bin:/bin";
  setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
}

StandIn::~StandIn() {
  setenv("PATH", old_path_.c_str(), 1);
  std::filesystem::remove_all(dir_);
}

}  // namespace vennic::run
