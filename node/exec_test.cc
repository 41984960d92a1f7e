/*
 * Runs the exec, app log and journal calls of a Machine built on DeployFixture, and checks
 * CapOutput and TailLines directly with tables of cases. Most exec tests go through m_, whose
 * podman adapter sits on host_: the command is a real child, and host_ keeps the arguments, limit
 * and tail size of each engine call for the test to read back. Engine failures and journal replies
 * are scripted on the fixture's runner_ instead. An app is made with Running or Ready before a
 * command can reach the engine. Two tests look at order across threads: the node-wide exec lock,
 * and callbacks to control against the app's lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "metrics/node.h"
#include "node/api/api.h"
#include "node/exec_internal.h"
#include "node/testing/deploy.h"
#include "node/testing/exec.h"
#include "store/errors.h"

namespace vennic::node {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using std::chrono::milliseconds;

// The value of the node's exec counter.
double ExecsTotal() {
  std::string text = metrics::Default().Expose();
  // The leading line feed ties the match to the start of a line, so a comment line that mentions
  // the metric does not count. The 25 below is the length of this search text: the line feed, 23
  // characters of name and the space.
  auto at = text.find("\nvennic_node_execs_total ");
  // Callers compare against an earlier reading, as the counter belongs to the whole process; a
  // missing metric gives -1 both times and so fails a check for growth.
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + 25));
}
using std::chrono::seconds;

// Exec through the real podman adapter, the command itself a real child on
// this host.
class ExecTest : public DeployFixture {
 protected:
  void SetUp() override {
    DeployFixture::SetUp();
    host_ = std::make_shared<HostExecRunner>();
    m_ = MachineWith([&](Services& s) {
      s.Runner = host_;
      // The adapter is built over the same runner the machine gets, so host_ sees the finished
      // podman command line and not just the call made to the adapter.
      s.Container = std::make_shared<podman::Service>(*host_);
    });
  }

  // A powered-on app whose container is there and whose unit runs.
  std::string Running(const std::string& name) {
    // Ready alone leaves the unit stopped, so it is marked active here. The returned id, not the
    // name, is what Unit and Container are built from.
    std::string id = Ready(name);
    systemd_->SetUnit(Unit(id), {.enabled = true, .state = "active"});
    return id;
  }

  // Kept with its concrete type, since the tests need Execs() from it.
  std::shared_ptr<HostExecRunner> host_;
  // Separate from the fixture's machine_, which does not run commands through host_.
  std::unique_ptr<Machine> m_;
};

TEST_F(ExecTest, CommandLineAndLimits) {
  std::string id = Running("web");
  struct Case {
    Duration limit;
    std::string seconds;  // of the timeout wrapper
    Duration engine;      // the engine call's own bound
  };
  // Zero and negative limits take the default of 60 s. 90.5 s is cut to 90 whole seconds, an hour
  // is held to 300, and 300 ms, which would be cut to 0, is raised to 1. The engine's bound is the
  // chosen time plus 15 s, so timeout can end the command first and report it.
  const std::vector<Case> cases = {
      {Duration::zero(), "60", seconds(75)},
      {seconds(-5), "60", seconds(75)},
      {milliseconds(90500), "90", seconds(105)},
      {std::chrono::hours(1), "300", seconds(315)},
      {milliseconds(300), "1", seconds(16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    // The record grows across the cases, so each one checks for exactly one more entry.
    size_t before = host_->Execs().size();
    auto got = m_->Exec(Context(), "web", "  echo hi \n", c.limit);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->output, "hi\n");
    auto execs = host_->Execs();
    ASSERT_EQ(execs.size(), before + 1);
    // The blanks around the command are trimmed, and the rest stays a single argument after -lc,
    // so only the shell inside the container splits it.
    EXPECT_EQ(execs.back().args,
              (run::Args{"podman", "exec", "--workdir", "/home/app", Container(id), "timeout",
                         "--kill-after", "5s", c.seconds, "/bin/sh", "-lc", "echo hi"}));
    EXPECT_EQ(execs.back().limit, c.engine);
    EXPECT_EQ(execs.back().keep, kExecOutputCap + 1);  // held as a tail while it runs
  }
}

TEST_F(ExecTest, ResultsOfRealCommands) {
  Running("web");
  struct Case {
    std::string what;
    std::string command;
    Duration limit;
    int64_t exit_code;
    bool timed_out;
    std::string output;
  };
  // The first row shows that both output streams land in one text, in the order written. In the
  // last, timeout ends the sleep after 1 s and exits with 124, which Exec reports as timed out
  // while keeping what was printed before.
  const std::vector<Case> cases = {
      {"success", "echo out; echo err >&2", seconds(10), 0, false, "out\nerr\n"},
      {"exit status", "echo failing; exit 3", seconds(10), 3, false, "failing\n"},
      {"time limit", "echo started; sleep 30", seconds(1), 124, true, "started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = m_->Exec(Context(), "web", c.command, c.limit);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->exit_code, c.exit_code);
    EXPECT_EQ(got->timed_out, c.timed_out);
    EXPECT_EQ(got->output, c.output);
    EXPECT_FALSE(got->truncated);
  }
}

TEST_F(ExecTest, LongOutputKeepsItsEnd) {
  Running("web");
  // Prints 300003 bytes, so 37859 are cut from the front and END has to survive.
  auto got = m_->Exec(Context(), "web", "yes 0123456789abcdef | head -c 300000; printf END", seconds(10));
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::string notice = "[...truncated, showing the last 262144 bytes...]\n";
  EXPECT_TRUE(got->truncated);
  ASSERT_EQ(got->output.size(), notice.size() + 262144);
  EXPECT_EQ(got->output.substr(0, notice.size()), notice);
  std::string printed;
  while (printed.size() < 300000) printed += "0123456789abcdef\n";
  // Rebuilds what the command printed. A line has 17 bytes, and 17647 of them make 299999, so the
  // cut at 300000 leaves a single 0 of the next line before END.
  printed = printed.substr(0, 300000) + "END";
  EXPECT_EQ(got->output.substr(notice.size()), printed.substr(printed.size() - 262144));
}

TEST(CapOutputTest, AtItsBoundary) {
  struct Case {
    size_t size;
    bool truncated;
  };
  for (const auto& c : {Case{0, false}, Case{262144, false}, Case{262145, true}}) {
    SCOPED_TRACE(c.size);
    std::string out(c.size, 'x');
    // The first byte differs from the others so that a cut of one byte shows: at 262145 the a is
    // dropped, at 262144 it stays. The size check is needed because an empty string has no first
    // byte to write to.
    if (c.size > 0) out[0] = 'a';
    bool truncated = false;
    std::string got = CapOutput(out, &truncated);
    EXPECT_EQ(truncated, c.truncated);
    if (c.truncated) {
      EXPECT_EQ(got, "[...truncated, showing the last 262144 bytes...]\n" + std::string(262144, 'x'));
    } else {
      EXPECT_EQ(got, out);
    }
  }
}

// Engine failures are results, never errors.
TEST_F(ExecTest, EngineFailuresAreResults) {
  std::string id = Running("web");
  struct Case {
    std::string what;
    run::Reply reply;
    int64_t exit_code;
    std::string output;
  };
  // The first reply carries an exit status, which is passed on unchanged. A killed process has
  // none, so ExitCode falls back to -1, and the output it got out is still returned.
  const std::vector<Case> cases = {
      {"container gone", run::Failed(125, "Error: no container with name or ID found\n"), 125,
       "Error: no container with name or ID found\n"},
      {"engine killed", run::Killed("partial"), -1, "partial"},
  };
  // This machine's podman adapter runs over the scripted runner_, since m_ would start a real
  // command and could not be told how to fail.
  auto m = MachineWith([&](Services& s) { s.Container = std::make_shared<podman::Service>(*runner_); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    runner_->On({"podman", "exec"}, c.reply);
    auto got = m->Exec(Context(), "web", "true", seconds(30));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->exit_code, c.exit_code);
    EXPECT_EQ(got->output, c.output);
    // Neither reached the limit.
    EXPECT_FALSE(got->timed_out);
  }
}

TEST_F(ExecTest, OneCommandAtATimeOnTheNode) {
  // Two different apps, because the exec lock is one for the Machine and not one for each app.
  Running("one");
  Running("two");
  const std::string trace = tmp_.path() + "/trace";
  // The sleep leaves a window in which an overlapping command would write its start between the
  // other's start and end. The trace is the same whichever thread gets the lock first.
  const std::string cmd = "echo start >> " + trace + "; sleep 0.2; echo end >> " + trace;
  std::thread a([&] { EXPECT_TRUE(m_->Exec(Context(), "one", cmd, seconds(10)).ok()); });
  std::thread b([&] { EXPECT_TRUE(m_->Exec(Context(), "two", cmd, seconds(10)).ok()); });
  a.join();
  b.join();
  std::ifstream in(trace);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "start\nend\nstart\nend\n");
}

// A caller that gives an exec up: one waiting for the node's exec lock
// never runs, and a running one's command is ended, so the caller's
// thread comes back; neither command reaches its later steps.
TEST_F(ExecTest, AnExecGivenUpNeverRunsOrIsEnded) {
  Running("web");
  const auto bound = seconds(20);  // generous: only a hang fails it
  // The command leaves one file before its long sleep and another after it, so a test can tell
  // never started, started and ran to the end apart.
  auto start = [&](const Context& ctx, const std::string& tag) {
    const std::string cmd = "touch " + tmp_.path() + "/" + tag + "-started; sleep 30; touch " + tmp_.path() + "/" +
                            tag + "-ran";
    // The context and the command are captured by copy, as the task goes on after this lambda has
    // returned.
    return std::async(std::launch::async, [=, this] { return m_->Exec(ctx, "web", cmd, seconds(60)); });
  };
  auto exists = [&](const std::string& name) { return std::filesystem::exists(tmp_.path() + "/" + name); };
  Context running = Context().WithCancel();
  Context waiting = Context().WithCancel();
  auto first = start(running, "first");
  // Waits up to 20 s for the first command's file. Once it is there the first exec holds the lock,
  // so the second can only wait.
  for (int i = 0; i < 2000 && !exists("first-started"); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(exists("first-started"));
  auto second = start(waiting, "second");
  // Gives the second exec time to reach the lock. Should it be slower, the outcome is the same,
  // since the context is checked while the lock is waited for.
  std::this_thread::sleep_for(milliseconds(100));
  waiting.Cancel();
  // Only noted here and asserted after the first exec is cancelled too: a future from std::async
  // blocks in its destructor, so leaving the test earlier would sit out the first command.
  const bool second_back = second.wait_for(bound) == std::future_status::ready;
  running.Cancel();
  ASSERT_TRUE(second_back);
  auto given_up = second.get();
  ASSERT_FALSE(given_up.ok());
  EXPECT_TRUE(given_up.error().Is(ErrCanceled)) << given_up.error().message();
  ASSERT_EQ(first.wait_for(bound), std::future_status::ready);
  // Once the command has started, giving it up yields a result and not an error. It is no timeout
  // either: it ended long before its 60 s and not with 124.
  auto ended = first.get();
  ASSERT_TRUE(ended.ok()) << ended.error().message();
  EXPECT_FALSE(ended->timed_out);
  EXPECT_FALSE(exists("second-started"));
  EXPECT_FALSE(exists("first-ran"));
}

TEST_F(ExecTest, RefusalsComeBeforeTheCommandAndAreCounted) {
  std::string id = Ready("web");  // its unit is stopped
  Ready("off", "", /*powered_off=*/true);
  const double before = ExecsTotal();
  Forget();

  // Exec brings the app up before it trims and checks the command, so even a blank one starts the
  // stopped unit.
  auto blank = m_->Exec(Context(), "web", " \t\n", seconds(10));
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is(api::ErrInvalidRequest));
  EXPECT_EQ(blank.error().message(), "invalid request: no command given");
  // The power-on happened first.
  EXPECT_THAT(UnitCalls(), ElementsAre("IsActive " + Unit(id), "EnableNow " + Unit(id)));

  auto off = m_->Exec(Context(), "off", "true", seconds(10));
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().Is(api::ErrPoweredOff));
  // The refusal must not switch the app back on.
  EXPECT_TRUE(store_->App("off")->powered_off);

  auto missing = m_->Exec(Context(), "nobody", "true", seconds(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(store::ErrAppNotFound));

  // A chat workspace is made first; one that cannot be made runs nothing.
  store::App chat;
  chat.name = "talk";
  // A chat app stored without a uid: making its workspace is the first step of Exec that can fail,
  // and it fails here.
  chat.kind = "chat";
  ASSERT_TRUE(store_->AddApp(&chat).ok());
  auto unmade = m_->Exec(Context(), "talk", "true", seconds(10));
  ASSERT_FALSE(unmade.ok());
  EXPECT_THAT(unmade.error().message(), HasSubstr("no uid recorded"));

  EXPECT_TRUE(host_->Execs().empty());
  // The count is raised before any check, so the four refused calls are counted although none
  // reached the engine.
  EXPECT_EQ(ExecsTotal(), before + 4);
}

