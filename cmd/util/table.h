// Bordered tables and the two text styles of our command-line reports.
//
//   ┌────────┬──────┐
//   │ APP ID │ NAME │
//   ├────────┼──────┤
//   │ 1a2b3c │ blog │
//   └────────┴──────┘
//
// Borders are drawn faint and header cells bold when styles are on; every
// cell has one space of padding on each side and columns are as wide as
// their widest cell (counted in characters, not bytes).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vennic::cmdutil {

struct Styles {
  bool on = false;  // whether escape sequences are written at all

  std::string Bold(std::string_view s) const;
  std::string Faint(std::string_view s) const;
};

// Styles on when the stream is a terminal that can show them (TERM set and
// not "dumb", NO_COLOR unset).
Styles StylesFor(std::FILE* stream);

// The table's lines, each ended by a line break except the last.
std::string Render(const std::vector<std::string>& headers,
                   const std::vector<std::vector<std::string>>& rows, const Styles& styles = {});

}  // namespace vennic::cmdutil
