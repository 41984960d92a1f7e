// The host paths to an app's files through the real daemon: what the app's
// container root leaves in its home (a set-uid root program, a device node,
// a directory open to everyone) takes no effect on the host, and a host user
// who is no app account cannot pass. The daemon's mount namespace is the
// host here, so every check runs in it.
//
// The cases belong to the suite "Restart": they run after the daemon was
// started again over the same host, with the app "blog" in place, and
// before the suite's last case stops the daemon.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

namespace vennic::e2e {
namespace {

constexpr const char* kBlogID = "a1b2c3d4e5f6";
constexpr int kBlogUID = 1065536;
constexpr const char* kRawView = "/run/vennic/node/apps-raw";
constexpr int kMemberUID = 4242;    // stands in for another app's account
constexpr int kStrangerUID = 4343;  // a host user who is no app account

// A user namespace that maps its root to the app's ids, as the app's
// container has, and the app's subvolume mounted id-mapped through it at
// dir, as the container engine mounts its root file system. Empty when
// made, else why this machine cannot.
class ContainerRoot {
 public:
  std::string Make(const std::string& subvolume, const std::string& dir, int uid) {
    auto held = Sh("unshare --user sleep 300 >/dev/null 2>&1 & echo $!");
    holder_ = std::atoi(held.out.c_str());
    if (holder_ <= 0) return "cannot start a user namespace: " + held.out;
    const std::string ns = "/proc/" + std::to_string(holder_) + "/ns/user";
    const auto own = std::filesystem::read_symlink("/proc/self/ns/user");
    for (int i = 0; i < 500 && std::filesystem::read_symlink(ns) == own; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string map = "0 " + std::to_string(uid) + " 65536\n";
    for (const char* f : {"uid_map", "gid_map"}) {
      std::ofstream out("/proc/" + std::to_string(holder_) + "/" + f);
      out << map;
      out.close();
      if (!out) return std::string("cannot write the user namespace's ") + f;
    }
    ns_ = ns;
    int userns = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (userns < 0) return "open " + ns + ": " + std::strerror(errno);
    std::filesystem::create_directories(dir);
    int tree = ::open_tree(AT_FDCWD, subvolume.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    std::string why;
    if (tree < 0) {
      why = std::string("open_tree: ") + std::strerror(errno);
    } else {
      struct mount_attr attr {};
      attr.attr_set = MOUNT_ATTR_IDMAP;
      attr.userns_fd = static_cast<uint64_t>(userns);
      if (::mount_setattr(tree, "", AT_EMPTY_PATH, &attr, sizeof attr) != 0) {
        why = std::string("no id-mapped mounts here: mount_setattr: ") + std::strerror(errno);
      } else if (::move_mount(tree, "", AT_FDCWD, dir.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        why = std::string("move_mount: ") + std::strerror(errno);
      } else {
        mounted_ = dir;
      }
      ::close(tree);
    }
    ::close(userns);
    return why;
  }
  // Runs a command as root of the namespace.
  ShellResult Run(const std::string& cmd) {
    return Sh("nsenter --user=" + ns_ + " --setuid 0 --setgid 0 -- sh -c " + ShQuote(cmd) + " 2>&1");
  }
  ~ContainerRoot() {
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
    if (holder_ > 0) Sh("kill -9 " + std::to_string(holder_));
  }

 private:
  pid_t holder_ = -1;
  std::string ns_;
  std::string mounted_;
};

TEST(Restart, TenantSetIDDevicesAndOpenDirectoriesStopAtTheHostPaths) {
  Harness* h = RunningHarness();
  if (h == nullptr) GTEST_SKIP() << "the suite's harness did not start";
  const std::string home = h->apps() + "/" + kBlogID + "/home/app";
  ASSERT_TRUE(std::filesystem::is_directory(home));
  // Stand-in accounts in the test's copy of /etc: one in the apps group as
  // every app account is, one outside it.
  ASSERT_EQ(Sh("useradd --no-create-home --uid " + std::to_string(kMemberUID) +
               " --groups vennic-apps rv-member && useradd --no-create-home --uid " +
               std::to_string(kStrangerUID) + " rv-stranger")
                .status,
            0);

  // The container's root, straight on the subvolume: uid 0 owns it all.
  ASSERT_EQ(Sh("cp /usr/bin/id " + home + "/rootid && chown 0:0 " + home + "/rootid && chmod 4755 " + home +
               "/rootid && mknod " + home + "/null c 1 3 && mkdir -m 1777 " + home + "/open")
                .status,
            0);
  std::vector<std::string> programs = {"rootid"};
  // The same through a real user namespace and an id-mapped mount of the
  // subvolume, when the machine has them.
  {
    ContainerRoot root;
    std::string why = root.Make(h->apps() + "/" + kBlogID, h->dir() + "/idmapped", kBlogUID);
    if (why.empty()) {
      const std::string mapped = h->dir() + "/idmapped/home/app/mappedid";
      auto made = root.Run("cp /usr/bin/id " + mapped + " && chmod 4755 " + mapped);
      ASSERT_EQ(made.status, 0) << made.out;
      struct stat st {};
      ASSERT_EQ(::stat((home + "/mappedid").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u);  // on disk, the container's root is uid 0
      EXPECT_EQ(st.st_mode & 07777, 04755u);
      programs.push_back("mappedid");
    } else {
      std::cout << "[ SKIPPED  ] the id-mapped case: " << why << "\n";
    }
  }

  for (const std::string& root : std::vector<std::string>{h->apps(), kRawView}) {
    const std::string at = root + "/" + kBlogID + "/home/app";
    for (const auto& program : programs) {
      // Another app's account does not reach the program (run by a shell:
      // setpriv itself execs what its caller could reach); the set-uid bit
      // gives the app's own account no root.
      auto other = h->OnHost(AsUser(kMemberUID) + "sh -c " + ShQuote(at + "/" + program + " -u"));
      EXPECT_NE(other.out.find("Permission denied"), std::string::npos) << at << "/" << program << other.out;
      // The app's own account still reaches its home, as its login needs.
      EXPECT_EQ(h->OnHost(AsUser(kBlogUID) + at + "/" + program + " -u").out, std::to_string(kBlogUID) + "\n")
          << at << "/" << program;
    }
    // The device node does not open, not even for root.
    auto dev = h->OnHost("head -c 1 " + at + "/null");
    EXPECT_NE(dev.status, 0) << at;
    EXPECT_NE(dev.out.find("Permission denied"), std::string::npos) << dev.out;
    // A host user who is no app account passes nowhere: not into the app's
    // directory, not into the directory it opened to everyone.
    auto ls = h->OnHost(AsUser(kStrangerUID) + "ls " + root + "/" + kBlogID);
    EXPECT_NE(ls.status, 0) << at;
    EXPECT_NE(ls.out.find("Permission denied"), std::string::npos) << ls.out;
    EXPECT_NE(h->OnHost(AsUser(kStrangerUID) + "touch " + at + "/open/x").status, 0) << at;
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/open/x"));

  Sh("rm -rf " + home + "/rootid " + home + "/mappedid " + home + "/null " + home +
     "/open; userdel rv-member; userdel rv-stranger");
}

// Every app account is in the apps group: the app's subvolume, and an
// export or a rollback's side name beside it (snapshots of it), let in the
// app's own account and no other one.
TEST(Restart, OtherAppAccountsStopAtAnAppsSubvolume) {
  Harness* h = RunningHarness();
  if (h == nullptr) GTEST_SKIP() << "the suite's harness did not start";
  ASSERT_EQ(Sh("useradd --no-create-home --uid " + std::to_string(kMemberUID) +
               " --groups vennic-apps rv-member && useradd --no-create-home --uid " +
               std::to_string(kStrangerUID) + " rv-stranger")
                .status,
            0);
  const std::string live = h->apps() + "/" + kBlogID;
  const std::vector<std::string> sides = {".export-0011223344556677", std::string(kBlogID) + ".rollback-old"};
  for (const auto& side : sides) {
    ASSERT_EQ(Sh("btrfs -q subvolume snapshot " + live + " " + h->apps() + "/" + side).status, 0) << side;
  }
  for (const std::string& root : std::vector<std::string>{h->apps(), kRawView}) {
    std::vector<std::string> subvolumes = {root + "/" + kBlogID};
    for (const auto& side : sides) subvolumes.push_back(root + "/" + side);
    for (const auto& at : subvolumes) {
      for (int uid : {kMemberUID, kStrangerUID}) {
        for (const std::string& cmd : {"ls " + at, "stat " + at + "/home"}) {
          auto got = h->OnHost(AsUser(uid) + cmd);
          EXPECT_NE(got.status, 0) << uid << " " << cmd;
          EXPECT_NE(got.out.find("Permission denied"), std::string::npos) << got.out;
        }
      }
    }
    // Its own account reads its keys, as its login does.
    auto keys = h->OnHost(AsUser(kBlogUID) + "cat " + root + "/" + kBlogID + "/home/app/.ssh/authorized_keys");
    EXPECT_EQ(keys.status, 0) << keys.out;
    EXPECT_NE(keys.out.find("ssh-"), std::string::npos) << keys.out;
  }
  for (const auto& side : sides) Sh("btrfs -q subvolume delete " + h->apps() + "/" + side);
  Sh("userdel rv-member; userdel rv-stranger");
}

}  // namespace
}  // namespace vennic::e2e
