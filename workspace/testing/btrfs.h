// Use in tests that need a real btrfs on a loop device, a store or log capture.
//
// Test support: a real btrfs file system on a loop device.
//
// The file system lives in a loop file inside a fresh temporary directory and
// is mounted on a temporary mountpoint, inside a private mount namespace when
// the process can make one, so the host's mount table is never changed. The
// destructor always unmounts, detaches the loop device and removes the
// directory, also after a failed test.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "store/store.h"
#include "testsupport/tempdir.h"

namespace vennic::workspace {

class LoopBtrfs {
 public:
  // A mounted file system, or null with *why_not saying what this machine
  // lacks.
  static std::unique_ptr<LoopBtrfs> Make(std::string* why_not);
  ~LoopBtrfs();
  LoopBtrfs(const LoopBtrfs&) = delete;
  LoopBtrfs& operator=(const LoopBtrfs&) = delete;

  // The mountpoint, the root of the file system.
  const std::string& Root() const { return mnt_; }

 private:
  LoopBtrfs() = default;
  std::string dir_;
  std::string mnt_;
  std::string device_;
  bool mounted_ = false;
};

// A whole file as text ("" when it cannot be read); writing makes the
// missing parent directories.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// Runs a command line through /bin/sh; its exit status (as pclose gives it)
// and its standard output.
std::pair<int, std::string> Shell(const std::string& cmd);

// A test-name form of a case description: every character that is not a
// letter or digit becomes "_".
std::string CaseName(std::string what);

// A fresh store in the file at path; null (and a test failure) when it
// cannot be opened.
std::unique_ptr<store::Store> OpenStore(const std::string& path);

// Collects the log lines written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() const;

 private:
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

}  // namespace vennic::workspace
