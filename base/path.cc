/*
 * Cleans and splits slash-separated paths. DirOf and CleanAbsolutePath only prepare their input
 * and leave the work to CleanPath, while BaseOf cuts the text itself and resolves no dots.
 */
#include "base/path.h"

#include <vector>

namespace vennic {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A kept ".." cannot be cancelled by the next one, so "../../a" keeps both, while "../a/.."
      // drops only the a and gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string DirOf(std::string_view path) {
  auto i = path.rfind('/');
  // The slash stays in dir so that "/x" yields "/"; without it the empty rest would clean to ".".
  std::string_view dir = i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1);
  return CleanPath(dir);
}

std::string BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  return std::string(path);
}

std::string CleanAbsolutePath(std::string_view path) {
  std::string rooted = "/";
  // A path that already starts with "/" now has two, which CleanPath collapses by skipping the
  // empty element.
  rooted += path;
  return CleanPath(rooted);
}

}  // namespace vennic
