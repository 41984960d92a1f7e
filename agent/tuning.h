// Build tuning for containers with little memory: the Go compiler is told
// to build one package at a time and to keep its heap small.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vennic::agent {

inline constexpr const char* kCgroupMemoryMax = "/sys/fs/cgroup/memory.max";

// The container's memory limit in bytes from the cgroup file (trimmed
// decimal); 0 when the file cannot be read or holds no number ("max").
int64_t ContainerMemLimitBytes(const std::string& path = kCgroupMemoryMax);

// The entries to append to the build step's environment: none unless the
// limit is between 1 byte and 768 MiB; then GOFLAGS=-p=1, GOGC=30 and
// GOMEMLIMIT=<80% of the limit in MiB, at least 64>MiB, each left out when
// the environment already names it (even with an empty value).
std::vector<std::string> GoBuildTuning(int64_t limit_bytes, const std::vector<std::string>& env);

}  // namespace vennic::agent
