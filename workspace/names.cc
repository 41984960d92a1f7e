/*
 * Joins fixed prefixes with an id or tag and computes a uid by plain arithmetic. The
 * export-container name and its matcher share one suffix helper, so a change there moves both
 * together.
 */
#include "workspace/names.h"

#include "base/path.h"
#include "base/sha256.h"

namespace vennic::workspace {

std::string ContainerName(std::string_view id) { return "vennic-app-" + std::string(id); }

namespace {
std::string ExportSuffix(std::string_view apps_dir) {
  return "-" + Sha256Hex(apps_dir).substr(0, 8);
}
}  // namespace

std::string ExportContainerName(std::string_view short_tag, std::string_view apps_dir) {
  return std::string(kExportContainerPrefix) + std::string(short_tag) + ExportSuffix(apps_dir);
}

bool IsExportContainerOf(std::string_view name, std::string_view apps_dir) {
  const std::string suffix = ExportSuffix(apps_dir);
  // The strict size test rejects an empty tag and keeps prefix and suffix from overlapping: they
  // take 19 + 9 characters, so a match has at least 29.
  return name.size() > kExportContainerPrefix.size() + suffix.size() &&
         name.starts_with(kExportContainerPrefix) && name.ends_with(suffix);
}

std::string UnitName(std::string_view id) { return "vennic-app@" + std::string(id); }

int64_t UIDFor(int64_t port) { return kFirstAppUID + (port - 10000) * 65536; }

std::string IDFromHomeDir(std::string_view path) {
  constexpr std::string_view kSuffix = "/home/app";
  std::string clean = CleanPath(path);
  std::string_view v = clean;
  if (v.size() > 8 && v.ends_with(kSuffix)) {
    // A bare "/home/app" leaves nothing here and gives ".".
    return BaseOf(v.substr(0, v.size() - kSuffix.size()));
  }
  return BaseOf(v);
}

}  // namespace vennic::workspace
