/*
 * Checks the version parsing, the order and exact messages of the host checks, and the cgroup
 * detection. Most tests drive a real Service through FakeHost, whose functions answer from plain
 * fields and record what was asked, so no program is started and root is not needed. RealHost uses
 * the actual machine, and the cgroup test makes real mounts; both skip what the machine does not
 * allow. Messages are compared word for word, so a change of wording in the service must be
 * repeated here.
 */
#include "system/preflight/preflight.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fstream>
#include <map>
#include <sstream>

#include "system/preflight/testing/fake.h"
#include "testsupport/namespaces.h"
#include "testsupport/tempdir.h"

namespace vennic::preflight {
namespace {

// A file that cannot be opened gives an empty string, not an error, and the paths are relative, so
// the tests depend on their working directory. A missing data file shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReadVersion, Cases) {
  // An empty error means that parsing must succeed and give want; otherwise want is unused and the
  // message must match.
  struct Case {
    std::string output, name, want, error;
  };
  // The accepted cases cover a suffix after "-", runs of spaces and tabs, and extra lines after
  // the first. The refused ones cover another program, a missing version, empty output and a
  // capital letter in the name.
  std::vector<Case> cases = {
      {ReadFile("testdata/podman-version.txt"), "podman", "4.3.1", ""},
      {"podman version 4.9.3-dev\n", "podman", "4.9.3", ""},
      {"  podman   version\t5.0.0-rc1-x  \n", "podman", "5.0.0", ""},
      {"crun version 1.8.1\ncommit: abc\nspec: 1.0.0\n+SYSTEMD +SELINUX\n", "crun", "1.8.1", ""},
      {ReadFile("testdata/runc-version.txt"), "crun", "", "unexpected crun --version output: \"runc version 1.1.5+ds1\""},
      {"podman version\n", "podman", "", "unexpected podman --version output: \"podman version\""},
      {"", "podman", "", "unexpected podman --version output: \"\""},
      {"Podman version 4.3.1", "podman", "", "unexpected podman --version output: \"Podman version 4.3.1\""},
  };
  for (const auto& c : cases) {
    auto v = ReadVersion(c.output, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(v.ok()) << c.output << ": " << v.error().message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok()) << c.output;
      EXPECT_EQ(v.error().message(), c.error);
    }
  }
}

TEST(AtLeast, Cases) {
  struct Case {
    std::string version;
    int major, minor;
    bool want;
  };
  // Some pairs catch text comparison: "10.0" must beat 4.5, and "1.2.9" has minor number 2, not
  // 29, so it is below 1.29. The rest leave out a part or put a letter or a sign where digits
  // belong, and count as too old even against 0.0.
  for (const auto& c : std::vector<Case>{
           {"4.4.4", 4, 5, false}, {"4.5.0", 4, 5, true}, {"4.5", 4, 5, true}, {"5.0.0", 4, 5, true},
           {"10.0", 4, 5, true}, {"4", 4, 5, false}, {"3.99", 4, 5, false}, {"1.28", 1, 29, false},
           {"1.29", 1, 29, true}, {"2.0", 1, 29, true}, {"1.2.9", 1, 29, false}, {"a.b", 1, 0, false},
           {"4.x", 4, 0, false}, {"", 0, 0, false}, {".5", 0, 0, false}, {"4.-1", 4, 0, false}}) {
    EXPECT_EQ(AtLeast(c.version, c.major, c.minor), c.want) << c.version << " vs " << c.major << "." << c.minor;
  }
}

run::Outcome Printed(std::string out, int status = 0) {
  run::Outcome o;
  o.out = out;
  // The noise goes into combined only. Code that read combined instead of out would see "WARN" as
  // the first word and fail to find the version.
  o.combined = "WARN some noise on stderr\n" + out;
  // The text has the form "exit status 125", which the expected messages below repeat after the
  // service's own prefix.
  if (status) o.status = Error::New("exit status " + std::to_string(status)).WithExitStatus(status);
  return o;
}

