/*
 * Runs a CLI11 program from its arguments to its exit status. Run answers a completion request
 * first, because an unfinished command line may not parse; otherwise it parses, then calls the
 * action and prints its error, if any. Parse errors are left to CLI11, which prints them and picks
 * the status.
 */
#include "cmd/util/cli.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vennic::cmdutil {

void Print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

namespace {

void Complete(CLI::App& cli, const std::vector<std::string>& typed, const RunOptions& options) {
  std::vector<CLI::App*> commands = cli.get_subcommands({});
  CLI::App* cmd = nullptr;
  // The first typed word that names a subcommand decides, so words before it that match nothing
  // are passed over.
  for (const std::string& word : typed) {
    for (CLI::App* sub : commands) {
      if (sub->get_name() == word) cmd = sub;
    }
    if (cmd != nullptr) break;
  }
  if (cmd == nullptr) {
    for (const CLI::App* sub : commands) {
      // CLI11 hides a subcommand whose group is empty from help, and completion hides it too.
      if (!sub->get_group().empty()) Print(sub->get_name() + "\n");
    }
    return;
  }
  if (typed.empty() || !typed.back().starts_with("-")) return;
  for (const CLI::Option* opt : cmd->get_options()) {
    for (const std::string& name : opt->get_lnames()) {
      if (name != "help" || options.complete_help) Print("--" + name + "\n");
    }
  }
}

}  // namespace

int Run(CLI::App& cli, int argc, char** argv, const std::function<Status()>& action,
        RunOptions options) {
  if (argc >= 2 && std::string_view(argv[argc - 1]) == kCompletionFlag) {
    Complete(cli, std::vector<std::string>(argv + 1, argv + argc - 1), options);
    return 0;
  }
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  // Tested after parsing, since subcommand callbacks may fill it in then.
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

}  // namespace vennic::cmdutil
