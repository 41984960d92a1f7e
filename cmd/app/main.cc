// vennic-app: the in-container tool, mounted into every app container as
// "/usr/bin/vennic". Its hidden "agent" command is the container's main
// process.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "agent/agent.h"
#include "base/error.h"

namespace {

constexpr const char* kVersion = "0.48.1";

vennic::Status ExecAgent() {
  vennic::agent::Agent::New(vennic::agent::HomeFromEnv())->Run();
  return vennic::Ok();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli("manage this app: deploy it, restart it, read its logs", "vennic");
  cli.set_version_flag("-v,--version", kVersion);
  cli.require_subcommand(1);
  vennic::Status result;
  // Hidden: the supervisor, run by the container recipe.
  cli.add_subcommand("agent", "")->group("")->callback([&] { result = ExecAgent(); });
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  if (!result.ok()) {
    std::fprintf(stderr, "error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
