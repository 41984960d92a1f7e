// The program as a real process, its app socket a fake daemon bound over
// /run/vennic inside a private mount namespace.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "agent/testing/process.h"
#include "appctl/testing/socket.h"

namespace {

using namespace vennic::agent::testing;

using FakeDaemon = vennic::appctl::FakeAppSocket;

struct Result {
  int status;
  std::string out, err;
};

// Runs the program under a shell in its own mount namespace, where an empty /run is mounted and
// the fake daemon's directory is bound to /run/vennic, so the host's /run is untouched. args is
// pasted into the shell script and split there: "logs -n 5" arrives as three words.
Result RunApp(const FakeDaemon& d, const std::string& args, std::vector<std::string> env = {}) {
  // The && chain stops at the first failing mount, which gives a non-zero status before the
  // program starts. exec replaces the shell, so the status waited for is the program's own.
  std::string script = "mount -t tmpfs none /run && mkdir -p /run/vennic && mount --bind " +
                       d.dir() + " /run/vennic && exec " VENNIC_APP " " + args;
  Process p({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script}, env);
  int st = p.Wait();
  // A process ended by a signal has no exit status; -1 cannot be mistaken for a real one.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, p.Stdout(), p.Stderr()};
}

const std::string kSelf =
    R"({"name":"shop","url":"https://shop.example.com","port":10042,"created_at":"2026-01-02T03:04:05Z"})";

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    // "--version" needs no daemon, so a failure here points at the namespace or the mounts. The
    // tests are then skipped rather than failed, as on machines without the needed privileges.
    Result probe = RunApp(daemon_, "--version");
    if (probe.status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;
  }
  // Keys are the method and path, query included, so the two logs entries prove which line count
  // was sent: 100 is the default, 5 comes from -n. Stop is left out on purpose of the table's last
  // case, which expects "no route".
  FakeDaemon daemon_{{
      {"POST /v1/self/deploy", {200, R"({"message":"deployed"})"}},
      {"GET /v1/self", {200, kSelf}},
      {"POST /v1/self/restart", {200, R"({"message":"restarted"})"}},
      {"POST /v1/self/poweron", {409, R"({"error":"app is powered off; power it on first"})"}},
      {"GET /v1/self/status", {200, R"({"output":"running"})"}},
      {"GET /v1/self/logs?lines=100", {200, R"({"output":"a hundred\n"})"}},
      {"GET /v1/self/logs?lines=5", {200, R"({"output":"five\n"})"}},
  }};
};

// Compares status and both streams in full, so even a missing final line feed counts: "running"
// has none. The poweron case shows the error field of a 409 answer becoming the text after "error:
// ".
TEST_F(Commands, OutputsAndErrors) {
  struct Case {
    const char* args;
    int status;
    std::string out, err;
  } cases[] = {
      {"deploy", 0,
       "App shop: deployed\nURL: https://shop.example.com\nCheck \"vennic status\" and \"vennic "
       "logs\" if the app does not respond.\n",
       ""},
      {"restart", 0, "App restarted.\n", ""},
      {"poweron", 1, "", "error: app is powered off; power it on first\n"},
      {"status", 0, "running", ""},
      {"logs", 0, "a hundred\n", ""},
      {"logs -n 5", 0, "five\n", ""},
      {"info", 0,
       "App:  shop\nURL:  https://shop.example.com\nPort: 10042 (a \"run:\" app must listen on "
       "0.0.0.0:$PORT inside the container)\n",
       ""},
      {"stop", 1, "", "error: no route\n"},
  };
  for (const auto& c : cases) {
    Result r = RunApp(daemon_, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  Result guide = RunApp(daemon_, "guide");
  EXPECT_EQ(guide.status, 0);
  // The address is derived from the app's URL: shop.example.com without its first label.
  EXPECT_NE(guide.out.find("Full documentation: https://example.com/docs"), std::string::npos);
}

TEST_F(Commands, FollowRunsTailOnTheHomeLog) {
  TempDir home, bin;
  // Stands in for tail: it prints its arguments and exits, so the test sees the exact command and
  // does not hang as a real "tail -F" would.
  WriteFile(bin.Join("tail"), "#!/bin/sh\nprintf '%s\\n' \"$*\"\n");
  ::chmod(bin.Join("tail").c_str(), 0755);
  // The fake's directory comes first so that it is found before the system's tail; the others are
  // still needed for mount and mkdir.
  std::string path = "PATH=" + bin.path() + ":/usr/bin:/bin";
  // Run before the log file exists, so the error must come from the check made ahead of starting
  // tail.
  Result missing = RunApp(daemon_, "logs -f -n 5", {"HOME=" + home.path(), path});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "error: cannot follow: no agent log file yet; try \"vennic logs\" without -f\n");
  ::mkdir(home.Join("log").c_str(), 0755);
  WriteFile(home.Join("log/app.log"), "x\n");
  Result r = RunApp(daemon_, "logs -f -n 5", {"HOME=" + home.path(), path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-n 5 -F " + home.Join("log/app.log") + "\n");
}

TEST_F(Commands, StaticNeedsAPortAndAPublicDirectory) {
  // Has no public/ inside, so even a run with a good port ends with an error instead of serving on
  // and blocking the test.
  TempDir home;
  // Only a plain number is a port.
  for (std::string port : {"PORT=", "PORT= 18081", "PORT=18081 ", "PORT=18081x", "PORT=0x50", "PORT=++80"}) {
    Result noport = RunApp(daemon_, "static", {"HOME=" + home.path(), port});
    EXPECT_EQ(noport.status, 1) << port;
    EXPECT_EQ(noport.err, "error: no port: pass --port or set $PORT\n") << port;
  }
  Result fromenv = RunApp(daemon_, "static", {"HOME=" + home.path(), "PORT=18081"});
  EXPECT_EQ(fromenv.status, 1);
  // rfind with position 0 is a prefix test; the reason after the colon is left open. Getting as
  // far as the directory error shows that 18081 was accepted as a port.
  EXPECT_EQ(fromenv.err.rfind("error: cannot serve " + home.Join("public") + ": ", 0), 0u) << fromenv.err;
  Result nopublic = RunApp(daemon_, "static -p 18080", {"HOME=" + home.path()});
  EXPECT_EQ(nopublic.status, 1);
  EXPECT_EQ(nopublic.err.rfind("error: cannot serve " + home.Join("public") + ": ", 0), 0u)
      << nopublic.err;
}

}  // namespace
