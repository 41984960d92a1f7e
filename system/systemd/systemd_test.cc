// The systemd service over a recording runner. systemd is not PID 1 where
// these tests run, so systemctl's answers are replayed: those in testdata/
// were recorded on such a machine (capture.sh); the state words and unit
// lines of a running manager are written here in systemd 252's format.
#include "system/systemd/systemd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/run/testing/captured.h"
#include "system/systemd/testing/fake.h"

namespace vennic::systemd {
namespace {

using run::Args;
using run::FakeRunner;
using run::Printed;
using run::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Fixes the directory, so the tests name just the recording.
Reply Captured(const std::string& name) { return run::Captured("testdata", name); }

const std::string kUnit = "vennic-app@0123456789ab";

// Runs each operation once and compares the whole list of commands the runner saw, so an extra
// command fails the test just as a wrong argument does. The units for IsActive are out of
// alphabetical order to show that the caller's order is kept.
TEST(SystemdService, CommandLines) {
  struct Case {
    std::function<vennic::Status(Service&)> call;
    Args want;
  } cases[] = {
      {[](Service& s) { return s.EnableNow(kUnit); }, {"systemctl", "enable", "--now", kUnit}},
      {[](Service& s) { return s.DisableNow(kUnit); }, {"systemctl", "disable", "--now", kUnit}},
      {[](Service& s) { return s.Start(kUnit); }, {"systemctl", "start", kUnit}},
      {[](Service& s) { return s.Stop(kUnit); }, {"systemctl", "stop", kUnit}},
      {[](Service& s) { return s.Restart(kUnit); }, {"systemctl", "restart", kUnit}},
      {[](Service& s) { return s.ResetFailed(kUnit); }, {"systemctl", "reset-failed", kUnit}},
      {[](Service& s) { return s.Status(kUnit).status; }, {"systemctl", "status", "--no-pager", kUnit}},
      {[](Service& s) { return s.ListUnits("vennic-app@*").status; },
       {"systemctl", "list-units", "vennic-app@*", "--all", "--no-legend", "--plain"}},
      {[](Service& s) { return s.IsActive(2s, {"b@1", "a@2", "c@3"}).status; },
       {"systemctl", "is-active", "b@1", "a@2", "c@3"}},
  };
  for (auto& c : cases) {
    // A new runner for each case keeps earlier commands out of the list compared below.
    FakeRunner runner;
    Service svc(runner);
    vennic::Status st = c.call(svc);
    // No reply was set up, so this relies on the fake runner answering with success by default.
    EXPECT_TRUE(st.ok()) << run::JoinArgs(c.want);
    EXPECT_EQ(runner.Commands(), std::vector<Args>{c.want});
  }
}

TEST(SystemdService, FailuresCarrySystemctlsWords) {
  FakeRunner runner;
  Service svc(runner);
  // The replies are keyed by the first two words, without the unit, and still apply to the full
  // commands run below.
  runner.On({"systemctl", "start"}, Captured("no_manager"))
      .On({"systemctl", "status"}, Captured("no_manager_status"));
  vennic::Status st = svc.Start(kUnit);
  ASSERT_FALSE(st.ok());
  // For Start the words of systemctl have to be in the error message, since a plain status is all
  // the caller gets. Status also hands back the text, which is checked further down.
  EXPECT_EQ(st.error().message(),
            "systemctl start " + kUnit +
                " failed: exit status 1: System has not been booted with systemd as init system "
                "(PID 1). Can't operate.\nFailed to connect to bus: Host is down");
  run::Output status = svc.Status(kUnit);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.text, HasSubstr("Failed to connect to bus"));
}

// With units in mixed states systemctl exits with 3, yet the caller still needs the words. The
// warning is in text but not in out, so reading out gives one word for each of the three units, in
// order.
TEST(SystemdService, IsActiveWordsComeWithTheError) {
  FakeRunner runner;
  Service svc(runner);
  runner.On({"systemctl", "is-active"},
            Reply{.text = "Warning: some units are not loaded\nactive\ninactive\nfailed\n",
                  .out = "active\ninactive\nfailed\n",
                  .exit_status = 3});
  run::Output o = svc.IsActive(2s, {"vennic-app@a", "vennic-app@b", "vennic-app@c"});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.out, "active\ninactive\nfailed\n");
  EXPECT_EQ(o.status.error().ExitStatus(), 3);
}

