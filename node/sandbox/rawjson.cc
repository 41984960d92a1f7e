/*
 * Checks a JSON text with a state machine that builds no tree, then cuts raw values out of that
 * same text on request. Check must succeed first: the Skip functions, Members, Elements and
 * DecodeString follow its grammar without testing it again. Members and Elements step from value
 * to value with SkipValue, and the slices they return can be passed back in to go one level
 * deeper. Fields sits on top, keeping the slices of one object and decoding one when its key is
 * asked for. Slices point into the caller's text, so that text must outlive them and any Fields
 * made from it.
 */
#include "node/sandbox/rawjson.h"

#include <fmt/format.h>

#include <charconv>

#include "base/json_read.h"
#include "base/quote.h"
#include "base/strings.h"

namespace vennic::sandbox::rawjson {

namespace {

// Nesting deeper than this is refused rather than walked, as by every
// other JSON reader of the programs.
constexpr size_t kMaxDepth = kMaxJSONDepth;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error Truncated() { return Error::New("unexpected end of JSON input"); }

// Quotes a character for a message. Other characters borrow the escaping of Quote, whose outer
// double quotes are cut off and replaced by single ones, so a newline shows as '\n'. The two quote
// characters are handled first because their escaping is the other way round between single
// quotes.
std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(&c, 1));
  return fmt::format("'{}'", std::string_view(q).substr(1, q.size() - 2));
}

Error Invalid(char c, std::string_view context) {
  return Errorf("invalid character {} {}", QuoteChar(c), context);
}

// Scans the string starting at text[*i] == '"'; leaves *i after it.
Status ScanString(std::string_view text, size_t* i) {
  // Works on a copy, so *i moves only when the whole string has been scanned.
  size_t p = *i + 1;
  for (;;) {
    if (p >= text.size()) return Truncated();
    char c = text[p];
    if (c == '"') break;
    // The cast matters where char is signed: byte 0xFF would otherwise be negative, fall below
    // 0x20 and be refused. Bytes from 0x80 up pass here, and DecodeString deals with those that
    // are not UTF-8.
    if (static_cast<unsigned char>(c) < 0x20) return Invalid(c, "in string literal");
    if (c == '\\') {
      if (++p >= text.size()) return Truncated();
      char e = text[p];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (++p >= text.size()) return Truncated();
          if (!IsHex(text[p])) return Invalid(text[p], "in \\u hexadecimal character escape");
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return Invalid(e, "in string escape code");
      }
    }
    // In either case p is on the last character of the item: a plain character, the escape letter,
    // or the fourth hex digit.
    ++p;
  }
  *i = p + 1;
  return Ok();
}

// Takes one digit or more from *p. Running out of text before the first digit is a truncation,
// while another character there is reported with the caller's context.
Status ScanDigits(std::string_view text, size_t* p, std::string_view context) {
  if (*p >= text.size()) return Truncated();
  if (!IsDigit(text[*p])) return Invalid(text[*p], context);
  while (*p < text.size() && IsDigit(text[*p])) ++*p;
  return Ok();
}

// Scans the longest number starting at text[*i], which the caller has seen to be '-' or a digit.
// What follows the number is left to Check.
Status ScanNumber(std::string_view text, size_t* i) {
  size_t p = *i;
  if (text[p] == '-') ++p;
  if (p >= text.size()) return Truncated();
  // A leading zero stands alone. In "01" the number ends after the 0, and Check then reports the
  // '1' as coming after the top-level value.
  if (text[p] == '0') {
    ++p;
  } else {
    VN_TRY(ScanDigits(text, &p, "in numeric literal"));
  }
  if (p < text.size() && text[p] == '.') {
    ++p;
    VN_TRY(ScanDigits(text, &p, "after decimal point in numeric literal"));
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    ++p;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    VN_TRY(ScanDigits(text, &p, "in exponent of numeric literal"));
  }
  *i = p;
  return Ok();
}

