/*
 * Runs Copy and ReadAllMax between in-memory streams, with sizes on both sides of the 64 KiB
 * buffer and of the limit.
 */
#include "base/io.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

TEST(IO, CopyMovesEveryByte) {
  // Takes four reads: three full buffers make 192 KiB, then 8 KiB and 7 bytes. The NUL below shows
  // that lengths, not terminators, decide what is copied.
  std::string data(200 * 1024 + 7, 'x');
  data[12345] = '\0';
  StringReader r(data);
  StringWriter w;
  auto n = Copy(w, r);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(w.data(), data);
}

// Up to the limit everything is read; one byte more fails.
TEST(IO, ReadAllMaxStopsOneBytePastTheLimit) {
  struct Case {
    size_t size, max;
    bool ok;
  } cases[] = {{0, 0, true}, {1, 0, false}, {10, 10, true}, {11, 10, false},
               {200 * 1024, 200 * 1024, true}, {200 * 1024 + 1, 200 * 1024, false}};
  for (const auto& c : cases) {
    StringReader r(std::string(c.size, 'y'));
    auto got = ReadAllMax(r, c.max);
    ASSERT_EQ(got.ok(), c.ok) << c.size << " of " << c.max;
    if (c.ok) {
      EXPECT_EQ(*got, std::string(c.size, 'y'));
    } else {
      EXPECT_EQ(got.error().message(), "more than " + std::to_string(c.max) + " bytes");
    }
  }
}

}  // namespace
}  // namespace vennic
