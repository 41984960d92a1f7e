/*
 * Converts assistant events and their token counts to and from JSON objects. Each reader fills a
 * default-constructed value key by key and returns at the first error, so a caller gets a complete
 * record or an error, not a half-filled one. An event hands its nested counts to the usage type in
 * both directions.
 */
#include "node/sandbox/assistant_event.h"

namespace vennic::sandbox {

namespace {

// Both readers call this before any key lookup, so an array or a bare string fails with its type
// named.
Status RequireObject(const Json& j) {
  if (!j.is_object()) return Errorf("json: cannot read {} as an object", j.type_name());
  return Ok();
}

}  // namespace

Json AssistantUsage::ToJSON() const {
  Json j = Json::object();
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  j["cache_write_tokens"] = cache_write_tokens;
  j["cache_read_tokens"] = cache_read_tokens;
  return j;
}

Result<AssistantUsage> AssistantUsage::FromJSON(const Json& j) {
  AssistantUsage u;
  VN_TRY(RequireObject(j));
  VN_TRY(ReadJSON(j, "input_tokens", &u.input_tokens));
  VN_TRY(ReadJSON(j, "output_tokens", &u.output_tokens));
  VN_TRY(ReadJSON(j, "cache_write_tokens", &u.cache_write_tokens));
  VN_TRY(ReadJSON(j, "cache_read_tokens", &u.cache_read_tokens));
  return u;
}

Json AssistantEvent::ToJSON() const {
  Json j = Json::object();
  j["type"] = type;
  PutIfNotEmpty(j, "text", text);
  PutIfNotEmpty(j, "tool", tool);
  PutIfNotEmpty(j, "input", input);
  PutIfNotEmpty(j, "output", output);
  PutIfTrue(j, "is_error", is_error);
  PutIfNotEmpty(j, "model", model);
  PutIfNotEmpty(j, "tools", tools);
  // Presence decides, not the values: counts that are all zero are still written as an object.
  if (usage) j["usage"] = usage->ToJSON();
  PutIfNotEmpty(j, "result", result);
  PutIfNotEmpty(j, "error_msg", error_msg);
  return j;
}

Result<AssistantEvent> AssistantEvent::FromJSON(const Json& j) {
  AssistantEvent e;
  VN_TRY(RequireObject(j));
  VN_TRY(ReadJSON(j, "type", &e.type));
  VN_TRY(ReadJSON(j, "text", &e.text));
  VN_TRY(ReadJSON(j, "tool", &e.tool));
  VN_TRY(ReadJSON(j, "input", &e.input));
  VN_TRY(ReadJSON(j, "output", &e.output));
  VN_TRY(ReadJSON(j, "is_error", &e.is_error));
  VN_TRY(ReadJSON(j, "model", &e.model));
  VN_TRY(ReadJSON(j, "tools", &e.tools));
  // A missing or null usage leaves the optional empty. Anything else goes to the nested reader,
  // whose error fails the whole event.
  if (auto it = j.find("usage"); it != j.end() && !it->is_null()) {
    VN_ASSIGN_OR_RETURN(e.usage, AssistantUsage::FromJSON(*it));
  }
  VN_TRY(ReadJSON(j, "result", &e.result));
  VN_TRY(ReadJSON(j, "error_msg", &e.error_msg));
  return e;
}

}  // namespace vennic::sandbox
