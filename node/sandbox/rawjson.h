// Reading JSON without losing its bytes.
//
// The assistant's command-line tool reports a turn as JSON lines, and some of
// their values must be passed on exactly as they came (a tool's input). This
// reader checks a whole text first, then hands out the raw text of members
// and elements, and decodes the scalar values the caller asks for. It is
// lenient where the tool's output may be rough: invalid UTF-8 and lone
// surrogate escapes in strings become U+FFFD instead of failing the text.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vennic::sandbox::rawjson {

// Succeeds when text is exactly one JSON value, with white space around it
// allowed. The error describes the first fault ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", ...).
Status Check(std::string_view text);

// The rest of this file takes values that Check accepted, without the white
// space around them.
std::string_view TrimSpace(std::string_view text);

enum class Kind { kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };
Kind KindOf(std::string_view value);
const char* KindName(Kind kind);

// Members of an object in order (a repeated key appears each time).
std::vector<std::pair<std::string, std::string_view>> Members(std::string_view object);
// Elements of an array in order.
std::vector<std::string_view> Elements(std::string_view array);
// The text of a string value.
std::string DecodeString(std::string_view value);

// Decodes an object's fields the way records are read: a missing key or a
// null leaves the field as it was, the last of repeated keys wins, other keys
// are ignored, and a value of the wrong type is an error.
class Fields {
 public:
  // A null value reads as an object without members; any other kind that is
  // not an object is an error.
  static Result<Fields> Of(std::string_view value);

  Status String(std::string_view key, std::string* out) const;
  Status Bool(std::string_view key, bool* out) const;
  // An integer literal that fits 64 bits.
  Status Int64(std::string_view key, int64_t* out) const;
  // A list of strings; a null element reads as the empty text.
  Status Strings(std::string_view key, std::vector<std::string>* out) const;
  // The raw text of any value, null included; nothing when the key is absent.
  std::optional<std::string_view> Raw(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string_view>> members_;
};

}  // namespace vennic::sandbox::rawjson
