// Starting host programs as children of the daemon.
//
// Execute runs a host tool to its end. Every child (started by SpawnChild,
// see spawn.h):
//   - is started with posix_spawn from an argument list (no shell), the
//     program looked up on the search path;
//   - inherits the environment with LC_ALL=C set, so the words callers look
//     for in a tool's output are English, plus the command's own entries;
//   - starts with an empty signal mask and every signal at its default;
//   - leads its own process group, so a time limit or a cancellation kills
//     the whole tree it started (both sides of a pipeline, for example);
//   - gets only descriptors 0, 1 and 2; everything else is closed.
// A command marked `terminal` shares the caller's terminal (see there).
// An argument holding a NUL byte is refused before anything starts.
//
// Safe for concurrent use: each call owns its process and its pipes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/io.h"

namespace vennic::run {

using Args = std::vector<std::string>;

// The error for an empty argument list.
inline const Error ErrNoCommand = Error::Shared("no command given");

// How captured output is collected.
enum class Capture {
  // Standard output and standard error share one pipe: `combined` is exactly
  // what the command printed, in order.
  kCombined,
  // Each has its own pipe: `out` and `err` apart, `combined` both in the
  // order they arrived.
  kSeparate,
};

struct Command {
  Args args{};
  // Standard input; empty when absent.
  Reader* input = nullptr;
  // When set, standard output streams here (with back-pressure) instead of
  // being captured, and only standard error is collected.
  Writer* output = nullptr;
  // When set, standard error is also copied here as it arrives (it is
  // still collected); a failed write to the copy is ignored.
  Writer* error_copy = nullptr;
  // Standard output to /dev/null; only standard error is collected.
  bool discard_output = false;
  Capture capture = Capture::kCombined;
  // When positive, each captured text keeps only the last this many bytes
  // printed, so a command that prints without end holds no more than a few
  // times this in memory.
  size_t keep_last = 0;
  // When positive, the process group is killed once this much time passed.
  Duration timeout{0};
  // When set, the process group is killed as soon as the context ends.
  const Context* context = nullptr;
  // "NAME=value" entries added to the inherited environment, each in place
  // of an inherited entry of the same name. This is how a secret reaches a
  // child without showing on its command line.
  std::vector<std::string> env{};
  // For an interactive program that a person at the caller's terminal
  // uses: the child gets the caller's own standard input, output and error
  // (input, output, discard_output and capture are not used, and nothing is
  // captured). When standard input is the caller's controlling terminal and
  // the caller's process group is in its foreground, the child's group
  // takes the foreground while it runs, so the terminal's keys and signals
  // (Ctrl-C) reach the child and not the caller, and the caller's group
  // gets it back when the child ends. Time limits and cancellation work as
  // for any command. Not for concurrent use with other terminal commands.
  bool terminal = false;
};

struct Outcome {
  // Everything captured (see Capture); standard error alone when standard
  // output went to a writer or to /dev/null.
  std::string combined{};
  std::string out{};
  std::string err{};
  // Ok, or the cause alone: the start failure, "exit status N" (carrying the
  // exit status), "signal: <name>", or, when we killed it, "signal: killed"
  // wrapping ErrDeadlineExceeded or ErrCanceled; a failed input or output
  // stream is reported as itself.
  Status status{};
};

// Runs the command to its end (see above). Never throws.
Outcome Execute(const Command& cmd);

// A program started as the leader of a new session on a new
// pseudo-terminal, which is its controlling terminal and its standard
// input, output and error. The caller owns master (close-on-exec,
// blocking) and must reap pid.
struct TerminalChild {
  int master = -1;
  pid_t pid = -1;
};
// The program is looked up on PATH; env is its whole environment. The
// child gets an empty signal mask, default dispositions and only 0-2.
Result<TerminalChild> StartOnNewTerminal(const Args& args, const std::vector<std::string>& env);

// Our own environment with the "NAME=value" entries of extra in place of
// ours of the same names; extra's entries come last, in their order.
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// The argument list joined by single spaces.
std::string JoinArgs(const Args& args);

// "<args joined> failed: <cause>: <output trimmed>", keeping the cause
// inspectable (exit status, shared errors).
Error CommandError(const Args& args, const Error& cause, std::string_view output);

// Cuts text to its last `keep` bytes; keep 0 leaves it whole.
void KeepTail(std::string* text, size_t keep);

}  // namespace vennic::run
