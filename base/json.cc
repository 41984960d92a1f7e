/*
 * Writes JSON text and reads typed fields out of parsed objects. Each ReadJSON overload looks its
 * key up through Field, returns Ok without touching *out when there is nothing to read, checks the
 * type, and assigns only once the value is known to be good. Type mismatches get their message
 * from TypeError.
 */
#include "base/json.h"

#include "base/quote.h"

namespace vennic {

// The arguments mean no indentation, no escaping of non-ASCII characters, and U+FFFD in place of
// invalid UTF-8, which would throw under the default handler.
std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {

// Null stands for a missing key, a null value, and an obj that is not an object at all, so the
// readers accept all three. The pointer is into obj and lasts only as long as that entry.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error TypeError(std::string_view key, const Json& v, std::string_view want) {
  return Errorf("json: cannot read {} as {} for field {}", v.type_name(), want, Quote(key));
}

}  // namespace

Status ReadJSON(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return TypeError(key, *v, "string");
  *out = v->get<std::string>();
  return Ok();
}

// The one conversion of a JSON number to an integer. Only a number written
// as an integer and within the range is taken: a fraction or an exponent
// form (3.0, 1e300) is refused like any other non-integer, and nothing is
// ever cast from a double.
Status ReadJSON(const Json& obj, std::string_view key, int64_t* out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  // Must come before the signed check, since is_number_integer is also true for unsigned values:
  // 18446744073709551615 would otherwise come out as -1.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Errorf("json: number out of range for field {}", Quote(key));
    *out = static_cast<int64_t>(u);
    return Ok();
  }
  if (v->is_number_integer()) {
    *out = v->get<int64_t>();
    return Ok();
  }
  return TypeError(key, *v, "integer");
}

Status ReadJSON(const Json& obj, std::string_view key, int* out) {
  // Starts from *out so that an absent key passes the range check and writes the same value back.
  int64_t v = *out;
  VN_TRY(ReadJSON(obj, key, &v));
  if (v < INT32_MIN || v > INT32_MAX) return Errorf("json: number out of range for field {}", Quote(key));
  *out = static_cast<int>(v);
  return Ok();
}

Status ReadJSON(const Json& obj, std::string_view key, bool* out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return TypeError(key, *v, "boolean");
  *out = v->get<bool>();
  return Ok();
}

Status ReadJSON(const Json& obj, std::string_view key, double* out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  // Integers count as numbers here, so 3 reads as 3.0.
  if (!v->is_number()) return TypeError(key, *v, "number");
  *out = v->get<double>();
  return Ok();
}

Status ReadJSON(const Json& obj, std::string_view key, Time* out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return TypeError(key, *v, "time");
  auto t = Time::ParseRFC3339(v->get<std::string>());
  if (!t.ok()) return Wrapf(t.error(), "json: field {}", Quote(key));
  *out = *t;
  return Ok();
}

Status ReadJSON(const Json& obj, std::string_view key, std::vector<std::string>* out) {
  const Json* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_array()) return TypeError(key, *v, "list of strings");
  // Gathered aside so that a bad entry halfway leaves *out as it was. A null entry is an error
  // here, unlike a null field.
  std::vector<std::string> items;
  for (const auto& e : *v) {
    if (!e.is_string()) return TypeError(key, e, "string");
    items.push_back(e.get<std::string>());
  }
  *out = std::move(items);
  return Ok();
}

}  // namespace vennic
