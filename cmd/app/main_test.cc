// The program's command line: the version, and the hidden supervisor command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "agent/testing/process.h"

namespace {

using namespace vennic::agent::testing;

TEST(VennicApp, PrintsItsPlainVersion) {
  Process p({VENNIC_APP, "--version"});
  int st = p.Wait();
  // WEXITSTATUS means something only after a normal exit, so a death by signal must stop the test
  // here.
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(p.Stdout(), "0.48.1\n");
}

// Completion offers the visible commands, then a command's flags without
// the help flag; the hidden commands are not offered.
TEST(VennicApp, CompletesVisibleCommandsAndTheirFlags) {
  struct Case {
    std::vector<std::string> words;
    // The exact output, order included, so a new visible command has to be added here too.
    std::string want;
  } cases[] = {
      {{}, "deploy\nstart\nstop\nrestart\npoweron\npoweroff\nreboot\nstatus\nlogs\ninfo\nguide\nstatic\n"},
      {{"logs", "-"}, "--follow\n--lines\n"},
      {{"logs"}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VENNIC_APP};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    argv.push_back("--generate-bash-completion");
    Process p(argv);
    // Completion succeeds even when it has nothing to offer, as for "logs" without a dash.
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stdout(), c.want) << c.words.size();
  }
}

// A mistyped command line: "error: " and the message on standard error,
// status 1.
TEST(VennicApp, UsageErrors) {
  // The messages name a flag in different ways: "--bogus" comes back with one dash, "-n" without a
  // value as typed, but "-n many" under its long name "-lines".
  struct Case {
    std::vector<std::string> words;
    std::string err;
  } cases[] = {
      {{"frobnicate"}, "error: unknown command \"frobnicate\"\n"},
      {{"-x"}, "error: flag provided but not defined: -x\n"},
      {{"logs", "--bogus"}, "error: flag provided but not defined: -bogus\n"},
      {{"logs", "-n"}, "error: flag needs an argument: -n\n"},
      {{"logs", "-n", "many"}, "error: invalid value \"many\" for flag -lines: parse error\n"},
      {{"static", "--port", "x"}, "error: invalid value \"x\" for flag -port: parse error\n"},
      {{"status", "now"}, "error: unexpected argument \"now\" for \"status\"\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {VENNIC_APP};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Process p(argv);
    int st = p.Wait();
    ASSERT_TRUE(WIFEXITED(st)) << c.err;
    EXPECT_EQ(WEXITSTATUS(st), 1) << c.err;
    EXPECT_EQ(p.Stderr(), c.err);
    EXPECT_EQ(p.Stdout(), "") << c.err;
  }
}

TEST(VennicApp, TheAgentCommandIsHiddenAndSupervisesTheHome) {
  Process help({VENNIC_APP, "--help"});
  help.Wait();
  // Makes sure the help was really printed; on empty output the next check would pass without
  // proving anything.
  EXPECT_NE(help.Stdout().find("manage this app: deploy it, restart it, read its logs"), std::string::npos);
  EXPECT_EQ(help.Stdout().find("agent"), std::string::npos) << help.Stdout();

  // A new, empty home has no app to run, so the supervisor settles at "idle".
  TempDir home;
  Process agent({VENNIC_APP, "agent"}, {"HOME=" + home.path()});
  // The state file shows that the supervisor is up, so the signal does not arrive during its
  // start.
  ASSERT_TRUE(Eventually([&] { return ReadFile(home.Join("log/state")) == "idle"; }));
  agent.Signal(SIGTERM);
  int st = agent.Wait();
  // A process killed by SIGTERM would fail here; the supervisor has to catch the signal and exit
  // by itself with 0.
  ASSERT_TRUE(WIFEXITED(st)) << agent.Stderr();
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
