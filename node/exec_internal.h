// The pieces of exec, terminals and logs that stand on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "node/api/agent.h"
#include "system/run/process.h"

namespace vennic::node {

// Exec output beyond this many bytes is cut, keeping its end.
inline constexpr size_t kExecOutputCap = 262144;

// The output whole when it fits the cap; else a notice line and the last
// kExecOutputCap bytes (a multi-byte character may be split). Sets
// *truncated accordingly.
std::string CapOutput(std::string output, bool* truncated);

// 0 for success, the exit status of a process that ended with one, else -1
// (killed by a signal, or never started).
int64_t ExitCode(const vennic::Status& status);

// The whole seconds of an exec's time limit: 60 for none (zero or less),
// at most 300, at least 1.
int64_t ExecLimitSeconds(Duration limit);

// The last `lines` lines of text (a final line feed dropped first), joined
// by line feeds and ended with one; a count of zero or less gives "\n".
std::string TailLines(std::string_view text, int64_t lines);

// The whole environment of an app account's terminal: PATH, HOME, USER,
// LOGNAME, SHELL, TERM=xterm-256color and the daemon's LANG when it has
// one; nothing else of the daemon's own.
std::vector<std::string> TerminalEnvironment(const std::string& user, const std::string& home);

// Starts args on a new pseudo-terminal, the child leading a session of its
// own with that terminal as its controlling terminal, with exactly the
// environment env.
Result<std::unique_ptr<api::TerminalSession>> StartTerminal(const run::Args& args,
                                                            const std::vector<std::string>& env);

}  // namespace vennic::node
