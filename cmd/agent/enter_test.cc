// The way into an app container: what "shell" asks the app socket and what
// it hands to sudo, and what "enter" checks and hands to podman, over a
// host that records the exec instead of doing it.
#include "cmd/agent/enter.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "appctl/testing/socket.h"
#include "cmd/agent/cli.h"

namespace vennic::hosttool {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A host held in memory: each query answers from a public field that the test sets, so one case
// can change a single fact about the machine. Exec only notes the call and returns, even on
// success, which a real exec does not; that is what lets the test look at the call afterwards.
class FakeHost : public Host {
 public:
  // Root by default, as "enter" demands. The "not root" case sets another number.
  uid_t euid = 0;
  std::map<std::string, std::string> env;
  std::map<int64_t, users::User> accounts;
  bool terminal = false;
  // Erasing an entry makes that program missing, with the error of LookPath below.
  std::map<std::string, std::string> paths = {{"sudo", "/usr/bin/sudo"}, {"podman", "/usr/bin/podman"}};
  // When set, Exec returns this, but still records the call first.
  std::optional<Error> exec_error;

  struct ExecCall {
    std::string path;
    std::vector<std::string> argv;
    // Empty when the caller passed a null environment, meaning its own; that differs from a given
    // environment with no entries.
    std::optional<std::vector<std::string>> env;
  };
  std::vector<ExecCall> execs;
  StringWriter out, err;

