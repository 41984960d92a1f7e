/*
 * Checks the exact JSON text that events produce and how they are read back, including a full
 * round trip and values of the wrong type.
 */
#include "node/sandbox/assistant_event.h"

#include <gtest/gtest.h>

namespace vennic::sandbox {
namespace {

TEST(AssistantEventTest, OptionalFieldsAreLeftOutWhenEmpty) {
  AssistantEvent init;
  init.type = "init";
  init.model = "m";
  // The whole string is compared, so key order counts too: type has to come before model.
  EXPECT_EQ(DumpJSON(init.ToJSON()), R"({"type":"init","model":"m"})");

  AssistantEvent result;
  result.type = "result";
  // A usage that is present but all zero must still appear in the output.
  result.usage = AssistantUsage{};
  EXPECT_EQ(DumpJSON(result.ToJSON()),
            R"({"type":"result","usage":{"input_tokens":0,"output_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0}})");

  // The values follow the declaration order of the struct, so a field added in the middle shifts
  // those after it.
  AssistantEvent full{"tool_result", "t", "read_file", "{}", "out", true, "m", {"a"}, AssistantUsage{1, 2, 3, 4}, "r", "e"};
  EXPECT_EQ(DumpJSON(full.ToJSON()),
            R"({"type":"tool_result","text":"t","tool":"read_file","input":"{}","output":"out","is_error":true,)"
            R"("model":"m","tools":["a"],"usage":{"input_tokens":1,"output_tokens":2,"cache_write_tokens":3,)"
            R"("cache_read_tokens":4},"result":"r","error_msg":"e"})");
  auto back = AssistantEvent::FromJSON(full.ToJSON());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);
}

TEST(AssistantEventTest, Reading) {
  auto e = AssistantEvent::FromJSON(Json::parse(R"({"type":"error","error_msg":"sandbox stopped","other":1,"usage":null})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->type, "error");
  EXPECT_EQ(e->error_msg, "sandbox stopped");
  EXPECT_FALSE(e->usage.has_value());
  // One bad nested count, a string where a number belongs, fails the whole event.
  EXPECT_FALSE(AssistantEvent::FromJSON(Json::parse(R"({"type":"result","usage":{"input_tokens":"1"}})")).ok());
  EXPECT_FALSE(AssistantEvent::FromJSON(Json::parse(R"({"is_error":1})")).ok());
}

}  // namespace
}  // namespace vennic::sandbox
