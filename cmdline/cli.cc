/*
 * Drives a CLI11 program and rewrites its parse errors in the program's own wording. Run handles
 * completion before parsing, lets CLI11 answer help and version, and sends real mistakes through
 * UsageError, which uses the exception type and the parser's state to choose a message. The action
 * runs only after a successful parse, and its failure is printed in the same "error: " form with
 * status 1.
 */
#include "cmdline/cli.h"

#include <cstdio>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "cmdline/usage.h"

namespace vennic::cmdline {

// Writes by length, so the text needs no terminating null, and flushes at once.
void Print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

namespace {

void Complete(CLI::App& cli, const std::vector<std::string>& typed, const RunOptions& options) {
  // The empty filter asks CLI11 for every defined subcommand; the call without arguments, used in
  // Deepest, returns only those that were parsed.
  std::vector<CLI::App*> commands = cli.get_subcommands({});
  CLI::App* cmd = nullptr;
  for (const std::string& word : typed) {
    for (CLI::App* sub : commands) {
      if (sub->get_name() == word) cmd = sub;
    }
    if (cmd != nullptr) break;
  }
  if (cmd == nullptr) {
    for (const CLI::App* sub : commands) {
      if (!sub->get_group().empty()) Print(sub->get_name() + "\n");
    }
    return;
  }
  // After a subcommand, flags are offered only once the last word begins with a dash; otherwise
  // nothing is printed.
  if (typed.empty() || !typed.back().starts_with("-")) return;
  for (const CLI::Option* opt : cmd->get_options()) {
    for (const std::string& name : opt->get_lnames()) {
      if (name != "help" || options.complete_help) Print("--" + name + "\n");
    }
  }
}

// The command that parsing reached: the program or its chosen subcommand.
const CLI::App* Deepest(const CLI::App& cli) {
  const CLI::App* app = &cli;
  for (auto subs = app->get_subcommands(); !subs.empty(); subs = app->get_subcommands()) app = subs.front();
  return app;
}

// The word of argv, from the end, that names opt ("-c" or "--config").
std::string TypedName(const CLI::Option& opt, int argc, char** argv) {
  // Returns the word as typed, so the message for "serve -c" names -c although CLI11 reports
  // --config. The scan skips argv[0].
  for (int i = argc - 1; i > 0; --i) {
    std::string_view w = argv[i];
    if (!w.starts_with("-")) continue;
    // FlagText leaves one leading dash, and CLI11 stores names without dashes, so that one is cut
    // before comparing.
    std::string name = FlagText(w).substr(1);
    for (const auto& names : {opt.get_snames(), opt.get_lnames()}) {
      for (const std::string& n : names) {
        if (n == name) return std::string(w);
      }
    }
  }
  return opt.get_name();
}

// What a mistyped command line gets, in the words the host tool uses.
std::string UsageError(const CLI::App& cli, const CLI::ParseError& e, int argc, char** argv) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    const CLI::App* app = Deepest(cli);
    std::vector<std::string> extra = app->remaining();
    if (!extra.empty()) {
      const std::string& w = extra.front();
      // A lone "-" is too short to be a flag and is treated as an ordinary word.
      if (w.size() >= 2 && w[0] == '-') return UnknownFlagText(w);
      // Parsing never left the top level, so the stray word stood where a command was expected.
      if (app == &cli) return UnknownCommandText(w);
      return fmt::format("unexpected argument {} for {}", Quote(w), Quote(app->get_name()));
    }
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && what.ends_with(" missing")) {
    // "--config: 1 required TEXT missing"
    std::string flag = what.substr(0, what.find(':'));
    // A name that cannot be looked up falls through to CLI11's own text at the end.
    if (const CLI::Option* opt = Deepest(cli)->get_option_no_throw(flag)) {
      return FlagNeedsArgumentText(TypedName(*opt, argc, argv));
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // "Could not convert: --port = abc"
    constexpr std::string_view kPrefix = "Could not convert: ";
    // For "Could not convert: --port = abc", eq is 25: the value starts at 28, and the flag is the
    // 6 characters after the 19 of the prefix.
    size_t eq = what.find(" = ");
    if (what.starts_with(kPrefix) && eq != std::string::npos) {
      return fmt::format("invalid value {} for flag {}: parse error", Quote(what.substr(eq + 3)),
                         FlagText(what.substr(kPrefix.size(), eq - kPrefix.size())));
    }
  }
  return what;
}

}  // namespace

// The action is taken by reference and may be empty on entry, because the callbacks that set it
// run inside cli.parse. A copy made at the call would stay empty and lead to the help text.
int Run(CLI::App& cli, int argc, char** argv, const std::function<Status()>& action,
        RunOptions options) {
  if (argc >= 2 && std::string_view(argv[argc - 1]) == kCompletionFlag) {
    Complete(cli, std::vector<std::string>(argv + 1, argv + argc - 1), options);
    return 0;
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help and version are answered by CLI11 itself; a mistake is ours.
    if (e.get_exit_code() == 0) return cli.exit(e);
    std::fprintf(stderr, "error: %s\n", UsageError(cli, e, argc, argv).c_str());
    return 1;
  }
  if (!action) {
    Print(cli.help());
    return 0;
  }
  Status result = action();
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vennic::cmdline
