/*
 * Checks single ranges through their canonical text, refusals through the exact error message, and
 * lists through order, skipping and error wording. Comparing text covers both the parser and the
 * formatter, so a failure may come from either.
 */
#include "http/outbound/cidr.h"

#include <gtest/gtest.h>

namespace vennic::outbound {
namespace {

TEST(ParseCIDR, AcceptsRangesOfBothFamilies) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"192.168.1.77/24", "192.168.1.0/24"},  // host bits cleared
      {"172.16.0.0/12", "172.16.0.0/12"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"203.0.113.9/32", "203.0.113.9/32"},
      {"100.64.1.1/10", "100.64.0.0/10"},
      {"fd00::/8", "fd00::/8"},
      {"2001:DB8:0:0:1::/32", "2001:db8::/32"},
      {"fe80::1/10", "fe80::/10"},
      {"::1/128", "::1/128"},
      {"::/0", "::/0"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : cases) {
    auto r = ParseCIDR(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->String(), c.want) << c.in;
  }
  EXPECT_FALSE(ParseCIDR("10.0.0.0/8")->v6);
  EXPECT_TRUE(ParseCIDR("fd00::/8")->v6);
  EXPECT_EQ(ParseCIDR("10.1.2.3/8")->bits, 8);
}

TEST(ParseCIDR, RefusesWhatIsNotARange) {
  const std::string bad[] = {
      "",
      "10.0.0.1",  // a bare address is not a range
      "fd00::1",
      "10.0.0.0/",
      "/8",
      "10.0.0.0/33",
      "fd00::/129",
      "10.0.0.0/08",
      "10.0.0.0/-1",
      "10.0.0.0/+8",
      "10.0.0.0/8 ",
      " 10.0.0.0/8",
      "10.0.0/8",
      "010.0.0.0/8",
      "256.0.0.0/8",
      "fe80::1%eth0/64",
      "[fd00::]/8",
      "lan",
      "10.0.0.0/8/8",
      std::string("10.0.0.0\0/8", 11),
  };
  for (const auto& in : bad) {
    auto r = ParseCIDR(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), "not an address range in CIDR notation") << in;
  }
}

TEST(ParseCIDRs, TrimsSkipsEmptyAndKeepsOrder) {
  // An entry of spaces only is trimmed to nothing and skipped like an empty one.
  auto r = ParseCIDRs({" 10.0.0.0/8\t", "", "   ", "fd00::/8", "192.168.0.0/16"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got;
  for (const auto& c : *r) got.push_back(c.String());
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8", "192.168.0.0/16"}));
  // An empty list is a success with no ranges, not an error.
  EXPECT_TRUE(ParseCIDRs({})->empty());
}

TEST(ParseCIDRs, NamesTheFirstBadEntryTrimmed) {
  struct Case {
    std::vector<std::string> in;
    std::string error;
  };
  const Case cases[] = {
      {{"10.0.0.0/8", " 10.0.0.1 ", "nope"},
       "invalid outbound-allow-private-cidrs entry \"10.0.0.1\": not an address range in CIDR notation"},
      {{"fd00::/200"}, "invalid outbound-allow-private-cidrs entry \"fd00::/200\": not an address range in CIDR notation"},
      {{"lan\n/8"}, "invalid outbound-allow-private-cidrs entry \"lan\\n/8\": not an address range in CIDR notation"},
  };
  for (const auto& c : cases) {
    auto r = ParseCIDRs(c.in);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vennic::outbound
