/*
 * Runs Guarded over bodies that return or throw, comparing the exit status and the exact text on
 * standard error.
 */
#include "cmd/util/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

namespace vennic::cmdutil {
namespace {

// Whatever a program's body throws ends it with status 1 and one error line.
TEST(Guarded, AnEscapingExceptionBecomesAnErrorLine) {
  // Returning 7 shows that a normal status passes through unchanged, and 42 is no std::exception,
  // so it reaches the catch-all. The throwing lambdas spell out int because their return type
  // would otherwise be deduced as void, which std::function<int()> does not accept.
  struct Case {
    const char* name;
    std::function<int()> body;
    int status;
    std::string stderr_text;
  } cases[] = {
      {"no exception", [] { return 7; }, 7, ""},
      {"allocation", []() -> int { throw std::bad_alloc(); }, 1, "error: std::bad_alloc\n"},
      {"standard", []() -> int { throw std::runtime_error("stuck"); }, 1, "error: stuck\n"},
      {"anything else", []() -> int { throw 42; }, 1, "error: unknown exception\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    int status = Guarded(c.body);
    std::string text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(text, c.stderr_text) << c.name;
  }
}

}  // namespace
}  // namespace vennic::cmdutil
