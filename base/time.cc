/*
 * Converts between Unix seconds and RFC 3339 text. Parsing checks the characters by position,
 * turns the date into a day count with DaysFromCivil and subtracts the zone offset; printing goes
 * through localtime_r and so shows the local zone. Fractions of a second are accepted and dropped.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <ctime>

#include "base/quote.h"

namespace vennic {

// Days since 1970-01-01, negative before it. Years are counted from March, which puts the leap day
// last. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468
// = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: -1 gives
  // era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

Time Time::Now() { return Time(static_cast<int64_t>(::time(nullptr))); }

std::string Time::RFC3339() const {
  if (IsZero()) return "0001-01-01T00:00:00Z";
  time_t t = static_cast<time_t>(unix_);
  struct tm tm {};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // Made positive so that neither part prints a sign of its own: -12600 becomes -03:30.
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

Result<Time> Time::ParseRFC3339(std::string_view text) {
  auto bad = [&] { return Errorf("cannot parse time {}", Quote(text)); };
  // Reads exactly n digits, with no sign or space, and leaves out untouched on failure.
  auto num = [&](size_t pos, size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, s;
  // The length test comes before the fixed indexes it protects; 20 is 19 characters of date and
  // time plus a Z.
  if (!num(0, 4, &y) || text.size() < 20 || text[4] != '-' || !num(5, 2, &mo) || text[7] != '-' ||
      !num(8, 2, &d) || (text[10] != 'T' && text[10] != 't') || !num(11, 2, &h) ||
      text[13] != ':' || !num(14, 2, &mi) || text[16] != ':' || !num(17, 2, &s))
    return bad();
  // Second 60 admits a leap second, which gets the same value as the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return bad();
  size_t pos = 19;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !num(pos + 4, 2, &om))
      return bad();
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  // Subtracting the offset leads to UTC: 12:00+02:00 is stored as 10:00Z.
  int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                 h * 3600 + mi * 60 + s - offset;
  return Time(secs);
}

}  // namespace vennic
