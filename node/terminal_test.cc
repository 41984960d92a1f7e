#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/mutex.h"
#include "node/exec_internal.h"
#include "node/testing/deploy.h"
#include "store/errors.h"
#include "testsupport/namespaces.h"

namespace vennic::node {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads a terminal on a thread of its own until its end, so that a test can
// wait (bounded) for what the terminal printed.
class Screen {
 public:
  explicit Screen(api::TerminalSession& t) : t_(t), reader_([this] { Loop(); }) {}
  ~Screen() { reader_.join(); }  // the terminal must have been closed

  // Waits until the output holds needle; false after 10 seconds.
  bool WaitFor(const std::string& needle) {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&]() REQUIRES(mu_) { return text_.find(needle) != std::string::npos; });
  }
  // Waits until the reader has seen the end.
  bool WaitEnd() {
    MutexLock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&]() REQUIRES(mu_) { return ended_; });
  }
  std::string Text() {
    MutexLock lock(mu_);
    return text_;
  }

 private:
  void Loop() {
    char buf[512];
    for (;;) {
      auto n = t_.Read(buf);
      MutexLock lock(mu_);
      if (!n.ok() || *n == 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      text_.append(buf, *n);
      cv_.notify_all();
    }
  }

  api::TerminalSession& t_;
  Mutex mu_;
  CondVar cv_;
  std::string text_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::thread reader_;
};

// Prints what the shell of a terminal sees, then answers lines: "size"
// with the window size, anything else echoed back.
const char* const kProbe =
    "echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$ ctty=$(cut -d' ' -f7 /proc/$$/stat)"
    " tty=$(tty) term=$TERM leak=${VENNIC_LEAK_PROBE:-none} path=$PATH user=$(id -un)\"; "
    "while read line; do case $line in size) stty size;; *) echo \"got:$line\";; esac; done";

TEST(TerminalTest, ShellOnItsOwnTerminalResizesAndCloses) {
  // The terminal type takes the place of the daemon's own.
  const char* was = ::getenv("TERM");
  std::string old = was != nullptr ? was : "";
  ::setenv("TERM", "dumb", 1);
  auto t = StartTerminal({"/bin/sh", "-c", kProbe}, TerminalEnvironment("web", "/tmp"));
  if (was != nullptr) {
    ::setenv("TERM", old.c_str(), 1);
  } else {
    ::unsetenv("TERM");
  }
  ASSERT_TRUE(t.ok()) << t.error().message();
  api::TerminalSession& term = **t;
  std::string pid;
  {
    Screen screen(term);
    ASSERT_TRUE(screen.WaitFor("user=")) << screen.Text();
    std::string text = screen.Text();
    // The child leads its own session, on a terminal of its own.
    auto sid_at = text.find("sid=") + 4;
    auto pid_at = text.find("pid=") + 4;
    std::string sid = text.substr(sid_at, text.find(' ', sid_at) - sid_at);
    pid = text.substr(pid_at, text.find(' ', pid_at) - pid_at);
    EXPECT_EQ(sid, pid);
    EXPECT_THAT(text, HasSubstr(" tty=/dev/pts/"));
    EXPECT_THAT(text, Not(HasSubstr("ctty=0 "))) << "no controlling terminal";
    EXPECT_THAT(text, HasSubstr("term=xterm-256color"));

    ASSERT_TRUE(term.Write("hello\n").ok());
    EXPECT_TRUE(screen.WaitFor("got:hello")) << screen.Text();
    ASSERT_TRUE(term.Resize(120, 40).ok());
    ASSERT_TRUE(term.Write("size\n").ok());
    EXPECT_TRUE(screen.WaitFor("40 120")) << screen.Text();

    // Closing while the reader waits ends the reader.
    ASSERT_TRUE(term.Close().ok());
    EXPECT_TRUE(screen.WaitEnd());
  }
  // Killed and reaped: no such process, not even a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + pid));
  EXPECT_TRUE(term.Close().ok());
  EXPECT_FALSE(term.Write("more\n").ok());
  EXPECT_FALSE(term.Resize(80, 24).ok());
}