// Snapshot hooks run through exec: its exit code decides, its refusal is
// the hook's error.
TEST_F(ExecTest, SnapshotHooksRunThroughExec) {
  std::string id = Running("web");
  WriteFile(Home(id) + "/vennic.yml", "mode: static\nsnapshot:\n  pre: exit 3\n");
  auto failed = m_->TEST_SnapshotService().TakeSnapshot("web", "manual", false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "snapshot pre hook failed (exit 3); snapshot aborted");
  ASSERT_EQ(host_->Execs().size(), 1u);
  EXPECT_EQ(host_->Execs().back().args.back(), "exit 3");
  // Index 8 is the seconds argument of timeout, after podman, exec, the working directory pair,
  // the container, timeout and the kill-after pair. The hook therefore runs with a limit of 30 s.
  EXPECT_EQ(host_->Execs().back().args[8], "30");

  // With the app off, Exec returns an error instead of an exit code, and the message changes from
  // a hook that failed to one that could not run.
  ASSERT_TRUE(store_->SetAppPoweredOff("web", true).ok());
  auto refused = m_->TEST_SnapshotService().TakeSnapshot("web", "manual", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "snapshot pre hook could not run: app is powered off; power it on first");
}

// A control that, while it handles a callback, has another order for the
// app take the app's lock: the order must get it before control answers.
class LockCheckingSink final : public api::ControlSink {
 public:
  explicit LockCheckingSink(Machine& m) : m_(m) {}
  // A std::thread destroyed while still joinable ends the process, so the helpers are joined
  // first.
  ~LockCheckingSink() override { Join(); }

