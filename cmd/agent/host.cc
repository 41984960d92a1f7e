/*
 * Answers the host tool's questions from the running process and replaces that process on request.
 * SystemHost hands out one shared OurHost, whose queries go to the C library and the user
 * database. Its path search is the free LookPath, which can also be called without a host.
 */
#include "cmd/agent/host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/quote.h"

extern char** environ;

namespace vennic::hosttool {
namespace {

// Directories carry execute bits too, hence the test for a regular file. One execute bit of any
// class is enough, so the exec itself may still be denied.
bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The pointers borrow from words, which must stay alive and unchanged until the exec. The closing
// null ends the array, as execve requires.
std::vector<char*> Pointers(const std::vector<std::string>& words) {
  std::vector<char*> p;
  for (const auto& w : words) p.push_back(const_cast<char*>(w.c_str()));
  p.push_back(nullptr);
  return p;
}

class OurHost final : public Host {
 public:
  uid_t EffectiveUID() const override { return ::geteuid(); }
  std::string Getenv(const std::string& name) const override {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? "" : v;
  }
  std::optional<users::User> LookupUID(int64_t uid) const override { return users::LookupUserID(uid); }
  bool IsTerminal(int fd) const override { return ::isatty(fd) == 1; }
  Result<std::string> LookPath(const std::string& name) const override { return hosttool::LookPath(name); }
  Status Exec(const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>* env) override {
    // A successful exec discards the stdio buffers, so unwritten output would be lost.
    std::fflush(nullptr);
    auto args = Pointers(argv);
    if (env == nullptr) {
      ::execve(path.c_str(), args.data(), environ);
    } else {
      auto envp = Pointers(*env);
      ::execve(path.c_str(), args.data(), envp.data());
    }
    return Error::Errno(errno);
  }
  Writer& Out() override { return out_; }
  Writer& Err() override { return err_; }

 private:
  FdWriter out_{STDOUT_FILENO};
  FdWriter err_{STDERR_FILENO};
};

}  // namespace

Host& SystemHost() {
  // Never deleted, so the reference stays valid until the process ends.
  static OurHost* host = new OurHost();
  return *host;
}

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (Executable(n)) return n;
  } else if (!n.empty()) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path == nullptr ? "" : path;
    while (true) {
      auto colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // For "/usr/bin::bin" only /usr/bin is searched; the empty and the relative element are
      // skipped.
      if (dir.starts_with("/")) {
        std::string candidate = std::string(dir) + "/" + n;
        if (Executable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Errorf("exec: {}: executable file not found in $PATH", Quote(name));
}

}  // namespace vennic::hosttool
