// What a spawned child gets: its group or session, directory, environment,
// standard descriptors, signals and the descriptors it keeps; and the one
// text for how a child ended.
#include "system/run/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <optional>
#include <string>

namespace vennic::run {
namespace {

// Runs spec with its standard output on a pipe; what it printed and how
// it ended.
struct Ran {
  std::string out;
  int wstatus = 0;
};
Ran RunCapturing(Spawn spec) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  spec.stdio[1] = p[1];
  auto pid = SpawnChild(spec);
  ::close(p[1]);
  Ran r;
  if (!pid.ok()) {
    ADD_FAILURE() << pid.error().message();
    ::close(p[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  EXPECT_EQ(::waitpid(*pid, &r.wstatus, 0), *pid);
  return r;
}

Spawn Shell(std::string script) { return Spawn{.args = {"sh", "-c", std::move(script)}}; }

TEST(SpawnTest, GroupsAndSessions) {
  struct Case {
    Spawn::Group group;
    std::string want;  // whether the child leads its group, then its session
  };
  for (const Case& c : {Case{Spawn::Group::kSame, "no no"}, Case{Spawn::Group::kNew, "yes no"},
                        Case{Spawn::Group::kSession, "yes yes"}}) {
    Spawn spec = Shell(
        "pg=$(cut -d' ' -f5 /proc/$$/stat); sid=$(cut -d' ' -f6 /proc/$$/stat);"
        "[ $pg = $$ ] && printf 'yes ' || printf 'no '; [ $sid = $$ ] && echo yes || echo no");
    spec.group = c.group;
    EXPECT_EQ(RunCapturing(spec).out, c.want + "\n") << static_cast<int>(c.group);
  }
}

TEST(SpawnTest, DirectoryEnvironmentAndNullInput) {
  std::vector<std::string> env{"ONLY=this", "PATH=/usr/bin:/bin"};
  Spawn spec = Shell("pwd; env | grep -v '^PWD=' | grep -v '^SHLVL=' | grep -v '^_=' | sort; cat; echo end");
  spec.dir = "/proc";
  spec.env = &env;
  spec.stdio[0] = Spawn::kNull;
  EXPECT_EQ(RunCapturing(spec).out, "/proc\nONLY=this\nPATH=/usr/bin:/bin\nend\n");
}

TEST(SpawnTest, ChildStartsCleanUnlessPartOfUs) {
  // A descriptor left open across exec, an ignored signal and a blocked one.
  int keep = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(keep, 3);
  struct sigaction ignore = {}, old_action = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &old_action), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);

  const std::string script = "[ -e /proc/self/fd/" + std::to_string(keep) +
                             " ] && printf 'fd ' || printf 'nofd ';"
                             "awk '/^SigIgn:/ {i=$2} /^SigBlk:/ {b=$2} END {print i, b}' /proc/self/status";
  // Whether SIGUSR1 is ignored and SIGUSR2 blocked in the child.
  auto bits = [](const std::string& out) {
    std::istringstream in(out);
    std::string fd, ign, blk;
    in >> fd >> ign >> blk;
    bool ignored = (std::stoull(ign, nullptr, 16) >> (SIGUSR1 - 1)) & 1;
    bool blocked = (std::stoull(blk, nullptr, 16) >> (SIGUSR2 - 1)) & 1;
    return fd + (ignored ? " ignored" : " default") + (blocked ? " blocked" : " unblocked");
  };
  struct Case {
    bool part;
    std::string want;
  };
  for (const Case& c : {Case{false, "nofd default unblocked"}, Case{true, "fd ignored unblocked"}}) {
    Spawn spec = Shell(script);
    spec.as_part_of_us = c.part;
    EXPECT_EQ(bits(RunCapturing(spec).out), c.want) << c.part;
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_action, nullptr);
  ::close(keep);
}

TEST(SpawnTest, AMissingProgramFailsWithItsErrno) {
  auto pid = SpawnChild(Spawn{.args = {"/nonexistent/program"}});
  ASSERT_FALSE(pid.ok());
  EXPECT_EQ(pid.error().Errno(), ENOENT);
  EXPECT_EQ(pid.error().message(), "posix_spawn: no such file or directory");
}

TEST(SpawnTest, ExitTexts) {
  struct Case {
    std::string script;
    std::string text;
    std::optional<int> exit_status;  // carried by ExitStatus; nullopt for a signal
    bool ok;
  };
  for (const Case& c : {Case{"exit 0", "exit status 0", 0, true},
                        Case{"exit 3", "exit status 3", 3, false},
                        Case{"kill -TERM $$", "signal: terminated", std::nullopt, false},
                        Case{"kill -KILL $$", "signal: killed", std::nullopt, false}}) {
    Ran r = RunCapturing(Shell(c.script));
    EXPECT_EQ(ExitText(r.wstatus), c.text) << c.script;
    Status st = ExitStatus(r.wstatus);
    EXPECT_EQ(st.ok(), c.ok) << c.script;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(), c.text);
      EXPECT_EQ(st.error().ExitStatus(), c.exit_status);
    }
  }
}

}  // namespace
}  // namespace vennic::run
