// The tools the assistant may use on an app.
//
// The built-in definitions describe the app tools that control carries out
// (through the app socket's tool route); the definitions of tools offered by
// connected MCP servers follow them under names of their own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vennic::assistant {

struct CacheControl {
  std::string type;
  std::string ttl;  // left out when empty
};

// One tool definition as the model sees it.
struct Tool {
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON
  std::optional<CacheControl> cache_control;

  Json ToJSON() const;
};

// One tool of a connected MCP server.
struct ConnectedTool {
  std::string server;
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON; may be empty or invalid
};

// The tool the assistant uses to reload the owner's preview; it is not
// offered through the app tool's MCP server.
inline constexpr std::string_view kRefreshPreviewTool = "refresh_preview";

// The ten built-in definitions, in order, then one per connected tool.
std::vector<Tool> ToolDefs(const std::vector<ConnectedTool>& connected = {});

// Definitions for the tools of connected MCP servers.
std::vector<Tool> McpToolDefs(const std::vector<ConnectedTool>& connected);

// "mcp__conn__<server>__<tool>" with both parts made safe, cut to 64 bytes.
std::string McpToolName(std::string_view server, std::string_view tool);
// Keeps ASCII letters, digits and "-"; every other character (a whole UTF-8
// sequence counting as one) becomes "_".
std::string SanitiseToolName(std::string_view s);
// The schema when it is present and valid JSON, else {"type":"object"}.
std::string McpInputSchema(std::string_view schema);

}  // namespace vennic::assistant
