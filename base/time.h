// Points in time with whole-second precision, shown in the host's local zone.
//
// The zero time is the first instant of year 1 (UTC), written
// "0001-01-01T00:00:00Z"; it stands for "not set" in records.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace vennic {

class Time {
 public:
  // Unix seconds of the zero time.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // the zero time
  static Time FromUnix(int64_t seconds) { return Time(seconds); }
  static Time Now();

  bool IsZero() const { return unix_ == kZeroUnix; }
  int64_t Unix() const { return unix_; }

  // RFC 3339 in the local zone ("2026-12-16T04:52:16+01:00", "Z" for a zero
  // offset); the zero time in UTC.
  std::string RFC3339() const;
  // Accepts RFC 3339 with or without a fraction (dropped) and any offset.
  static Result<Time> ParseRFC3339(std::string_view text);

  Time Add(Duration d) const {
    return Time(unix_ + std::chrono::duration_cast<std::chrono::seconds>(d).count());
  }

  auto operator<=>(const Time&) const = default;

 private:
  explicit Time(int64_t unix) : unix_(unix) {}
  int64_t unix_ = kZeroUnix;
};

// Database encodings of optional times: 0 stands for the zero time.
inline int64_t UnixOrZero(Time t) { return t.IsZero() ? 0 : t.Unix(); }
inline Time TimeOrZero(int64_t seconds) { return seconds == 0 ? Time() : Time::FromUnix(seconds); }

// Civil date and time (UTC) <-> Unix seconds, for any year from 1 on.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace vennic
