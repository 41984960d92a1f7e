// The host tool `vennic`: its command table and entry point.
//
// Commands, in order: the hidden "shell" and "enter" (an app account's way
// into its container), the hidden "internal" with "assistant" (operators),
// the hidden, deprecated "apps" alias, and one command per sibling program
// ("control", "node", "proxy"), which runs that program with every word
// that follows.
#pragma once

#include <string>
#include <string_view>

#include "cmd/agent/cli.h"
#include "cmd/agent/host.h"

namespace vennic::hosttool {

// The application, acting on host.
Application New(const std::string& version, Host& host);

// The program: builds the application and runs it on the process's
// arguments; the exit status.
int Main(int argc, char** argv, const std::string& version);

}  // namespace vennic::hosttool
