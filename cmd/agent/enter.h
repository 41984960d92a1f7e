// The way of an app's owner into the app's container: "shell" runs as the
// app's account (its login path ends there), asks the node through the app
// socket which app it is and that its container be up, greets the owner
// and runs the root entry program through sudo; that program leads to
// "enter", which runs as root, trusts only what sudo says and the user
// database, and replaces itself with podman's exec into the container.
//
// Both print their own refusals (see Refusal in cli.h).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cmd/agent/host.h"

namespace vennic::hosttool {

// The root entry program, run through "sudo" "-n".
inline constexpr std::string_view kEnterProgram = "/usr/lib/vennic/bin/vennic-enter";
// What runs inside the container without a command of the caller's.
inline constexpr std::string_view kDefaultCommand = "command -v bash >/dev/null && exec bash -l; exec sh -l";

// "shell": every word is an argument (handed on to "enter" unchanged).
Status ExecShell(Host& host, const std::string& socket_file, const std::vector<std::string>& args);

// "enter": the terminal type (or "-"), then optionally "-c" and a command.
Status ExecEnter(Host& host, const std::vector<std::string>& args);

// The app's container named from its account's home directory, and
// whether the identifier found there is a valid container name.
std::pair<std::string, bool> ContainerKeyFromHome(std::string_view home);

// The greeting of an interactive login.
std::string Banner(std::string_view name, std::string_view url);

}  // namespace vennic::hosttool
