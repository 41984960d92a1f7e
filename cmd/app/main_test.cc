// The program's command line: the version, and the hidden supervisor command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "agent/testutil.h"

namespace {

using namespace vennic::agent::testing;

TEST(VennicApp, PrintsItsPlainVersion) {
  Process p({VENNIC_APP, "--version"});
  int st = p.Wait();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(p.Stdout(), "0.48.1\n");
}

// Completion offers the visible commands, then a command's flags without
// the help flag; the hidden commands are not offered.
TEST(VennicApp, CompletesVisibleCommandsAndTheirFlags) {
  struct Case {
    std::vector<std::string> words;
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
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Stdout(), c.want) << c.words.size();
  }
}

TEST(VennicApp, TheAgentCommandIsHiddenAndSupervisesTheHome) {
  Process help({VENNIC_APP, "--help"});
  help.Wait();
  EXPECT_NE(help.Stdout().find("manage this app: deploy it, restart it, read its logs"), std::string::npos);
  EXPECT_EQ(help.Stdout().find("agent"), std::string::npos) << help.Stdout();

  TempDir home;
  Process agent({VENNIC_APP, "agent"}, {"HOME=" + home.path()});
  ASSERT_TRUE(Eventually([&] { return ReadFile(home.Join("log/state")) == "idle"; }));
  agent.Signal(SIGTERM);
  int st = agent.Wait();
  ASSERT_TRUE(WIFEXITED(st)) << agent.Stderr();
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
