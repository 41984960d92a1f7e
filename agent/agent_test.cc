// The supervisor run as a real process (and as process 1 of a new pid
// namespace), driven by real signals. Waits are scaled down by 20: the
// restart delay and the first back-off are 100ms, a run under 1.5s is a
// quick crash, and a stop waits 500ms before SIGKILL.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <sstream>

#include "agent/testing/process.h"

namespace vennic::agent {
namespace {

using namespace std::chrono_literals;
using testing::Attr;
using testing::Eventually;
using testing::Process;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Level and message as the supervisor logs them. They have to match the texts in agent.cc word for
// word, or the waits below run into their time limit.
constexpr const char* kStarted = "INFO Started app command";
constexpr const char* kExited = "WARN App command exited, restarting";
constexpr const char* kIdle = "INFO No run command configured; idling until reload";
constexpr const char* kStopped = "INFO App stopped; container stays up until it is started";
constexpr const char* kGaveUp =
    "ERROR App keeps crashing; stopping restarts until it is redeployed or started";

class SupervisorTest : public ::testing::Test {
 protected:
  // Starts the supervisor on home_ with vennic.yml holding `yaml` (none
  // when null).
  void Start(const char* yaml, std::vector<std::string> extra = {}, bool asInit = false) {
    if (yaml != nullptr) WriteFile(home_.Join("vennic.yml"), yaml);
    std::vector<std::string> argv;
    // The fork makes the supervisor process 1 of the new namespace, with a /proc that fits it, and
    // --kill-child takes it down when unshare dies. Signals must then go to the supervisor and not
    // to unshare, so pid_ is replaced below by the child's pid as seen from outside.
    if (asInit) argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    for (std::string a : {std::string(AGENT_DRIVER), "--home=" + home_.path(),
                          std::string("--listen=127.0.0.1:0"), "--socket=" + home_.Join("none.sock"),
                          "--memory-max=" + home_.Join("memory.max"), std::string("--scale=0.05")})
      argv.push_back(a);
    // Extra flags come after the defaults. Tests that pass --scale or --listen again rely on the
    // later one taking effect.
    for (auto& e : extra) argv.push_back(e);
    proc_ = std::make_unique<Process>(argv, std::vector<std::string>{"HOME=" + home_.path()});
    pid_ = proc_->pid();
    if (asInit) {
      // The supervisor is the one child of unshare.
      std::string children;
      ASSERT_TRUE(Eventually([&] {
        children = ReadFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                            "/children");
        return !children.empty();
      }));
      pid_ = std::stoi(children);
    }
  }

