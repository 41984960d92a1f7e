/*
 * Checks address derivation, word wrapping and the finished guide with fixed inputs, needing no
 * daemon or files.
 */
#include "appcli/guide.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vennic::appcli {
namespace {

TEST(DocsURL, DropsTheAppsOwnLabel) {
  struct Case {
    const char* url;
    const char* docs;
  } cases[] = {
      {"https://myapp.example.com", "https://example.com/docs"},
      {"http://myapp.example.com", "the vennic web app"},
      {"https://localhost", "the vennic web app"},
      {"", "the vennic web app"},
  };
  for (const auto& c : cases) EXPECT_EQ(DocsURL(c.url), c.docs) << c.url;
}

TEST(Wrap, FillsGreedilyUpToTheWidth) {
  // "cc dd" is exactly 5 wide, which shows that the limit is inclusive and the "> " is not
  // counted.
  EXPECT_EQ(Wrap("aa bb  cc\tdd", 5, "> "), "aa bb\n> cc dd");
  EXPECT_EQ(Wrap("a verylongword b", 4, ""), "a\nverylongword\nb");
  EXPECT_EQ(Wrap("", 4, "  "), "");
}

TEST(GuideText, CarriesTheFiveValuesAndAWrappedToolchain) {
  std::string g = GuideText("shop", "https://shop.example.com", 10042);
  EXPECT_NE(g.find("\"shop\""), std::string::npos);
  EXPECT_NE(g.find("https://shop.example.com"), std::string::npos);
  EXPECT_NE(g.find("port 10042"), std::string::npos);
  EXPECT_TRUE(g.ends_with("Full documentation: https://example.com/docs\n"));
  std::string wrapped = Wrap(kToolchainSentence, 74, "  ");
  // Looks for the wrapped text as a whole, so the width and indent above have to equal those
  // GuideText uses.
  ASSERT_NE(g.find(wrapped), std::string::npos);
  std::istringstream lines(wrapped);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (n++ > 0) {
      ASSERT_TRUE(line.starts_with("  ")) << line;
      // The indent is taken off before measuring, as the width leaves it out.
      line = line.substr(2);
    }
    EXPECT_LE(line.size(), 74u) << line;
  }
  // At least three lines, so the sentence was really broken up.
  EXPECT_GT(n, 2);
}

}  // namespace
}  // namespace vennic::appcli
