// How children are started: environment, signals, descriptors, process
// group, and that a limit kills everything the command started.
#include "system/run/process.h"
#include "system/run/testing/captured.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace vennic::run {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// True once the process is gone or a zombie (it can run no more code).
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool EndedSoon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (Ended(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<pid_t> Pids(const std::string& text) {
  std::vector<pid_t> pids;
  std::istringstream in(text);
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

TEST(Execute, ChildGetsCLocaleEmptyMaskDefaultSignalsAndNoStrayDescriptors) {
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  // What the daemon may have: a blocked signal, an ignored one, and a
  // descriptor some library opened without O_CLOEXEC.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_handler = signal(SIGUSR2, SIG_IGN);
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);

  Outcome o = Execute({.args = {"sh", "-c",
                                "echo LC_ALL=$LC_ALL; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                                "ls /proc/self/fd | sort -n | tr '\\n' ' '"}});

  ::close(stray);
  signal(SIGUSR2, old_handler);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  unsetenv("LC_ALL");

  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_THAT(o.combined, HasSubstr("LC_ALL=C\n"));
  EXPECT_THAT(o.combined, HasSubstr("SigBlk:\t0000000000000000\n"));
  // Nothing ignored, except the C library's two internal signals (32 and
  // 33), which its posix_spawn leaves ignored and which it takes back for
  // itself in every program that starts threads.
  auto ign = o.combined.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  uint64_t ignored = std::stoull(o.combined.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~uint64_t{0x180000000}, 0u) << o.combined;
  // grep's own: 0, 1, 2, and the directory ls reads.
  EXPECT_THAT(o.combined, HasSubstr("\n0 1 2 3 "));
  EXPECT_THAT(o.combined, Not(HasSubstr(" 4 ")));
}

TEST(Execute, ChildLeadsItsOwnProcessGroup) {
  Outcome o = Execute({.args = {"cut", "-d", " ", "-f", "1,5", "/proc/self/stat"}});
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  auto ids = Pids(o.combined);
  ASSERT_EQ(ids.size(), 2u) << o.combined;
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[1], getpgrp());
}

// Whether a process named "sleep" runs in the session led by sid.
bool SleepsInSession(pid_t sid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(" (sleep) ") == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = 0;
    if (rest >> state >> ppid >> pgrp >> session && session == sid) return true;
  }
  return false;
}

bool EventuallyTrue(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Execute, TerminalCommandHoldsTheCallersTerminalWhileItRuns) {
  // What the command sees of the terminal, one line typed at it, and then
  // a wait that only the terminal's Ctrl-C ends.
  const std::string script =
      "[ -t 0 ] && [ -t 1 ] && echo stdio-is-the-terminal; "
      "set -- $(sed 's/.*) //' /proc/$$/stat); "
      "[ \"$3\" = \"$$\" ] && echo own-group; [ \"$3\" = \"$6\" ] && echo in-the-foreground; "
      "read line; echo \"typed: $line\"; exec sleep 30";
  auto session = PtySession::Start({TERMINAL_PROBE, "sh", "-c", script});
  ASSERT_TRUE(session.ok()) << session.error().message();
  auto& s = **session;
  ASSERT_TRUE(s.WaitFor("in-the-foreground")) << s.Shown();
  EXPECT_THAT(s.Shown(), HasSubstr("stdio-is-the-terminal"));
  EXPECT_THAT(s.Shown(), HasSubstr("own-group"));
  ASSERT_TRUE(s.Type("hello\n").ok());
  ASSERT_TRUE(s.WaitFor("typed: hello")) << s.Shown();
  // Ctrl-C once the command sleeps (the shell before it would only note it).
  ASSERT_TRUE(EventuallyTrue([&] { return SleepsInSession(s.pid()); })) << s.Shown();
  ASSERT_TRUE(s.Type("\x03").ok());
  int st = s.Wait();
  // Ctrl-C ended the command but not its caller, which has its terminal back.
  ASSERT_TRUE(WIFEXITED(st)) << s.Shown();
  EXPECT_THAT(s.Shown(), HasSubstr("probe: signal: interrupt; foreground: yes"));
}

TEST(Execute, TerminalCommandThatCannotStartGivesTheTerminalBack) {
  // The child took the foreground before its exec failed.
  auto session = PtySession::Start({TERMINAL_PROBE, "vennic-no-such-program"});
  ASSERT_TRUE(session.ok()) << session.error().message();
  auto& s = **session;
  s.Wait();
  EXPECT_THAT(s.Shown(),
              HasSubstr("probe: exec: \"vennic-no-such-program\": no such file or directory; foreground: yes"));
}

TEST(Execute, RefusesBadArgumentListsWithoutStarting) {
  struct Case {
    Args args;
    std::string error;
  } cases[] = {
      {{}, "no command given"},
      {{"touch", std::string("/tmp/vennic-nul\0x", 17)},
       "argument 1 (\"/tmp/vennic-nul\\x00x\") contains a NUL byte"},
  };
  for (const auto& c : cases) {
    Outcome o = Execute({.args = c.args});
    ASSERT_FALSE(o.status.ok());
    EXPECT_EQ(o.status.error().message(), c.error);
  }
  EXPECT_NE(::access("/tmp/vennic-nul", F_OK), 0);
}

TEST(Execute, OwnEnvironmentEntriesReplaceInheritedOnes) {
  ::setenv("VENNIC_TEST_SECRET", "inherited", 1);
  Outcome o = Execute({.args = {"sh", "-c", "env | grep -c '^VENNIC_TEST_SECRET='; echo \"$VENNIC_TEST_SECRET\" \"$LC_ALL\""},
                       .env = {"VENNIC_TEST_SECRET=s3cret", "LC_ALL=en_US.UTF-8"}});
  ::unsetenv("VENNIC_TEST_SECRET");
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.combined, "1\ns3cret C\n");

  // A malformed entry is refused before anything starts, naming no value.
  o = Execute({.args = {"true"}, .env = {std::string("TOKEN=ab\0cd", 11)}});
  ASSERT_FALSE(o.status.ok());
  EXPECT_THAT(o.status.error().message(), Not(HasSubstr("ab")));
}

TEST(Execute, SeparateCaptureKeepsStandardOutputApart) {
  Outcome o = Execute({.args = {"sh", "-c", "echo data; echo 'WARNING: noise' >&2"},
                       .capture = Capture::kSeparate});
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.out, "data\n");
  EXPECT_EQ(o.err, "WARNING: noise\n");
  EXPECT_THAT(o.combined, HasSubstr("data\n"));
  EXPECT_THAT(o.combined, HasSubstr("WARNING: noise\n"));
}

// Far more output than is kept: only the end is held, while the command
// runs as well as at its end (the text never grew towards the whole).
TEST(Execute, KeepLastHoldsOnlyTheEnd) {
  Outcome o = Execute({.args = {"sh", "-c", "head -c 33554432 /dev/zero; printf tail-end; echo err >&2"},
                       .keep_last = 14});
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.combined, std::string(2, '\0') + "tail-enderr\n");
  EXPECT_LT(o.combined.capacity(), size_t{1} << 20);
}

