/*
 * Turns the assistant tool's JSON output into events or a final answer. ParseAssistantStreamLine
 * reads the top-level fields of one line, then builds a result or init event itself or hands the
 * raw message to BlockEvents, which runs AppendBlock on each content block. A line that cannot be
 * read gives no events, whereas ParseAnswer, which takes a whole output, returns an error with its
 * cause. Nested parts travel as views into the input and become strings of their own before they
 * enter an event.
 */
#include "node/sandbox/stream.h"

#include "node/sandbox/rawjson.h"

namespace vennic::sandbox {

namespace {

constexpr std::string_view kToolPrefix = "mcp__vennic__";

// Decodes a whole text as one object; nothing when it is not JSON or not an
// object (null reads as an empty object).
std::optional<rawjson::Fields> Object(std::string_view text) {
  // Check accepts white space around the value, but Fields::Of goes by the first character, hence
  // the trim below. The Fields returned point into text.
  if (!rawjson::Check(text).ok()) return std::nullopt;
  auto fields = rawjson::Fields::Of(rawjson::TrimSpace(text));
  if (!fields.ok()) return std::nullopt;
  return std::move(fields).value();
}

// Decodes the rune at s[*i] (UTF-8); an invalid byte reads as itself.
uint32_t NextRune(std::string_view s, size_t* i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(*i);
  // The length comes from the lead byte alone and the bytes after it are not verified. IsBlank
  // gets its text from DecodeString, which has already replaced invalid sequences.
  int n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (n == 1 || *i + static_cast<size_t>(n) > s.size()) {
    ++*i;
    return c;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. E2 80 89 gives 2, then 0x80, then 0x2009, a thin space.
  uint32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; ++k) r = (r << 6) | (b(*i + static_cast<size_t>(k)) & 0x3F);
  *i += static_cast<size_t>(n);
  return r;
}

bool IsUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// White space only (Unicode's notion) is blank.
bool IsBlank(std::string_view s) {
  // An empty string is blank too, so AppendBlock drops empty text and thinking blocks.
  size_t i = 0;
  while (i < s.size()) {
    if (!IsUnicodeSpace(NextRune(s, &i))) return false;
  }
  return true;
}

// One content block; false when one of its fields has the wrong type.
bool AppendBlock(std::string_view raw, std::vector<AssistantEvent>* out) {
  auto fields = rawjson::Fields::Of(raw);
  if (!fields.ok()) return false;
  std::string type, text, thinking, name, tool_use_id;
  bool is_error = false;
  // The fields are checked before type is looked at, so a wrong type in one the block does not
  // need still fails it: a tool_use block with a numeric text returns false.
  if (!fields->String("type", &type).ok() || !fields->String("text", &text).ok() ||
      !fields->String("thinking", &thinking).ok() || !fields->String("name", &name).ok() ||
      !fields->Bool("is_error", &is_error).ok() || !fields->String("tool_use_id", &tool_use_id).ok()) {
    return false;
  }
  AssistantEvent e;
  if (type == "text" && !IsBlank(text)) {
    e.type = "text";
    e.text = std::move(text);
  } else if (type == "thinking" && !IsBlank(thinking)) {
    e.type = "thinking";
    e.text = std::move(thinking);
  } else if (type == "tool_use") {
    e.type = "tool_use";
    e.tool = StripToolPrefix(name);
    // Kept as raw JSON, so spacing, key order and number forms stay as they came. A missing input
    // gives an empty string and a null one the text null.
    e.input = std::string(fields->Raw("input").value_or(""));
  } else if (type == "tool_result") {
    e.type = "tool_result";
    e.output = ToolResultText(fields->Raw("content").value_or(""));
    e.is_error = is_error;
  } else {
    // Blank text and unknown types are skipped without failing the message.
    return true;
  }
  out->push_back(std::move(e));
  return true;
}

// A count that is missing or null keeps the value AssistantUsage starts with. One count of the
// wrong type, or not an integer, discards them all.
std::optional<AssistantUsage> UsageOf(const rawjson::Fields& fields) {
  AssistantUsage u;
  if (!fields.Int64("input_tokens", &u.input_tokens).ok() ||
      !fields.Int64("output_tokens", &u.output_tokens).ok() ||
      !fields.Int64("cache_creation_input_tokens", &u.cache_write_tokens).ok() ||
      !fields.Int64("cache_read_input_tokens", &u.cache_read_tokens).ok()) {
    return std::nullopt;
  }
  return u;
}

}  // namespace

// Turns mcp__vennic__read into read. Names without the prefix come back unchanged.
std::string StripToolPrefix(std::string_view name) {
  if (name.size() > kToolPrefix.size() - 1 && name.starts_with(kToolPrefix)) {
    name.remove_prefix(kToolPrefix.size());
  }
  return std::string(name);
}

// Reduces a tool result to plain text where its form is known: a string is decoded, and the text
// fields of an array of objects are joined with spaces. Anything else, such as an object or an
// array of strings, comes back as its raw JSON, so no output is lost.
std::string ToolResultText(std::string_view content) {
  content = rawjson::TrimSpace(content);
  if (content.empty()) return "";
  if (!rawjson::Check(content).ok()) return std::string(content);
  rawjson::Kind kind = rawjson::KindOf(content);
  if (kind == rawjson::Kind::kString) return rawjson::DecodeString(content);
  if (kind == rawjson::Kind::kArray) {
    std::string joined;
    // A flag and not a test for an empty joined, because an item without text still takes its
    // place: texts a, none and b join as a, two spaces and b.
    bool first = true;
    bool ok = true;
    for (std::string_view item : rawjson::Elements(content)) {
      auto fields = rawjson::Fields::Of(item);
      std::string text;
      if (!fields.ok() || !fields->String("text", &text).ok()) {
        // One item that does not fit gives up the joining, and the whole array is returned raw
        // below.
        ok = false;
        break;
      }
      if (!first) joined += ' ';
      joined += text;
      first = false;
    }
    if (ok) return joined;
  }
  return std::string(content);
}

std::optional<AssistantUsage> ParseUsage(std::string_view usage) {
  usage = rawjson::TrimSpace(usage);
  if (usage.empty() || !rawjson::Check(usage).ok()) return std::nullopt;
  // Null has to be refused here, as Fields::Of would read it as an object without members and
  // yield a usage where none was reported.
  if (rawjson::KindOf(usage) != rawjson::Kind::kObject) return std::nullopt;
  auto fields = rawjson::Fields::Of(usage);
  if (!fields.ok()) return std::nullopt;
  return UsageOf(*fields);
}

std::vector<AssistantEvent> BlockEvents(std::string_view message) {
  std::vector<AssistantEvent> out;
  auto fields = Object(message);
  if (!fields) return out;
  auto content = fields->Raw("content");
  if (!content || rawjson::KindOf(*content) == rawjson::Kind::kNull) return out;
  if (rawjson::KindOf(*content) != rawjson::Kind::kArray) return out;
  for (std::string_view block : rawjson::Elements(*content)) {
    // All or nothing: one malformed block also discards the events of the blocks before it.
    if (!AppendBlock(block, &out)) return {};
  }
  return out;
}

std::vector<AssistantEvent> ParseAssistantStreamLine(std::string_view line) {
  auto fields = Object(line);
  if (!fields) return {};
  std::string type, subtype, model, result;
  std::vector<std::string> tools;
  bool is_error = false;
  // These types are checked for each kind of line, so an assistant line with a numeric result
  // gives no events.
  if (!fields->String("type", &type).ok() || !fields->String("subtype", &subtype).ok() ||
      !fields->String("model", &model).ok() || !fields->Strings("tools", &tools).ok() ||
      !fields->String("result", &result).ok() || !fields->Bool("is_error", &is_error).ok()) {
    return {};
  }
  if (type == "result") {
    AssistantEvent e;
    e.type = "result";
    e.result = std::move(result);
    e.is_error = is_error;
    // Unreadable usage leaves e.usage empty but does not cost the result event.
    e.usage = ParseUsage(fields->Raw("usage").value_or(""));
    return {std::move(e)};
  }
  if (type == "system") {
    if (subtype != "init") return {};
    AssistantEvent e;
    e.type = "init";
    e.model = std::move(model);
    e.tools = std::move(tools);
    return {std::move(e)};
  }
  // A missing message becomes an empty text, which fails Check inside BlockEvents and so gives no
  // events.
  if (type == "assistant" || type == "user") return BlockEvents(fields->Raw("message").value_or(""));
  return {};
}

// An output of null passes as an object without members and gives an answer with nothing filled
// in.
Result<Answer> ParseAnswer(std::string_view output) {
  auto not_a_result = [](const Error& cause) {
    return Error::WithCause("claude returned something that is not a result: " + cause.message(), cause);
  };
  if (Status checked = rawjson::Check(output); !checked.ok()) return not_a_result(checked.error());
  auto fields = rawjson::Fields::Of(rawjson::TrimSpace(output));
  if (!fields.ok()) return not_a_result(fields.error());
  Answer answer;
  bool is_error = false;
  // Read before is_error is acted on, because this text becomes the error message when the flag is
  // set.
  if (Status s = fields->String("result", &answer.result); !s.ok()) return not_a_result(s.error());
  if (Status s = fields->Bool("is_error", &is_error); !s.ok()) return not_a_result(s.error());
  if (is_error) return Errorf("claude ended with an error: {}", answer.result);
  answer.usage = ParseUsage(fields->Raw("usage").value_or(""));
  return answer;
}

}  // namespace vennic::sandbox
