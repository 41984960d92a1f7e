// Test helpers: scratch directories, commands, and private mounts that
// vanish with the test process.
#pragma once

#include <string>

#include "base/error.h"

namespace vennic::homefs::testing {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string output;  // standard output and error
};
// Runs a shell command line (for test setup and for the real tools).
CommandResult Sh(const std::string& cmd);

// Writes a file (creating parents), or a small tree of them.
void PutFile(const std::string& path, std::string_view content, unsigned mode = 0644);
std::string GetFile(const std::string& path);

// Moves this process into a mount namespace of its own whose mounts do not
// propagate to the host, so every mount made by a test disappears when the
// process ends. Empty on success, else why it is not possible.
std::string EnterPrivateMounts();

}  // namespace vennic::homefs::testing
