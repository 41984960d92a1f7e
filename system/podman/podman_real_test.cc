// The podman service against real podman 4.3.1. The test runs in its own
// mount and network namespaces, with /run, /var/lib and /etc/cni/net.d under
// temporary file systems and podman's storage and settings in a temporary
// directory (runc, no network), so nothing of the host changes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "system/podman/podman.h"
#include "system/run/runner.h"
#include "system/run/testing/captured.h"

namespace vennic::podman {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The localhost/ prefix makes the name complete, so podman does not resolve it as a short name
// against registries.
constexpr char kImage[] = "localhost/vennic-test:1";

// Builds one podman set-up and test image per suite. A step that cannot be done on this machine
// leaves its reason in skip_ and ends the set-up, so the tests are skipped and not failed.
class RealPodman : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before the mounts below, which would otherwise cover the host's own directories.
    if (auto why = run::EnterPrivateNamespaces(true)) {
      skip_ = *why;
      return;
    }
    auto dir = run::MakeTempDir("vennic-podman");
    if (!dir) {
      skip_ = "cannot make a temporary directory";
      return;
    }
    dir_ = *dir;
    for (const char* d : {"/run", "/var/lib", "/etc/cni/net.d"}) {
      // A directory that does not exist has nothing to hide and is passed over.
      if (fs::is_directory(d) && ::mount("tmpfs", d, "tmpfs", 0, nullptr) != 0) {
        skip_ = std::string("cannot hide ") + d + ": " + Error::ErrnoText(errno);
        return;
      }
    }
    // The vfs driver makes plain copies of layers, so it needs no overlay support from the kernel
    // or the file system under dir_.
    std::ofstream(dir_ + "/storage.conf") << "[storage]\ndriver = \"vfs\"\ngraphroot = \"" << dir_
                                          << "/root\"\nrunroot = \"" << dir_ << "/run\"\n";
    // The cgroupfs manager works without a systemd session, and tmp_dir keeps podman's runtime
    // files under dir_ as well.
    std::ofstream(dir_ + "/containers.conf")
        << "[containers]\nnetns = \"none\"\ndefault_ulimits = [\"nofile=1024:1024\", "
           "\"nproc=1024:1024\"]\n[engine]\nruntime = \"runc\"\ncgroup_manager = \"cgroupfs\"\n"
           "events_logger = \"none\"\ntmp_dir = \""
        << dir_ << "/tmp\"\n";
    // Podman takes both settings files from the environment, so these must be set before the first
    // podman command, the import below.
    setenv("CONTAINERS_STORAGE_CONF", (dir_ + "/storage.conf").c_str(), 1);
    setenv("CONTAINERS_CONF", (dir_ + "/containers.conf").c_str(), 1);

    // A tiny image: a few programs of this host and the libraries they need.
    run::RootRunner r;
    // ldd lists the libraries of sleep and echo, and cp --parents -L copies each to the same path
    // under rootfs, following links, so the loader finds them in the container. Mode 4711 on echo
    // sets the setuid bit, which the export test later looks for.
    std::string script =
        "set -e; mkdir -p \"$1/rootfs/etc\"; echo 'root:x:0:0::/:/bin/sh' > \"$1/rootfs/etc/passwd\"; "
        "for f in /bin/sleep /bin/echo $(ldd /bin/sleep /bin/echo | grep -o '/[^ :]*' | sort -u); do "
        "cp --parents -L \"$f\" \"$1/rootfs/\"; done; chmod 4711 \"$1/rootfs/bin/echo\"; "
        "tar -C \"$1/rootfs\" -cf \"$1/image.tar\" .";
    // The second "sh" fills $0, which makes dir_ the script's $1.
    auto made = r.Run({"sh", "-c", script, "sh", dir_});
    if (!made.ok()) {
      skip_ = "cannot make a test image: " + made.status.error().message();
      return;
    }
    auto imported = r.Run({"podman", "import", dir_ + "/image.tar", kImage});
    if (!imported.ok()) {
      skip_ = "podman cannot import an image here: " + imported.status.error().message();
      return;
    }
  }

  static void TearDownTestSuite() {
    run::RootRunner r;
    // An empty dir_ means the set-up stopped before anything was made.
    if (!dir_.empty()) {
      (void)r.Run({"podman", "rm", "--all", "--force", "--time", "0"});
      // Deleted after the containers, whose storage lies in this directory.
      fs::remove_all(dir_);
    }
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Static because the set-up runs per suite, not per test. FakePodmanOnPath is a second suite
  // name over this class, so the set-up runs again for it and replaces dir_.
  static inline std::string skip_, dir_;
  run::RootRunner runner_;
  // Holds a reference to runner_, which must therefore be declared first.
  Service svc_{runner_};
};

