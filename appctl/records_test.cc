#include "appctl/records.h"

#include <gtest/gtest.h>

namespace vennic::appctl {
namespace {

TEST(RecordsTest, SelfInfoKeysAndTime) {
  SelfInfo s{"blog", "https://blog.example.net", 10001, Time::FromUnix(0)};
  auto back = SelfInfo::FromJSON(s.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->name, "blog");
  EXPECT_EQ(back->port, 10001);
  EXPECT_EQ(back->created_at, Time::FromUnix(0));

  Json zero = SelfInfo{}.ToJSON();
  EXPECT_EQ(DumpJSON(zero), R"({"name":"","url":"","port":0,"created_at":"0001-01-01T00:00:00Z"})");
}

TEST(RecordsTest, ToolResponseReadsBothKeys) {
  auto r = ToolResponse::FromJSON(Json::parse(R"({"is_error":true,"output":"x","extra":1})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "x");
  EXPECT_TRUE(r->is_error);
  EXPECT_FALSE(ToolResponse::FromJSON(Json::parse(R"({"is_error":"yes"})")).ok());
}

}  // namespace
}  // namespace vennic::appctl
