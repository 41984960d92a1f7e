// How a benchmark fails: one line on standard error and status 1, so that
// a wrong answer or a broken set-up is never taken for a result.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vennic::bench {

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace vennic::bench
