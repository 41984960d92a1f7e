// The state file "log/state" in the app home: one word saying what the
// supervisor is doing, whose modification time is when that state began.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vennic::agent {

inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateCrashed = "crashed";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateStopped = "stopped";

// Writes the state into "<home>/log/state" (the directory made 0755 when
// missing, the file 0644, no line end), every time it is called, also when
// it holds the same word. The file is replaced with a rename, so a reader
// sees the old word or the new one, never a partial file. Its modification
// time is set to `began`.
Status WriteStateFile(const std::string& home, std::string_view state, struct timespec began);

}  // namespace vennic::agent