TEST(Execute, CausesOfFailure) {
  struct Case {
    Args args;
    std::string cause;
    std::optional<int> exit_status;
  } cases[] = {
      {{"sh", "-c", "exit 3"}, "exit status 3", 3},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", std::nullopt},
      {{"vennic-no-such-program"},
       "exec: \"vennic-no-such-program\": no such file or directory", std::nullopt},
  };
  for (const auto& c : cases) {
    Outcome o = Execute({.args = c.args});
    ASSERT_FALSE(o.status.ok()) << c.cause;
    EXPECT_EQ(o.status.error().message(), c.cause);
    EXPECT_EQ(o.status.error().ExitStatus(), c.exit_status) << c.cause;
  }
}

// Both sides of a pipeline and a background child: all must be gone once
// the call returns failed, so nothing keeps writing afterwards.
TEST(Execute, TimeLimitKillsTheWholeProcessGroup) {
  Outcome o = Execute({.args = {"sh", "-c",
                                "sleep 600 | sleep 601 & echo $!; sleep 602 & echo $!; "
                                "echo ready; wait"},
                       .capture = Capture::kSeparate,
                       .timeout = 300ms});
  ASSERT_FALSE(o.status.ok());
  EXPECT_EQ(o.status.error().message(), "signal: killed");
  EXPECT_TRUE(o.status.error().Is(ErrDeadlineExceeded));
  EXPECT_THAT(o.out, HasSubstr("ready"));
  auto pids = Pids(o.out);
  ASSERT_EQ(pids.size(), 2u) << o.out;
  for (pid_t p : pids) EXPECT_TRUE(EndedSoon(p)) << p;
  // The first side of the pipe has no printed id: look for any sleep 600 of ours.
  EXPECT_EQ(Execute({.args = {"pgrep", "-f", "^sleep 60[012]$"}}).combined, "");
}

