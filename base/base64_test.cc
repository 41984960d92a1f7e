#include "base/base64.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

TEST(Base64Test, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;   // the bytes, when it decodes
    const char* error;       // empty: it decodes
  };
  const Case cases[] = {
      {"", "", ""},
      {"aGk=", "hi", ""},
      {"aGkh", "hi!", ""},
      {"aA==", "h", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"AAAA", std::string_view("\0\0\0", 3), ""},
      // Trailing bits that are not zero are ignored, as Go's decoder does.
      {"aGl=", "hi", ""},
      {"aGk", "", "illegal base64 data: the length is not a multiple of 4"},
      {"aGk=a", "", "illegal base64 data: the length is not a multiple of 4"},
      {"aGk=aGk=", "", "illegal base64 data at input byte 3"},
      {"a===", "", "illegal base64 data at input byte 1"},
      {"====", "", "illegal base64 data at input byte 0"},
      {"aG=k", "", "illegal base64 data at input byte 3"},
      {"aG-_", "", "illegal base64 data at input byte 2"},
      {"aG k", "", "illegal base64 data at input byte 2"},
      // Line breaks are refused: no caller's input carries them (an HTTP
      // header value cannot, nor an authorized-keys line or a DevTools reply).
      {"aGk=\r\n", "", "illegal base64 data: the length is not a multiple of 4"},
      {"aG\r\nk=", "", "illegal base64 data: the length is not a multiple of 4"},
      {"aGkh\r\n==", "", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto got = DecodeBase64(c.in);
    std::string out = "left";
    const bool ok = DecodeBase64(c.in, &out);
    if (*c.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_FALSE(ok);
      EXPECT_EQ(out, "");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
}  // namespace vennic
