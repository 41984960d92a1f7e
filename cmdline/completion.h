// How bash asks our programs for completions, shared by the command lines
// built on CLI11 and by the host tool's own, so it pulls in no parser.
#pragma once

namespace vennic::cmdline {

// The last argument with which bash asks a program for its completions.
inline constexpr const char* kCompletionFlag = "--generate-bash-completion";

}  // namespace vennic::cmdline
