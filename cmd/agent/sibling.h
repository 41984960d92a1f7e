// The other programs installed on the host whose names begin "vennic-",
// which the host tool starts in its own place.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cmd/agent/host.h"

namespace vennic::hosttool {

// In this order; the program of a sibling is "vennic-" + its name.
inline constexpr std::array<std::string_view, 3> kSiblings = {"control", "node", "proxy"};

// Replaces this process with the program found on "PATH", its argument
// vector being the found path and args, with our environment. Returns only
// on failure: the program is not installed (naming those siblings that
// are), or the system's error of the exec.
Status ExecSibling(Host& host, const std::string& program, const std::vector<std::string>& args);

// Prints the program's completion candidates for args: runs it with args
// and "--generate-bash-completion", its standard output going to out.
// Prints nothing when the program is missing; its failures are ignored.
void CompleteSibling(Writer& out, const std::string& program, const std::vector<std::string>& args);

}  // namespace vennic::hosttool
