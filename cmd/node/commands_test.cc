/*
 * Checks the status report as text and the built program as a user runs it. The Report tests call
 * the function directly with a fixed Status and compare the output. The others start the binary
 * through a shell and check exit status and output, covering status against a served socket,
 * completion, start-up refusals and usage errors. The socket test depends on the order of its
 * steps: no socket, then a working daemon side, then a closed store.
 */
#include "cmd/node/commands.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "node/machine.h"
#include "node/daemon/statussocket.h"
#include "store/store.h"
#include "testsupport/namespaces.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::cmdnode {
namespace {

using node::status::Status;
using node::status::StatusApp;

// Status here is node::status::Status, through the using declaration; the result type has to be
// written vennic::Status in this file. The values make orderings differ: shop is last by name but
// has the lowest port, chat-ana and shop tie on a disk limit of 0, and old-site is the only
// deleted app.
Status Sample() {
  Status s;
  s.node_id = "edge-1";
  s.version = "0.48.1 (3f2a9c1, built 2026-12-16T08:00:00Z)";
  s.control_url = "10.0.0.5:2930";
  s.connected = true;
  // The daemon's order, by name.
  s.apps = {
      {"a1b2c3d4e5f6", "blog", "", 1065536, 10001, 1024, 4096, false},
      {"0f0e0d0c0b0a", "chat-ana", "chat", 1131072, 10002, 0, 0, false},
      {"9a8b7c6d5e4f", "old-site", "", 1196608, 10003, 256, 1024, true},
      {"112233445566", "shop", "", 1262144, 10000, 512, 0, false},
  };
  return s;
}

// The report for each ordering, with and without soft-deleted apps,
// against golden text.
TEST(Report, Golden) {
  // "  RAM " covers trimming and case, giving chat-ana (0), shop (512), blog (1024). "size" is an
  // unknown key and so shares the golden file of "name". With deleted apps, port order is shop,
  // blog, chat-ana, old-site.
  struct Case {
    const char* sort;
    bool deleted;
    const char* golden;
  } cases[] = {
      {"name", false, VENNIC_TESTDATA "/report_name.txt"},
      {"  RAM ", false, VENNIC_TESTDATA "/report_ram.txt"},
      {"size", false, VENNIC_TESTDATA "/report_name.txt"},
      {"port", true, VENNIC_TESTDATA "/report_port_deleted.txt"},
      {"disk", true, VENNIC_TESTDATA "/report_disk_deleted.txt"},
      {"kind", false, VENNIC_TESTDATA "/report_kind.txt"},
  };
  for (const auto& c : cases) {
    // Styling is off, so the golden files hold no escape sequences.
    EXPECT_EQ(Report(Sample(), c.sort, c.deleted, false), workspace::ReadText(c.golden))
        << c.sort << " " << c.deleted;
  }
}

TEST(Report, NoAppsAndNotConnected) {
  Status s = Sample();
  s.connected = false;
  s.apps.resize(0);
  EXPECT_EQ(Report(s, "name", false, false),
            "NODE edge-1\n"
            "  version  0.48.1 (3f2a9c1, built 2026-12-16T08:00:00Z)\n"
            "  control  10.0.0.5:2930 (NOT CONNECTED)\n"
            "\n"
            "APPS (0)\n"
            "  none placed on this node\n");
  // Only soft-deleted apps: nothing to show without "deleted".
  s.apps = {Sample().apps[2]};
  // The count is taken after filtering, so one deleted app still reads as APPS (0).
  EXPECT_NE(Report(s, "name", false, false).find("APPS (0)\n  none placed"), std::string::npos);
}

// The real program against a daemon's status socket at its fixed path, in
// a private mount namespace over a fresh /run.
TEST(StatusCommand, AgainstTheStatusSocket) {
  testsupport::TempDir tmp;
  // The new mount namespace keeps the tmpfs below from covering /run for the rest of the host.
  vennic::Status st = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    // Hides whatever the host has under /run, so a real daemon's socket at the same fixed path can
    // neither answer nor be disturbed.
    ASSERT_TRUE(testsupport::MountTmpfs("/run", 1 << 20).ok());
    auto store = workspace::OpenStore(tmp.path() + "/node.db");
    ASSERT_NE(store, nullptr);
    store::App a;
    a.id = "a1b2c3d4e5f6";
    a.name = "blog";
    a.port = 10001;
    a.uid = 1065536;
    ASSERT_TRUE(store->AddApp(&a).ok());
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->node_id = "edge-1";
    cfg->control_url = "unix:/run/vennic/control.sock";
    // Zero limits are what make RAM and DISK print as "-" in the table; the expected JSON has no
    // limit fields at all.
    struct NoLimits : node::LimitReader {
      int64_t DiskLimit(const std::string&) override { return 0; }
      int64_t MemoryLimit(const std::string&) override { return 0; }
    } limits;
    // Nothing connects this link, hence "connected":false and NOT CONNECTED in the expected
    // output.
    auto link = std::make_shared<link::ControlLink>();
    std::string bin = VENNIC_NODE;

    // Has to run before ServeStatusSocket: with no socket file yet, it reaches the lstat failure
    // in FetchStatus.
    auto [none_rc, none_out] = workspace::Shell(bin + " status 2>&1");
    EXPECT_EQ(WEXITSTATUS(none_rc), 1);
    EXPECT_EQ(none_out,
              "error: vennic-node does not appear to be running on this host (no socket at "
              "/run/vennic/node/node.sock)\n");

    auto closer = node::ServeStatusSocket(node::kStatusSocket, cfg, store.get(), &limits, link,
                                          "0.48.1");
    ASSERT_TRUE(closer.ok()) << closer.error().message();
    // The program prints the body unchanged, so the final line break in the expected text is the
    // daemon's own.
    auto [json_rc, json_out] = workspace::Shell(bin + " status --json");
    EXPECT_EQ(WEXITSTATUS(json_rc), 0);
    EXPECT_EQ(json_out,
              "{\"node_id\":\"edge-1\",\"version\":\"0.48.1\",\"control_url\":"
              "\"unix:/run/vennic/control.sock\",\"connected\":false,\"apps\":[{\"id\":"
              "\"a1b2c3d4e5f6\",\"name\":\"blog\",\"uid\":1065536,\"port\":10001}]}\n");
    // The config path does not exist, yet the command succeeds: status goes to the fixed socket
    // path and does not open the config file.
    auto [rep_rc, rep_out] = workspace::Shell(bin + " status -c /nowhere.yml --sort port");
    EXPECT_EQ(WEXITSTATUS(rep_rc), 0);
    EXPECT_EQ(rep_out,
              "NODE edge-1\n"
              "  version  0.48.1\n"
              "  control  unix:/run/vennic/control.sock (NOT CONNECTED)\n"
              "\n"
              "APPS (1)\n"
              "┌──────────────┬──────┬──────┬─────────┬───────┬─────┬──────┐\n"
              "│ APP ID       │ NAME │ KIND │ UID     │ PORT  │ RAM │ DISK │\n"
              "├──────────────┼──────┼──────┼─────────┼───────┼─────┼──────┤\n"
              "│ a1b2c3d4e5f6 │ blog │ app  │ 1065536 │ 10001 │ -   │ -    │\n"
              "└──────────────┴──────┴──────┴─────────┴───────┴─────┴──────┘\n");

    // Closing the store while the socket is still served makes the daemon answer with a 500. The
    // expected text ends in two line breaks, one from the quoted body and one added by Run.
    ASSERT_TRUE(store->Close().ok());
    auto [fail_rc, fail_out] = workspace::Shell(bin + " status 2>&1");
    EXPECT_EQ(WEXITSTATUS(fail_rc), 1);
    EXPECT_EQ(fail_out, "error: the daemon answered 500 Internal Server Error: database is closed\n\n");
    (*closer)->Stop();
  });
  // A host that refuses the namespace skips the test instead of failing it.
  if (!st.ok()) GTEST_SKIP() << "no private mount namespace: " << st.error().message();
}