TEST_F(RealPodman, ImagesCreateAndExport) {
  EXPECT_TRUE(svc_.ImageExists(kImage));
  EXPECT_FALSE(svc_.ImageExists("localhost/vennic-test:missing"));
  EXPECT_THAT(*svc_.Images(), HasSubstr(std::string(kImage) + "\n"));

  auto id = svc_.CreateFrom(kImage, {"/bin/sleep", "1"});
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id->size(), 64u);
  // With the length check, this shows that the id is complete and that no newline or warning came
  // along with it.
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;

  std::string target = dir_ + "/export";
  fs::create_directories(target);
  Status st = svc_.ExportRootfs(120s, *id, target);
  ASSERT_TRUE(st.ok()) << st.error().message();
  struct stat echo_st;
  ASSERT_EQ(::stat((target + "/bin/echo").c_str(), &echo_st), 0);
  // The mask drops the file type and keeps the setuid bit, which an unpacking without tar's -p
  // could lose.
  EXPECT_EQ(echo_st.st_mode & 07777, 04711u) << "permissions not kept";

  // The target directory is not created either, so tar has a complaint of its own; the message
  // must still hold podman's words.
  Status missing = svc_.ExportRootfs(120s, "0000000000000000", dir_ + "/export-missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("no container with name or ID"));
  ASSERT_TRUE(svc_.RemoveForce(*id).ok());
  EXPECT_THAT(*svc_.Names(true), ::testing::Not(HasSubstr(id->substr(0, 12))));
}

TEST_F(RealPodman, RunningContainer) {
  std::string name = "vennic-app-0123456789ab";
  ASSERT_TRUE(svc_.Create({"create", "--name", name, kImage, "/bin/sleep", "600"}).ok());
  EXPECT_THAT(*svc_.Names(true), HasSubstr(name + "\n"));
  // Created but not started, so just the --all listing shows it.
  EXPECT_THAT(*svc_.Names(false), ::testing::Not(HasSubstr(name)));
  Status started = svc_.Create({"start", name});
  // GTEST_SKIP returns at once, so the container is removed first.
  if (!started.ok()) {
    (void)svc_.RemoveForce(name);
    GTEST_SKIP() << "podman cannot run containers on this machine: " << started.error().message();
  }

  run::Output echo = svc_.Exec(60s, name, "/bin", {"/bin/echo", "hello"});
  ASSERT_TRUE(echo.ok()) << echo.status.error().message();
  EXPECT_EQ(echo.text, "hello\n");
  // The unknown flag must get through podman to sleep, whose complaint on standard error then
  // shows up in text.
  run::Output fails = svc_.Exec(60s, name, "/", {"/bin/sleep", "--no-such-flag"});
  ASSERT_FALSE(fails.ok());
  EXPECT_THAT(fails.text, HasSubstr("unrecognized option"));

  EXPECT_THAT(*svc_.RunningStartTimes(60s), HasSubstr(name + "|"));
  EXPECT_EQ(*svc_.Inspect(name, "{{.State.Running}}"), "true\n");
  auto text = svc_.Stats(60s);
  ASSERT_TRUE(text.ok()) << text.error().message();
  auto stats = ParseStats(*text);
  ASSERT_TRUE(stats.ok()) << stats.error().message() << "\n" << *text;
  bool found = false;
  // Looks the container up by name, so the order of the array and other entries do not matter.
  for (const auto& s : *stats) found = found || s.name == name;
  EXPECT_TRUE(found) << *text;

  // KILL, because a process that is PID 1 in its container and has no handler ignores a TERM. The
  // killed container still exists until RemoveForce.
  ASSERT_TRUE(svc_.Kill(name, "KILL").ok());
  ASSERT_TRUE(svc_.RemoveForce(name).ok());
  EXPECT_THAT(*svc_.Names(true), ::testing::Not(HasSubstr(name)));
}

// A stand-in "podman" on the search path shows what the export pipeline
// does when its podman side fails or hangs while tar is content.
using FakePodmanOnPath = RealPodman;

TEST_F(FakePodmanOnPath, ExportFailsWhenThePodmanSideFails) {
  fs::create_directories(dir_ + "/half/etc");
  std::ofstream(dir_ + "/half/etc/hostname") << "x";
  run::StandIn podman("podman", "tar -C '" + dir_ +
                                    "/half' -cf - .; echo 'Error: copying layer: unexpected EOF' >&2; exit 125");
  std::string target = dir_ + "/export-half";
  fs::create_directories(target);
  Status st = svc_.ExportRootfs(120s, "abc", target);
  ASSERT_FALSE(st.ok()) << "a half-exported tree passed for a whole one";
  EXPECT_THAT(st.error().message(), HasSubstr("failed: exit status 125: Error: copying layer: unexpected EOF"));
}

TEST_F(FakePodmanOnPath, ExportTimeLimitEndsBothSides) {
  // The open pipe keeps tar waiting for more input. exec replaces the shell, so the hanging
  // process has exactly the command line "sleep 605" that pgrep looks for below.
  run::StandIn podman("podman", "printf 'partial'; exec sleep 605");
  std::string target = dir_ + "/export-hang";
  fs::create_directories(target);
  Status st = svc_.ExportRootfs(300ms, "abc", target);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded));
  run::RootRunner r;
  // pgrep prints nothing when no process matches. The ^ keeps out processes that merely carry the
  // text among their arguments, such as the bash that runs the pipeline.
  EXPECT_EQ(r.Run({"pgrep", "-f", "^sleep 605$"}).text, "");
  EXPECT_EQ(r.Run({"pgrep", "-f", "^tar -xpf - --xattrs"}).text, "");
}

}  // namespace
}  // namespace vennic::podman