TEST(TerminalTest, EndsWhenTheShellExits) {
  auto t = StartTerminal({"/bin/sh", "-c", "echo bye"}, TerminalEnvironment("web", "/tmp"));
  ASSERT_TRUE(t.ok()) << t.error().message();
  {
    Screen screen(**t);
    EXPECT_TRUE(screen.WaitEnd());
    EXPECT_THAT(screen.Text(), HasSubstr("bye"));
  }
  EXPECT_TRUE((*t)->Close().ok());
}

TEST(TerminalTest, ProgramThatCannotStart) {
  auto t = StartTerminal({"/nonexistent/vennic-shell"}, TerminalEnvironment("web", "/tmp"));
  ASSERT_FALSE(t.ok());
  EXPECT_THAT(t.error().message(), HasSubstr("/nonexistent/vennic-shell"));
}

class MachineTerminalTest : public DeployFixture {};

TEST_F(MachineTerminalTest, UnknownApp) {
  auto t = machine_->Terminal("nobody");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().Is(store::ErrAppNotFound));
}

// The machine's terminal is the app account's login shell under runuser:
// inside a private mount namespace the account is added to a copy of /etc
// and the login shell of app accounts is a probe script.
TEST_F(MachineTerminalTest, LoginShellAsTheAppAccount) {
  Ready("web");
  const std::string scratch = tmp_.path() + "/ns";
  std::filesystem::create_directories(scratch);
  std::string skip, failure, text;
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    if (auto st = testsupport::MountTmpfs(scratch, 64 << 20); !st.ok()) {
      skip = "tmpfs: " + st.error().message();
      return;
    }
    auto etc = testsupport::OverlayCopy("/etc", scratch);
    if (!etc.ok()) {
      skip = "copy of /etc: " + etc.error().message();
      return;
    }
    std::ofstream("/etc/passwd", std::ios::app) << "web:x:4242:4242::" << scratch << ":/bin/sh\n";
    std::ofstream("/etc/group", std::ios::app) << "web:x:4242:\n";
    std::ofstream("/etc/shadow", std::ios::app) << "web:!:19000::::::\n";
    // The login shell's directory, over the real /usr/lib without changing it.
    std::filesystem::create_directories(scratch + "/upper/vennic/bin");
    std::filesystem::create_directories(scratch + "/work");
    auto [rc, out] = workspace::Shell("mount -t overlay overlay -o lowerdir=/usr/lib,upperdir=" +
                                      scratch + "/upper,workdir=" + scratch + "/work /usr/lib 2>&1");
    if (rc != 0) {
      skip = "overlay over /usr/lib: " + out;
      return;
    }
    const std::string shell = "/usr/lib/vennic/bin/vennic-shell";
    std::ofstream(shell) << "#!/bin/sh\n" << kProbe << "\n";
    std::filesystem::permissions(shell, std::filesystem::perms(0755));

    // Something of the daemon's own environment, which the account's shell
    // must not see.
    ::setenv("VENNIC_LEAK_PROBE", "daemon-secret", 1);
    auto t = machine_->Terminal("web");
    ::unsetenv("VENNIC_LEAK_PROBE");
    if (!t.ok()) {
      failure = t.error().message();
      return;
    }
    Screen screen(**t);
    if (!screen.WaitFor("user=")) failure = "no prompt line";
    if ((*t)->Resize(100, 30).ok() && (*t)->Write("size\n").ok() && !screen.WaitFor("30 100")) {
      failure = "no size";
    }
    (void)(*t)->Close();
    screen.WaitEnd();
    text = screen.Text();
  });
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(failure, "") << text;
  EXPECT_THAT(text, HasSubstr("user=web"));
  EXPECT_THAT(text, HasSubstr("term=xterm-256color"));
  EXPECT_THAT(text, HasSubstr("leak=none"));
  EXPECT_THAT(text, Not(HasSubstr("daemon-secret")));
  EXPECT_THAT(text, HasSubstr("path=/usr/local/bin:/usr/bin:/bin "));
}

}  // namespace
}  // namespace vennic::node
