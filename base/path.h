// Lexical path helpers: they look at the text only, never at the file system.
#pragma once

#include <string>
#include <string_view>

namespace vennic {

// The usual rules: CleanPath collapses repeated and trailing slashes and
// resolves "." and ".." (".." above the root stays at the root; a relative
// path keeps its leading ".."s); an empty result is ".". DirOf is everything
// before the last element, cleaned; BaseOf is the last element ("." for an
// empty path, "/" for the root).
std::string CleanPath(std::string_view path);
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);

// The path cleaned as an absolute path, whether or not it starts with "/":
// ".." climbs at most to "/", and a trailing "/" is kept only for "/".
std::string CleanAbsolutePath(std::string_view path);

}  // namespace vennic
