// Standard base64 (RFC 4648 alphabet, with padding), as SSH key bodies,
// DevTools screenshots and the move-spec header carry it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vennic {

// Decodes standard base64 with padding. Anything else (white space and line
// breaks, the URL alphabet, missing or misplaced padding) fails, naming the
// first input byte that does not fit: "illegal base64 data at input byte
// <n>", or "illegal base64 data: the length is not a multiple of 4".
Result<std::string> DecodeBase64(std::string_view in);

// The same, for callers with texts of their own: false on failure.
bool DecodeBase64(std::string_view in, std::string* out);

}  // namespace vennic
