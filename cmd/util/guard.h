// The outermost guard of each program's main: an exception that escaped
// everything below (an allocation that failed, say) ends the program the way
// any other error does, with "error: " and the message on standard error and
// status 1, instead of an abort.
#pragma once

#include <cstdio>
#include <exception>

namespace vennic::cmdutil {

template <typename Body>
int Guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error: unknown exception\n");
  }
  return 1;
}

}  // namespace vennic::cmdutil
