#include "base/duration.h"

#include <cstdint>

#include "base/quote.h"

namespace vennic {

namespace {

// Writes v / 10^prec with its fraction, trailing zeros dropped.
std::string FormatFrac(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  uint64_t whole = v / scale, frac = v % scale;
  std::string out = std::to_string(whole);
  if (frac != 0) {
    std::string digits(prec, '0');
    for (int i = prec - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FormatFrac(u, 3) + "\xC2\xB5s";
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    std::string sec = FormatFrac((secs % 60) * 1000000000ULL + u % 1000000000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + sec;
    } else {
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

// Go's time package quotes the text of its errors in its own way: every
// byte outside printable ASCII as \xNN, '"' and '\\' behind a backslash.
std::string QuoteAsGoTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

// Reads as Go's time.ParseDuration does, digit for digit, so a text means
// the same here as in the Go programs we share it with: a fraction keeps the digits
// that fit in 63 bits over a power of ten held in a double (which past 308
// digits is infinite and makes the rest worth 0), and is scaled to the unit
// in double arithmetic, truncated. Every text FormatDuration writes reads
// back as it was. Unlike Go, a sum that passes 2^64 is refused rather than
// wrapped.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Errorf("time: invalid duration {}", QuoteAsGoTime(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // The magnitude of the most negative duration; a positive one stays below.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool pre = false, post = false;
    for (; i < s.size() && digit(s[i]); ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
      pre = true;
    }
    uint64_t frac = 0;
    double scale = 1;
    if (i < s.size() && s[i] == '.') {
      bool full = false;
      for (++i; i < s.size() && digit(s[i]); ++i) {
        post = true;
        if (full || frac > (kLimit - 1) / 10) {
          full = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kLimit) {
          full = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
    }
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !digit(s[u])) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration {}", QuoteAsGoTime(orig));
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000;
    else if (unit == "m") mult = 60 * uint64_t{1000000000};
    else if (unit == "h") mult = 3600 * uint64_t{1000000000};
    else {
      return Errorf("time: unknown unit {} in duration {}", QuoteAsGoTime(unit), QuoteAsGoTime(orig));
    }
    if (whole > kLimit / mult) return invalid();
    uint64_t v = whole * mult;
    if (frac > 0) {
      // frac < scale, so the product stays below mult: the cast is in range.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(mult) / scale));
      if (v > kLimit) return invalid();
    }
    if (v > kLimit - total) return invalid();
    total += v;
    s.remove_prefix(u);
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total == kLimit) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace vennic
