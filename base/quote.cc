/*
 * Walks byte strings one UTF-8 sequence at a time and writes them either quoted and escaped or
 * with bad bytes replaced. DecodeRune does the stepping, and IsPrintRune decides through ICU's
 * character categories what Quote keeps as it is. Both loops rely on DecodeRune setting len to at
 * least 1, or they would not advance.
 */
#include "base/quote.h"

#include <unicode/uchar.h>

namespace vennic {

// The first byte is read unchecked, so i must be less than s.size().
char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  size_t n = s.size() - i;
  unsigned char c0 = b(0);
  *len = 1;
  if (c0 < 0x80) return c0;
  // The bound is tested before the byte is read, so a truncated sequence fails here and ends as
  // U+FFFD.
  auto cont = [&](size_t k) { return k < n && (b(k) & 0xC0) == 0x80; };
  // C0 and C1 could only begin overlong forms of ASCII, so two-byte leads start at C2. C3 A9 gives
  // 0xC0 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    *len = 2;
    return ((c0 & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Refuses overlong forms and surrogate halves. len is still 1, so the caller decodes the
    // following bytes anew: ED A0 80 counts as three bad bytes.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    *len = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    *len = 4;
    return r;
  }
  return 0xFFFD;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
    case U_CONNECTOR_PUNCTUATION: case U_DASH_PUNCTUATION: case U_START_PUNCTUATION:
    case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION: case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL: case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    // Controls, format characters, unassigned code points and spaces other than U+0020 end here.
    default:
      return false;
  }
}

static void AppendHex(std::string& out, unsigned v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  // Highest digit first, padded with zeros: 0xA0 in four digits is 00a0.
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    unsigned char byte = static_cast<unsigned char>(s[i]);
    if (r == 0xFFFD && len == 1 && byte >= 0x80) {
      out += "\\x";
      AppendHex(out, byte, 2);
      i += 1;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      // i has already moved past the sequence, so it starts at i - len.
      out.append(s.substr(i - len, len));
      continue;
    }
    // Each continue resumes the for loop, so only characters without a short escape get past the
    // switch.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
  out.push_back('"');
  return out;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    if (r == 0xFFFD && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      // Each bad byte gets its own three-byte replacement, so the result can outgrow the reserved
      // size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace vennic
