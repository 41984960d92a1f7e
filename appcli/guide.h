// The "guide" command's explanation of how apps work on this host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vennic::appcli {

// The guide for the app with this name, URL and port.
std::string GuideText(std::string_view name, std::string_view url, int64_t port);

// Splits text into words at runs of white space and fills lines of at most
// width characters (a longer word stands alone); lines are joined by a line
// feed and the indent.
std::string Wrap(std::string_view text, size_t width, std::string_view indent);

// The documentation address for an app URL: "https://" and the host without
// its first label, then "/docs"; "the vennic web app" when the URL is not
// https or has no "." after the scheme.
std::string DocsURL(std::string_view app_url);

// The sentence naming the preinstalled tools of the workspace.
extern const char* const kToolchainSentence;

}  // namespace vennic::appcli
