// Structured log lines on standard error, one form for all our programs:
//
//   2026/12/16 04:52:16 INFO Message key=value other="needs quoting"
//
// Local time to the second, the level, a capitalised message, then key=value
// attributes; a value (or key) is quoted when it is empty or holds a space,
// "=", a quote or anything unprintable. Debug lines are hidden unless the
// level is lowered. Each line is written with a single write, so lines from
// many threads never interleave. Safe for concurrent use.
#pragma once

#include <concepts>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vennic::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}
  Attr(std::string_view k, Duration d) : key(k), value(FormatDuration(d)) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attr(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, double v);
  // A list is written "[a b c]".
  Attr(std::string_view k, const std::vector<std::string>& items);
  std::string key;
  std::string value;
};

using Attrs = std::initializer_list<Attr>;

void Log(Level level, std::string_view message, Attrs attrs = {});
inline void Debug(std::string_view m, Attrs a = {}) { Log(Level::kDebug, m, a); }
inline void Info(std::string_view m, Attrs a = {}) { Log(Level::kInfo, m, a); }
inline void Warn(std::string_view m, Attrs a = {}) { Log(Level::kWarn, m, a); }
inline void Error(std::string_view m, Attrs a = {}) { Log(Level::kError, m, a); }

// The lowest level written (kInfo by default).
void SetLevel(Level level);
bool Enabled(Level level);

// Replaces where lines go (standard error by default); for tests. The sink
// receives whole lines including the trailing newline. nullptr restores stderr.
void SetSink(std::function<void(std::string_view line)> sink);

// The line without its time stamp ("INFO Message key=value"), for tests.
std::string FormatRecord(Level level, std::string_view message, Attrs attrs);
// Quotes s when a key or value must be quoted.
std::string MaybeQuote(std::string_view s);

}  // namespace vennic::log