  uid_t EffectiveUID() const override { return euid; }
  std::string Getenv(const std::string& name) const override {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  }
  std::optional<users::User> LookupUID(int64_t uid) const override {
    auto it = accounts.find(uid);
    if (it == accounts.end()) return std::nullopt;
    return it->second;
  }
  // Only standard input can be a terminal here. Code that asked about descriptor 1 or 2 instead
  // would get false even in the terminal cases.
  bool IsTerminal(int fd) const override { return fd == 0 && terminal; }
  Result<std::string> LookPath(const std::string& name) const override {
    auto it = paths.find(name);
    // The same wording as the real LookPath, because the tests compare the whole message.
    if (it == paths.end()) return Errorf("exec: \"{}\": executable file not found in $PATH", name);
    return it->second;
  }
  Status Exec(const std::string& path, const std::vector<std::string>& argv,
              const std::vector<std::string>* e) override {
    // The environment is copied, since the vector behind the pointer belongs to the caller and may
    // be gone when the test reads it.
    execs.push_back({path, argv, e ? std::optional(*e) : std::nullopt});
    if (exec_error) return *exec_error;
    return Ok();
  }
  Writer& Out() override { return out; }
  Writer& Err() override { return err; }
};

using AppSocket = appctl::FakeAppSocket;

// Status and body of the two answers the shell needs to get through: who the app is, and that its
// container is up.
const std::pair<int, std::string> kSelf = {200, R"({"name":"blog","url":"https://blog.example.net","port":10001})"};
const std::pair<int, std::string> kUp = {200, R"({"message":"workspace is up"})"};

// ---- enter ----

FakeHost RootCalledBy(int64_t uid, users::User account) {
  // The state after a sudo call: effective user root by FakeHost's default, the caller's number in
  // SUDO_UID, and that number in the user database.
  FakeHost h;
  h.env["SUDO_UID"] = std::to_string(uid);
  h.accounts[uid] = std::move(account);
  return h;
}

// The directory name 0a1b2c3d4e5f in the home, not the account name "blog", gives the container
// name vennic-app-0a1b2c3d4e5f expected below.
const users::User kBlog = {"blog", 1065536, 1065536, "/srv/apps/0a1b2c3d4e5f/home/app"};

// Compares podman's whole argument vector, so an extra or misplaced word fails too. "--tty"
// depends only on the terminal, the "--env" pair only on the terminal type, and the last word only
// on "-c" with a command after it.
TEST(Enter, HandsTheContainerToPodmanWithAFixedEnvironment) {
  // Spelled out instead of taken from kDefaultCommand, so that a change to the constant shows up
  // here.
  const std::string kDefault = "command -v bash >/dev/null && exec bash -l; exec sh -l";
  struct Case {
    std::string what;
    bool terminal;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // An unfit terminal type does not refuse the login; its "--env" pair is just left out. The limit
  // lies between the two long cases: 32 characters are passed on, 33 are dropped. An unknown
  // second word, or "-c" with nothing after it, falls back to the default command.
  std::vector<Case> cases = {
      {"interactive login", true, {"xterm-256color"},
       {"podman", "exec", "--interactive", "--tty", "--env", "TERM=xterm-256color", "vennic-app-0a1b2c3d4e5f",
        "/bin/sh", "-lc", kDefault}},
      {"file copy without a terminal", false, {"-", "-c", "scp -t /home/app"},
       {"podman", "exec", "--interactive", "--env", "TERM=-", "vennic-app-0a1b2c3d4e5f", "/bin/sh", "-lc",
        "scp -t /home/app"}},
      {"terminal type with a space", true, {"xterm 256"},
       {"podman", "exec", "--interactive", "--tty", "vennic-app-0a1b2c3d4e5f", "/bin/sh", "-lc", kDefault}},
      {"terminal type of 33 characters", false, {std::string(33, 'x')},
       {"podman", "exec", "--interactive", "vennic-app-0a1b2c3d4e5f", "/bin/sh", "-lc", kDefault}},
      {"terminal type of 32 characters", false, {std::string(32, 'x')},
       {"podman", "exec", "--interactive", "--env", "TERM=" + std::string(32, 'x'), "vennic-app-0a1b2c3d4e5f",
        "/bin/sh", "-lc", kDefault}},
      {"no arguments", false, {},
       {"podman", "exec", "--interactive", "vennic-app-0a1b2c3d4e5f", "/bin/sh", "-lc", kDefault}},
      {"a second word other than -c", false, {"vt100", "-x", "ls"},
       {"podman", "exec", "--interactive", "--env", "TERM=vt100", "vennic-app-0a1b2c3d4e5f", "/bin/sh", "-lc",
        kDefault}},
      {"-c without a command", false, {"vt100", "-c"},
       {"podman", "exec", "--interactive", "--env", "TERM=vt100", "vennic-app-0a1b2c3d4e5f", "/bin/sh", "-lc",
        kDefault}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost h = RootCalledBy(1065536, kBlog);
    h.terminal = c.terminal;
    Status st = ExecEnter(h, c.args);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(h.execs.size(), 1u);
    EXPECT_EQ(h.execs[0].path, "/usr/bin/podman");
    EXPECT_THAT(h.execs[0].argv, ElementsAreArray(c.want));
    // The complete environment, in order. SUDO_UID, which this host does hold, must not reach
    // podman.
    EXPECT_THAT(*h.execs[0].env,
                ElementsAre("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"));
  }
}

// Each case spoils one thing in a call that would otherwise succeed, so the message shows which
// check refused it.
TEST(Enter, RefusesCallersItCannotTrust) {
  struct Case {
    std::string what;
    FakeHost host;
    std::string refusal;
  };
  auto as = [](uid_t euid) {
    FakeHost h = RootCalledBy(1065536, kBlog);
    h.euid = euid;
    return h;
  };
  // The account 1065536 stays in the database. A parser that stopped at the first non-digit would
  // therefore turn "1065536x" into a known caller and let it in.
  auto sudo_uid = [](std::string v) {
    FakeHost h = RootCalledBy(1065536, kBlog);
    h.env["SUDO_UID"] = std::move(v);
    return h;
  };
  // The number still resolves, so only the check on the name or on the home can refuse.
  auto account = [](std::string name, std::string home) {
    return RootCalledBy(1065536, {std::move(name), 1065536, 1065536, std::move(home)});
  };
  const std::string kNotSudo = "vennic enter must be called through sudo by an app user";
  // 4294967296 is 2 to the power 32, which would become 0, root's number, if it were cut to 32
  // bits. 1131072 is a well-formed number without an account, so it gets past the parsing and
  // fails at the lookup with its own message.
  std::vector<Case> cases = {
      {"not root", as(1065536), "vennic enter must run as root (via sudo)"},
      {"root without sudo", [] {
         // With SUDO_UID unset, Getenv gives an empty string, which must be refused just like a
         // bad number.
         FakeHost h;
         return h;
       }(), kNotSudo},
      {"sudo by root", sudo_uid("0"), kNotSudo},
      {"not a number", sudo_uid("blog"), kNotSudo},
      {"trailing junk", sudo_uid("1065536x"), kNotSudo},
      {"negative", sudo_uid("-5"), kNotSudo},
      {"past 32 bits", sudo_uid("4294967296"), kNotSudo},
      {"unknown uid", sudo_uid("1131072"), "cannot resolve the calling user"},
      {"upper-case account", account("Blog", kBlog.home), "not an app user"},
      {"account name with a line end", account("blog\n", kBlog.home), "not an app user"},
      {"home without an identifier", account("blog", "/home/app"), "cannot resolve the app container"},
      {"identifier with upper case", account("blog", "/srv/apps/0A1B/home/app"), "cannot resolve the app container"},
      {"identifier with an underscore", account("blog", "/srv/apps/0a1b_2c/home/app"),
       "cannot resolve the app container"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid terminal type, so the refusal cannot come from the arguments.
    Status st = ExecEnter(c.host, {"xterm"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrRefused)) << st.error().message();
    EXPECT_EQ(st.error().message(), c.refusal);
    EXPECT_TRUE(c.host.execs.empty());
  }
}

// These errors are not ErrRefused, which marks a refusal whose text has already been printed. The
// missing program gets a prefix, while the error of the exec comes back unchanged.
TEST(Enter, MissingPodmanAndAFailedExecAreOrdinaryErrors) {
  FakeHost h = RootCalledBy(1065536, kBlog);
  h.paths.erase("podman");
  Status st = ExecEnter(h, {"xterm"});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(st.error().Is(ErrRefused));
  EXPECT_EQ(st.error().message(), "podman not found: exec: \"podman\": executable file not found in $PATH");

  // A fresh host, which has podman again.
  h = RootCalledBy(1065536, kBlog);
  h.exec_error = Error::New("permission denied");
  st = ExecEnter(h, {"xterm"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "permission denied");
}

TEST(ContainerKeyFromHome, IdentifierFromTheHome) {
  EXPECT_EQ(ContainerKeyFromHome("/srv/apps/0a1b2c3d4e5f/home/app"),
            std::make_pair(std::string("vennic-app-0a1b2c3d4e5f"), true));
  // Without "/home/app" at the end, the last directory is the identifier. The closing slash is
  // ignored and a hyphen inside the name is allowed.
  EXPECT_EQ(ContainerKeyFromHome("/var/lib/vennic/chat-7/"), std::make_pair(std::string("vennic-app-chat-7"), true));
  // A hyphen at the start makes the identifier invalid. Only the flag is checked, as the name
  // means nothing when it is false.
  EXPECT_FALSE(ContainerKeyFromHome("/srv/apps/-x/home/app").second);
  EXPECT_FALSE(ContainerKeyFromHome("/").second);
}

// ---- shell ----

TEST(Shell, InteractiveLoginIsGreetedAndHandedToTheEntryProgram) {
  AppSocket sock({{"GET /v1/self", kSelf}, {"POST /v1/self/ensure", kUp}});
  FakeHost h;
  h.euid = 1065536;
  // The greeting needs both a terminal and an empty argument list; the test after BannerText takes
  // these away.
  h.terminal = true;
  h.env["TERM"] = "xterm-256color";
  Status st = ExecShell(h, sock.path(), {});
  ASSERT_TRUE(st.ok()) << st.error().message();
  // The order matters: the app is identified first, then its container is brought up, and only
  // then does the exec follow.
  EXPECT_THAT(sock.asked(), ElementsAre("GET /v1/self", "POST /v1/self/ensure"));
  ASSERT_EQ(h.execs.size(), 1u);
  EXPECT_EQ(h.execs[0].path, "/usr/bin/sudo");
  EXPECT_THAT(h.execs[0].argv, ElementsAre("sudo", "-n", "/usr/lib/vennic/bin/vennic-enter", "xterm-256color"));
  EXPECT_FALSE(h.execs[0].env.has_value());  // our own environment
  EXPECT_EQ(h.err.data(), "");
  EXPECT_EQ(h.out.data(), Banner("blog", "https://blog.example.net"));
}

TEST(Shell, BannerText) {
  std::string b = Banner("blog", "https://blog.example.net");
  // An empty line, four lines of art ending in the coloured block, an empty line.
  ASSERT_TRUE(b.starts_with("\n"));
  // The escape sequence that sets the block's background colour marks the last line of the art.
  auto block = b.find("\x1b[48;2;21;156;176m");
  ASSERT_NE(block, std::string::npos);
  // Starts at 1 to skip the leading line end and stops before the line end that follows the block.
  // Four lines of art thus hold three line ends.
  std::string art = b.substr(1, b.find('\n', block) - 1);
  EXPECT_EQ(std::count(art.begin(), art.end(), '\n'), 3) << art;
  EXPECT_TRUE(b.substr(block).starts_with("\x1b[48;2;21;156;176m  \x1b[0m\n\n"));
  // The 2 skips the pair of line ends after the block, so everything that follows is compared in
  // full.
  EXPECT_EQ(b.substr(b.find("\n\n", block) + 2),
            "  You are inside the container of your vennic app \"blog\".\n"
            "  It is yours alone: your own filesystem, processes and ports.\n"
            "\n"
            "  App:    blog\n"
            "  URL:    https://blog.example.net\n"
            "  Files:  /home/app (upload with scp/rsync, or via the REST API)\n"
            "\n"
            "  Configure the app in vennic.yml (mode: static, or mode: app with run:), then:\n"
            "\n"
            "    vennic deploy      apply vennic.yml and (re)start the app\n"
            "    vennic start/stop  start or stop the app (container stays up)\n"
            "    vennic restart     restart the app (fast)\n"
            "    vennic poweroff    stop the container; poweron/reboot to bring it back\n"
            "    vennic status      is it running?\n"
            "    vennic logs -f     watch its output\n"
            "\n"
            "  \"vennic guide\" explains the rest (where files go, what is installed).\n"
            "  README.md is this app's own file: what it is, and what you changed.\n"
            "\n");
}

TEST(Shell, ACommandOrAMissingTerminalGetsNoBanner) {
  struct Case {
    std::string what;
    bool terminal;
    std::string term;
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // The first case has a terminal and a TERM, so the command alone silences the greeting. In the
  // second, "-" takes the place of the missing TERM, which keeps the terminal type the first
  // argument.
  std::vector<Case> cases = {
      {"file copy", true, "xterm", {"-c", "scp -t /home/app"},
       {"sudo", "-n", "/usr/lib/vennic/bin/vennic-enter", "xterm", "-c", "scp -t /home/app"}},
      {"no terminal, no TERM", false, "", {}, {"sudo", "-n", "/usr/lib/vennic/bin/vennic-enter", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppSocket sock({{"GET /v1/self", kSelf}, {"POST /v1/self/ensure", kUp}});
    FakeHost h;
    h.terminal = c.terminal;
    // An empty term leaves the variable unset.
    if (!c.term.empty()) h.env["TERM"] = c.term;
    ASSERT_TRUE(ExecShell(h, sock.path(), c.args).ok());
    ASSERT_EQ(h.execs.size(), 1u);
    EXPECT_THAT(h.execs[0].argv, ElementsAreArray(c.want));
    EXPECT_EQ(h.out.data(), "");
  }
}

TEST(Shell, FailuresPrintTheirOwnTextAndRefuseSilently) {
  struct Case {
    std::string what;
    std::map<std::string, std::pair<int, std::string>> routes;
    std::string said;
  };
  // The 409 answer gets a text of its own with advice, while other failures quote the node's
  // "error" field. The last case has no route for ensure, because the shell must stop once it
  // cannot identify the app; knowing no name yet, its message gives none.
  std::vector<Case> cases = {
      {"powered off",
       {{"GET /v1/self", kSelf},
        {"POST /v1/self/ensure", {409, R"({"error":"app is powered off; power it on first"})"}}},
       "vennic: blog is powered off. Power it on first (from the dashboard, or `vennic control app power on "
       "blog`).\n"},
      {"workspace fails",
       {{"GET /v1/self", kSelf}, {"POST /v1/self/ensure", {500, R"({"error":"disk budget exceeded"})"}}},
       "vennic: cannot start workspace for blog: disk budget exceeded\n"},
      {"unknown to the node", {{"GET /v1/self", {403, R"({"error":"no app for uid 1065536"})"}}},
       "vennic: cannot identify app: no app for uid 1065536\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppSocket sock(c.routes);
    FakeHost h;
    h.terminal = true;
    Status st = ExecShell(h, sock.path(), {});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(ErrRefused));
    EXPECT_EQ(h.err.data(), c.said);
    EXPECT_TRUE(h.execs.empty());
    // A terminal without arguments would be greeted, so this shows that the greeting waits until
    // the container is up.
    EXPECT_EQ(h.out.data(), "");
    // The entry point adds nothing to what was said.
    StringWriter err;
    EXPECT_EQ(ExitStatus(st, err), 1);
    EXPECT_EQ(err.data(), "");
  }
}

TEST(Shell, MissingSudoIsAnOrdinaryError) {
  AppSocket sock({{"GET /v1/self", kSelf}, {"POST /v1/self/ensure", kUp}});
  FakeHost h;
  // Removes sudo after both socket requests can still succeed, so the lookup is what fails.
  h.paths.clear();
  Status st = ExecShell(h, sock.path(), {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "sudo not found: exec: \"sudo\": executable file not found in $PATH");
  StringWriter err;
  EXPECT_EQ(ExitStatus(st, err), 1);
  // Unlike the refusals above, this error was not printed by the shell, so the entry point prints
  // it with "error: " in front.
  EXPECT_EQ(err.data(), "error: sudo not found: exec: \"sudo\": executable file not found in $PATH\n");
}

}  // namespace
}  // namespace vennic::hosttool
