// Small file-system steps shared by the storage services. Every descriptor
// is opened with O_CLOEXEC. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"

namespace vennic::workspace {

// True when something (anything, even a dangling link) stands at path.
bool PathExists(const std::string& path);

// Creates path and its missing parents with mode (before the umask); an
// existing directory is fine. Errors read "mkdir <path>: <cause>".
Status MkdirAll(const std::string& path, mode_t mode);

// Writes data to path (created with mode, truncated when it exists).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// The names in a directory, without "." and "..", in byte order.
Result<std::vector<std::string>> ReadDirNames(const std::string& path);

// dir + "/" + name, without doubling a slash.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace vennic::workspace
