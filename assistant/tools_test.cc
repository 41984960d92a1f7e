/*
 * Pins down the exact output of the tool definitions: ToolDefs with and without connected tools,
 * the name and schema helpers behind it, and the JSON form of a single Tool. Schemas are compared
 * as strings and not as parsed JSON, so a change of key order or spacing fails here too. The cases
 * also fix the fallbacks for an empty description, a schema that does not parse and an empty cache
 * lifetime.
 */
#include "assistant/tools.h"

#include <gtest/gtest.h>

namespace vennic::assistant {
namespace {

TEST(ToolDefs, TenBuiltInsInOrderWithTheirExactSchemas) {
  struct Case {
    const char* name;
    const char* schema;
  };
  const Case cases[] = {
      {"list_files",
       R"({"type":"object","properties":{"path":{"type":"string","description":"Directory relative to the app home, e.g. \"public\". Empty for the root."}}})"},
      {"read_file", R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"},
      {"write_file",
       R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})"},
      {"run_command",
       R"({"type":"object","properties":{"command":{"type":"string"},"timeout_seconds":{"type":"integer","description":"Optional; 0 for the default."}},"required":["command"]})"},
      {"read_logs",
       R"({"type":"object","properties":{"lines":{"type":"integer","description":"How many trailing lines; 0 for the default."}}})"},
      {"deploy", R"({"type":"object","properties":{}})"},
      {"refresh_preview", R"({"type":"object","properties":{}})"},
      {"snapshot",
       R"({"type":"object","properties":{"label":{"type":"string","description":"Short one-line reason for this snapshot, e.g. \"before rewriting the router\" or \"finished the login page\""}},"required":["label"]})"},
      {"list_snapshots", R"({"type":"object","properties":{}})"},
      {"rollback", R"({"type":"object","properties":{"id":{"type":"string"}},"required":["id"]})"},
  };
  auto defs = ToolDefs();
  // ASSERT and not EXPECT: the loop below indexes cases by the position in defs, so a longer list
  // would read past the table.
  ASSERT_EQ(defs.size(), std::size(cases));
  for (size_t i = 0; i < defs.size(); ++i) {
    EXPECT_EQ(defs[i].name, cases[i].name);
    EXPECT_EQ(defs[i].input_schema, cases[i].schema) << cases[i].name;
    EXPECT_FALSE(defs[i].cache_control.has_value());
  }
  EXPECT_EQ(defs[1].description,
            "Read a UTF-8 text file from the app's home, by path relative to the home (e.g. "
            "\"vennic.yml\" or \"public/index.html\").");
}

TEST(ToolDefs, ConnectedToolsFollowWithSafeNamesAndDescriptions) {
  auto defs = ToolDefs({{"My Docs", "search.v2", "", "not json"},
                        {"s", "t", "Finds things", R"({"type":"object","properties":{"q":{}}})"}});
  // Ten built-in definitions plus the two connected ones, which therefore sit at positions 10 and
  // 11.
  ASSERT_EQ(defs.size(), 12u);
  EXPECT_EQ(defs[10].name, "mcp__conn__My_Docs__search_v2");
  // With no description given, the tool's own name stands in, and both names appear as the server
  // gave them, not in their sanitised form.
  EXPECT_EQ(defs[10].description, "search.v2 (from the connected MCP server \"My Docs\")");
  EXPECT_EQ(defs[10].input_schema, R"({"type":"object"})");
  EXPECT_EQ(defs[11].description, "Finds things (from the connected MCP server \"s\")");
  EXPECT_EQ(defs[11].input_schema, R"({"type":"object","properties":{"q":{}}})");
}

TEST(ToolNames, SanitisingAndCutting) {
  // The four trailing underscores stand for the dot, the two-byte sequence, the three-byte
  // sequence and the exclamation mark.
  EXPECT_EQ(SanitiseToolName("a-Z_9.\xc3\xa9\xe2\x82\xac!"), "a-Z_9____");
  // A byte that cannot start a UTF-8 sequence counts as one character and does not swallow the "x"
  // after it.
  EXPECT_EQ(SanitiseToolName("\xff" "x"), "_x");
  std::string name = McpToolName(std::string(80, 's'), "tool");
  // The prefix takes 11 of the 64 bytes, which leaves 53 for the server; the separator and the
  // tool name are cut off entirely.
  EXPECT_EQ(name, "mcp__conn__" + std::string(53, 's'));
  EXPECT_EQ(McpInputSchema(""), R"({"type":"object"})");
}

TEST(Tool, JSONFormKeepsTheSchemaAndLeavesOutEmptyCacheControl) {
  Tool t{"n", "d", R"({"type":"object","properties":{}})", std::nullopt};
  EXPECT_EQ(DumpJSON(t.ToJSON()),
            R"({"name":"n","description":"d","input_schema":{"type":"object","properties":{}}})");
  t.cache_control = CacheControl{"ephemeral", ""};
  EXPECT_EQ(DumpJSON(t.ToJSON()),
            R"({"name":"n","description":"d","input_schema":{"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}})");
}

}  // namespace
}  // namespace vennic::assistant
