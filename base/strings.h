// Small helpers over text that every layer uses.
#pragma once

#include <string_view>

namespace vennic {

// The ASCII white space of C's isspace: space, \t, \n, \v, \f and \r.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// s without the leading and trailing characters found in space.
std::string_view TrimSpace(std::string_view s, std::string_view space = kAsciiSpace);

}  // namespace vennic
