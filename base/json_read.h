// Reading JSON that comes from outside: request and reply bodies, protocol
// messages, tool output, stored settings.
//
// The readers take time linear in the input and refuse a value nested
// deeper than kMaxJSONDepth. Key order and repeated keys read as nlohmann's
// own parser has them: a repeated key keeps its first place and its last
// value. Pure functions; safe to call from any thread.
#pragma once

#include <cstddef>
#include <istream>

#include "base/json.h"

namespace vennic {

// The deepest nesting of arrays and objects that any JSON read from outside
// may have: far above any record, far below what a recursive copy, compare
// or dump of the value could not stand.
inline constexpr size_t kMaxJSONDepth = 512;

// ParseJSON (json.h) reads the whole text as one document: anything after
// it but white space, a NUL byte included, fails it with "invalid JSON"; too
// deep a value fails it with a text naming the depth.

// Reads the first JSON value off in, taking no more of it than that value
// needs; what follows is not looked at. The error is the parser's own
// description of the first fault, or a text naming the depth.
Result<Json> ReadJSONValue(std::istream& in);

}  // namespace vennic
