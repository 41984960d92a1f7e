/*
 * Builds the command line and carries out the chosen subcommand. In Main each subcommand gets a
 * callback that merely stores a function in `action`, which is then handed to cmdline::Run
 * together with the parser. The owner's commands open a fresh controller on the container socket,
 * make their calls and print the answer, while "logs -f", "static", "agent" and "mcp" work without
 * that pattern. Failures travel back as a Status and are not printed here.
 */
#include "appcli/commands.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "appcli/guide.h"
#include "appcli/mcp.h"
#include "appctl/controller.h"
#include "appctl/static.h"
#include "base/error.h"
#include "base/quote.h"
#include "cmdline/cli.h"
#include "system/run/spawn.h"

namespace vennic::appcli {

namespace {

using cmdline::Print;

appctl::Controller Ctl() { return appctl::Controller(std::string(appctl::kContainerSocket)); }

// Prints only once both calls have succeeded. Deploy goes first, so the name and URL shown are
// those read after it.
Status ExecDeploy() {
  auto ctl = Ctl();
  VN_ASSIGN_OR_RETURN(std::string msg, ctl.Deploy());
  VN_ASSIGN_OR_RETURN(appctl::SelfInfo self, ctl.Self());
  Print(fmt::format("App {}: {}\nURL: {}\n", self.name, msg, self.url));
  Print("Check \"vennic status\" and \"vennic logs\" if the app does not respond.\n");
  return Ok();
}

// Takes the controller method as a member pointer, so the six start, stop and power commands share
// one body. The message is expected to complete the sentence: "restarted" prints as "App
// restarted."
Status LifecycleCmd(Result<std::string> (appctl::Controller::*op)()) {
  auto ctl = Ctl();
  VN_ASSIGN_OR_RETURN(std::string msg, (ctl.*op)());
  Print("App " + msg + ".\n");
  return Ok();
}

Status ExecStatus() {
  auto ctl = Ctl();
  VN_ASSIGN_OR_RETURN(std::string out, ctl.Status());
  // Printed as received: no line feed is added, so "running" leaves the cursor on the same line.
  Print(out);
  return Ok();
}

// Runs argv with our standard descriptors and waits for it.
Status RunAttached(const std::vector<std::string>& args) {
  run::Spawn spec{.args = args, .group = run::Spawn::Group::kSame, .as_part_of_us = true};
  auto started = run::SpawnChild(spec);
  if (!started.ok()) return Wrapf(started.error(), "exec: {}", Quote(args[0]));
  const pid_t pid = *started;
  int status = 0;
  // A handled signal can interrupt waitpid while the child still runs. Without the retry on EINTR
  // we would return early and leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::Sys("waitpid", errno);
  }
  // The signal is named as strsignal gives it here ("signal: Killed"),
  // unlike ExitText: a text people read after "vennic logs -f".
  if (WIFSIGNALED(status)) return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  // An exit status of 0 falls through to Ok; another one becomes the error, worded by ExitText.
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error::New(run::ExitText(status));
  return Ok();
}

// Two separate sources: without follow the lines come from the daemon through the controller, with
// follow from the log file under $HOME, and the daemon is not asked at all.
Status ExecLogs(bool follow, int lines) {
  if (!follow) {
    auto ctl = Ctl();
    VN_ASSIGN_OR_RETURN(std::string out, ctl.Logs(lines));
    Print(out);
    return Ok();
  }
  const char* home = std::getenv("HOME");
  std::string path = std::string(home == nullptr ? "" : home);
  // An unset and an empty HOME are treated alike and give a path relative to the current
  // directory. HOME=/srv/a gives /srv/a/log/app.log.
  path = path.empty() ? "log/app.log" : path + "/log/app.log";
  struct stat st {};
  // Checked up front because "tail -F" keeps retrying a missing file, so the user would sit
  // waiting instead of getting an error.
  if (::stat(path.c_str(), &st) != 0) {
    return Error::New("cannot follow: no agent log file yet; try \"vennic logs\" without -f");
  }
  // tail writes to the same descriptor directly, so text still held in our stdio buffer would
  // otherwise come out after its output.
  std::fflush(stdout);
  // -F follows the name rather than the open file, so the output goes on when the log is replaced
  // by a new file.
  return RunAttached({"tail", "-n", std::to_string(lines), "-F", path});
}

Status ExecInfo() {
  auto ctl = Ctl();
  VN_ASSIGN_OR_RETURN(appctl::SelfInfo self, ctl.Self());
  Print(fmt::format(
      "App:  {}\nURL:  {}\nPort: {} (a \"run:\" app must listen on 0.0.0.0:$PORT inside the "
      "container)\n",
      self.name, self.url, self.port));
  return Ok();
}

Status ExecGuide() {
  auto ctl = Ctl();
  auto self = ctl.Self();
  // Wrapped so that the user learns what the failed call was for; the guide cannot be filled in
  // without the name, URL and port.
  if (!self.ok()) return Error::Wrap(self.error(), "cannot identify this app");
  Print(GuideText(self->name, self->url, self->port));
  return Ok();
}

// A decimal number with an optional sign and nothing around it; anything
// else (" 18081", "18081x", "") reads as 0.
int PortFromEnv(const char* env) {
  if (env == nullptr) return 0;
  std::string_view s(env);
  // from_chars accepts a minus sign but no plus, so one plus is taken off here: "+80" reads as 80,
  // while "++80" still starts with a plus and reads as 0.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: a number too large for int sets ec, while "18081x" parses without an
  // error and is caught because end stops at the "x".
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// A port of 0 means "not given", so the option wins over $PORT and "--port 0" behaves as if it
// were left out. The directory is opened before the port's range is checked, so a missing public/
// is reported ahead of a port such as 70000.
Status ExecStatic(int port) {
  if (port == 0) port = PortFromEnv(std::getenv("PORT"));
  if (port == 0) return Error::New("no port: pass --port or set $PORT");
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return Error::Wrap(Error::New("$HOME is not defined"), "cannot resolve home directory");
  }
  std::string dir = std::string(home) + "/public";
  auto handler = appctl::StaticHandler::Open(dir);
  if (!handler.ok()) return Error::Wrap(handler.error(), fmt::format("cannot serve {}", dir));
  // Must come before the cast to uint16_t below, which would turn 65536 into 0 and -1 into 65535.
  // Negative values can get this far, since from_chars accepts a minus sign.
  if (port < 0 || port > 65535) return Errorf("listen tcp: address {}: invalid port", port);
  Print(fmt::format("Serving {} on 0.0.0.0:{}\n", dir, port));
  VN_ASSIGN_OR_RETURN(auto server,
                      appctl::StaticServer::Listen(*handler, "0.0.0.0", static_cast<uint16_t>(port)));
  return server->Run();
}

// Adapts the controller to the ToolCaller interface, so that McpServer does not depend on how a
// tool call reaches the daemon.
class SocketTools : public ToolCaller {
 public:
  explicit SocketTools(std::string socket) : ctl_(std::move(socket)) {}
  Result<appctl::ToolResponse> Tool(std::string_view name, std::string_view args) override {
    return ctl_.Tool(name, args);
  }

