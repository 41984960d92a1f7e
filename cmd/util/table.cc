/*
 * Lays out bordered tables and wraps text in terminal escape sequences. Render measures the
 * columns first, then builds each line from those widths; styling is applied to text that is
 * already padded, so escape bytes never count towards a width.
 */
#include "cmd/util/table.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace vennic::cmdutil {

namespace {

// Characters in UTF-8 text: every byte that does not continue a sequence.
size_t Width(std::string_view s) {
  // Continuation bytes have 10 as their top two bits. "café" is five bytes, but its last, 0xA9, is
  // masked to 0x80 and skipped, giving 4.
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

std::string Styles::Bold(std::string_view s) const {
  return on ? "\x1b[1m" + std::string(s) + "\x1b[0m" : std::string(s);
}

std::string Styles::Faint(std::string_view s) const {
  return on ? "\x1b[2m" + std::string(s) + "\x1b[0m" : std::string(s);
}

Styles StylesFor(std::FILE* stream) {
  const char* term = std::getenv("TERM");
  const char* no_color = std::getenv("NO_COLOR");
  Styles s;
  // An empty NO_COLOR counts as unset, while an unset or empty TERM turns styles off.
  s.on = ::isatty(::fileno(stream)) == 1 && term != nullptr && std::string_view(term) != "" &&
         std::string_view(term) != "dumb" && (no_color == nullptr || *no_color == '\0');
  return s;
}

std::string Render(const std::vector<std::string>& headers,
                   const std::vector<std::vector<std::string>>& rows, const Styles& styles) {
  // A row longer than the headers widens the table, with blank header cells above the extra
  // columns.
  size_t cols = headers.size();
  for (const auto& r : rows) cols = std::max(cols, r.size());
  std::vector<size_t> width(cols, 0);
  auto cell = [](const std::vector<std::string>& r, size_t i) -> std::string_view {
    // Short rows read as having empty cells, so rows need not have equal lengths.
    return i < r.size() ? std::string_view(r[i]) : std::string_view();
  };
  for (size_t i = 0; i < cols; ++i) {
    width[i] = Width(cell(headers, i));
    for (const auto& r : rows) width[i] = std::max(width[i], Width(cell(r, i)));
  }
  auto rule = [&](std::string_view left, std::string_view mid, std::string_view right) {
    std::string line(left);
    for (size_t i = 0; i < cols; ++i) {
      if (i > 0) line += mid;
      // The extra two match the spaces around each cell: a column of width 6 gets eight dashes.
      line += Repeat("─", width[i] + 2);
    }
    line += right;
    return styles.Faint(line);
  };
  auto row = [&](const std::vector<std::string>& r, bool header) {
    std::string bar = styles.Faint("│");
    std::string line = bar;
    for (size_t i = 0; i < cols; ++i) {
      std::string_view text = cell(r, i);
      std::string padded(1, ' ');
      // The subtraction cannot wrap, because width[i] is the maximum over these same cells.
      padded.append(text).append(width[i] - Width(text), ' ').push_back(' ');
      line += header ? styles.Bold(padded) : padded;
      line += bar;
    }
    return line;
  };
  std::string out = rule("┌", "┬", "┐");
  out.append("\n").append(row(headers, true)).append("\n");
  out.append(rule("├", "┼", "┤")).append("\n");
  for (const auto& r : rows) out.append(row(r, false)).append("\n");
  out += rule("└", "┴", "┘");
  return out;
}

}  // namespace vennic::cmdutil
