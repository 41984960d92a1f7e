/*
 * Checks the order of the registry, one model's prices and the redaction of token values. The
 * registry belongs to the whole process and offers no removal, so the backends added here stay for
 * whatever runs later in the same process.
 */
#include "assistant/backends.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace vennic::assistant {
namespace {

class Named : public Backend {
 public:
  explicit Named(std::string n) : n_(std::move(n)) {}
  std::string Name() const override { return n_; }
  bool Configured(const Credentials&) const override { return true; }
  std::vector<Model> Models() const override { return {}; }

 private:
  std::string n_;
};

TEST(Backends, BuiltInsInOrderAndClaudeStaysFirst) {
  auto b = Backends();
  ASSERT_GE(b.size(), 2u);
  EXPECT_EQ(b[0]->Name(), "claude");
  EXPECT_EQ(b[1]->Name(), "anthropic");
  EXPECT_TRUE(b[0]->Configured({"", "tok"}));
  // The API key comes first in Credentials and the OAuth token second; each built-in looks at its
  // own field alone.
  EXPECT_FALSE(b[0]->Configured({"key", ""}));
  EXPECT_TRUE(b[1]->Configured({"key", ""}));
  EXPECT_EQ(b[1]->Models()[2].id, "claude-haiku-4-5-20251001");
  EXPECT_EQ(b[0]->Models()[0].label, "Fable 5");

  // Adding zeta before the second claude shows that the newcomer moves ahead of entries already
  // there, while anthropic and zeta keep their relative order.
  Register(std::make_shared<Named>("zeta"));
  Register(std::make_shared<Named>("claude"));
  b = Backends();
  EXPECT_EQ(b[0]->Name(), "claude");
  EXPECT_EQ(b[1]->Name(), "claude");
  EXPECT_EQ(b[2]->Name(), "anthropic");
  EXPECT_EQ(b[3]->Name(), "zeta");
}

TEST(Prices, SonnetFive) {
  const Price& p = Prices().at("claude-sonnet-5");
  EXPECT_EQ(p.input, 3.0);
  EXPECT_EQ(p.output, 15.0);
  EXPECT_EQ(p.cache_write, 3.75);
  EXPECT_EQ(p.cache_read, 0.3);
}

TEST(TokenValuePattern, DropsOnlyTheValues) {
  std::string s = R"({"access_token" : "abc","refresh_token":"d e","other":"x"})";
  RE2::GlobalReplace(&s, TokenValuePattern(), R"(\1[redacted]\2)");
  EXPECT_EQ(s, R"({"access_token" : "[redacted]","refresh_token":"[redacted]","other":"x"})");
}

}  // namespace
}  // namespace vennic::assistant
