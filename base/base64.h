// Standard base64 (RFC 4648 alphabet, with padding), as SSH key bodies and
// DevTools screenshots carry it.
#pragma once

#include <string>
#include <string_view>

namespace vennic {

// Decodes standard base64 with padding; false on anything else (white
// space, the URL alphabet, missing or misplaced padding).
bool DecodeBase64(std::string_view in, std::string* out);

}  // namespace vennic