// Starts at the second letter because the caller chose the word by its first. For "trux" the
// letters r and u match, and the x is reported at k = 3 with 'e' expected.
Status ScanLiteral(std::string_view text, size_t* i, std::string_view word) {
  for (size_t k = 1; k < word.size(); ++k) {
    size_t p = *i + k;
    if (p >= text.size()) return Truncated();
    if (text[p] != word[k]) {
      return Invalid(text[p], fmt::format("in literal {} (expecting {})", word, QuoteChar(word[k])));
    }
  }
  *i += word.size();
  return Ok();
}

// Skips the value at text[i] of a checked text; the index after it.
size_t SkipValue(std::string_view text, size_t i) {
  char c = text[i];
  if (c == '"') {
    size_t p = i;
    (void)ScanString(text, &p);
    return p;
  }
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, since Check has already matched each closer to its
    // opener. Strings are jumped over whole, so a bracket inside one is not counted: in {"a":"}"}
    // only the last brace brings depth back to 0.
    size_t depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        (void)ScanString(text, &i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

// Appends r as UTF-8, with six bits in each byte after the first. U+00E9 gives 0xC0 | 3 and 0x80 |
// 0x29, the bytes C3 A9. Surrogates are not filtered here; DecodeString replaces them before
// calling.
void AppendRune(std::string* out, uint32_t r) {
  if (r < 0x80) {
    *out += static_cast<char>(r);
  } else if (r < 0x800) {
    *out += static_cast<char>(0xC0 | (r >> 6));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out += static_cast<char>(0xE0 | (r >> 12));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (r >> 18));
    *out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[0], or 0 when it is not one.
size_t Utf8Length(std::string_view s) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  // Reads s[0] without a length test, so s must not be empty. The narrowed second-byte ranges
  // below keep out encodings that have the right shape but are not valid UTF-8.
  unsigned c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
  // character.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below 0xA0 would encode a value under 0x800, which has a shorter form.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  // A second byte above 0x9F would encode a surrogate, U+D800 to U+DFFF.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // A second byte below 0x90 would encode a value under 0x10000, which has a shorter form.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // A second byte above 0x8F would go past U+10FFFF, the last code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

uint32_t Hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (IsDigit(c)) v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else v |= static_cast<uint32_t>(c - 'A' + 10);
  }
  return v;
}

Error TypeError(std::string_view key, Kind got, std::string_view want) {
  return Errorf("json: cannot read {} as {} for field {}", KindName(got), want, Quote(key));
}

}  // namespace

// Walks the text once, with want saying what may come next and stack holding the open brackets.
// The stack replaces recursion, so deep input uses heap and not call stack, and its top tells
// whether a comma leads to a key or to a value.
Status Check(std::string_view text) {
  // The OrClose states hold only right after an opening bracket. A comma leads to plain kKey or
  // kValue instead, which is how {} and [] pass while [1,] is refused at the ']'.
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kAfter };
  Want want = Want::kValue;
  std::vector<char> stack;
  size_t i = 0;
  for (;;) {
    i = SkipSpace(text, i);
    // This comes before the end-of-text test because running out of text is success here and a
    // truncation in the other states.
    if (want == Want::kAfter && stack.empty()) {
      if (i == text.size()) return Ok();
      return Invalid(text[i], "after top-level value");
    }
    if (i == text.size()) return Truncated();
    char c = text[i];
    switch (want) {
      case Want::kValueOrClose:
        if (c == ']') {
          stack.pop_back();
          ++i;
          want = Want::kAfter;
          break;
        }
        [[fallthrough]];
      case Want::kValue:
        if (c == '{' || c == '[') {
          // Tested before the push, so exactly kMaxDepth open brackets are accepted and one more
          // is refused.
          if (stack.size() >= kMaxDepth) return Error::New("exceeded max depth");
          stack.push_back(c);
          ++i;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          break;
        }
        if (c == '"') {
          VN_TRY(ScanString(text, &i));
        } else if (c == '-' || IsDigit(c)) {
          VN_TRY(ScanNumber(text, &i));
        } else if (c == 't') {
          VN_TRY(ScanLiteral(text, &i, "true"));
        } else if (c == 'f') {
          VN_TRY(ScanLiteral(text, &i, "false"));
        } else if (c == 'n') {
          VN_TRY(ScanLiteral(text, &i, "null"));
        } else {
          return Invalid(c, "looking for beginning of value");
        }
        want = Want::kAfter;
        break;
      case Want::kKeyOrClose:
        if (c == '}') {
          stack.pop_back();
          ++i;
          want = Want::kAfter;
          break;
        }
        [[fallthrough]];
      case Want::kKey:
        if (c != '"') return Invalid(c, "looking for beginning of object key string");
        VN_TRY(ScanString(text, &i));
        want = Want::kColon;
        break;
      case Want::kColon:
        if (c != ':') return Invalid(c, "after object key");
        ++i;
        want = Want::kValue;
        break;
      case Want::kAfter:
        // The stack cannot be empty here, as that case returned at the top of the loop.
        if (stack.back() == '{') {
          if (c == ',') {
            want = Want::kKey;
          } else if (c == '}') {
            stack.pop_back();
          } else {
            return Invalid(c, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            want = Want::kValue;
          } else if (c == ']') {
            stack.pop_back();
          } else {
            return Invalid(c, "after array element");
          }
        }
        // Passes the comma or the closing bracket. After a closer want stays kAfter, now judged
        // against the enclosing bracket.
        ++i;
        break;
    }
  }
}