TEST(Program, VersionHelpAndCompletion) {
  std::string bin = VENNIC_NODE;
  auto [v_rc, v_out] = workspace::Shell(bin + " --version");
  EXPECT_EQ(WEXITSTATUS(v_rc), 0);
  EXPECT_EQ(v_out, "vennic-node version 0.48.1\n");
  // The completion flag must be the last word. With no subcommand before it, the subcommand names
  // are listed.
  auto [c_rc, c_out] = workspace::Shell(bin + " --generate-bash-completion");
  EXPECT_EQ(c_out, "serve\nstatus\n");
  // The partial word "--j" does not narrow the list; its leading dash only selects flags over
  // silence. That --help appears shows the default RunOptions, which Main uses, include it.
  auto [f_rc, f_out] = workspace::Shell(bin + " status --j --generate-bash-completion");
  EXPECT_EQ(f_out, "--help\n--config\n--json\n--sort\n--deleted\n");
  auto [s_rc, s_out] = workspace::Shell(bin + " serve -c /nonexistent/node.yml 2>&1");
  EXPECT_EQ(WEXITSTATUS(s_rc), 1);
  EXPECT_TRUE(s_out.starts_with("error: ")) << s_out;
  EXPECT_NE(s_out.find("/nonexistent/node.yml"), std::string::npos) << s_out;
}

