// Small text helpers of the configuration package.
#pragma once

#include <optional>
#include <string_view>

#include "base/duration.h"

namespace vennic::control::config {

// The text without surrounding Unicode white space.
std::string_view TrimSpace(std::string_view s);

// True when the two texts are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// A grace period as the file writes it (already trimmed, not empty): a day
// count such as "7d" or "-1d", or a duration such as "168h", "1h30m" or
// "0". Nothing when it is neither.
std::optional<Duration> ParseGracePeriod(std::string_view text);

// True when the text is one RFC 5322 mailbox: a bare address
// ("ops@example.com") or a display name followed by the address in angle
// brackets ("Ops Team <ops@example.com>").
bool IsMailbox(std::string_view text);

}  // namespace vennic::control::config