// A scripted host. The functions from Host() capture this, so the object must stay in place and
// outlive the Service using it. They read the fields when called, so a test can change euid or
// btrfs after handing the functions over.
struct FakeHost {
  uid_t euid = 0;
  std::vector<std::string> missing;
  std::map<std::string, run::Outcome> replies;  // by the joined argument list
  std::vector<std::string> installed_asked;
  std::vector<run::Args> ran;
  bool btrfs = true;

  Service::Host Host() {
    Service::Host h;
    h.euid = [this] { return euid; };
    h.installed = [this](const std::string& n) {
      // Recorded before answering, so the order and number of lookups can be checked as well as
      // their result.
      installed_asked.push_back(n);
      return std::find(missing.begin(), missing.end(), n) == missing.end();
    };
    h.execute = [this](const run::Command& c) {
      ran.push_back(c.args);
      // Checks on every run that the service asks for separate streams, which it needs to keep
      // warnings out of the version text.
      EXPECT_EQ(c.capture, run::Capture::kSeparate);
      auto it = replies.find(run::JoinArgs(c.args));
      // A command without a reply fails instead of passing quietly, so a changed argument list
      // breaks the tests that expect success.
      if (it == replies.end()) {
        run::Outcome o;
        o.status = Error::New("not scripted");
        return o;
      }
      return it->second;
    };
    h.is_btrfs = [this](const std::string&) { return btrfs; };
    return h;
  }
};

// The key under which the podman info reply is stored; it must equal the service's argument list
// joined by JoinArgs.
const char* kInfo = "podman info --format {{.Host.OCIRuntime.Path}}";

