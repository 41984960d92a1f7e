// One field list per record drives both its JSON encoding and its decoding.
//
// A record lists its fields once, in order, in a function template
//
//   template <typename IO, typename R> Status Fields(IO& io, R& v) {
//     VN_TRY(io("name", v.name));          // always written
//     VN_TRY(io.Omit("labels", v.labels)); // omitted when empty (or 0, false)
//     return Ok();
//   }
//
// and Encode / Decode walk it with a Writer or a Reader (R is the record,
// const when writing). Keys are written in the list's order. A field is a
// string, int64_t, double, bool, a list of them, an object of them by name
// (written only), a text that holds JSON of its own (io.Raw, written only:
// as that JSON, null when it is not JSON), an optional, a Time (RFC 3339,
// never omitted), or a nested record; nested records go through Codec,
// which by default calls the ToJSON and FromJSON that the record's
// namespace declares (specialize it for records named otherwise, with
// CodecOf). Read walks the list over an object for decoders that refuse a
// non-object in words of their own.
//
// Reading: a key missing or null leaves the field as it was; a field of the
// wrong type fails with ReadJSON's text; a nested record's failure is wrapped
// as "json: field <key>". Decode gives the zero record for null, refuses any
// other non-object, and replaces *out only when the whole record reads.
// Everything here is a pure function; safe from any thread.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/time.h"

namespace vennic::fields {

// How a nested record is written and read.
template <typename T>
struct Codec {
  static Json Put(const T& v) { return ToJSON(v); }
  static Status Get(const Json& j, T* out) { return FromJSON(j, out); }
};

// A Codec for a record whose package names its functions otherwise: put
// (a function or member function) writes it, get gives Result<T>.
template <typename T, auto put, auto get>
struct CodecOf {
  static Json Put(const T& v) { return std::invoke(put, v); }
  static Status Get(const Json& j, T* out) {
    VN_ASSIGN_OR_RETURN(*out, std::invoke(get, j));
    return Ok();
  }
};

template <typename T>
concept Scalar = std::same_as<T, std::string> || std::same_as<T, int64_t> ||
                 std::same_as<T, double> || std::same_as<T, bool>;
// What ReadJSON reads.
template <typename T>
concept Readable = Scalar<T> || std::same_as<T, Time>;

template <Scalar T>
Json Put(const T& v) {
  return v;
}
// Times as RFC 3339, the zero time as "0001-01-01T00:00:00Z".
inline Json Put(const Time& t) { return t.RFC3339(); }
template <typename T>
Json Put(const T& v) {
  return Codec<T>::Put(v);
}
template <typename T>
Json Put(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& v : items) a.push_back(fields::Put(v));
  return a;
}
template <typename T>
Json Put(const std::map<std::string, T>& items) {
  Json o = Json::object();
  for (const auto& [key, v] : items) o[key] = fields::Put(v);
  return o;
}
template <typename T>
Json Put(const std::optional<T>& v) {
  return v ? fields::Put(*v) : Json(nullptr);
}

inline bool Empty(const std::string& v) { return v.empty(); }
inline bool Empty(bool v) { return !v; }
inline bool Empty(int64_t v) { return v == 0; }
template <typename T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
template <typename T>
bool Empty(const std::map<std::string, T>& v) {
  return v.empty();
}
template <typename T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}

// The value v found under key in obj (neither missing nor null).
template <Readable T>
Status GetAt(const Json& obj, const Json&, std::string_view key, T* out) {
  return ReadJSON(obj, key, out);
}
inline Status GetAt(const Json& obj, const Json&, std::string_view key,
                    std::vector<std::string>* out) {
  return ReadJSON(obj, key, out);
}
template <typename T>
Status GetAt(const Json&, const Json& v, std::string_view key, std::vector<T>* out) {
  if (!v.is_array()) {
    return Errorf("json: cannot read {} as list of objects for field {}", v.type_name(), Quote(key));
  }
  std::vector<T> items;
  items.reserve(v.size());
  for (const Json& e : v) {
    if (e.is_null()) return Errorf("json: null entry in the list of field {}", Quote(key));
    T item;
    Status s = Codec<T>::Get(e, &item);
    if (!s.ok()) return Wrapf(s.error(), "json: field {}", Quote(key));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Ok();
}
// A nested record.
template <typename T>
Status GetAt(const Json&, const Json& v, std::string_view key, T* out) {
  T record;
  Status s = Codec<T>::Get(v, &record);
  if (!s.ok()) return Wrapf(s.error(), "json: field {}", Quote(key));
  *out = std::move(record);
  return Ok();
}
template <typename T>
Status GetAt(const Json& obj, const Json& v, std::string_view key, std::optional<T>* out) {
  T value;
  VN_TRY(fields::GetAt(obj, v, key, &value));
  *out = std::move(value);
  return Ok();
}

// Walks a field list writing each field into obj.
class Writer {
 public:
  template <typename T>
  Status operator()(const char* key, const T& v) {
    obj[key] = fields::Put(v);
    return Ok();
  }
  template <typename T>
  Status Omit(const char* key, const T& v) {
    if (!fields::Empty(v)) obj[key] = fields::Put(v);
    return Ok();
  }
  Status Raw(const char* key, const std::string& v) {
    Result<Json> parsed = ParseJSON(v);
    obj[key] = parsed.ok() ? *std::move(parsed) : Json();
    return Ok();
  }
  Json obj = Json::object();
};

// Walks a field list reading each field present in obj.
class Reader {
 public:
  explicit Reader(const Json& obj) : obj_(obj) {}
  template <typename T>
  Status operator()(const char* key, T& v) {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return Ok();
    return fields::GetAt(obj_, *it, key, &v);
  }
  template <typename T>
  Status Omit(const char* key, T& v) {
    return (*this)(key, v);
  }

 private:
  const Json& obj_;
};

// list is the record's field list: a callable (io, record) -> Status.
template <typename T, typename List>
Json Encode(const T& v, List&& list) {
  Writer w;
  (void)list(w, v);  // writing cannot fail
  return std::move(w.obj);
}

// Reads the fields of obj, an object, into *v; a failure may leave *v
// partly read. For records whose decoders refuse a non-object in words of
// their own.
template <typename T, typename List>
Status Read(const Json& obj, T* v, List&& list) {
  Reader r(obj);
  return list(r, *v);
}

template <typename T, typename List>
Status Decode(const Json& j, T* out, List&& list) {
  if (!j.is_object() && !j.is_null()) return Errorf("json: cannot read {} as object", j.type_name());
  T v;
  if (j.is_object()) {
    Reader r(j);
    VN_TRY(list(r, v));
  }
  *out = std::move(v);
  return Ok();
}

}  // namespace vennic::fields