  void PowerChanged(const std::string& name, bool powered_off) override {
    Check(name, fmt::format("power {} {}", name, powered_off ? "off" : "on"));
  }
  void SnapshotsChanged(const std::string& name, const std::vector<store::Snapshot>& list) override {
    Check(name, fmt::format("snapshots {} {}", name, list.size()));
  }
  void UsageChanged(const std::string& name, int64_t kb) override {
    Check(name, fmt::format("usage {} {}", name, kb));
  }

  // Each callback, with "(app locked)" after it when the other order could
  // not take the lock while control held the callback.
  std::vector<std::string> Calls() {
    // Joins before reading, so this returns only once the helper orders have had the app's lock.
    Join();
    MutexLock lock(mu_);
    return calls_;
  }

 private:
  // Runs inside the callback: a second thread takes the app's lock and lets it go, and the
  // callback does not return until that has happened or 30 s have passed. If the caller still held
  // the lock, the helper would be stuck for as long as this waits.
  void Check(const std::string& name, std::string call) {
    // Shared with the helper, which may still set it after a timed-out Check has returned.
    auto taken = std::make_shared<std::promise<void>>();
    std::future<void> done = taken->get_future();
    std::thread other([this, name, taken] {
      m_.TEST_LockApp(name)();
      taken->set_value();
    });
    // A deadline only so that a held lock fails the test instead of hanging it.
    if (done.wait_for(seconds(30)) != std::future_status::ready) call += " (app locked)";
    MutexLock lock(mu_);
    calls_.push_back(std::move(call));
    others_.push_back(std::move(other));  // joined once the order is done
  }
  void Join() {
    std::vector<std::thread> others;
    {
      // The threads are moved out under mu_ and joined without it, so a callback that arrives
      // meanwhile can still record itself.
      MutexLock lock(mu_);
      others.swap(others_);
    }
    for (auto& t : others) t.join();
  }