TEST(CheckHost, Cases) {
  struct Case {
    std::string name;
    std::function<void(FakeHost&)> setup;
    std::string error;  // empty: passes
  };
  // The baseline of a host that passes. The other cases apply it first and then spoil or replace
  // one thing, so the expected error can come only from that change.
  auto good = [](FakeHost& h) {
    h.replies["podman --version"] = Printed("podman version 5.4.2\n");
    h.replies[kInfo] = Printed("/usr/bin/crun\n");
    h.replies["/usr/bin/crun --version"] = Printed("crun version 1.29\ncommit: x\n");
  };
  // The missing commands are given out of order on purpose: {"pkill", "nft"} must be reported as
  // "nft, pkill", following kRequiredCommands. The version cases sit on both sides of each limit,
  // such as podman 4.4.4 and 4.5.0, or crun 1.28 and 1.29.
  std::vector<Case> cases = {
      {"passes", good, ""},
      {"not root", [&](FakeHost& h) { good(h); h.euid = 1000; },
       "vennic must run as root: it creates Unix users and drives podman, systemd, nftables and btrfs"},
      {"missing commands", [&](FakeHost& h) { good(h); h.missing = {"pkill", "nft"}; },
       "vennic requires these commands, please install them: nft, pkill"},
      {"missing bash", [&](FakeHost& h) { good(h); h.missing = {"bash", "podman"}; },
       "vennic requires these commands, please install them: podman, bash"},
      {"podman does not run", [&](FakeHost& h) { good(h); h.replies["podman --version"] = Printed("", 125); },
       "cannot run podman --version: exit status 125"},
      {"podman of Debian 12", [&](FakeHost& h) { good(h); h.replies["podman --version"] = Printed(ReadFile("testdata/podman-version.txt")); },
       "vennic requires podman >= 4.5 for idmapped rootfs mounts, found 4.3.1; see the install docs"},
      {"podman 4.4", [&](FakeHost& h) { good(h); h.replies["podman --version"] = Printed("podman version 4.4.4\n"); },
       "vennic requires podman >= 4.5 for idmapped rootfs mounts, found 4.4.4; see the install docs"},
      {"podman 4.5", [&](FakeHost& h) { good(h); h.replies["podman --version"] = Printed("podman version 4.5.0\n"); }, ""},
      {"podman pre-release", [&](FakeHost& h) { good(h); h.replies["podman --version"] = Printed("podman version 5.0.0-rc1\n"); }, ""},
      {"podman 10", [&](FakeHost& h) { good(h); h.replies["podman --version"] = Printed("podman version 10.0\n"); }, ""},
      {"podman without minor", [&](FakeHost& h) { good(h); h.replies["podman --version"] = Printed("podman version 4\n"); },
       "vennic requires podman >= 4.5 for idmapped rootfs mounts, found 4; see the install docs"},
      {"podman info fails", [&](FakeHost& h) { good(h); h.replies[kInfo] = Printed("", 125); },
       "cannot resolve the OCI runtime via podman info: exit status 125"},
      {"runtime does not run", [&](FakeHost& h) { good(h); h.replies["/usr/bin/crun --version"] = Printed("", 1); },
       "cannot run /usr/bin/crun --version: exit status 1"},
      {"runtime is runc", [&](FakeHost& h) {
         good(h);
         // The path in this file decides which program is asked next, so the reply for runc must
         // be scripted as well; the one for crun from the baseline goes unused.
         h.replies[kInfo] = Printed(ReadFile("testdata/podman-info-runtime.txt"));
         h.replies["/usr/bin/runc --version"] = Printed(ReadFile("testdata/runc-version.txt"));
       },
       "unexpected crun --version output: \"runc version 1.1.5+ds1\"; crun 1.29 or later is required as podman's "
       "runtime"},
      {"crun 1.28", [&](FakeHost& h) { good(h); h.replies["/usr/bin/crun --version"] = Printed("crun version 1.28\n"); },
       "vennic requires crun >= 1.29 for idmapped rootfs mounts, found 1.28; see the install docs for the static release binary"},
      {"crun 2.0", [&](FakeHost& h) { good(h); h.replies["/usr/bin/crun --version"] = Printed("crun version 2.0\n"); }, ""},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, so no reply carries over; it is declared before the service and
    // so outlives it.
    FakeHost h;
    c.setup(h);
    Service svc(h.Host());
    Status st = svc.CheckHost();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
}

// Looks at what the checks ask for and in which order, where the table above looks only at their
// result.
TEST(CheckHost, OrderOfWork) {
  // Not root: nothing is looked up or run.
  FakeHost h;
  h.euid = 1000;
  EXPECT_FALSE(Service(h.Host()).CheckHost().ok());
  EXPECT_TRUE(h.installed_asked.empty());
  EXPECT_TRUE(h.ran.empty());

  FakeHost ok;
  ok.replies["podman --version"] = Printed("podman version 5.4.2\n");
  // The spaces around the path must be trimmed, or the service would try to run a program with
  // spaces in its name.
  ok.replies[kInfo] = Printed("  /opt/crun  \n");
  ok.replies["/opt/crun --version"] = Printed("crun version 1.29\n");
  ASSERT_TRUE(Service(ok.Host()).CheckHost().ok());
  // Every command is looked up once, in the order of the list, even though none is missing.
  EXPECT_EQ(ok.installed_asked, (std::vector<std::string>(std::begin(kRequiredCommands), std::end(kRequiredCommands))));
  EXPECT_EQ(ok.ran, (std::vector<run::Args>{{"podman", "--version"},
                                           {"podman", "info", "--format", "{{.Host.OCIRuntime.Path}}"},
                                           {"/opt/crun", "--version"}}));
}

TEST(Check, HostFirstThenBtrfs) {
  FakeHost h;
  h.replies["podman --version"] = Printed("podman version 5.4.2\n");
  h.replies[kInfo] = Printed("/usr/bin/crun\n");
  h.replies["/usr/bin/crun --version"] = Printed("crun version 1.29\n");
  h.btrfs = false;
  // With the host checks passing, the btrfs error shows that Check goes on to the second step.
  EXPECT_EQ(Service(h.Host()).Check("/srv/apps").error().message(),
            "vennic requires the apps directory (/srv/apps) to be on a btrfs filesystem, for snapshots, rollback and "
            "hard disk quotas; see the install docs");
  h.btrfs = true;
  EXPECT_TRUE(Service(h.Host()).Check("/srv/apps").ok());
  // The directory is fine at this point, so the error can come only from the host checks.
  h.euid = 5;
  EXPECT_TRUE(Service(h.Host()).Check("/srv/apps").error().message().starts_with("vennic must run as root"));
}

// The real host: the btrfs reading of a directory that is not on btrfs, the
// search path, and podman's own version line.
TEST(RealHost, Pieces) {
  Service real;
  // Asks stat for the file system type independently of the adapter, so the expectation fits the
  // machine whether or not /tmp is on btrfs.
  bool tmp_on_btrfs = system("test \"$(stat -f -c %T /tmp)\" = btrfs") == 0;
  EXPECT_EQ(real.RequireBtrfs("/tmp").ok(), tmp_on_btrfs);
  EXPECT_FALSE(real.RequireBtrfs("/no/such/dir").ok());
  EXPECT_TRUE(Installed("sh"));
  EXPECT_TRUE(Installed("/bin/sh"));
  EXPECT_FALSE(Installed("no-such-command-vennic"));
  // The file exists but normally has no execute bit, and without one access refuses even root.
  EXPECT_FALSE(Installed("/etc/passwd"));
  // Placed after the checks that need no podman, so those still run where it is missing.
  if (!Installed("podman")) GTEST_SKIP() << "podman is not installed";
  run::Command cmd;
  cmd.args = {"podman", "--version"};
  cmd.capture = run::Capture::kSeparate;
  auto out = run::Execute(cmd);
  ASSERT_TRUE(out.status.ok()) << out.combined;
  auto v = ReadVersion(out.out, "podman");
  ASSERT_TRUE(v.ok()) << v.error().message();
  // Asks only for 1.0, because the podman of a test machine may be older than the service demands;
  // the point is that its real output parses.
  EXPECT_TRUE(AtLeast(*v, 1, 0)) << *v;
}

TEST(FakeService, AnswersAndRecords) {
  FakeService fake;
  EXPECT_TRUE(fake.Check("/a").ok());
  fake.FailBtrfs(Error::New("not btrfs"));
  // A failure set on the fake stays in force: RequireBtrfs further down still returns it.
  EXPECT_EQ(fake.Check("/a").error().message(), "not btrfs");
  EXPECT_TRUE(fake.CheckHost().ok());
  fake.FailHost(Error::New("not root"));
  // With both failures set, the host's comes first, as in the real Check.
  EXPECT_EQ(fake.Check("/a").error().message(), "not root");
  EXPECT_EQ(fake.RequireBtrfs("/b").error().message(), "not btrfs");
  // Check is logged as one call, without entries for the two steps it stands for, and failed calls
  // are logged too.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"Check /a", "Check /a", "CheckHost", "Check /a", "RequireBtrfs /b"}));
}

// The layouts as the host mounts them, made with real mounts in a private
// mount namespace.
TEST(ReadCgroupLayout, Cases) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path();
  // The private mount namespace keeps these mounts out of sight of the rest of the machine. An
  // ASSERT in here leaves only the lambda, not the whole test.
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    EXPECT_EQ(ReadCgroupLayout(root), CgroupLayout::kUnknown);
    ASSERT_EQ(::mount("cgroup2", root.c_str(), "cgroup2", 0, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(ReadCgroupLayout(root), CgroupLayout::kUnified);
    ASSERT_EQ(::umount(root.c_str()), 0);
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, nullptr), 0);
    // A tmpfs without a "unified" directory: the second statfs fails, and that is read as v1
    // alone.
    EXPECT_EQ(ReadCgroupLayout(root), CgroupLayout::kV1);
    // Created after the tmpfs is mounted, so that it lies inside it; made earlier, it would be
    // hidden under the mount.
    std::filesystem::create_directory(root + "/unified");
    ASSERT_EQ(::mount("cgroup2", (root + "/unified").c_str(), "cgroup2", 0, nullptr), 0);
    EXPECT_EQ(ReadCgroupLayout(root), CgroupLayout::kHybrid);
    (void)::umount((root + "/unified").c_str());
    (void)::umount(root.c_str());
  });
  // Making the namespace may be forbidden for this user, which says nothing about the code, so the
  // test is skipped rather than failed.
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
  EXPECT_STREQ(Describe(CgroupLayout::kHybrid), "a cgroup v1/v2 hybrid");
}

}  // namespace
}  // namespace vennic::preflight
