// Use in tests that read an exported archive back.
//
// Reading exported archives back with the real tools.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace vennic::node {

// Saves bytes as file and gives the member names that lister (such as
// "tar -tzf" or "unzip -Z1") prints for it, one a line.
inline std::vector<std::string> ListArchive(const std::string& bytes, const std::string& file,
                                            const std::string& lister) {
  std::ofstream(file, std::ios::binary) << bytes;
  std::vector<std::string> names;
  FILE* p = ::popen((lister + " '" + file + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    names.push_back(s);
  }
  EXPECT_EQ(::pclose(p), 0) << lister << " could not read the archive";
  return names;
}

}  // namespace vennic::node