TEST(Execute, CancellationKillsAStreamingCommand) {
  Context ctx = Context().WithCancel();
  StringWriter out;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  Outcome o = Execute({.args = {"sh", "-c", "sleep 603 | cat"}, .output = &out, .context = &ctx});
  canceller.join();
  ASSERT_FALSE(o.status.ok());
  EXPECT_TRUE(o.status.error().Is(ErrCanceled));
  EXPECT_EQ(Execute({.args = {"pgrep", "-f", "^sleep 603$"}}).combined, "");
}

class FailingReader : public Reader {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (calls_++ == 0) {
      buf[0] = 'x';
      return size_t{1};
    }
    return Error::New("connection reset");
  }

 private:
  int calls_ = 0;
};

class FailingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Error::New("peer went away"); }
};

TEST(Execute, BrokenStreamsFailTheCallAndKillTheCommand) {
  FailingReader in;
  StringWriter sink;
  Outcome a = Execute({.args = {"cat"}, .input = &in, .output = &sink});
  ASSERT_FALSE(a.status.ok());
  EXPECT_EQ(a.status.error().message(), "cannot read the input: connection reset");

  FailingWriter out;
  Outcome b = Execute({.args = {"yes"}, .output = &out});
  ASSERT_FALSE(b.status.ok());
  EXPECT_EQ(b.status.error().message(), "cannot write the output: peer went away");
}

// Standard error reaches its copy while the command still runs (the command
// waits for an answer to what it printed there) and is still collected.
TEST(Execute, ErrorCopyStreamsWhileTheCommandRuns) {
  std::string dir = MakeTempDir("vennic-run-test").value();
  class Answering : public Writer {
   public:
    explicit Answering(std::string path) : path_(std::move(path)) {}
    Status Write(std::string_view chunk) override {
      seen += chunk;
      if (seen.find("waiting\n") != std::string::npos) std::ofstream(path_) << "go";
      return Ok();
    }
    std::string seen;

   private:
    std::string path_;
  } copy(dir + "/answer");
  StringWriter out;
  Outcome o = Execute({.args = {"sh", "-c",
                                "echo out; echo waiting >&2; "
                                "for i in $(seq 600); do [ -f \"$1\" ] && exit 0; sleep 0.1; done; exit 1",
                                "sh", dir + "/answer"},
                       .output = &out,
                       .error_copy = &copy});
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(copy.seen, "waiting\n");
  EXPECT_EQ(o.err, "waiting\n");
  EXPECT_EQ(out.data(), "out\n");
}

TEST(Execute, InputAndOutputFlowThrough) {
  std::string data(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  StringReader in(data);
  StringWriter out;
  Outcome o = Execute({.args = {"cat"}, .input = &in, .output = &out});
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(out.data(), data);
}

// A command that stops reading early must not hang the call or raise
// SIGPIPE in the daemon.
TEST(Execute, CommandThatStopsReadingItsInput) {
  StringReader in(std::string(8 * 1024 * 1024, 'y'));
  Outcome o = Execute({.args = {"head", "-c", "3"}, .input = &in});
  ASSERT_TRUE(o.status.ok()) << o.status.error().message();
  EXPECT_EQ(o.combined, "yyy");
}

}  // namespace
}  // namespace vennic::run
