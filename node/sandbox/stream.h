// Reading what the assistant's command-line tool reports.
//
// A turn arrives as JSON lines on the tool's standard output (its
// "stream-json" format); each line becomes zero or more AssistantEvents. A
// one-shot answer arrives as one JSON object (its "json" format). Everything
// here is pure: bytes in, records out. A stream line that cannot be read
// yields no events rather than an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "node/api/api.h"

namespace vennic::sandbox {

using api::AssistantEvent;
using api::AssistantUsage;

// The events of one stream line, in order.
std::vector<AssistantEvent> ParseAssistantStreamLine(std::string_view line);

// The events of the content blocks of a raw "message" object.
std::vector<AssistantEvent> BlockEvents(std::string_view message);

// The text of a tool result's raw "content".
std::string ToolResultText(std::string_view content);

// Token counts from a raw "usage" object; nothing when it is empty or does
// not read as one.
std::optional<AssistantUsage> ParseUsage(std::string_view usage);

struct Answer {
  std::string result;
  std::optional<AssistantUsage> usage;
};

// The result of a one-shot answer from the tool's whole standard output.
Result<Answer> ParseAnswer(std::string_view output);

// A tool name without the prefix of our MCP server ("mcp__vennic__").
std::string StripToolPrefix(std::string_view name);

}  // namespace vennic::sandbox
