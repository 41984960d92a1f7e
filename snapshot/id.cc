/*
 * Builds snapshot identifiers from a time, a kind and random digits, and checks text against the
 * same shape at fixed offsets. CheckSnapshotID turns a failed check into the store's not-found
 * error, so callers handle malformed and unknown identifiers alike.
 */
#include "snapshot/id.h"

#include <ctime>

#include <fmt/format.h>

#include "base/quote.h"
#include "base/random.h"
#include "store/errors.h"

namespace vennic::snapshot {
namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string NewSnapshotID(Time created, bool automatic) {
  std::time_t t = static_cast<std::time_t>(created.Unix());
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{}-{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     automatic ? "auto" : "manual", RandomHex(3));
}

bool ValidSnapshotID(std::string_view s) {
  // date(8) '-' time(6) '-' kind '-' random(6)
  if (s.size() < 8 + 1 + 6 + 1 + 4 + 1 + 6) return false;
  // At least 27 characters are present here, so offsets up to 16 exist. Digits are checked by
  // shape, not as a calendar date.
  if (!AllOf(s.substr(0, 8), IsDigit) || s[8] != '-') return false;
  if (!AllOf(s.substr(9, 6), IsDigit) || s[15] != '-') return false;
  std::string_view rest = s.substr(16);
  if (rest.starts_with("auto-")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with("manual-")) {
    rest.remove_prefix(7);
  } else {
    return false;
  }
  // Exactly six characters must remain: "a1b2c3/.." leaves nine and is refused.
  return rest.size() == 6 && AllOf(rest, IsLowerHex);
}

Status CheckSnapshotID(std::string_view text) {
  if (ValidSnapshotID(text)) return Ok();
  return Detailf(store::ErrSnapshotNotFound, "{} is not a snapshot identifier", Quote(text));
}

}  // namespace vennic::snapshot