  Machine& m_;
  Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<std::thread> others_ GUARDED_BY(mu_);
};

// Orders that hold the app's lock make their callbacks to control (a hook's
// power-on through exec, the changed snapshot list) after letting it go, in
// the order they were made: no other order for the app waits on control.
TEST_F(ExecTest, CallbacksToControlLeaveAfterTheAppsLockIsReleased) {
  std::string id = Running("web");
  // The quotes keep true a string in YAML; bare, it would be a boolean and not a command.
  WriteFile(Home(id) + "/vennic.yml", "mode: static\nsnapshot:\n  pre: \"true\"\n");
  auto sink = std::make_shared<LockCheckingSink>(*m_);
  m_->SetControlSink(sink);

  auto first = m_->TEST_SnapshotService().TakeSnapshot("web", "first", false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The hook's exec comes before the snapshot is taken, so its power callback comes before the new
  // list.
  EXPECT_THAT(sink->Calls(), ElementsAre("power web on", "snapshots web 1"));

  auto second = m_->TEST_SnapshotService().TakeSnapshot("web", "second", false);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_TRUE(m_->TEST_SnapshotService().DeleteSnapshot("web", second->id).ok());
  // The sink's record is not cleared between calls, so the first two entries appear again. The
  // second snapshot makes the list 2 long and the deletion brings it back to 1.
  EXPECT_THAT(sink->Calls(), ElementsAre("power web on", "snapshots web 1", "power web on",
                                         "snapshots web 2", "snapshots web 1"));
  // The sink refers to *m_, so it is unhooked before the fixture takes the machine down.
  m_->SetControlSink(nullptr);
}

TEST(TailLinesTest, KeepsTheLastLines) {
  struct Case {
    std::string text;
    int64_t lines;
    std::string want;
  };
  // Asking for 10 lines of three runs into the start of the text and keeps it whole. In the last
  // row the final line feed is dropped, and what follows the remaining one is an empty line, so
  // the result is a lone line feed.
  const std::vector<Case> cases = {
      {"a\nb\nc\n", 2, "b\nc\n"},
      {"a\nb\nc", 2, "b\nc\n"},
      {"a\nb\nc\n", 10, "a\nb\nc\n"},
      {"a\nb\nc\n", 0, "\n"},
      {"a\nb\nc\n", -1, "\n"},
      {"", 5, "\n"},
      {"a\n\n", 1, "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TailLines(c.text, c.lines), c.want) << Quote(c.text) << " " << c.lines;
  }
}

TEST_F(ExecTest, LogsTailTheAppLog) {
  std::string id = Ready("web");
  auto none = m_->Logs("web", 10);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().message(), ::testing::StartsWith("no logs yet: "));
  // The system error stays readable through the added message.
  EXPECT_EQ(none.error().Errno(), ENOENT);

  WriteFile(Home(id) + "/log/app.log", "a\nb\nc\n");
  auto got = m_->Logs("web", 2);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "b\nc\n");

  // Larger than the confined read takes.
  std::filesystem::resize_file(Home(id) + "/log/app.log", 16 * 1024 * 1024 + 1);
  // One byte over 16 MiB: the log is refused, not cut to its end, and the caller sees the same
  // wording as for a missing one.
  auto big = m_->Logs("web", 2);
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error().message(), ::testing::StartsWith("no logs yet: "));

  // The store is asked first, so an unknown app is not reported as one without logs.
  EXPECT_TRUE(m_->Logs("nobody", 2).error().Is(store::ErrAppNotFound));
}

// Needs no real child, so it works with the fixture's own machine_ and scripted runner_.
class SystemLogsTest : public DeployFixture {};

TEST_F(SystemLogsTest, ReadTheDaemonJournal) {
  runner_->On({"journalctl"}, run::Printed("2026-12-16T09:00:00+0000 node vennic-node[1]: ready\n"));
  // A count of zero selects the default, seen as 400 in the first recorded command; the 25 asked
  // for later is passed on as it is.
  auto got = machine_->SystemLogs(0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "2026-12-16T09:00:00+0000 node vennic-node[1]: ready\n");
  runner_->On({"journalctl"}, run::Failed(1, "No journal files were found."));
  auto failed = machine_->SystemLogs(25);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(),
              ::testing::StartsWith("cannot read the node journal for unit \"vennic-node\": "));
  EXPECT_THAT(runner_->Commands(),
              ElementsAre(run::Args{"journalctl", "-u", "vennic-node", "-n", "400", "--no-pager", "-o", "short-iso"},
                          run::Args{"journalctl", "-u", "vennic-node", "-n", "25", "--no-pager", "-o", "short-iso"}));
}

}  // namespace
}  // namespace vennic::node
