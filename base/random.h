// Random identifiers from the system's cryptographic random source.
// A failing source is not recoverable: the process stops.
#pragma once

#include <cstddef>
#include <string>

namespace vennic {

// n random bytes.
std::string RandomBytes(size_t n);
// 2n lowercase hexadecimal digits from n random bytes, high half first.
std::string RandomHex(size_t nbytes);
// The identifier of records and apps: 12 lowercase hex digits from 6 bytes.
inline std::string RandomID() { return RandomHex(6); }

// Lowercase hexadecimal form of arbitrary bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace vennic
