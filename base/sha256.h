// SHA-256 of a text, for names that follow their content (image tags,
// configuration hashes).
#pragma once

#include <string>
#include <string_view>

namespace vennic {

// Lowercase hex of the SHA-256 of data (64 digits).
std::string Sha256Hex(std::string_view data);

}  // namespace vennic
