/*
 * Trims by narrowing the view without copying, so the result lasts only as long as the text behind
 * s.
 */
#include "base/strings.h"

namespace vennic {

std::string_view TrimSpace(std::string_view s, std::string_view space) {
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

}  // namespace vennic
