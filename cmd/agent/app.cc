/*
 * Builds the command table of the host tool and runs it on the process's arguments. Main makes the
 * table over the system host, lets the application pick and run a command, and turns the status
 * into an exit code, with the host's error stream for the message. The shell, enter and assistant
 * commands call functions of their own, while the sibling commands and the old alias share one
 * helper that starts another program. Actions hold the host by reference, so it must outlive the
 * application.
 */
#include "cmd/agent/app.h"

#include "appctl/controller.h"
#include "cmd/agent/assistant.h"
#include "cmd/agent/enter.h"
#include "cmd/agent/sibling.h"

namespace vennic::hosttool {
namespace {

// Works on a copy, because the prefix belongs to a closure and must stay as it is: {"app"} and
// {"list", "-a"} give {"app", "list", "-a"}.
std::vector<std::string> Concat(const std::vector<std::string>& prefix, const std::vector<std::string>& rest) {
  std::vector<std::string> all = prefix;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// A command that runs the sibling program with the prefix words before its
// own and asks the program for its completions the same way. A note, when
// there is one, goes to standard error before the program runs.
Command SiblingCommand(Host& host, std::string name, std::string usage, std::string program,
                       std::vector<std::string> prefix = {}, std::string note = "") {
  // Flags are not parsed here, so words such as --json or --help reach the sibling. The closures
  // copy program and prefix because they run after this function has returned.
  return {.name = std::move(name),
          .usage = std::move(usage),
          .skip_flag_parsing = true,
          .action = [&host, program, prefix, note](const Invocation& inv) {
            // Has to come before the exec, which does not return when it succeeds. A failed write
            // of the note does not stop the command.
            if (!note.empty()) (void)host.Err().Write(note);
            return ExecSibling(host, program, Concat(prefix, inv.args));
          },
          .complete = [program, prefix](Writer& out, const std::vector<std::string>& typed) {
            // The prefix is needed here too: completing "apps li" asks the sibling about "app li".
            // The note is left out.
            CompleteSibling(out, program, Concat(prefix, typed));
          }};
}

}  // namespace

Application New(const std::string& version, Host& host) {
  Application app;
  app.name = "vennic";
  app.usage = "self-hosted mini-app platform: isolated apps with SSH access, subdomains and TLS";
  app.version = version;

  // Words such as -c belong to the shell being started, so they must not be parsed as flags of
  // this tool.
  app.commands.push_back({.name = "shell", .hidden = true, .skip_flag_parsing = true, .action = [&host](const Invocation& inv) {
                            return ExecShell(host, std::string(appctl::kHostSocket), inv.args);
                          }});
  app.commands.push_back({.name = "enter", .hidden = true, .skip_flag_parsing = true,
                          .action = [&host](const Invocation& inv) { return ExecEnter(host, inv.args); }});

  Command assistant{
      .name = "assistant",
      .usage = "run one assistant turn via the sandboxed Claude Max backend (debug)",
      .args_usage = "<app> [prompt]",
      .flags = {{.name = "config", .alias = "c", .default_value = std::string(kControlConfig), .usage = "control config file"},
                {.name = "shell", .is_switch = true,
                 .usage = "drop into a shell in the sandbox instead of running claude (debugging)"},
                {.name = "raw", .is_switch = true, .usage = "print raw event fields instead of a pretty summary"}},
      .action = [&host](const Invocation& inv) {
        // Flags are parsed for this command, so what is left in the arguments is the app and the
        // prompt.
        AssistantOptions opts{.config = inv.Text("config"), .shell = inv.Switch("shell"), .raw = inv.Switch("raw")};
        return ExecInternalAssistant(opts, inv.args, host.Out(), host.Err());
      }};
  app.commands.push_back({.name = "internal", .usage = "internal debug commands (not for app owners)", .hidden = true,
                          .subcommands = {std::move(assistant)}});

  Command apps = SiblingCommand(host, "apps", "Deprecated: use `vennic control app ...`", "vennic-control", {"app"},
                                "note: `vennic apps` moved to `vennic control app`; this alias will go away\n");
  // The helper makes visible commands, so the alias is hidden afterwards; it still runs when
  // typed.
  apps.hidden = true;
  app.commands.push_back(std::move(apps));

  for (std::string_view s : kSiblings) {
    std::string program = "vennic-" + std::string(s);
    // The program name is passed as a copy, not moved, because the usage text in the same call
    // reads it too.
    app.commands.push_back(SiblingCommand(host, std::string(s),
                                          "Run a " + program + " command (execs /usr/bin/" + program + ")", program));
  }
  return app;
}

int Main(int argc, char** argv, const std::string& version) {
  Host& host = SystemHost();
  Application app = New(version, host);
  // Skips the program's own name. With an argc of 0 there is none, and the offset of 0 keeps the
  // range empty instead of reversed.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ExitStatus(app.Run(args, host.Out()), host.Err());
}

}  // namespace vennic::hosttool
