// The texts of a mistyped command line, alike in all three programs (the
// host tool has a parser of its own, the other two use CLI11).
#pragma once

#include <string>
#include <string_view>

#include "base/quote.h"

namespace vennic::cmdline {

// A flag as these texts name it: one dash and the name as typed, without
// its dashes or an "=value".
inline std::string FlagText(std::string_view word) {
  while (word.starts_with("-")) word.remove_prefix(1);
  std::string text(1, '-');
  return text.append(word.substr(0, word.find('=')));
}

inline std::string UnknownCommandText(std::string_view word) { return "unknown command " + Quote(word); }

inline std::string UnknownFlagText(std::string_view word) {
  return "flag provided but not defined: " + FlagText(word);
}

inline std::string FlagNeedsArgumentText(std::string_view word) {
  return "flag needs an argument: " + FlagText(word);
}

}  // namespace vennic::cmdline
