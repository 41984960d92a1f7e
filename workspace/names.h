// Names of an app's things on the host, all derived from its identifier.
// Pure functions, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vennic::workspace {

// The user-namespace mapping of one app container.
struct IDs {
  int64_t UID = 0;    // first host uid of the range; the app account's uid
  int64_t GID = 0;    // first host gid of the range
  int64_t Count = 0;  // size of the range (65536 for every app)
};

// Side names around a rollback, appended to the app subvolume's path: the
// restored copy being prepared, and the previous live subvolume.
inline constexpr std::string_view kRollbackStaged = ".rollback-staged";
inline constexpr std::string_view kRollbackOld = ".rollback-old";

// "vennic-app-" + id.
std::string ContainerName(std::string_view id);
// The container a base export of the short tag into the apps directory
// reads from: kExportContainerPrefix, the short tag, "-" and 8 hex digits
// of the SHA-256 of the apps directory. Named so that what a killed export
// left is found again (the next export of the tag, the leftover pass), and
// told apart from another installation's on the same host.
inline constexpr std::string_view kExportContainerPrefix = "vennic-base-export-";
std::string ExportContainerName(std::string_view short_tag, std::string_view apps_dir);
// Whether name is an export container of the apps directory, of any tag.
bool IsExportContainerOf(std::string_view name, std::string_view apps_dir);
// The in-container tool on the host (and the login shell of app accounts),
// which app containers and sandboxes mount.
inline constexpr const char* kAppToolPath = "/usr/lib/vennic/bin/vennic-app";
// "vennic-app@" + id.
std::string UnitName(std::string_view id);
// The first uid of the app range (the uid of port 10000): no app account's
// uid is below it.
inline constexpr int64_t kFirstAppUID = 1000000;
// First uid of an ordinary app: kFirstAppUID + (port - 10000) * 65536.
int64_t UIDFor(int64_t port);

// The app identifier of a home directory: the last element of the cleaned
// path, after a trailing "/home/app" is dropped.
std::string IDFromHomeDir(std::string_view path);

}  // namespace vennic::workspace
