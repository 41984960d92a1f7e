// Use in tests that make scratch trees, run commands or mount inside a namespace of their own.
//
// Test helpers: scratch trees, commands, and private mounts that
// vanish with the test process.
#pragma once

#include <string>

#include "base/error.h"
#include "testsupport/tempdir.h"

namespace vennic::homefs::testing {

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

// Makes root (its parent must exist) and a chain of directories "d" depth
// levels below it, with the file "f" (content "x") at the bottom, working
// from descriptor to descriptor so no path grows with the depth.
void MakeDeepTree(const std::string& root, int depth);

// Lowers this process's descriptor limit for its lifetime so that only
// `spare` more descriptors than are open now can be opened.
class FdCap {
 public:
  explicit FdCap(int spare);
  ~FdCap();
  FdCap(const FdCap&) = delete;
  FdCap& operator=(const FdCap&) = delete;

 private:
  unsigned long saved_ = 0;
};

// Mounts a fresh tmpfs at path (made when missing) in a mount namespace of
// this process's own; empty on success, else why it is not possible.
std::string MountTmpfs(const std::string& path);

}  // namespace vennic::homefs::testing
