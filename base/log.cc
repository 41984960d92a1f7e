/*
 * Builds one text line per log call and hands it to the installed sink or to standard error. Log
 * drops a record below the threshold, stamps it with local time, appends what FormatRecord makes
 * of it, and delivers the line while holding g_sink_mu. That mutex guards the sink and also keeps
 * lines from different threads apart.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/quote.h"

namespace vennic::log {

namespace {

// Read without the mutex, so a hidden record costs one atomic load and no formatting here, though
// its caller has already built the attributes.
std::atomic<int> g_level{static_cast<int>(Level::kInfo)};
Mutex g_sink_mu;
std::function<void(std::string_view)> g_sink GUARDED_BY(g_sink_mu);

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, &len);
    // A length of 1 tells a bad byte from a U+FFFD really present in the text, which decodes with
    // length 3 and needs no quotes.
    if ((r == 0xFFFD && len == 1) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
        (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
        r == 0x205F || r == 0x3000 || !IsPrintRune(r))
      return true;
    i += len;
  }
  return false;
}

}  // namespace

Attr::Attr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

// Items get no quotes of their own. The joining space makes MaybeQuote quote the whole list later:
// a and b are logged as "[a b]", a alone as [a].
Attr::Attr(std::string_view k, const std::vector<std::string>& items) : key(k), value("[") {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) value += ' ';
    value += items[i];
  }
  value += ']';
}

std::string MaybeQuote(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatRecord(Level level, std::string_view message, Attrs attrs) {
  std::string out = LevelName(level);
  out.push_back(' ');
  out.append(message);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    out += MaybeQuote(a.key);
    out.push_back('=');
    out += MaybeQuote(a.value);
  }
  return out;
}

void Log(Level level, std::string_view message, Attrs attrs) {
  if (!Enabled(level)) return;
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += FormatRecord(level, message, attrs);
  line.push_back('\n');
  // Taken after formatting, to keep the locked part short. The sink runs under it, so it must not
  // call Log or SetSink: the mutex is not recursive.
  MutexLock lock(g_sink_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

void SetLevel(Level level) { g_level.store(static_cast<int>(level)); }
bool Enabled(Level level) { return static_cast<int>(level) >= g_level.load(); }

// Waits for a line being delivered, so once this returns the old sink is no longer running and
// what it captured may go.
void SetSink(std::function<void(std::string_view)> sink) {
  MutexLock lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace vennic::log
