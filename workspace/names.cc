#include "workspace/names.h"

#include "base/path.h"

namespace vennic::workspace {

std::string ContainerName(std::string_view id) { return "vennic-app-" + std::string(id); }

std::string UnitName(std::string_view id) { return "vennic-app@" + std::string(id); }

int64_t UIDFor(int64_t port) { return kFirstAppUID + (port - 10000) * 65536; }

std::string IDFromHomeDir(std::string_view path) {
  constexpr std::string_view kSuffix = "/home/app";
  std::string clean = CleanPath(path);
  std::string_view v = clean;
  if (v.size() > 8 && v.ends_with(kSuffix)) {
    return BaseOf(v.substr(0, v.size() - kSuffix.size()));
  }
  return BaseOf(v);
}

}  // namespace vennic::workspace
