#include "base/quote.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

TEST(Quote, Cases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"h\xC3\xA9llo \xE2\x9C\x93", "\"h\xC3\xA9llo \xE2\x9C\x93\""},  // printable UTF-8 kept
      {"bad\xff\xfe", R"("bad\xff\xfe")"},                         // invalid bytes
      {"\xC3", R"("\xc3")"},                                       // truncated sequence
      {"\xC2\xA0", R"("\u00a0")"},                                 // no-break space is not printable
      {"\xE2\x80\x8B", R"("\u200b")"},                             // zero-width space (format)
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                     // tag character
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},                       // surrogate half is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, ValidUTF8ReplacesOnlyBadBytes) {
  EXPECT_EQ(ValidUTF8("ok\xC3\xA9\xff!"), "ok\xC3\xA9\xEF\xBF\xBD!");
}

}  // namespace
}  // namespace vennic
