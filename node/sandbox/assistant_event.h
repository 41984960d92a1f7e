// The records of an assistant turn as the node passes them on: one event per
// step of the turn, and the token counts of a turn or an answer.
//
// JSON keys in lower snake case; the optional fields of an event are left
// out when empty. Reading ignores unknown keys and leaves missing ones at
// their zero values; a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vennic::sandbox {

// Token counts; all four always written.
struct AssistantUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_read_tokens = 0;

  Json ToJSON() const;
  static Result<AssistantUsage> FromJSON(const Json& j);
  bool operator==(const AssistantUsage&) const = default;
};

struct AssistantEvent {
  // "init", "thinking", "text", "tool_use", "tool_result", "result" or "error".
  std::string type;
  std::string text;    // a thinking or text event's text
  std::string tool;    // tool name
  std::string input;   // tool input as JSON text
  std::string output;  // tool output
  bool is_error = false;  // the tool result, or the turn's result, is an error
  std::string model;               // named by the init event
  std::vector<std::string> tools;  // advertised by the init event
  std::optional<AssistantUsage> usage;  // token counts of the result event
  std::string result;     // final text of the result event
  std::string error_msg;  // message of an error event

  Json ToJSON() const;
  static Result<AssistantEvent> FromJSON(const Json& j);
  bool operator==(const AssistantEvent&) const = default;
};

}  // namespace vennic::sandbox