std::string_view TrimSpace(std::string_view text) { return vennic::TrimSpace(text, " \t\n\r"); }

// Looks at the first character alone, which is enough for a checked value but needs leading white
// space trimmed off. An empty view counts as null, and what matches no case, '-' or a digit in
// checked text, is a number.
Kind KindOf(std::string_view value) {
  switch (value.empty() ? 'n' : value[0]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't': return Kind::kTrue;
    case 'f': return Kind::kFalse;
    case 'n': return Kind::kNull;
    default: return Kind::kNumber;
  }
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kObject: return "object";
    case Kind::kArray: return "array";
    case Kind::kString: return "string";
    case Kind::kNumber: return "number";
    case Kind::kTrue:
    case Kind::kFalse: return "boolean";
    case Kind::kNull: return "null";
  }
  return "value";
}

std::vector<std::pair<std::string, std::string_view>> Members(std::string_view object) {
  std::vector<std::pair<std::string, std::string_view>> out;
  size_t i = SkipSpace(object, 1);
  while (i < object.size() && object[i] == '"') {
    size_t key_end = SkipValue(object, i);
    std::string key = DecodeString(object.substr(i, key_end - i));
    i = SkipSpace(object, key_end) + 1;  // past ':'
    i = SkipSpace(object, i);
    size_t value_end = SkipValue(object, i);
    out.emplace_back(std::move(key), object.substr(i, value_end - i));
    i = SkipSpace(object, value_end);
    if (i < object.size() && object[i] == ',') i = SkipSpace(object, i + 1);
  }
  return out;
}

// Same walk as Members without the keys. Each slice excludes the white space around it: [ 1 , "x"
// ] gives 1 and "x", the latter with its quotes.
std::vector<std::string_view> Elements(std::string_view array) {
  std::vector<std::string_view> out;
  size_t i = SkipSpace(array, 1);
  while (i < array.size() && array[i] != ']') {
    size_t end = SkipValue(array, i);
    out.push_back(array.substr(i, end - i));
    i = SkipSpace(array, end);
    if (i < array.size() && array[i] == ',') i = SkipSpace(array, i + 1);
  }
  return out;
}

