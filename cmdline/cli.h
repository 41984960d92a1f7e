// What the CLI11 command lines of our programs share: answering bash's
// completion request and running the command that parsing chose.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "cmdline/completion.h"

namespace vennic::cmdline {

// Writes s to standard output and flushes it.
void Print(std::string_view s);

struct RunOptions {
  // Whether "--help" is offered among a command's flags.
  bool complete_help = true;
};

// Runs the program described by cli and gives its exit status.
//
// With kCompletionFlag as the last argument it prints, one a line, what may
// follow the words before it: the visible commands (hidden ones are in the
// empty group), or, once a command has been typed and the last word begins
// with "-", that command's long flags. Otherwise it parses the arguments
// (--help and --version are answered by CLI11 itself), prints the help when
// no command was chosen, and else runs action, which the chosen command's
// callback has set. A parse error (an unknown command or flag, a flag
// without its value, a value that does not convert) and a failure of the
// action are printed on standard error as "error: " and the message, with
// status 1.
int Run(CLI::App& cli, int argc, char** argv, const std::function<Status()>& action,
        RunOptions options = {});

}  // namespace vennic::cmdline