  void Signal(int sig) { ::kill(pid_, sig); }
  std::string State() { return ReadFile(home_.Join("log/state")); }
  bool WaitState(const std::string& s) { return Eventually([&] { return State() == s; }); }
  size_t Count(std::initializer_list<std::string> parts) { return proc_->LinesWith(parts).size(); }
  bool WaitLines(std::initializer_list<std::string> parts, size_t n = 1) {
    return proc_->WaitLines(parts, n);
  }
  // Waits until the command's output holds `text` n times.
  // Waits until the n-th run of the command has written both its lines, so
  // that a signal sent next cannot end a run before its stderr line is out.
  bool WaitOutput(size_t n) {
    // The newline in the searched text matters: the supervisor's stderr also carries its own log,
    // where the logged command contains "err-line >&2". That has no newline after "err-line" and
    // is not counted.
    auto count = [](const std::string& in, const std::string& text) {
      size_t count = 0;
      for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++count;
      return count;
    };
    return Eventually([&] {
      return count(proc_->Stdout(), "out-line\n") >= n && count(proc_->Stderr(), "err-line\n") >= n;
    });
  }
  // The pid of the n-th started command (1-based).
  pid_t StartedPid(size_t n) {
    // Log lines keep the order of the starts, so the n-th line belongs to the n-th run. As process
    // 1 the supervisor logs pids of its own namespace, which mean nothing out here.
    auto lines = proc_->LinesWith({kStarted});
    return lines.size() < n ? -1 : std::stoi(Attr(lines[n - 1], "pid"));
  }
  std::vector<std::string> Attrs(const char* what, const std::string& key) {
    std::vector<std::string> out;
    for (auto& l : proc_->LinesWith({what})) out.push_back(Attr(l, key));
    return out;
  }
  // Ends the supervisor with the signal and expects status 0.
  void StopWith(int sig) {
    // In a namespace test the signal goes to the supervisor but the wait is for unshare, which
    // passes on its child's exit status.
    Signal(sig);
    int status = proc_->Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << proc_->Stderr();
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  void TearDown() override {
    if (HasFailure() && proc_) std::cerr << "supervisor's log:\n" << proc_->Stderr();
  }

  // Members are destroyed in reverse order, so the process object goes before the directory it
  // works in.
  TempDir home_;
  std::unique_ptr<Process> proc_;
  pid_t pid_ = -1;
};

// With --tool=/bin/echo the static command becomes a harmless "/bin/echo static". The cases show
// that static mode ignores run, that an unknown mode still runs its command, and that unknown keys
// or a bad snapshot interval do not stop the start.
TEST_F(SupervisorTest, TheConfigurationChoosesTheCommand) {
  struct Case {
    const char* yaml;
    const char* command;  // null: nothing to run
  } cases[] = {
      {"mode: static\n", "/bin/echo static"},
      {"mode: static\nrun: ./ignored\n", "/bin/echo static"},
      {"mode: app\nrun: echo a\n", "echo a"},
      {"run: echo b\n", "echo b"},
      {"mode: unknown\nrun: echo c\n", "echo c"},
      {"mode: app\nrun: echo d\ncommand: x\nextra: {k: 1}\n", "echo d"},
      {"mode: app\n", nullptr},
      {"mode: static\nrun: ''\nprepare: ''\nsnapshot: {interval: nonsense}\n", "/bin/echo static"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    Start(c.yaml, {"--tool=/bin/echo"});
    if (c.command == nullptr) {
      ASSERT_TRUE(WaitLines({kIdle}));
      EXPECT_EQ(Count({kStarted}), 0u);
    } else {
      ASSERT_TRUE(WaitLines({kStarted}));
      // The echo commands end at once and are restarted, so there may be several start lines; the
      // first is enough.
      EXPECT_EQ(Attr(proc_->LinesWith({kStarted})[0], "command"), "\"" + std::string(c.command) + "\"");
    }
    StopWith(SIGTERM);
  }
}

// A missing file is a normal idle state without an error line, while one that cannot be parsed
// logs an error and then idles as well. Counts run over the whole log, hence the 2 for the second
// idle line.
TEST_F(SupervisorTest, MissingOrBrokenConfigurationIdles) {
  Start(nullptr);
  ASSERT_TRUE(WaitLines({kIdle}));
  EXPECT_TRUE(WaitState("idle"));
  EXPECT_EQ(Count({"ERROR"}), 0u);
  WriteFile(home_.Join("vennic.yml"), "mode: [\n");
  Signal(SIGHUP);
  ASSERT_TRUE(WaitLines({"ERROR Cannot parse vennic.yml error="}));
  ASSERT_TRUE(WaitLines({kIdle}, 2));
  StopWith(SIGTERM);
}

// Walks one supervisor through six starts, and the n in each wait is the running total since the
// process began. The exec gives the sleep the shell's pid, so the logged pid is that of the
// long-running process itself.
TEST_F(SupervisorTest, SignalsMoveThroughTheStates) {
  const char* run = "run: echo out-line; echo err-line >&2; exec sleep 30\n";
  Start(nullptr);
  ASSERT_TRUE(WaitState("idle"));
  WriteFile(home_.Join("vennic.yml"), run);

  Signal(SIGUSR2);  // idle: read the configuration again
  ASSERT_TRUE(WaitLines({kStarted}, 1));
  ASSERT_TRUE(WaitOutput(1));
  ASSERT_TRUE(WaitState("running"));

  Signal(SIGHUP);  // running: stop, read again, start
  ASSERT_TRUE(WaitLines({kStarted}, 2));
  ASSERT_TRUE(WaitOutput(2));
  EXPECT_EQ(Count({"INFO Reloading: stopping app command"}), 1u);
  // The old command is stopped and waited for before the next start, so its pid must be gone once
  // the second start line is out.
  EXPECT_FALSE(testing::Alive(StartedPid(1)));

  Signal(SIGUSR2);  // running: stop and start again
  ASSERT_TRUE(WaitLines({kStarted}, 3));
  ASSERT_TRUE(WaitOutput(3));
  // Still 1: a resume restarts the command without logging the reload line.
  EXPECT_EQ(Count({"INFO Reloading: stopping app command"}), 1u);
  EXPECT_FALSE(testing::Alive(StartedPid(2)));

  Signal(SIGUSR1);  // running: stopped, the container stays
  ASSERT_TRUE(WaitLines({kStopped}));
  ASSERT_TRUE(WaitState("stopped"));
  EXPECT_FALSE(testing::Alive(StartedPid(3)));

  Signal(SIGUSR2);  // stopped: start again
  ASSERT_TRUE(WaitLines({kStarted}, 4));
  ASSERT_TRUE(WaitOutput(4));
  Signal(SIGUSR1);
  ASSERT_TRUE(WaitLines({kStopped}, 2));
  Signal(SIGHUP);  // stopped: a reload starts it too
  ASSERT_TRUE(WaitLines({kStarted}, 5));
  ASSERT_TRUE(WaitOutput(5));
  ASSERT_TRUE(WaitState("running"));

  WriteFile(home_.Join("vennic.yml"), "mode: app\n");
  Signal(SIGHUP);  // nothing to run any more
  ASSERT_TRUE(WaitLines({kIdle}, 2));
  ASSERT_TRUE(WaitState("idle"));
  Signal(SIGUSR1);  // idle: stopped
  ASSERT_TRUE(WaitLines({kStopped}, 3));
  ASSERT_TRUE(WaitState("stopped"));
  WriteFile(home_.Join("vennic.yml"), run);
  Signal(SIGUSR2);
  ASSERT_TRUE(WaitLines({kStarted}, 6));
  ASSERT_TRUE(WaitOutput(6));
  pid_t last = StartedPid(6);
  StopWith(SIGTERM);
  EXPECT_FALSE(testing::Alive(last));

  // Each line of the command's output: unstamped on the supervisor's own
  // streams, stamped once in the app log.
  EXPECT_NE(proc_->Stdout().find("out-line\n"), std::string::npos);
  EXPECT_NE(proc_->Stderr().find("\nerr-line\n"), std::string::npos);
  std::istringstream log(ReadFile(home_.Join("log/app.log")));
  std::string line;
  int out = 0, err = 0;
  while (std::getline(log, line)) {
    // 19 characters of date and time, a space, and the 8 characters of "out-line" or "err-line"
    // make 28. A second stamp would make the line longer, and the text itself starts at index 20.
    ASSERT_EQ(line.size(), 28u) << line;
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    out += line.substr(20) == "out-line";
    err += line.substr(20) == "err-line";
  }
  // One line per run for six runs, so opening the log again for each start must not cut off what
  // is already there.
  EXPECT_EQ(out, 6);
  EXPECT_EQ(err, 6);
}

// Each pass round the paused loop writes the state file again.
TEST_F(SupervisorTest, EveryPausedPassRewritesTheStateFile) {
  Start("run: exec sleep 30\n");
  ASSERT_TRUE(WaitState("running"));
  Signal(SIGUSR1);
  ASSERT_TRUE(WaitLines({kStopped}, 1));
  // The log line comes before the state file is written. Without this wait the first write could
  // land after the old time is set and pass for the second one.
  ASSERT_TRUE(WaitState("stopped"));
  struct timespec old[2] = {{1, 0}, {1, 0}};
  // The text stays "stopped" on each pass, so only the modification time can show a new write. It
  // is set to one second after the epoch, and a later time proves the rewrite.
  ASSERT_EQ(::utimensat(AT_FDCWD, home_.Join("log/state").c_str(), old, 0), 0);
  Signal(SIGUSR1);  // still paused: round the loop once more
  ASSERT_TRUE(WaitLines({kStopped}, 2));
  ASSERT_TRUE(Eventually([&] {
    struct stat st {};
    return ::stat(home_.Join("log/state").c_str(), &st) == 0 && st.st_mtim.tv_sec > 1;
  }));
  EXPECT_EQ(State(), "stopped");
  StopWith(SIGTERM);
}

TEST_F(SupervisorTest, StopSignalsEndTheCommandAndTheSupervisor) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Start("run: exec sleep 30\n");
    ASSERT_TRUE(WaitLines({kStarted}));
    pid_t child = StartedPid(1);
    StopWith(sig);
    EXPECT_FALSE(testing::Alive(child));
  }
}

class GiveUpTest : public SupervisorTest, public ::testing::WithParamInterface<int> {};

// The scaled base is 100ms and doubles per quick crash: 100, 200, 400, 800. The fifth crash gives
// up and logs no restart line, so there are five starts but four exit lines. Each run lasts under
// half a second, which rounds to 0s.
TEST_P(GiveUpTest, FifthQuickCrashGivesUpUntilStarted) {
  Start("run: echo crashing; exit 1\n");
  ASSERT_TRUE(WaitLines({kGaveUp}));
  EXPECT_EQ(Attrs(kExited, "delay"), (std::vector<std::string>{"100ms", "200ms", "400ms", "800ms"}));
  EXPECT_EQ(Attrs(kExited, "status"), std::vector<std::string>(4, "\"exit status 1\""));
  EXPECT_EQ(Attrs(kExited, "ranFor"), std::vector<std::string>(4, "0s"));
  EXPECT_EQ(Attr(proc_->LinesWith({kGaveUp})[0], "crashes"), "5");
  EXPECT_EQ(Attr(proc_->LinesWith({kGaveUp})[0], "lastStatus"), "\"exit status 1\"");
  EXPECT_EQ(Count({kStarted}), 5u);
  ASSERT_TRUE(WaitState("failed"));
  // The notice is written before the "failed" state, so once that state shows the log already ends
  // with it. The 19 below is the length of the stamp in front.
  std::string log = ReadFile(home_.Join("log/app.log"));
  const std::string notice =
      " [vennic] App crashed 5 times in a row; giving up on automatic restarts. Fix the app, "
      "then redeploy or start it.\n";
  ASSERT_GE(log.size(), notice.size() + 19);
  EXPECT_EQ(log.substr(log.size() - notice.size()), notice);

  Signal(GetParam());  // starts again with a fresh count
  // Giving up clears the count, so the sixth run is a first crash again and waits 100ms, not 1.6s.
  ASSERT_TRUE(WaitLines({kExited}, 5));
  EXPECT_EQ(Count({kStarted}), 6u);
  EXPECT_EQ(Attrs(kExited, "delay")[4], "100ms");
  StopWith(SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Signals, GiveUpTest, ::testing::Values(SIGHUP, SIGUSR2));

// The file "runs" counts the runs, and n is the number of earlier ones. Run 1 is quick and waits
// 100ms. Run 2 sleeps 2s, over the 1.5s limit, so the count goes back to 0 and it waits the base
// 100ms. Run 3 is a first quick crash, 100ms, and run 4 a second one, 200ms.
TEST_F(SupervisorTest, ALongRunResetsTheCrashCount) {
  // The second run lasts longer than a quick crash; the others end at once.
  Start("run: n=$(cat runs 2>/dev/null || echo 0); echo $((n+1)) > runs; "
        "if [ $n -eq 1 ]; then sleep 2; fi; exit 1\n");
  ASSERT_TRUE(WaitLines({kExited}, 4));
  auto delays = Attrs(kExited, "delay");
  // More runs may have ended by now; the first four are compared.
  delays.resize(4);
  EXPECT_EQ(delays, (std::vector<std::string>{"100ms", "100ms", "100ms", "200ms"}));
  EXPECT_EQ(Attrs(kExited, "ranFor")[1], "2s");
  StopWith(SIGTERM);
}

// The signal arrives while the loop sleeps between runs, where a wake ends the sleep but leaves
// the count alone, so the second crash waits 4s. A resume of a running command would clear it. The
// 100ms of the usual scale would be too short to hit reliably.
TEST_F(SupervisorTest, AResumeDuringTheBackOffKeepsTheCount) {
  Start("run: exit 1\n", {"--scale=1"});  // real delays: 2s, then 4s
  ASSERT_TRUE(WaitLines({kExited}, 1));
  Signal(SIGUSR2);
  ASSERT_TRUE(WaitLines({kExited}, 2));
  EXPECT_EQ(Attrs(kExited, "delay"), (std::vector<std::string>{"2s", "4s"}));
  StopWith(SIGTERM);  // also ends the back-off sleep
}

TEST_F(SupervisorTest, ACommandThatIgnoresSIGTERMIsKilled) {
  Start("run: trap '' TERM; echo ready; while :; do sleep 0.05; done\n");
  // "ready" is printed after the trap is set; a signal sent earlier could end the shell with plain
  // SIGTERM and miss the SIGKILL path.
  ASSERT_TRUE(Eventually([&] { return proc_->Stdout().find("ready") != std::string::npos; }));
  pid_t child = StartedPid(1);
  Signal(SIGUSR1);
  ASSERT_TRUE(WaitState("stopped"));
  EXPECT_FALSE(testing::Alive(child));
  EXPECT_EQ(Count({"Child did not die even after SIGKILL"}), 0u);
  StopWith(SIGTERM);
}

TEST_F(SupervisorTest, WhatIsLeftOfACrashedCommandEndsBeforeTheNextStart) {
  // Each run first notes whether the previous run's leftover (a child that
  // ignores SIGTERM, as a server holding the port would) is still there.
  Start("run: p=$(cat leftover 2>/dev/null); st=; [ -z \"$p\" ] || "
        "st=$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null); "
        "case \"$st\" in ''|Z) echo gone;; *) echo alive;; esac >> seen; "
        "(trap '' TERM; exec sleep 30) & echo $! > leftover; exit 1\n");
  ASSERT_TRUE(WaitLines({kExited}, 3));
  // Each run writes its line before it exits, so three exit lines mean three complete entries.
  // "gone" and its newline are 5 characters, 15 for three runs. The first run has no predecessor
  // and notes "gone" too.
  std::string seen = ReadFile(home_.Join("seen"));
  EXPECT_EQ(seen.substr(0, 15), "gone\ngone\ngone\n");
  StopWith(SIGTERM);
  pid_t last = std::stoi(ReadFile(home_.Join("leftover")));
  EXPECT_TRUE(Eventually([&] { return !testing::Alive(last); }));
}

// The limit file says 512 MiB, and 409 MiB is four fifths of that, rounded down. The prepare step
// has ended before the start line appears, so prepare.env can be read at once, while run.env is
// written by the running command and has to be waited for.
TEST_F(SupervisorTest, ThePrepareStepAloneGetsTheBuildTuning) {
  WriteFile(home_.Join("memory.max"), "536870912\n");
  Start("prepare: env > prepare.env\nrun: env > run.env; exec sleep 30\n");
  ASSERT_TRUE(WaitLines({kStarted}));
  ASSERT_TRUE(Eventually([&] { return !ReadFile(home_.Join("run.env")).empty(); }));
  auto lines = proc_->LinesWith({"INFO Low-memory container: tuning the Go compiler for the build"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Attr(lines[0], "env"), "\"[GOFLAGS=-p=1 GOGC=30 GOMEMLIMIT=409MiB]\"");
  EXPECT_EQ(Count({"INFO Running prepare step command=\"env > prepare.env\""}), 1u);
  std::string prep = ReadFile(home_.Join("prepare.env"));
  std::string run = ReadFile(home_.Join("run.env"));
  for (const char* e : {"\nGOFLAGS=-p=1\n", "\nGOGC=30\n", "\nGOMEMLIMIT=409MiB\n"}) {
    EXPECT_NE(prep.find(e), std::string::npos) << e;
    EXPECT_EQ(run.find(e), std::string::npos) << e;
  }
  EXPECT_NE(run.find("HOME=" + home_.path() + "\n"), std::string::npos);
  StopWith(SIGTERM);
}

// A failed prepare step writes no state, so the file keeps the "idle" from before. Two error lines
// prove the retry, and the app log must hold the step's output although the app never started.
TEST_F(SupervisorTest, AFailingPrepareStepIsRetriedAndLeavesTheState) {
  Start(nullptr);
  ASSERT_TRUE(WaitState("idle"));
  WriteFile(home_.Join("vennic.yml"), "prepare: echo broken; exit 3\nrun: exec sleep 30\n");
  Signal(SIGHUP);
  ASSERT_TRUE(WaitLines({"ERROR Prepare step failed; not starting the app error=\"exit status 3\""}, 2));
  EXPECT_EQ(Count({kStarted}), 0u);
  EXPECT_EQ(State(), "idle");
  EXPECT_NE(ReadFile(home_.Join("log/app.log")).find(" broken\n"), std::string::npos);
  StopWith(SIGTERM);
}

// Port 0 lets the kernel pick a free port, getsockname reads it back, and the open listener keeps
// it taken for the whole test. The supervisor tries the port once before its loop, so the reload
// starts the command again without a second warning.
TEST_F(SupervisorTest, ATakenLoopbackPortOnlyWarnsOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Start("run: exec sleep 30\n", {"--listen=" + addr});
  ASSERT_TRUE(WaitLines({kStarted}));
  Signal(SIGHUP);
  ASSERT_TRUE(WaitLines({kStarted}, 2));
  auto warn = proc_->LinesWith({"WARN Container API not served on TCP; the unix socket is unaffected"});
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(Attr(warn[0], "addr"), addr);
  EXPECT_EQ(Attr(warn[0], "error"), "\"listen tcp " + addr + ": address already in use\"");
  StopWith(SIGTERM);
  ::close(fd);
}

// As process 1 of a pid namespace.
class InitTest : public SupervisorTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "new pid namespaces need root";
    int rc = std::system("unshare --pid --fork --mount-proc true 2>/dev/null");
    if (rc != 0) GTEST_SKIP() << "unshare --pid does not work here";
  }
  // Processes whose parent is the supervisor.
  std::vector<pid_t> Children() {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid_) + "/task/" +
                                   std::to_string(pid_) + "/children"));
    std::vector<pid_t> out;
    pid_t p;
    while (in >> p) out.push_back(p);
    return out;
  }
};

