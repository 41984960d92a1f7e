/*
 * Checks the stream and answer parsers by feeding them literal tool output and comparing whole
 * results. Stream lines go through ParseAssistantStreamLine and come back from Dump as one JSON
 * text, so the order of events, their fields and the fields left out are compared at once.
 * ToolResultText, ParseUsage and StripToolPrefix are then called directly with edge cases, and
 * ParseAnswer is held to the exact wording of its errors. The tests share no state, so rows can be
 * added or moved freely.
 */
#include "node/sandbox/stream.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vennic::sandbox {
namespace {

// The events as one JSON array, in their wire form.
std::string Dump(const std::vector<AssistantEvent>& events) {
  // Made an array from the start so that a line without events prints as "[]", which is what the
  // ignored lines are compared with.
  Json arr = Json::array();
  for (const auto& e : events) arr.push_back(api::ToJSON(e));
  return DumpJSON(arr);
}

// A line that cannot be read and a line of no interest both want "[]". Within a message the damage
// differs: an unknown or null block costs only itself, while a known block with a field of the
// wrong type costs the whole message. With the texts "first" and then 7, the readable "first" is
// not reported either.
TEST(StreamTest, LinesToEvents) {
  struct Case {
    std::string name;
    std::string line;
    // Compared as text, so key order matters and a key missing here must be missing from the
    // event. Tool input and output are strings holding the raw JSON: the double space after
    // "index.html" survives, and 42.50 keeps its last zero.
    std::string want;  // the events in wire form
  };
  // Token counts are renamed on the way: cache_creation_input_tokens 3456 comes out as
  // cache_write_tokens 3456. One count is enough for a usage, with zeros for the others, but a
  // count of the wrong type drops the usage and keeps the result. Text made up only of white
  // space, U+00A0 and U+3000 included, gives no event, yet text that is kept is not trimmed. A
  // lone surrogate and a stray 0xff byte each turn into U+FFFD.
  std::vector<Case> cases = {
      {"init",
       R"({"type":"system","subtype":"init","cwd":"/home/app","session_id":"5b1c","tools":["Task","Bash","mcp__vennic__read_file"],"mcp_servers":[{"name":"vennic","status":"connected"}],"model":"claude-sonnet-4-5-20250929","permissionMode":"default","apiKeySource":"none"})",
       R"([{"type":"init","model":"claude-sonnet-4-5-20250929","tools":["Task","Bash","mcp__vennic__read_file"]}])"},
      {"init without tools", R"({"type":"system","subtype":"init","model":"m"})",
       R"([{"type":"init","model":"m"}])"},
      {"other system line", R"({"type":"system","subtype":"compact_boundary","model":"m"})", "[]"},
      {"assistant text",
       R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":"  I'll look at the page.\n"}],"stop_reason":null,"usage":{"input_tokens":3,"output_tokens":1}},"parent_tool_use_id":null,"session_id":"5b1c"})",
       R"([{"type":"text","text":"  I'll look at the page.\n"}])"},
      {"blank text, thinking and a tool of our server",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":" \n\t\u00a0"},{"type":"thinking","thinking":"The user wants a title.","signature":"EqMB"},{"type":"tool_use","id":"toolu_01","name":"mcp__vennic__read_file","input":{"path": "index.html",  "lines": [1, 20]}}]}})",
       R"([{"type":"thinking","text":"The user wants a title."},{"type":"tool_use","tool":"read_file","input":"{\"path\": \"index.html\",  \"lines\": [1, 20]}"}])"},
      {"blank thinking", R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"\u3000"}]}})", "[]"},
      {"tool names", R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__vennic__","input":{}},{"type":"tool_use","name":"Bash"},{"type":"tool_use","name":"mcp__other__x","input":null}]}})",
       R"([{"type":"tool_use","input":"{}"},{"type":"tool_use","tool":"Bash"},{"type":"tool_use","tool":"mcp__other__x","input":"null"}])"},
      {"tool result as text objects",
       R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":[{"type":"text","text":"<title>Blog</title>"},{"type":"text","text":"[20 lines]"}]}]},"session_id":"5b1c"})",
       R"([{"type":"tool_result","output":"<title>Blog</title> [20 lines]"}])"},
      {"tool result as a string, in error",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":"No such file: a.txt","is_error":true,"tool_use_id":"toolu_02"}]}})",
       R"([{"type":"tool_result","output":"No such file: a.txt","is_error":true}])"},
      {"tool result of a number", R"({"type":"user","message":{"content":[{"type":"tool_result","content": 42.50}]}})",
       R"([{"type":"tool_result","output":"42.50"}])"},
      {"tool result without content", R"({"type":"user","message":{"content":[{"type":"tool_result"}]}})",
       R"([{"type":"tool_result"}])"},
      {"unknown and null blocks skipped",
       R"({"type":"assistant","message":{"content":[{"type":"image","source":{}},null,{"type":"text","text":"ok"}]}})",
       R"([{"type":"text","text":"ok"}])"},
      {"user message with text content", R"({"type":"user","message":{"role":"user","content":"hello"}})", "[]"},
      {"block of the wrong shape spoils the message",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"first"},{"type":"text","text":7}]}})", "[]"},
      {"block that is not an object", R"({"type":"assistant","message":{"content":[{"type":"text","text":"a"},"b"]}})", "[]"},
      {"message that is not an object", R"({"type":"assistant","message":"hi"})", "[]"},
      {"no message", R"({"type":"assistant"})", "[]"},
      {"result",
       R"({"type":"result","subtype":"success","is_error":false,"duration_ms":5123,"num_turns":3,"result":"Changed the title.","session_id":"5b1c","total_cost_usd":0.0123,"usage":{"input_tokens":12,"cache_creation_input_tokens":3456,"cache_read_input_tokens":7890,"output_tokens":321,"server_tool_use":{"web_search_requests":0},"service_tier":"standard"}})",
       R"([{"type":"result","usage":{"input_tokens":12,"output_tokens":321,"cache_write_tokens":3456,"cache_read_tokens":7890},"result":"Changed the title."}])"},
      {"result in error without usage",
       R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"API Error: 401"})",
       R"([{"type":"result","is_error":true,"result":"API Error: 401"}])"},
      {"result with usage of the wrong shape", R"({"type":"result","result":"x","usage":{"input_tokens":"12"}})",
       R"([{"type":"result","result":"x"}])"},
      {"result with a fractional count", R"({"type":"result","usage":{"input_tokens":1.5}})", R"([{"type":"result"}])"},
      {"result with partial usage", R"({"type":"result","usage":{"output_tokens":9}})",
       R"([{"type":"result","usage":{"input_tokens":0,"output_tokens":9,"cache_write_tokens":0,"cache_read_tokens":0}}])"},
      {"field of the wrong type", R"({"type":"result","is_error":"yes","result":"x"})", "[]"},
      {"tools of the wrong type", R"({"type":"system","subtype":"init","tools":"Bash"})", "[]"},
      {"unknown type", R"({"type":"stream_event","event":{"type":"content_block_delta"}})", "[]"},
      {"type not a string", R"({"type":5})", "[]"},
      {"not JSON", "Error: Invalid API key · Please run /login", "[]"},
      {"empty line", "", "[]"},
      {"truncated line", R"({"type":"result","result":"x")", "[]"},
      {"two values", R"({"type":"result"} {"type":"result"})", "[]"},
      {"array", R"([{"type":"result"}])", "[]"},
      {"null", "null", "[]"},
      {"trailing line end", "{\"type\":\"result\",\"result\":\"done\"}\r\n", R"([{"type":"result","result":"done"}])"},
      {"escapes and broken text",
       "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"caf\\u00e9 \\ud83d\\ude00 \\ud800 \xff\"}]}}",
       R"([{"type":"text","text":"café 😀 � �"}])"},
      {"repeated key, the last wins", R"({"type":"system","type":"result","result":"a","result":"b"})",
       R"([{"type":"result","result":"b"}])"},
  };
  // EXPECT goes on after a mismatch, so one run names every failing row.
  for (const auto& tc : cases) {
    EXPECT_EQ(Dump(ParseAssistantStreamLine(tc.line)), tc.want) << tc.name;
  }
}

