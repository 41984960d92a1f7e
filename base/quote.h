// Double-quoted, escaped strings in the form our messages use for %q:
// printable text kept, \a \b \f \n \r \t \v \\ \" escaped, other control
// bytes and invalid UTF-8 as \xNN, unprintable code points as \uNNNN or
// \UNNNNNNNN.
#pragma once

#include <string>
#include <string_view>

namespace vennic {

std::string Quote(std::string_view s);

// True when the code point is printable (letters, marks, numbers,
// punctuation, symbols, and the ASCII space).
bool IsPrintRune(char32_t r);

// Decodes one UTF-8 sequence at s[i]; returns the code point and sets len.
// Invalid or truncated input gives U+FFFD with len 1.
char32_t DecodeRune(std::string_view s, size_t i, size_t* len);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace vennic
