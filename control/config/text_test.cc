#include "control/config/text.h"

#include <gtest/gtest.h>

namespace vennic::control::config {
namespace {

TEST(IsMailbox, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"alerts@example.com", true},
      {"Vennic <alerts@example.com>", true},
      {"\"Vennic, Alerts\" <alerts@example.com>", true},
      {"John Q. Public <jqp@example.com>", true},
      {"<alerts@example.com>", true},
      {"first.last+tag@sub.example.com", true},
      {"\"odd local\"@example.com", true},
      {"ops@[192.0.2.1]", true},
      {"Jörg <jörg@exämple.de>", true},
      {"ops@example.com (the ops team)", true},
      {"=?utf-8?q?Vennic?= <alerts@example.com>", true},
      {"", false},
      {"Vennic alerts", false},
      {"alerts@", false},
      {"@example.com", false},
      {"alerts@@example.com", false},
      {"alerts@example..com", false},
      {".alerts@example.com", false},
      {"Vennic <alerts@example.com", false},
      {"Vennic alerts@example.com", false},
      {"a@example.com, b@example.com", false},
      {"Vennic <a@example.com> trailing", false},
      {"<>", false},
      {"\"unclosed@example.com", false},
      {"bad\xff@example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsMailbox(c.text), c.ok) << c.text;
}

TEST(ParseGracePeriod, Table) {
  using std::chrono::hours;
  struct Case {
    std::string text;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"7d", hours(168)},
      {"+2d", hours(48)},
      {"-1d", hours(-24)},
      {"0d", Duration(0)},
      {"168h", hours(168)},
      {"1h30m", std::chrono::minutes(90)},
      {"1.5h", std::chrono::minutes(90)},
      {"500ms", std::chrono::milliseconds(500)},
      {"3\xC2\xB5s", std::chrono::microseconds(3)},
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"7", std::nullopt},
      {"1.5d", std::nullopt},
      {"d", std::nullopt},
      {"-d", std::nullopt},
      {"7 d", std::nullopt},
      {"7D", std::nullopt},
      {"1w", std::nullopt},
      {"106751d", hours(106751 * 24)},
      {"106752d", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGracePeriod(c.text), c.want) << c.text;
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE2\x80\x83"), "x");  // no-break space, em space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(EqualFold, Table) {
  EXPECT_TRUE(EqualFold("Root@Example.com", "root@example.COM"));
  EXPECT_TRUE(EqualFold("ÄRGER", "ärger"));
  EXPECT_TRUE(EqualFold("\xE2\x84\xAA", "k"));  // Kelvin sign
  EXPECT_FALSE(EqualFold("a", "ab"));
  EXPECT_FALSE(EqualFold("\xff", "\xfe"));
  EXPECT_FALSE(EqualFold("\xff", "\xEF\xBF\xBD"));  // a bad byte is not U+FFFD
  EXPECT_TRUE(EqualFold("\xff", "\xff"));
}

}  // namespace
}  // namespace vennic::control::config