 private:
  appctl::Controller ctl_;
};

// The server takes the tools and both writers by reference, so they are declared before it and
// outlive it. Standard output carries protocol messages, which is why the server's own reports go
// to standard error.
Status ExecMCP(const std::string& socket) {
  SocketTools tools(socket.empty() ? std::string(appctl::kContainerSocket) : socket);
  FdWriter out(STDOUT_FILENO), err(STDERR_FILENO);
  McpServer server(tools, out, err, kVersion);
  return server.Serve(STDIN_FILENO);
}

Status ExecAgent() {
  agent::Agent::New(agent::HomeFromEnv())->Run();
  return Ok();
}

}  // namespace

int Main(int argc, char** argv) {
  CLI::App cli("manage this app: deploy it, restart it, read its logs", "vennic");
  cli.set_version_flag("-v,--version", kVersion);
  cli.require_subcommand(0, 1);
  // Stays empty when no subcommand is given, which require_subcommand(0, 1) permits.
  std::function<Status()> action;
  // The callback records fn and runs nothing itself, so the command's work starts only when
  // `action` is called. It holds a reference to `action` but its own copy of fn. The returned
  // subcommand lets the caller attach options.
  auto simple = [&](const char* name, const char* usage, std::function<Status()> fn) {
    return cli.add_subcommand(name, usage)->callback([&action, fn] { action = fn; });
  };
  using C = appctl::Controller;
  simple("deploy", "Apply vennic.yml and (re)start the app", ExecDeploy);
  simple("start", "Start the app's run: command (inside a running container)",
         [] { return LifecycleCmd(&C::Start); });
  simple("stop", "Stop the app's run: command, leaving the container running",
         [] { return LifecycleCmd(&C::Stop); });
  simple("restart", "Restart the app's run: command (fast; no container recreate)",
         [] { return LifecycleCmd(&C::Restart); });
  simple("poweron", "Start the app's container", [] { return LifecycleCmd(&C::PowerOn); });
  simple("poweroff", "Stop the app's container, and keep it off across reboots",
         [] { return LifecycleCmd(&C::PowerOff); });
  simple("reboot", "Reboot the app's container", [] { return LifecycleCmd(&C::Reboot); });
  simple("status", "Show the app's service status", ExecStatus);

  // The lambda below captures these by reference and reads them when the action runs, so it sees
  // the parsed values, not the ones set here. They have to live until cmdline::Run returns; the
  // same goes for port and socket.
  bool follow = false;
  int lines = 100;
  CLI::App* logs = simple("logs", "Show the app's logs", [&] { return ExecLogs(follow, lines); });
  logs->add_flag("-f,--follow", follow, "follow the log output");
  logs->add_option("-n,--lines", lines, "number of lines to show")->default_val(100);

  simple("info", "Show the app's name, URL and port", ExecInfo);
  simple("guide", "Explain how apps work on this host", ExecGuide);

  int port = 0;
  CLI::App* stat = simple("static",
                          "Serve the app's public/ directory over HTTP (used by \"mode: static\" apps)",
                          [&] { return ExecStatic(port); });
  stat->add_option("-p,--port", port, "port to listen on; defaults to $PORT");

  // An empty group name hides a subcommand from the help text; it can still be run by name.
  simple("agent", "", ExecAgent)->group("");
  std::string socket;
  CLI::App* mcp = simple("mcp",
                         "Serve vennic's app tools over MCP (used by the sandboxed assistant backend)",
                         [&] { return ExecMCP(socket); });
  mcp->group("");
  mcp->add_option("--socket", socket, "daemon socket path; defaults to the standard location");

  return cmdline::Run(cli, argc, argv, action, {.complete_help = false});
}

}  // namespace vennic::appcli
