// The program as a real process: its command table, and the dispatch to
// sibling programs, which stand-ins on "PATH" answer by printing the
// argument vector they were started with.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

#include "agent/testing/process.h"
#include "appctl/testing/socket.h"
#include "cmd/agent/testing/account.h"
#include "testsupport/namespaces.h"

namespace {

using namespace vennic::agent::testing;
using ::testing::HasSubstr;
using ::testing::Not;

// What a finished run left behind. The cases build it by position, as status, output, error
// output.
struct Ran {
  int status;
  std::string out, err;
};

Ran RunTool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  // The path of the tool under test becomes the first word, so callers pass only what a user would
  // type after it.
  args.insert(args.begin(), VENNIC_HOST_TOOL);
  Process p(args, env);
  int st = p.Wait();
  // A process ended by a signal has no exit status; the -1 cannot be mistaken for the 0 or 1 that
  // the tests expect.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, p.Stdout(), p.Stderr()};
}

// A directory of stand-in siblings for "PATH".
class Siblings {
 public:
  explicit Siblings(std::vector<std::string> names) {
    for (const auto& n : names) {
      // Prints its own path and then each argument on a line of its own, so the output shows which
      // program ran and where one word ends and the next begins. It uses only /bin/sh and printf,
      // and so works with a "PATH" that holds nothing else.
      WriteFile(dir_.Join(n), "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done\n");
      ::chmod(dir_.Join(n).c_str(), 0755);
    }
  }
  std::string Path() const { return "PATH=" + dir_.path(); }
  std::string Join(const std::string& n) const { return dir_.Join(n); }

 private:
  TempDir dir_;
};

