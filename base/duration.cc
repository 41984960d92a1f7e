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

Result<Duration> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in long double nanoseconds; overflow is checked at the end.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    uint64_t whole = 0;
    bool pre = false, post = false, overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      pre = true;
    }
    if (overflow) return invalid();
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        frac += scale * (s[i] - '0');
        ++i;
        post = true;
      }
    }
    if (!pre && !post) return invalid();
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Errorf("time: missing unit in duration {}", Quote(orig));
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    total += (static_cast<long double>(whole) + frac) * mult;
    if (total > 9223372036854775807.0L) return invalid();
    s.remove_prefix(u);
  }
  int64_t n = static_cast<int64_t>(total + 0.0L);
  return Duration(neg ? -n : n);
}

}  // namespace vennic