// Drops the first and last byte as the quotes without looking at them, so value must be the whole
// literal. A value shorter than two bytes gives an empty string.
std::string DecodeString(std::string_view value) {
  std::string out;
  if (value.size() < 2) return out;
  std::string_view s = value.substr(1, value.size() - 2);
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i + 4 > s.size()) return out;
          uint32_t r = Hex4(s.substr(i));
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate counts only with a low one right after it.
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              uint32_t lo = Hex4(s.substr(i + 2));
              if (lo >= 0xDC00 && lo < 0xE000) {
                AppendRune(&out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                break;
              }
            }
            r = kReplacement;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = kReplacement;
          }
          AppendRune(&out, r);
          break;
        }
        default: out += e; break;  // '"', '\\', '/'
      }
      continue;
    }
    size_t n = Utf8Length(s.substr(i));
    if (n == 0) {
      AppendRune(&out, kReplacement);
      // One byte is skipped for each replacement, so an encoded surrogate such as ED A0 80 becomes
      // three U+FFFD.
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Takes a checked and trimmed value, as KindOf judges by the first character. An empty view also
// passes as null and gives no members.
Result<Fields> Fields::Of(std::string_view value) {
  Fields f;
  Kind kind = KindOf(value);
  if (kind == Kind::kNull) return f;
  if (kind != Kind::kObject) return Errorf("json: cannot read {} as an object", KindName(kind));
  f.members_ = Members(value);
  return f;
}

std::optional<std::string_view> Fields::Raw(std::string_view key) const {
  // The loop goes on after a match so that the last of repeated keys is the one returned.
  std::optional<std::string_view> found;
  for (const auto& [k, v] : members_) {
    if (k == key) found = v;
  }
  return found;
}

Status Fields::String(std::string_view key, std::string* out) const {
  auto raw = Raw(key);
  if (!raw || KindOf(*raw) == Kind::kNull) return Ok();
  if (KindOf(*raw) != Kind::kString) return TypeError(key, KindOf(*raw), "string");
  *out = DecodeString(*raw);
  return Ok();
}

Status Fields::Bool(std::string_view key, bool* out) const {
  auto raw = Raw(key);
  if (!raw || KindOf(*raw) == Kind::kNull) return Ok();
  Kind kind = KindOf(*raw);
  if (kind != Kind::kTrue && kind != Kind::kFalse) return TypeError(key, kind, "boolean");
  *out = kind == Kind::kTrue;
  return Ok();
}

// Accepts plain integer literals only; 1.0 and 1e3 are numbers to Check but errors here. *out is
// written only after the whole literal has been converted.
Status Fields::Int64(std::string_view key, int64_t* out) const {
  auto raw = Raw(key);
  if (!raw || KindOf(*raw) == Kind::kNull) return Ok();
  if (KindOf(*raw) != Kind::kNumber) return TypeError(key, KindOf(*raw), "integer");
  int64_t v = 0;
  auto [end, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), v);
  // from_chars stops at the first character it cannot use, so for 1.0 it succeeds with end at the
  // point. Comparing end catches that, and ec catches a value out of range.
  if (ec != std::errc() || end != raw->data() + raw->size()) {
    return Errorf("json: cannot read number {} as integer for field {}", *raw, Quote(key));
  }
  *out = v;
  return Ok();
}

// Unlike the other readers, a null here empties the list instead of leaving it as it was. A
// missing key still leaves it alone.
Status Fields::Strings(std::string_view key, std::vector<std::string>* out) const {
  auto raw = Raw(key);
  if (!raw) return Ok();
  if (KindOf(*raw) == Kind::kNull) {
    out->clear();
    return Ok();
  }
  if (KindOf(*raw) != Kind::kArray) return TypeError(key, KindOf(*raw), "list of strings");
  // Collected aside so that a wrong element leaves *out unchanged.
  std::vector<std::string> items;
  for (std::string_view e : Elements(*raw)) {
    Kind kind = KindOf(e);
    if (kind == Kind::kNull) {
      items.emplace_back();
    } else if (kind == Kind::kString) {
      items.push_back(DecodeString(e));
    } else {
      return TypeError(key, kind, "string");
    }
  }
  *out = std::move(items);
  return Ok();
}

}  // namespace vennic::sandbox::rawjson
