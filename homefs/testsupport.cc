/*
 * Gives tests a self-deleting scratch directory, shell commands with captured output, simple file
 * access and a private mount namespace. Setup failures surface in different ways: a scratch
 * directory that cannot be made aborts the process, a command reports through its status, and the
 * mount helper returns a reason.
 */
#include "homefs/testsupport.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vennic::homefs::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/vennic-test-XXXXXX";
  char* p = ::mkdtemp(tmpl);
  if (p == nullptr) std::abort();
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

CommandResult Sh(const std::string& cmd) {
  CommandResult r;
  std::string full = "LC_ALL=C; export LC_ALL; { " + cmd + "; } 2>&1";
  FILE* f = ::popen(full.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  int st = ::pclose(f);
  // Only a normal exit sets the status; otherwise the default of -1 stays.
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

void PutFile(const std::string& path, std::string_view content, unsigned mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

std::string GetFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string EnterPrivateMounts() {
  static std::string reason = [] {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    }
    // Must follow unshare: before it, this would change propagation in the host's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make mounts private: ") + std::strerror(errno);
    }
    return std::string();
  }();
  return reason;
}

}  // namespace vennic::homefs::testing
