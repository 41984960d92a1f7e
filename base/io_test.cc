#include "base/io.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

TEST(IO, CopyMovesEveryByte) {
  std::string data(200 * 1024 + 7, 'x');
  data[12345] = '\0';
  StringReader r(data);
  StringWriter w;
  auto n = Copy(w, r);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, data.size());
  EXPECT_EQ(w.data(), data);
}

}  // namespace
}  // namespace vennic
