#include "base/json.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace vennic {
namespace {

TEST(JSON, KeyOrderAndInvalidUTF8) {
  Json j;
  j["zeta"] = 1;
  j["alpha"] = "bad\xff";
  PutIfNotEmpty(j, "empty", std::string());
  PutTime(j, "at", Time());
  EXPECT_EQ(DumpJSON(j), "{\"zeta\":1,\"alpha\":\"bad\xEF\xBF\xBD\",\"at\":\"0001-01-01T00:00:00Z\"}");
}

TEST(JSON, ReadersKeepDefaultsAndRefuseWrongTypes) {
  auto j = ParseJSON(R"({"name":"a","port":10001,"on":true,"keys":["x"],"at":"1970-01-01T00:00:10Z","nul":null})");
  ASSERT_TRUE(j.ok());
  std::string name, missing = "keep";
  int port = 0;
  bool on = false;
  std::vector<std::string> keys;
  Time at;
  EXPECT_TRUE(ReadJSON(*j, "name", &name).ok());
  EXPECT_TRUE(ReadJSON(*j, "missing", &missing).ok());
  EXPECT_TRUE(ReadJSON(*j, "nul", &missing).ok());
  EXPECT_TRUE(ReadJSON(*j, "port", &port).ok());
  EXPECT_TRUE(ReadJSON(*j, "on", &on).ok());
  EXPECT_TRUE(ReadJSON(*j, "keys", &keys).ok());
  EXPECT_TRUE(ReadJSON(*j, "at", &at).ok());
  EXPECT_EQ(name, "a");
  EXPECT_EQ(missing, "keep");
  EXPECT_EQ(port, 10001);
  EXPECT_TRUE(on);
  EXPECT_EQ(keys, std::vector<std::string>{"x"});
  EXPECT_EQ(at.Unix(), 10);
  EXPECT_FALSE(ReadJSON(*j, "name", &port).ok());
  EXPECT_FALSE(ReadJSON(*j, "port", &name).ok());
  EXPECT_FALSE(ParseJSON("{").ok());
  int64_t big = 0;
  auto huge = ParseJSON(R"({"uid":18446744073709551615})");
  ASSERT_TRUE(huge.ok());
  EXPECT_FALSE(ReadJSON(*huge, "uid", &big).ok());  // not wrapped to -1
  EXPECT_EQ(big, 0);
}

TEST(Random, IdentifierShape) {
  std::string id = RandomID();
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(RandomID(), id);
}

}  // namespace
}  // namespace vennic