// Compares only whether a limit applies: for 2s both sides of the check are false, for 0s and -1s
// both are true.
TEST(SystemdService, IsActiveLimit) {
  struct Case {
    Duration limit;
    Duration recorded;
  } cases[] = {{2s, 2s}, {0s, 0s}, {-1s, 0s}};
  for (const auto& c : cases) {
    FakeRunner runner;
    Service svc(runner);
    (void)svc.IsActive(c.limit, {kUnit});
    // Stops the test if nothing was recorded, as the check below reads the first call.
    ASSERT_EQ(runner.Calls().size(), 1u);
    // A limit of zero or less means none.
    EXPECT_EQ(runner.Calls()[0].limit <= Duration::zero(), c.recorded == Duration::zero());
  }
}

// A stand-in systemctl that never answers must not hold up the batch reading.
TEST(SystemdService, HangingSystemctlIsKilledAtTheLimit) {
  // exec puts sleep in the place of the shell, so the kill hits the sleeping process itself and
  // leaves no child running.
  run::StandIn systemctl("systemctl", "exec sleep 606");
  // A real runner is needed here, because a process has to be started and killed.
  run::RootRunner runner;
  Service svc(runner);
  run::Output o = svc.IsActive(300ms, {kUnit});
  ASSERT_FALSE(o.ok());
  // The error must be recognisable as a missed deadline as well as name the signal in its message.
  EXPECT_TRUE(o.status.error().Is(ErrDeadlineExceeded));
  EXPECT_THAT(o.status.error().message(), HasSubstr("failed: signal: killed"));
}

// Only the word "disabled" on standard output gives false, with blanks around it or a warning on
// the other stream making no difference. Every other answer gives true, including an unknown unit
// and a systemctl that cannot be started.
TEST(SystemdService, IsEnabled) {
  struct Case {
    std::string name;
    Reply reply;
    bool want;
  } cases[] = {
      {"disabled", Captured("is_enabled_disabled"), false},
      {"disabled with space", Printed("  disabled \n"), false},
      {"disabled after a warning", Reply{.text = "Warning: x\ndisabled\n", .out = "disabled\n", .exit_status = 1}, false},
      {"enabled", Captured("is_enabled_enabled"), true},
      {"static", Captured("is_enabled_static"), true},
      {"masked", Reply{.text = "masked\n", .exit_status = 1}, true},
      {"unknown unit", Captured("is_enabled_unknown"), true},
      {"no systemctl", Reply{.cause = Error::New("exec: \"systemctl\": no such file or directory")}, true},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    Service svc(runner);
    runner.On({"systemctl", "is-enabled", kUnit}, c.reply);
    EXPECT_EQ(svc.IsEnabled(kUnit), c.want) << c.name;
  }
}

// Checks that the fake keeps state as commands arrive: EnableNow makes a unit both enabled and
// active, while Start makes it active only.
TEST(FakeSystemd, UnitsFollowTheirCommands) {
  FakeSystemd s;
  ASSERT_TRUE(s.EnableNow("vennic-app@a").ok());
  ASSERT_TRUE(s.Start("vennic-app@b").ok());
  // This unit is there to be left out by the pattern given to ListUnits below.
  s.SetUnit("other.service", {.enabled = true, .state = "active"});
  run::Output batch = s.IsActive(2s, {"vennic-app@a", "vennic-app@b", "vennic-app@c"});
  EXPECT_FALSE(batch.ok()) << "one unit is not active";
  // The third unit was never started, so the fake reports it as inactive, which makes the whole
  // batch fail.
  EXPECT_EQ(batch.out, "active\nactive\ninactive\n");
  ASSERT_TRUE(s.Stop("vennic-app@b").ok());
  EXPECT_FALSE(s.IsActive(0s, {"vennic-app@b"}).ok());
  EXPECT_TRUE(s.IsEnabled("vennic-app@a"));
  EXPECT_FALSE(s.IsEnabled("vennic-app@b"));
  // A stopped unit stays in the list as inactive, while the one that was only asked about does not
  // appear.
  EXPECT_EQ(s.ListUnits("vennic-app@*").out,
            "vennic-app@a.service loaded active running vennic-app@a.service\n"
            "vennic-app@b.service loaded inactive dead vennic-app@b.service\n");
  // The failure is set by method name, and the failing call is still recorded, as the last check
  // shows.
  s.FailNext("DisableNow", Error::New("boom"));
  EXPECT_FALSE(s.DisableNow("vennic-app@a").ok());
  EXPECT_EQ(s.Calls().back(), "DisableNow vennic-app@a");
}

}  // namespace
}  // namespace vennic::systemd
