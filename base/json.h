// JSON in the system's conventions: keys in the order a record lists them
// (ordered_json), compact output, invalid UTF-8 replaced rather than thrown on.
//
// Readers are lenient about what is absent (it keeps the field's default)
// and strict about types: a string where a number belongs is an error, and
// so is a number that is not an integer within the field's range where an
// integer belongs (3.0, 3.5, 1e300, 2^63 for a 64-bit field).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vennic {

using Json = nlohmann::ordered_json;

// Compact text; never throws.
std::string DumpJSON(const Json& j);
// Parses one JSON document (surrounding whitespace allowed); see json_read.h.
Result<Json> ParseJSON(std::string_view text);

// Field readers for decoding records. A missing key or a null leaves *out as
// it was; a value of the wrong type is an error naming the key.
Status ReadJSON(const Json& obj, std::string_view key, std::string* out);
Status ReadJSON(const Json& obj, std::string_view key, int64_t* out);
Status ReadJSON(const Json& obj, std::string_view key, int* out);
Status ReadJSON(const Json& obj, std::string_view key, bool* out);
Status ReadJSON(const Json& obj, std::string_view key, double* out);
Status ReadJSON(const Json& obj, std::string_view key, Time* out);
Status ReadJSON(const Json& obj, std::string_view key, std::vector<std::string>* out);

// Writers for the optional fields of records: set only when not empty.
inline void PutIfNotEmpty(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}
// Times are always written, the zero time as "0001-01-01T00:00:00Z".
inline void PutTime(Json& obj, const char* key, Time t) { obj[key] = t.RFC3339(); }

}  // namespace vennic
