#include "cmd/agent/enter.h"

#include <re2/re2.h>
#include <unistd.h>

#include <charconv>

#include "appctl/controller.h"
#include "cmd/agent/cli.h"
#include "node/api/api.h"
#include "system/podman/podman.h"
#include "workspace/names.h"

namespace vennic::hosttool {
namespace {

// Drawn in four lines; the last ends in a block of the product colour.
constexpr std::string_view kArt =
    "   __   _____ _ __  _ __  (_) ___\n"
    "   \\ \\ / / _ \\ '_ \\| '_ \\ | |/ __|\n"
    "    \\ V /  __/ | | | | | || | (__\n"
    "     \\_/ \\___|_| |_|_| |_||_|\\___| \x1b[48;2;21;156;176m  \x1b[0m\n";

bool ValidTerminalType(const std::string& term) {
  static const RE2* re = new RE2("^[a-zA-Z0-9._-]{1,32}$");
  return RE2::FullMatch(term, *re);
}

// A decimal uid other than 0.
std::optional<int64_t> CallerUID(const std::string& text) {
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid == 0) return std::nullopt;
  return uid;
}

void Say(Host& host, const std::string& text) { (void)host.Err().Write(text); }

}  // namespace

std::pair<std::string, bool> ContainerKeyFromHome(std::string_view home) {
  std::string id = workspace::IDFromHomeDir(home);
  return {workspace::ContainerName(id), podman::ValidName(id)};
}

std::string Banner(std::string_view name, std::string_view url) {
  std::string b = "\n" + std::string(kArt) + "\n";
  b += fmt::format("  You are inside the container of your vennic app \"{}\".\n", name);
  b += "  It is yours alone: your own filesystem, processes and ports.\n\n";
  b += fmt::format("  App:    {}\n  URL:    {}\n", name, url);
  b += "  Files:  /home/app (upload with scp/rsync, or via the REST API)\n\n";
  b += "  Configure the app in vennic.yml (mode: static, or mode: app with run:), then:\n\n";
  for (std::string_view line : {"vennic deploy      apply vennic.yml and (re)start the app",
                                "vennic start/stop  start or stop the app (container stays up)",
                                "vennic restart     restart the app (fast)",
                                "vennic poweroff    stop the container; poweron/reboot to bring it back",
                                "vennic status      is it running?", "vennic logs -f     watch its output"}) {
    b += "    " + std::string(line) + "\n";
  }
  b += "\n  \"vennic guide\" explains the rest (where files go, what is installed).\n";
  b += "  README.md is this app's own file: what it is, and what you changed.\n\n";
  return b;
}

Status ExecShell(Host& host, const std::string& socket_file, const std::vector<std::string>& args) {
  appctl::Controller ctl(socket_file);
  auto self = ctl.Self();
  if (!self.ok()) {
    Say(host, fmt::format("vennic: cannot identify app: {}\n", self.error().message()));
    return Refusal("");
  }
  if (auto up = ctl.Ensure(); !up.ok()) {
    if (up.error().Is(appctl::ErrAppPoweredOff)) {
      Say(host, fmt::format("vennic: {} is powered off. Power it on first (from the dashboard, or `vennic control "
                            "app power on {}`).\n",
                            self->name, self->name));
    } else {
      Say(host, fmt::format("vennic: cannot start workspace for {}: {}\n", self->name, up.error().message()));
    }
    return Refusal("");
  }
  if (host.IsTerminal(STDIN_FILENO) && args.empty()) (void)host.Out().Write(Banner(self->name, self->url));

  std::string term = host.Getenv("TERM");
  std::vector<std::string> argv = {"sudo", "-n", std::string(kEnterProgram), term.empty() ? "-" : term};
  argv.insert(argv.end(), args.begin(), args.end());
  auto sudo = host.LookPath("sudo");
  if (!sudo.ok()) return Wrapf(sudo.error(), "sudo not found");
  return host.Exec(*sudo, argv, nullptr);
}

Status ExecEnter(Host& host, const std::vector<std::string>& args) {
  if (host.EffectiveUID() != 0) return Refusal("vennic enter must run as root (via sudo)");
  auto uid = CallerUID(host.Getenv("SUDO_UID"));
  if (!uid) return Refusal("vennic enter must be called through sudo by an app user");
  auto user = host.LookupUID(*uid);
  if (!user) return Refusal("cannot resolve the calling user");
  if (!api::ValidName(user->name)) return Refusal("not an app user");
  auto [container, ok] = ContainerKeyFromHome(user->home);
  if (!ok) return Refusal("cannot resolve the app container");

  std::vector<std::string> argv = {"podman", "exec", "--interactive"};
  if (host.IsTerminal(STDIN_FILENO)) argv.emplace_back("--tty");
  if (!args.empty() && ValidTerminalType(args[0])) argv.insert(argv.end(), {"--env", "TERM=" + args[0]});
  argv.insert(argv.end(), {container, "/bin/sh", "-lc"});
  argv.emplace_back(args.size() >= 3 && args[1] == "-c" ? args[2] : std::string(kDefaultCommand));

  auto podman = host.LookPath("podman");
  if (!podman.ok()) return Wrapf(podman.error(), "podman not found");
  const std::vector<std::string> env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                        "HOME=/root"};
  return host.Exec(*podman, argv, &env);
}

}  // namespace vennic::hosttool