// The texts of a list of objects are joined with one space, and an object without a text counts as
// an empty one: an image followed by "b" gives " b". Content of any other shape comes back as its
// raw JSON, and a list with one bad entry does so as a whole.
TEST(StreamTest, ToolResultText) {
  struct Case {
    std::string content;
    std::string want;
  };
  // Empty content and an empty list both give an empty text, while a JSON null gives the word
  // "null".
  std::vector<Case> cases = {
      {"", ""},
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a b"},
      {R"([{"type":"image"},{"text":"b"}])", " b"},
      {"[]", ""},
      {R"([{"text":1}])", R"([{"text":1}])"},
      {R"(["a","b"])", R"(["a","b"])"},
      {"42", "42"},
      {R"({"text":"a"})", R"({"text":"a"})"},
      {"true", "true"},
      {"null", "null"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ToolResultText(tc.content), tc.want) << tc.content;
}

TEST(StreamTest, ParseUsage) {
  // Five ways to have no usage: no bytes at all, a null, an array, broken JSON, and a count of
  // twenty nines, which is more than a 64-bit integer holds.
  EXPECT_FALSE(ParseUsage("").has_value());
  EXPECT_FALSE(ParseUsage("null").has_value());
  EXPECT_FALSE(ParseUsage("[1]").has_value());
  EXPECT_FALSE(ParseUsage(R"({"input_tokens":-})").has_value());
  EXPECT_FALSE(ParseUsage(R"({"input_tokens":99999999999999999999})").has_value());
  // 9000000000 does not fit into 32 bits, so the counts must be wider. The key cache_write_tokens
  // is the name in our own wire form and not the tool's, so its 5 is ignored.
  auto u = ParseUsage(R"({"input_tokens":9000000000,"cache_read_input_tokens":2,"cache_write_tokens":5})");
  ASSERT_TRUE(u.has_value());
  // The order is input, output, cache write, cache read: the 2 lands in the last place and the
  // ignored 5 leaves the third at 0.
  EXPECT_EQ(*u, (AssistantUsage{9000000000, 0, 0, 2}));
}

// The prefix goes only when it is there in full, and only once: a doubled prefix leaves
// "mcp__vennic__x", and one short of its last underscore leaves the name as it was.
TEST(StreamTest, StripToolPrefix) {
  EXPECT_EQ(StripToolPrefix("mcp__vennic__read_file"), "read_file");
  // An empty name is a valid outcome; in the stream it shows as a tool_use event without a "tool"
  // key.
  EXPECT_EQ(StripToolPrefix("mcp__vennic__"), "");
  EXPECT_EQ(StripToolPrefix("mcp__vennic_"), "mcp__vennic_");
  EXPECT_EQ(StripToolPrefix("Bash"), "Bash");
  EXPECT_EQ(StripToolPrefix("mcp__vennic__mcp__vennic__x"), "mcp__vennic__x");
}

TEST(StreamTest, ParseAnswer) {
  // The line end after the object must be accepted, whereas other text after it is an error, as a
  // failure row below shows.
  auto ok = ParseAnswer(
      R"({"type":"result","subtype":"success","is_error":false,"duration_ms":2100,"num_turns":1,"result":"A small blog about bread.","session_id":"9e2a","total_cost_usd":0.004,"usage":{"input_tokens":40,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":12}})"
      "\n");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->result, "A small blog about bread.");
  ASSERT_TRUE(ok->usage.has_value());
  EXPECT_EQ(*ok->usage, (AssistantUsage{40, 12, 0, 0}));

  // Neither "type" nor "usage" is required: a bare result is an answer, and its usage stays unset
  // instead of turning into zeros.
  auto no_usage = ParseAnswer(R"({"result":"yes"})");
  ASSERT_TRUE(no_usage.ok());
  EXPECT_EQ(no_usage->result, "yes");
  EXPECT_FALSE(no_usage->usage.has_value());

  struct Case {
    std::string output;
    std::string want;
  };
  // Two kinds of failure: the tool read well but reports is_error, and then its result text is
  // quoted; or the output is not a readable object, and then the JSON reader's own words follow. A
  // result of 1 is refused, not converted to text. The match is exact, so new wording in the JSON
  // reader breaks these rows.
  std::vector<Case> failures = {
      {R"({"type":"result","is_error":true,"result":"Credit balance is too low"})",
       "claude ended with an error: Credit balance is too low"},
      {"", "claude returned something that is not a result: unexpected end of JSON input"},
      {"Error: Invalid API key",
       "claude returned something that is not a result: invalid character 'E' looking for beginning of value"},
      {R"({"result":"a"} trailing)",
       "claude returned something that is not a result: invalid character 't' after top-level value"},
      {R"({"result":1})",
       "claude returned something that is not a result: json: cannot read number as string for field \"result\""},
      {R"(["a"])", "claude returned something that is not a result: json: cannot read array as an object"},
  };
  for (const auto& tc : failures) {
    auto got = ParseAnswer(tc.output);
    // Must stop here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(got.ok()) << tc.output;
    EXPECT_EQ(got.error().message(), tc.want);
  }
}

}  // namespace
}  // namespace vennic::sandbox
