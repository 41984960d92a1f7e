// The command line of vennic-app ("vennic" inside app containers): the
// owner's commands, which act on the app through the app socket, the guide,
// the static file server, and the hidden supervisor and MCP server.
#pragma once

#include <string>

#include "base/version.h"

namespace vennic::appcli {

// The plain version of the program.
inline constexpr const char* kVersion = kRelease;

// Runs the program; the exit status. Errors are printed on standard error
// as "error: " and their text, with status 1.
int Main(int argc, char** argv);

}  // namespace vennic::appcli