TEST(HostTool, SiblingCommandsExecTheirProgramWithEveryWord) {
  Siblings all({"vennic-control", "vennic-node", "vennic-proxy"});
  Siblings node_only({"vennic-node"});
  Siblings none({});
  const std::string kNote = "note: `vennic apps` moved to `vennic control app`; this alias will go away\n";
  struct Case {
    std::string what;
    // A reference, because several cases share one directory; the three directories are declared
    // before the cases and outlive them.
    const Siblings& installed;
    std::vector<std::string> args;
    Ran want;
  };
  // The failing rows also fix two details: the message lists those siblings that are on "PATH",
  // and the alias writes its note before the program is looked for, so the note appears even when
  // nothing can be run.
  std::vector<Case> cases = {
      {"flags go to the sibling untouched", all, {"node", "status", "--json", "-c", "x", "--", "--help"},
       {0, all.Join("vennic-node") + "\nstatus\n--json\n-c\nx\n--\n--help\n", ""}},
      {"no words", all, {"proxy"}, {0, all.Join("vennic-proxy") + "\n", ""}},
      {"the apps alias", all, {"apps", "list", "-a"}, {0, all.Join("vennic-control") + "\napp\nlist\n-a\n", kNote}},
      {"missing, one other installed", node_only, {"proxy", "status"},
       {1, "", "error: vennic-proxy is not installed on this machine (installed: [vennic-node])\n"}},
      {"missing, none installed", none, {"control", "app", "list"},
       {1, "", "error: vennic-control is not installed on this machine\n"}},
      {"alias with nothing installed", none, {"apps"},
       {1, "", kNote + "error: vennic-control is not installed on this machine\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran r = RunTool(c.args, {c.installed.Path()});
    EXPECT_EQ(r.status, c.want.status);
    EXPECT_EQ(r.out, c.want.out);
    EXPECT_EQ(r.err, c.want.err);
  }
}

TEST(HostTool, AFoundSiblingThatCannotRunGivesTheSystemsError) {
  TempDir dir;
  // The mode allows execution, but the content is neither a binary nor a script with a "#!" line,
  // so the kernel refuses it. The expected message shows that the tool reports this and does not
  // hand the file to a shell, as execvp would.
  WriteFile(dir.Join("vennic-node"), "not a program\n");
  ::chmod(dir.Join("vennic-node").c_str(), 0755);
  Ran r = RunTool({"node", "status"}, {"PATH=" + dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: exec format error\n");
}

TEST(HostTool, CompletionAsksTheSibling) {
  Siblings all({"vennic-control", "vennic-node", "vennic-proxy"});
  Siblings none({});
  const std::string control = all.Join("vennic-control");
  struct Case {
    std::string what;
    const Siblings& installed;
    std::vector<std::string> args;
    std::string out;
  };
  std::vector<Case> cases = {
      {"sibling", all, {"control", "app", "li", "--generate-bash-completion"},
       control + "\napp\nli\n--generate-bash-completion\n"},
      {"alias", all, {"apps", "li", "--generate-bash-completion"}, control + "\napp\nli\n--generate-bash-completion\n"},
      {"missing sibling", none, {"control", "app", "--generate-bash-completion"}, ""},
      {"the visible commands", none, {"--generate-bash-completion"}, "control\nnode\nproxy\n"},
      {"a subcommand", none, {"internal", "--generate-bash-completion"}, "assistant\n"},
      {"flags being typed", none, {"internal", "assistant", "--r", "--generate-bash-completion"},
       "--config\n--shell\n--raw\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ran r = RunTool(c.args, {c.installed.Path()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(HostTool, HelpVersionAndHiddenCommands) {
  Ran version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  // The bare number, without the program's name. It has to match the version that the tool was
  // built with.
  EXPECT_EQ(version.out, "0.48.1\n");

  // No words at all is treated as a request for help and succeeds.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"-h"}}) {
    Ran help = RunTool(args);
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("vennic - self-hosted mini-app platform: isolated apps with SSH access, "
                                    "subdomains and TLS\n"));
    EXPECT_THAT(help.out, HasSubstr("   node     Run a vennic-node command (execs /usr/bin/vennic-node)\n"));
    // Three spaces before the name and one after it match a row of the command list, so the same
    // word inside a description does not count.
    for (const char* hidden : {"shell", "enter", "internal", "apps"}) {
      EXPECT_THAT(help.out, Not(HasSubstr("   " + std::string(hidden) + " "))) << hidden;
    }
  }

  // A hidden command is only left out of the list; its own help still works.
  Ran internal = RunTool({"internal", "assistant", "--help"});
  EXPECT_EQ(internal.status, 0);
  EXPECT_THAT(internal.out, HasSubstr("vennic internal assistant [command options] <app> [prompt]"));
  EXPECT_THAT(internal.out,
              HasSubstr("--config value, -c value  control config file (default: \"/etc/vennic/control/control.yml\")"));
}

TEST(HostTool, RefusalsAndErrorsEndWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Both flag errors arise while the words are parsed, before the action would load its
  // configuration, so the test needs no control config. The "-c" case fails because no word
  // follows to be its value, and "--bogus" is reported with a single dash.
  std::vector<Case> cases = {
      // "enter" prints its refusal without the "error: " prefix.
      {{"enter", "xterm"}, "vennic enter must be called through sudo by an app user\n"},
      {{"internal", "assistant", "--bogus", "blog"}, "error: flag provided but not defined: -bogus\n"},
      {{"internal", "assistant", "-c"}, "error: flag needs an argument: -c\n"},
      {{"frobnicate"}, "error: unknown command \"frobnicate\"\n"},
  };
  for (const auto& c : cases) {
    // Setting the variable keeps the "enter" case from depending on whether the tests themselves
    // run under sudo.
    Ran r = RunTool(c.args, {"SUDO_UID="});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Refusals go to standard error alone, so a caller that reads the output gets nothing to
    // misread.
    EXPECT_EQ(r.out, "");
  }
}

// A stand-in for sudo or podman that prints how it was started: its path
// and arguments, "---", and its environment (without the PWD that the
// shell running it adds itself).
void WriteShowStart(const std::string& path) {
  // The helpers are named by absolute path because the script may be started with a "PATH" that
  // holds only the test's directory. Sorting makes the order of the variables predictable.
  WriteFile(path,
            "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done\necho ---\n"
            "/usr/bin/env | /usr/bin/grep -v '^PWD=' | /usr/bin/sort\n");
  ::chmod(path.c_str(), 0755);
}

TEST(HostTool, EnterReplacesItselfWithPodmanAndOnlyTwoVariables) {
  TempDir dir;
  WriteShowStart(dir.Join("podman"));
  // Starts at -1, so a callback that did not run cannot pass for a success.
  Ran r{-1, "", ""};
  // The account line and SUDO_UID carry the same uid, 1065536, which ties the caller to the
  // account. The container name expected below contains 0a1b2c3d4e5f, the directory in the
  // account's home path, and not the login name "blog".
  auto skip = vennic::hosttool::testing::WithAccount(
      dir.path(), "blog:x:1065536:1065536::/srv/apps/0a1b2c3d4e5f/home/app:/bin/false",
      [&] { r = RunTool({"enter", "xterm-256color", "-c", "ls -la"}, {"PATH=" + dir.path(), "SUDO_UID=1065536"}); });
  if (skip) GTEST_SKIP() << *skip;
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared in full, since an extra variable would be a failure. The test's own "PATH" serves to
  // find podman but is not handed on: what follows "---" is a fixed pair. The terminal type
  // travels as an --env option, and "-c" with its command becomes "/bin/sh -lc".
  EXPECT_EQ(r.out, dir.Join("podman") +
                       "\nexec\n--interactive\n--env\nTERM=xterm-256color\nvennic-app-0a1b2c3d4e5f\n/bin/sh\n-lc\nls -la\n"
                       "---\nHOME=/root\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
}

TEST(HostTool, ShellAsksTheHostsAppSocketThenRunsTheEntryThroughSudo) {
  TempDir dir;
  WriteShowStart(dir.Join("sudo"));
  // Both cases give the same answer about the app itself, so only the reply to the second request
  // decides between them.
  const std::pair<int, std::string> self = {200, R"({"name":"blog","url":"https://blog.example.net"})"};
  struct Case {
    std::string what;
    vennic::appctl::FakeAppSocket::Routes routes;
    int status;
    std::string out_start, err;
  };
  // In the refused case the user does not see the socket's own wording: the tool prints its advice
  // instead, with the name "blog" taken from the first reply.
  std::vector<Case> cases = {
      {"up", {{"GET /v1/self", self}, {"POST /v1/self/ensure", {200, R"({"message":"up"})"}}}, 0,
       dir.Join("sudo") + "\n-n\n/usr/lib/vennic/bin/vennic-enter\nxterm\n-c\nscp -t .\n---\n", ""},
      {"powered off",
       {{"GET /v1/self", self},
        {"POST /v1/self/ensure", {409, R"({"error":"app is powered off; power it on first"})"}}},
       1, "",
       "vennic: blog is powered off. Power it on first (from the dashboard, or `vennic control app power on "
       "blog`).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vennic::appctl::FakeAppSocket sock(c.routes);
    Ran r{-1, "", ""};
    // The tool looks for the socket under a fixed path in /run. A mount namespace lets the test
    // put the fake one there without touching the machine's real directory.
    vennic::Status ns = vennic::testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
      // The host's app socket directory, in this namespace only.
      ASSERT_TRUE(vennic::testsupport::MountTmpfs("/run", 1 << 20).ok());
      // The new tmpfs is empty, so the mount point must be made before the bind mount.
      std::filesystem::create_directories("/run/vennic/node/app");
      ASSERT_EQ(::mount(sock.dir().c_str(), "/run/vennic/node/app", nullptr, MS_BIND, nullptr), 0);
      r = RunTool({"shell", "-c", "scp -t ."}, {"PATH=" + dir.path(), "TERM=xterm"});
    });
    // Making a mount namespace may not be allowed where the tests run; the test is then skipped,
    // not failed.
    if (!ns.ok()) GTEST_SKIP() << "cannot make a mount namespace: " << ns.error().message();
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, because the environment after "---" differs from machine to
    // machine.
    EXPECT_TRUE(r.out.starts_with(c.out_start)) << r.out;
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_THAT(r.out, HasSubstr("\nTERM=xterm\n"));  // our own environment goes on
    }
  }
}

}  // namespace
