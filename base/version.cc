#include "base/version.h"

#include <fmt/format.h>

namespace vennic {

std::string VersionText(std::string_view release, std::string_view revision,
                        std::string_view built) {
  if (revision.empty()) return std::string(release);
  return fmt::format("{} ({}, built {})", release, revision, built);
}

}  // namespace vennic
