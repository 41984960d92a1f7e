/*
 * Turns the container's memory limit into environment entries for a Go build. An unusable limit is
 * read as 0, and 0 yields no entries, so the reader's result can be passed straight on.
 */
#include "agent/tuning.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"

namespace vennic::agent {

int64_t ContainerMemLimitBytes(const std::string& path) {
  std::ifstream in(path);
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s(TrimSpace(ss.str()));
  if (s.empty()) return 0;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  // The whole text must be digits after the sign: strtoll alone would read "12k" as 12.
  if (i == s.size() || !std::all_of(s.begin() + i, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  errno = 0;
  long long v = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return 0;
  return v;
}

std::vector<std::string> GoBuildTuning(int64_t limit_bytes, const std::vector<std::string>& env) {
  constexpr int64_t kMiB = 1024 * 1024;
  if (limit_bytes < 1 || limit_bytes > 768 * kMiB) return {};
  std::set<std::string, std::less<>> names;
  for (const std::string& e : env) {
    // Entries without '=' or with nothing before it name no variable.
    size_t eq = e.find('=');
    if (eq != std::string::npos && eq > 0) names.insert(e.substr(0, eq));
  }
  std::vector<std::string> add;
  if (!names.contains("GOFLAGS")) add.push_back("GOFLAGS=-p=1");
  if (!names.contains("GOGC")) add.push_back("GOGC=30");
  // Whole MiB first, then 80%, rounded down: 512 MiB gives 409, while 64 MiB gives 51 and is
  // raised to 64.
  if (!names.contains("GOMEMLIMIT"))
    add.push_back(fmt::format("GOMEMLIMIT={}MiB", std::max<int64_t>(limit_bytes / kMiB * 80 / 100, 64)));
  return add;
}

}  // namespace vennic::agent
