/*
 * Pins down the JSON text and the error messages of the records through a round trip, exact dumps
 * and a table of refusals. Dumps are compared as whole strings, so a renamed or reordered key
 * fails here.
 */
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

  // A default Time prints as year 1, so the Unix epoch used above is a set value and differs from
  // the zero one.
  Json zero = SelfInfo{}.ToJSON();
  EXPECT_EQ(DumpJSON(zero), R"({"name":"","url":"","port":0,"created_at":"0001-01-01T00:00:00Z"})");
}

TEST(RecordsTest, ToolResponseReadsBothKeys) {
  // The keys come in the reverse of the field list's order, which shows that reading goes by name.
  auto r = ToolResponse::FromJSON(Json::parse(R"({"is_error":true,"output":"x","extra":1})"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->output, "x");
  EXPECT_TRUE(r->is_error);
  EXPECT_FALSE(ToolResponse::FromJSON(Json::parse(R"({"is_error":"yes"})")).ok());
}

TEST(RecordsTest, EachRecordsTextAndRefusals) {
  EXPECT_EQ(DumpJSON(MessageResponse{"hi"}.ToJSON()), R"({"message":"hi"})");
  EXPECT_EQ(DumpJSON(OutputResponse{"out"}.ToJSON()), R"({"output":"out"})");
  EXPECT_EQ(DumpJSON(ToolResponse{"x", true}.ToJSON()), R"({"output":"x","is_error":true})");
  EXPECT_EQ(DumpJSON(ToolResponse{}.ToJSON()), R"({"output":"","is_error":false})");
  EXPECT_EQ(DumpJSON(ErrorResponse{"no"}.ToJSON()), R"({"error":"no"})");

  struct Case {
    Result<int> got;
    const char* error;
  };
  // Results of different record types cannot share an array, so this keeps just the error and puts
  // a meaningless 0 in place of a value.
  auto text = [](auto r) -> Result<int> {
    if (!r.ok()) return r.error();
    return 0;
  };
  // A top-level value of the wrong kind names no field, while a wrong value inside an object ends
  // with the field's name.
  const Case cases[] = {
      {text(SelfInfo::FromJSON(Json::parse("null"))), "json: cannot read null as an object"},
      {text(SelfInfo::FromJSON(Json::parse(R"({"port":"1"})"))),
       "json: cannot read string as integer for field \"port\""},
      {text(MessageResponse::FromJSON(Json::parse("[]"))), "json: cannot read array as an object"},
      {text(OutputResponse::FromJSON(Json::parse(R"({"output":1})"))),
       "json: cannot read number as string for field \"output\""},
      {text(ErrorResponse::FromJSON(Json::parse("3"))), "json: cannot read number as an object"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.error;
    EXPECT_EQ(c.got.error().message(), c.error);
  }
  // A null field keeps its default, unlike the top-level null refused above.
  auto empty = ErrorResponse::FromJSON(Json::parse(R"({"error":null})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->error, "");
}

}  // namespace
}  // namespace vennic::appctl
