// The release of the vennic programs and the version text they print.
#pragma once

#include <string>
#include <string_view>

namespace vennic {

inline constexpr const char* kRelease = "0.48.1";

// The release alone, or "<release> (<revision>, built <time>)" when the
// build stamped a revision (cmake -DVENNIC_REVISION=... -DVENNIC_BUILT=...).
std::string VersionText(std::string_view release, std::string_view revision,
                        std::string_view built);

// The version text of this build.
std::string BuildVersion();

}  // namespace vennic
