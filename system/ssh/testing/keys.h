// Use in the tests of this package that read back key files.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vennic::ssh {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vennic::ssh
