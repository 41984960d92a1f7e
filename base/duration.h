// Spans of time in the form our messages and configuration files use:
// "1m30s", "5s", "150ms", "1h0m0s", "2.5s", "0s".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vennic {

using Duration = std::chrono::nanoseconds;

std::string FormatDuration(Duration d);

// Accepts a signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"): "300ms",
// "1.5h", "2h45m". "0" alone needs no unit. Reads every text as Go's
// time.ParseDuration does, with its error texts, except that a sum of terms
// past 2^64 ns is refused where Go's wraps; any input, of any length, gives
// a duration or an error.
Result<Duration> ParseDuration(std::string_view s);

}  // namespace vennic
