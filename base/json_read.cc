#include "base/json_read.h"

#include <unordered_map>
#include <utility>
#include <vector>

namespace vennic {

namespace {

// Builds the value bottom-up. nlohmann's own builder inserts into an
// ordered object as it goes: each key is looked for among all before it,
// and the object's entries (pairs with a const key) are copied, not moved,
// whenever its vector grows, a deep and recursive copy of every earlier
// member. Both are quadratic, in the width and in the depth. Here the
// members of an open object wait in a vector that moves them, and the
// object is made once, at its end, at its final size.
class Builder {
 public:
  bool null() { return Add(Json(nullptr)); }
  bool boolean(bool v) { return Add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Add(Json(v)); }
  bool string(Json::string_t& v) { return Add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Add(Json::binary(v)); }  // never from JSON text

  bool start_object(std::size_t) { return Push(true); }
  bool key(Json::string_t& k) {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() {
    Level o = std::move(open_.back());
    open_.pop_back();
    return Add(MakeObject(std::move(o.members)));
  }
  bool start_array(std::size_t) { return Push(false); }
  bool end_array() {
    Level o = std::move(open_.back());
    open_.pop_back();
    Json arr(Json::value_t::array);
    *arr.get_ptr<Json::array_t*>() = std::move(o.items);
    return Add(std::move(arr));
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    std::string_view what = e.what();
    // Without nlohmann's "[json.exception...] " prefix.
    if (size_t close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  Json& result() { return result_; }

 private:
  struct Level {
    bool object;
    std::string key;
    std::vector<std::pair<std::string, Json>> members;
    Json::array_t items;
  };

  bool Push(bool object) {
    if (open_.size() >= kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Level{object, {}, {}, {}});
    return true;
  }

  bool Add(Json v) {
    if (open_.empty()) {
      result_ = std::move(v);
    } else if (Level& top = open_.back(); top.object) {
      top.members.emplace_back(std::move(top.key), std::move(v));
    } else {
      top.items.push_back(std::move(v));
    }
    return true;
  }

  static Json MakeObject(std::vector<std::pair<std::string, Json>> members) {
    // A repeated key keeps its first place and takes the last value.
    std::vector<size_t> order;
    order.reserve(members.size());
    std::unordered_map<std::string_view, size_t> first;
    for (size_t i = 0; i < members.size(); ++i) {
      auto [it, fresh] = first.emplace(members[i].first, i);
      if (fresh) {
        order.push_back(i);
      } else {
        members[it->second].second = std::move(members[i].second);
      }
    }
    Json obj(Json::value_t::object);
    auto& entries = *obj.get_ptr<Json::object_t*>();
    entries.reserve(order.size());
    for (size_t i : order) entries.emplace_back(std::move(members[i].first), std::move(members[i].second));
    return obj;
  }

  std::vector<Level> open_;
  Json result_;
  bool too_deep_ = false;
  std::string error_;
};

Error TooDeep(std::string_view prefix) {
  return Errorf("{}nested deeper than {} levels", prefix, kMaxJSONDepth);
}

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  // nlohmann's lexer takes a NUL byte for the end of the input, so the strict
  // end check would never see what follows one. JSON has no place for a raw
  // NUL anywhere (inside a string it must be escaped).
  if (text.find('\0') != std::string_view::npos) return Error::New("invalid JSON");
  Builder b;
  if (Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, /*strict=*/true)) {
    return std::move(b.result());
  }
  if (b.too_deep()) return TooDeep("invalid JSON: ");
  return Error::New("invalid JSON");
}

Result<Json> ReadJSONValue(std::istream& in) {
  Builder b;
  if (Json::sax_parse(in, &b, Json::input_format_t::json, /*strict=*/false)) return std::move(b.result());
  if (b.too_deep()) return TooDeep("JSON ");
  return Error::New(b.error());
}

}  // namespace vennic
