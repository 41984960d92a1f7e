// Use in any test that needs a scratch directory gone at its end.

#include "testsupport/tempdir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "base/confined.h"

namespace vennic::testsupport {

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/vennic-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Trees of any depth: remove_all would hold a descriptor per level.
  (void)RemoveTree(path_);
}

std::string MemoryParent() {
  struct stat st;
  return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

}  // namespace vennic::testsupport
