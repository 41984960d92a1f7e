/*
 * Checks trimming with the default set and with a given one, including empty and all-space text.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

// With only space and tab given, the newline in "\n a\t" stops the trim and shields the space
// after it.
TEST(TrimSpaceTest, DropsTheGivenSpaceAtBothEnds) {
  struct Case {
    std::string_view in, space, want;
  } cases[] = {
      {"", kAsciiSpace, ""},
      {" \t\n\v\f\r", kAsciiSpace, ""},
      {"\v a b \f", kAsciiSpace, "a b"},
      {"a", kAsciiSpace, "a"},
      {"\n a\t", " \t", "\n a"},
      {" \t1-2\t ", " \t", "1-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in, c.space), c.want) << c.in;
  EXPECT_EQ(TrimSpace(" x\r\n"), "x");
}

}  // namespace
}  // namespace vennic