// Start-up refusals that come before anything is opened: an endless
// configuration file and a data directory that another daemon holds.
TEST(Program, ServeRefusesAnEndlessFileAndAHeldDataDirectory) {
  std::string bin = VENNIC_NODE;
  // /dev/zero never reaches an end, so the command can only finish because the reader stops at its
  // limit of 1048576 bytes.
  auto [z_rc, z_out] = workspace::Shell(bin + " serve -c /dev/zero 2>&1");
  EXPECT_TRUE(WIFEXITED(z_rc) && WEXITSTATUS(z_rc) == 1) << z_rc;
  EXPECT_EQ(z_out, "error: cannot read config file /dev/zero: more than 1048576 bytes\n");

  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp.path() + "/data");
  std::string config = tmp.path() + "/node.yml";
  workspace::WriteText(config, "control-url: unix:" + tmp.path() + "/control.sock\n"
                               "data-dir: " + tmp.path() + "/data\n");
  std::string lock = tmp.path() + "/data/node.lock";
  // A flock lock belongs to this open file, so the daemon's own open of the same path conflicts
  // with it. O_CLOEXEC keeps the descriptor from being inherited by the program under test.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes an unexpected holder fail the test at once instead of blocking it.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // The lock is held until the program has ended; closing fd any earlier would let it start up.
  auto [l_rc, l_out] = workspace::Shell(bin + " serve -c " + config + " 2>&1");
  ::close(fd);
  EXPECT_TRUE(WIFEXITED(l_rc) && WEXITSTATUS(l_rc) == 1) << l_rc;
  // The host checks come before the lock (a host without crun 1.29 stops
  // there; the daemon tests see the lock's own text over fakes): wherever
  // it stops, it never opens the database that another daemon holds.
  if (l_out.find("is locked") != std::string::npos) {
    EXPECT_EQ(l_out, "error: another vennic-node is already running on data-dir " + tmp.path() +
                         "/data (" + lock + " is locked)\n");
  } else {
    EXPECT_TRUE(l_out.starts_with("error: ")) << l_out;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/data/node.db"));
}

// A mistyped command line is an error like any other: "error: " and the
// message on standard error, status 1, nothing on standard output.
TEST(Program, UsageErrors) {
  // Flags are reported with one dash however they were typed, and "--bogus=1" loses its value. The
  // same stray word is an unknown command at the top level but an unexpected argument after
  // "serve".
  struct Case {
    const char* args;
    const char* err;
  } cases[] = {
      {"frobnicate", "error: unknown command \"frobnicate\"\n"},
      {"--bogus", "error: flag provided but not defined: -bogus\n"},
      {"serve --bogus=1", "error: flag provided but not defined: -bogus\n"},
      {"serve -c", "error: flag needs an argument: -c\n"},
      {"status --sort", "error: flag needs an argument: -sort\n"},
      {"serve extra", "error: unexpected argument \"extra\" for \"serve\"\n"},
  };
  std::string bin = VENNIC_NODE;
  for (const auto& c : cases) {
    // The redirections apply left to right: standard error joins the captured pipe first, then
    // standard output alone goes to /dev/null. Swapping them would discard both.
    auto [rc, out] = workspace::Shell(bin + " " + c.args + " 2>&1 >/dev/null");
    EXPECT_EQ(WEXITSTATUS(rc), 1) << c.args;
    EXPECT_EQ(out, c.err) << c.args;
    // A second run with the streams the other way round shows that no usage text leaks to standard
    // output.
    auto [rc2, stdout_only] = workspace::Shell(bin + " " + c.args + " 2>/dev/null");
    EXPECT_EQ(stdout_only, "") << c.args;
  }
}

}  // namespace
}  // namespace vennic::cmdnode