// Each subshell ends right after starting its sleep, which is then handed to process 1. Collecting
// these eight must leave the app command as the one child, and none of their ends may be taken for
// the command's exit.
TEST_F(InitTest, OrphansAreReaped) {
  Start("run: for i in 1 2 3 4 5 6 7 8; do (sleep 0.2 &); done; echo spawned; exec sleep 30\n", {},
        true);
  ASSERT_TRUE(Eventually([&] { return proc_->Stdout().find("spawned") != std::string::npos; }));
  // The orphans end and are collected; only the app command stays.
  EXPECT_TRUE(Eventually([&] { return Children().size() == 1; })) << Children().size();
  EXPECT_EQ(State(), "running");
  EXPECT_EQ(Count({kExited}), 0u);
  StopWith(SIGTERM);
}

// As process 1 the supervisor collects strangers too, so the build's status 3 must still reach the
// step that waits for it. The file "built" stays in the home, so the retry succeeds and the
// command runs, which then kills itself.
TEST_F(InitTest, TheBuildStepSeesItsOwnExitStatus) {
  Start("prepare: if [ -f built ]; then exit 0; fi; touch built; exit 3\n"
        "run: kill -9 $$\n", {}, true);
  ASSERT_TRUE(WaitLines({"ERROR Prepare step failed; not starting the app error=\"exit status 3\""}));
  ASSERT_TRUE(WaitLines({kExited}));
  // As process 1 an ending signal is reported as status -1.
  EXPECT_EQ(Attrs(kExited, "status")[0], "\"exit status -1\"");
  StopWith(SIGTERM);
}

// The 150 sleeps end at about the same time as the command. SIGCHLD does not queue, so a few
// signals stand for many exits, and taking one child per signal could miss the command's. The
// second run checks that nothing left over from the first disturbs it.
TEST_F(InitTest, ABurstOfOrphanExitsDoesNotHideTheCommandsExit) {
  Start("run: for i in $(seq 150); do (sleep 0.5 &); done; sleep 0.5; exit 7\n", {}, true);
  ASSERT_TRUE(WaitLines({kExited}, 2));
  EXPECT_EQ(Attrs(kExited, "status")[0], "\"exit status 7\"");
  EXPECT_EQ(Attrs(kExited, "status")[1], "\"exit status 7\"");
  StopWith(SIGTERM);
}

}  // namespace
}  // namespace vennic::agent
