// Percent escapes as URLs use them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vennic {

// The value of a hexadecimal digit, or -1.
int HexDigit(char c);

// %XX escapes decoded, and "+" as a space when plus_is_space (query
// strings). Fails on the first malformed escape: "invalid URL escape %q".
Result<std::string> PercentDecode(std::string_view s, bool plus_is_space = false);

}  // namespace vennic
