// Use in any test that needs a scratch directory gone at its end.
//
// A fresh directory, removed with everything in it at the end, whatever the
// depth of the tree and however few descriptors are left.
#pragma once

#include <string>
#include <string_view>

namespace vennic::testsupport {

class TempDir {
 public:
  // Under /tmp.
  TempDir();
  // Under parent, which must exist.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the directory.
  std::string Join(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// /dev/shm when there is one, else /tmp: a parent for tests whose code
// syncs to disk on every write.
std::string MemoryParent();

}  // namespace vennic::testsupport
