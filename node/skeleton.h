// The starter files of a new app that was not forked from another one.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace vennic::node {

// The placeholder page served by a new app ("public/index.html").
std::string_view PlaceholderPage();

// The README of a new app with its name, URL and the tools text filled in.
std::string SkeletonReadme(std::string_view name, std::string_view url, std::string_view tools);

// Path relative to the app home -> content. A chat workspace gets only
// ".hushlogin"; every other kind also the configuration stub, the
// placeholder page and the README.
std::map<std::string, std::string> skeletonFiles(std::string_view name, std::string_view url,
                                                 std::string_view tools, std::string_view kind);

}  // namespace vennic::node
