/*
 * Hands the command line over to another installed program, or asks that program for its
 * completions. ExecSibling replaces the process through the given host, whereas CompleteSibling
 * runs a child and returns.
 */
#include "cmd/agent/sibling.h"

#include "cmd/agent/cli.h"
#include "system/run/process.h"

namespace vennic::hosttool {

Status ExecSibling(Host& host, const std::string& program, const std::vector<std::string>& args) {
  auto path = host.LookPath(program);
  if (!path.ok()) {
    std::string installed;
    // Reached only on failure. With node and proxy found, the list reads "vennic-node
    // vennic-proxy".
    for (std::string_view s : kSiblings) {
      std::string name = "vennic-" + std::string(s);
      if (!host.LookPath(name).ok()) continue;
      installed += (installed.empty() ? "" : " ") + name;
    }
    if (installed.empty()) return Error::New(program + " is not installed on this machine");
    return Errorf("{} is not installed on this machine (installed: [{}])", program, installed);
  }
  std::vector<std::string> argv = {*path};
  argv.insert(argv.end(), args.begin(), args.end());
  return host.Exec(*path, argv, nullptr);
}

void CompleteSibling(Writer& out, const std::string& program, const std::vector<std::string>& args) {
  auto path = LookPath(program);
  if (!path.ok()) return;
  run::Args argv = {*path};
  argv.insert(argv.end(), args.begin(), args.end());
  // Goes last, after the words typed so far.
  argv.emplace_back(cmdline::kCompletionFlag);
  (void)run::Execute({.args = argv, .output = &out});
}

}  // namespace vennic::hosttool
