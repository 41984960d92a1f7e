// The command-line model of the host tool: an application with a table of
// commands, each with its usage text, flags and action, the built-in help
// and version flags, and shell completion.
//
// Flags follow the usual rules of the platform's tools: "-name" and
// "--name" are the same flag, a value follows as the next word or after
// "=", flag parsing stops at the first word that is not a flag and after
// "--", and a command may turn flag parsing off so that every word after
// its name is an argument. When the last word is
// "--generate-bash-completion", the program prints the candidates for the
// words typed before it instead of running anything.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "cmdline/completion.h"

namespace vennic::hosttool {

// The refusal of a command that prints its own message: the entry point
// prints the text (nothing when it is empty) and a line end on standard
// error, without the "error: " prefix, and ends with status 1.
inline const Error ErrRefused = Error::Shared("refused");
Error Refusal(std::string text);

struct Flag {
  std::string name{};
  std::string alias{};  // a one-letter short name, or empty
  bool is_switch = false;
  std::string default_value{};  // of a text flag
  std::string usage{};
};

// What a command's action is given.
struct Invocation {
  std::vector<std::string> args;              // the words after the flags
  std::map<std::string, std::string> values;  // every flag by name; switches hold "true" or "false"

  bool Switch(const std::string& name) const;
  std::string Text(const std::string& name) const;
};

using Completer = std::function<void(Writer& out, const std::vector<std::string>& typed)>;

struct Command {
  std::string name{};
  std::string usage{};
  std::string args_usage{};  // shown after the options in the command's help
  bool hidden = false;
  bool skip_flag_parsing = false;
  std::vector<Flag> flags{};
  std::vector<Command> subcommands{};
  // Empty for a command that only groups its subcommands.
  std::function<Status(const Invocation&)> action{};
  // Empty for the default: the flags once a "-" is being typed, else the
  // visible subcommands.
  Completer complete{};
};

struct Application {
  std::string name{};
  std::string usage{};
  std::string version{};
  std::vector<Command> commands{};

  // Runs the program on its arguments (without the program's own name):
  // help and version go to out; a failure is the error of the command (or
  // of the command line).
  Status Run(const std::vector<std::string>& args, Writer& out) const;
};

// Prints the result of Run the way the entry point does: nothing on
// success, a refusal's own text, or "error: " and the message, on err; the
// exit status.
int ExitStatus(const Status& st, Writer& err);

}  // namespace vennic::hosttool
