/*
 * Builds the version text from the release and two macros the build may define, each empty by
 * default.
 */
#include "base/version.h"

#include <fmt/format.h>

#ifndef VENNIC_REVISION
#define VENNIC_REVISION ""
#endif
#ifndef VENNIC_BUILT
#define VENNIC_BUILT ""
#endif

namespace vennic {

std::string VersionText(std::string_view release, std::string_view revision,
                        std::string_view built) {
  // Without a revision the build time is dropped too, even when set.
  if (revision.empty()) return std::string(release);
  return fmt::format("{} ({}, built {})", release, revision, built);
}

std::string BuildVersion() { return VersionText(kRelease, VENNIC_REVISION, VENNIC_BUILT); }

}  // namespace vennic
