// The host paths to an app's files (apps-dir and the raw apps view), made by
// the real mount commands over btrfs on a loop device, in a private mount
// namespace with a copy of /etc: what a tenant leaves on disk as root of its
// container (a set-uid root program, a device node, a directory open to
// everyone) takes no effect there, and a host user outside the apps group
// cannot pass.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "node/move.h"
#include "node/testing/realbtrfs.h"
#include "system/users/users.h"
#include "testsupport/acl.h"
#include "testsupport/namespaces.h"

namespace vennic::node {
namespace {

constexpr const char* kID = "0a1b2c3d4e5f";

class RawViewRealTest : public RealBtrfsMachine {
 protected:
  // A machine whose mount commands run.
  std::unique_ptr<Machine> MountingMachine() {
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->apps_dir = apps_;
    cfg->data_dir = tmp_.path() + "/data";
    Services s{btrfs_, std::make_shared<systemd::FakeSystemd>(), std::make_shared<podman::FakePodman>(),
               users_, std::make_shared<ssh::FakeService>(), std::make_shared<nftables::FakeService>(),
               std::make_shared<run::RootRunner>()};
    MachineOptions options;
    options.probe_ipv6 = [] { return false; };
    return Machine::New(cfg, store_.get(), s, std::move(options));
  }
  // Inside the test's private mount namespace: the apps group in a copy of
  // /etc, and the test's own temporary directories passable, so only
  // apps-dir and what lies beneath stop the accounts.
  std::optional<users::Group> AppsGroupOverPassableDirs() {
    if (!testsupport::OverlayCopy("/etc", tmp_.path()).ok()) return std::nullopt;
    if (workspace::Shell("groupadd vennic-apps").first != 0) return std::nullopt;
    const std::string loop_dir = std::filesystem::path(loop_->Root()).parent_path();
    if (workspace::Shell("chmod 0711 " + loop_dir + " " + tmp_.path()).first != 0) return std::nullopt;
    return users::LookupGroup("vennic-apps");
  }
};

TEST_F(RawViewRealTest, SetIDDevicesAndStrangersStopAtTheHostPaths) {
  const std::string view = tmp_.path() + "/run/apps-raw";
  const std::string home = apps_ + "/" + kID + "/home/app";
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    ASSERT_TRUE(testsupport::OverlayCopy("/etc", tmp_.path()).ok());
    ASSERT_EQ(workspace::Shell("groupadd vennic-apps").first, 0);
    auto group = users::LookupGroup("vennic-apps");
    ASSERT_TRUE(group);
    // What the container's root leaves on disk: uid 0 owns it all.
    const std::string made =
        "btrfs -q subvolume create " + apps_ + "/" + kID + " && mkdir -p " + home +
        " && cp /usr/bin/id " + home + "/id && chown 0:0 " + home + "/id && chmod 4755 " + home +
        "/id && mknod " + home + "/null c 1 3 && mkdir -m 1777 " + home + "/shared && mkdir -m 0755 " +
        apps_ + "/.snapshots " + apps_ + "/" + std::string(kMovesDir);
    ASSERT_EQ(workspace::Shell(made).first, 0) << made;

    // The app's own account, the one app account that passes its subvolume.
    ASSERT_TRUE(users_->Create("alpha", home, 1065536).ok());
    auto m = MountingMachine();
    // A second start finds the apps directory secured already.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(m->MountRawAppsView(view).ok()) << i;

    struct stat st {};
    ASSERT_EQ(::stat(apps_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(static_cast<int64_t>(st.st_gid), group->gid);
    for (const char* sub : {".snapshots", ".moves"}) {
      ASSERT_EQ(::stat((apps_ + "/" + std::string(sub)).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u) << sub;
    }
    // An app's subvolume is its container's root directory: its modes stay.
    ASSERT_EQ(::stat((apps_ + "/" + kID).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const std::string member =
        "setpriv --reuid=1065536 --regid=1065536 --groups=" + std::to_string(group->gid) + " ";
    const std::string stranger = "setpriv --reuid=4343 --regid=4343 --clear-groups ";
    for (const std::string& root : std::vector<std::string>{apps_, view}) {
      const std::string at = root + "/" + kID + "/home/app";
      struct statvfs vs {};
      ASSERT_EQ(::statvfs(at.c_str(), &vs), 0);
      EXPECT_EQ(vs.f_flag & (ST_NOSUID | ST_NODEV), ST_NOSUID | ST_NODEV) << root;
      // The app's account runs the set-uid root program as itself.
      auto [rc, euid] = workspace::Shell(member + at + "/id -u 2>&1");
      EXPECT_EQ(euid, "1065536\n") << root;
      // The device node does not open, not even for root.
      int fd = ::open((at + "/null").c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(fd, -1) << root;
      EXPECT_EQ(errno, EACCES) << root;
      if (fd >= 0) ::close(fd);
      // Nobody else passes the apps directory: not into the app, not into
      // its directory open to everyone.
      EXPECT_NE(workspace::Shell(stranger + "ls " + root + "/" + kID + " 2>&1").first, 0) << root;
      EXPECT_NE(workspace::Shell(stranger + "touch " + at + "/shared/x 2>&1").first, 0) << root;
    }
    EXPECT_FALSE(std::filesystem::exists(home + "/shared/x"));
    (void)workspace::Shell("umount -R " + view + "; umount " + apps_);
  });
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
}

// Every app account is in the apps group that passes apps-dir: an app's
// subvolume, and the snapshots of it beside it, let in its own account and
// no other one, and a list the tenant removed is back after a start.
TEST_F(RawViewRealTest, OtherAppAccountsStopAtAnAppsSubvolume) {
  constexpr const char* kOther = "6a7b8c9d0e1f";
  constexpr int kUID = 1065536, kOtherUID = 1131072;
  const std::string view = tmp_.path() + "/run/apps-raw";
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    auto group = AppsGroupOverPassableDirs();
    ASSERT_TRUE(group);
    for (const char* id : {kID, kOther}) {
      const std::string sub = apps_ + "/" + id;
      const std::string made = "btrfs -q subvolume create " + sub + " && chmod 0755 " + sub + " && mkdir -p " +
                               sub + "/home/app/.ssh && echo key > " + sub + "/home/app/.ssh/authorized_keys";
      ASSERT_EQ(workspace::Shell(made).first, 0) << made;
    }
    // The node makes an account's home in the raw view; one made before
    // the view existed lies in apps-dir.
    ASSERT_TRUE(users_->Create("alpha", view + "/" + kID + "/home/app", kUID).ok());
    ASSERT_TRUE(users_->Create("beta", apps_ + "/" + std::string(kOther) + "/home/app", kOtherUID).ok());
    auto m = MountingMachine();
    ASSERT_TRUE(m->MountRawAppsView(view).ok());
    // An export and a rollback's side name are snapshots of the live one.
    const std::vector<std::string> subvolumes = {kID, std::string(kExportPrefix) + "0011223344556677",
                                                 std::string(kID) + std::string(workspace::kRollbackOld)};
    for (size_t i = 1; i < subvolumes.size(); ++i) {
      ASSERT_EQ(workspace::Shell("btrfs -q subvolume snapshot " + apps_ + "/" + kID + " " + apps_ + "/" +
                                 subvolumes[i])
                    .first,
                0);
    }
    auto as = [&](int uid, bool member) {
      return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
             (member ? " --groups=" + std::to_string(group->gid) : std::string(" --clear-groups")) + " ";
    };
    auto check = [&](const std::string& when) {
      for (const std::string& root : {apps_, view}) {
        for (const auto& sub : subvolumes) {
          const std::string at = root + "/" + sub;
          // The other app's account neither lists nor passes it.
          EXPECT_NE(workspace::Shell(as(kOtherUID, true) + "ls " + at + " 2>&1").first, 0) << when << at;
          EXPECT_NE(workspace::Shell(as(kOtherUID, true) + "stat " + at + "/home 2>&1").first, 0) << when << at;
          EXPECT_NE(workspace::Shell(as(4343, false) + "stat " + at + "/home 2>&1").first, 0) << when << at;
        }
        // The app's own account reaches its files, and the other app its own.
        const std::string keys = "/home/app/.ssh/authorized_keys";
        auto [rc, key] = workspace::Shell(as(kUID, true) + "cat " + root + "/" + kID + keys + " 2>&1");
        EXPECT_EQ(key, "key\n") << when << root;
        auto [rc2, other] = workspace::Shell(as(kOtherUID, true) + "cat " + root + "/" + kOther + keys + " 2>&1");
        EXPECT_EQ(other, "key\n") << when << root;
      }
      // Each root names its own account and shuts the apps group out.
      for (const auto& [id, uid] : {std::pair{kID, kUID}, std::pair{kOther, kOtherUID}}) {
        EXPECT_EQ(testsupport::AccessACL(apps_ + "/" + id),
                  "user::rwx,user:" + std::to_string(uid) + ":--x,group::r-x,group:" + std::to_string(group->gid) +
                      ":---,mask::r-x,other::r-x")
            << when << id;
      }
      // The container's root directory keeps its modes.
      struct stat st {};
      ASSERT_EQ(::stat((apps_ + "/" + kID).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << when;
    };
    check("first start: ");
    // The tenant, root in its container, drops the list; the next start
    // gives it back.
    ASSERT_EQ(::removexattr((apps_ + "/" + kID).c_str(), "system.posix_acl_access"), 0);
    EXPECT_EQ(workspace::Shell(as(kOtherUID, true) + "ls " + apps_ + "/" + kID + " 2>&1").first, 0);
    ASSERT_TRUE(m->MountRawAppsView(view).ok());
    check("next start: ");
    (void)workspace::Shell("umount -R " + view + "; umount " + apps_);
  });
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
}

// The container engine opens an app's root (apps-dir/<id>) as root of the
// app's user namespace (host uid = the app's uid) without supplementary
// groups, so the apps group does not let it pass: apps-dir names each app's
// uid, from the start and again before a container is made, while the
// mode stays 0710 and a stranger still stops there.
TEST_F(RawViewRealTest, AppContainersPassTheAppsDirectory) {
  constexpr int kUID = 1065536, kOtherUID = 1131072, kNewUID = 1196032;
  const std::string view = tmp_.path() + "/run/apps-raw";
  auto ran = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    auto group = AppsGroupOverPassableDirs();
    ASSERT_TRUE(group);
    std::map<std::string, int> uid_of;
    auto add = [&](const char* name, int uid) {
      store::App a;
      a.name = name;
      a.uid = uid;
      EXPECT_TRUE(store_->AddApp(&a).ok());
      uid_of[a.id] = uid;
      return a.id;
    };
    const std::string alpha = add("alpha", kUID), beta = add("beta", kOtherUID);
    for (const auto& id : {alpha, beta}) {
      const std::string sub = apps_ + "/" + id;
      ASSERT_EQ(workspace::Shell("btrfs -q subvolume create " + sub + " && chmod 0755 " + sub).first, 0);
    }
    // A subvolume the store does not know names nobody.
    ASSERT_EQ(workspace::Shell("btrfs -q subvolume create " + apps_ + "/ffffffffffff").first, 0);
    auto m = MountingMachine();
    ASSERT_TRUE(m->MountRawAppsView(view).ok());

    // Root of a user namespace mapped as the app's container is.
    auto in_container = [&](int uid, const std::string& cmd) {
      auto held = workspace::Shell("unshare --user sleep 300 >/dev/null 2>&1 & echo $!");
      const std::string pid = std::string(TrimSpace(held.second));
      const std::string ns = "/proc/" + pid + "/ns/user";
      const auto own = std::filesystem::read_symlink("/proc/self/ns/user");
      for (int i = 0; i < 500 && std::filesystem::read_symlink(ns) == own; ++i) ::usleep(10000);
      const std::string map = "0 " + std::to_string(uid) + " 65536";
      auto [rc, out] = workspace::Shell("echo '" + map + "' > /proc/" + pid + "/uid_map && echo '" + map +
                                        "' > /proc/" + pid + "/gid_map && nsenter --user=" + ns +
                                        " --setuid 0 --setgid 0 -- sh -c '" + cmd + "' 2>&1");
      (void)workspace::Shell("kill -9 " + pid);
      return std::pair{rc, out};
    };
    auto passes = [&](int uid, const std::string& id) {
      // As crun opens the root it mounts.
      return in_container(uid, "cd " + apps_ + "/" + id + " && test $(id -G) = 0").first == 0;
    };
    auto check = [&](const std::string& when, const std::vector<int>& named) {
      std::string want = "user::rwx,";
      for (int uid : named) want += "user:" + std::to_string(uid) + ":--x,";
      want += "group::--x,mask::--x,other::---";
      EXPECT_EQ(testsupport::AccessACL(apps_), want) << when;
      struct stat st {};
      ASSERT_EQ(::stat(apps_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0710u) << when;
      EXPECT_EQ(static_cast<int64_t>(st.st_gid), group->gid) << when;
      for (const auto& [id, uid] : uid_of) {
        const bool named_here = std::find(named.begin(), named.end(), uid) != named.end();
        EXPECT_EQ(passes(uid, id), named_here) << when << id;
        // A host user who is no app account passes nowhere, and another
        // app's account (in the apps group, as its logins are) does not
        // enter this app's root.
        const std::string at = apps_ + "/" + id;
        EXPECT_NE(workspace::Shell("setpriv --reuid=4343 --regid=4343 --clear-groups stat " + at + " 2>&1").first, 0)
            << when << id;
        const int other = uid == kUID ? kOtherUID : kUID;
        EXPECT_NE(workspace::Shell("setpriv --reuid=" + std::to_string(other) + " --regid=" + std::to_string(other) +
                                   " --groups=" + std::to_string(group->gid) + " ls " + at + " 2>&1")
                      .first,
                  0)
            << when << id;
      }
    };
    check("start: ", {kUID, kOtherUID});
    // beta is gone; gamma's container is made: the list follows.
    ASSERT_TRUE(store_->RemoveApp("beta").ok());
    uid_of.erase(beta);
    const std::string gamma = add("gamma", kNewUID);
    ASSERT_EQ(workspace::Shell("btrfs -q subvolume create " + apps_ + "/" + gamma + " && mkdir -p " + apps_ + "/" +
                               gamma + "/home/app && echo 'mode: static' > " + apps_ + "/" + gamma + "/home/app/vennic.yml")
                  .first,
              0);
    ASSERT_TRUE(users_->Create("gamma", apps_ + "/" + gamma + "/home/app", kNewUID).ok());
    auto up = m->Up("gamma");
    ASSERT_TRUE(up.ok()) << up.error().message();
    check("after a create: ", {kUID, kNewUID});
    EXPECT_FALSE(passes(kOtherUID, beta));
    (void)workspace::Shell("umount -R " + view + "; umount " + apps_);
  });
  if (!ran.ok()) GTEST_SKIP() << "no private mount namespace: " << ran.error().message();
}

// btrfs holds one extended attribute in one tree leaf: with more apps than
// apps-dir's access list can name, a container create fails saying so
// rather than leaving the app's container unable to open its root.
TEST_F(RawViewRealTest, AnAppsDirListTooLongForOneAttributeFailsTheCreate) {
  constexpr int kApps = 2100;
  std::string last;
  for (int i = 0; i < kApps; ++i) {
    store::App a;
    a.name = "app" + std::to_string(i);
    a.uid = 1065536 + int64_t{i} * 65536;
    ASSERT_TRUE(store_->AddApp(&a).ok());
    last = a.id;
    if (i + 1 < kApps) {
      ASSERT_TRUE(std::filesystem::create_directory(apps_ + "/" + a.id));
    }
  }
  ASSERT_EQ(workspace::Shell("btrfs -q subvolume create " + apps_ + "/" + last).first, 0);
  const std::string home = apps_ + "/" + last + "/home/app";
  ASSERT_EQ(workspace::Shell("mkdir -p " + home + " && echo 'mode: static' > " + home + "/vennic.yml").first, 0);
  ASSERT_TRUE(users_->Create("app" + std::to_string(kApps - 1), home, 1065536 + int64_t{kApps - 1} * 65536).ok());
  auto up = machine_->Up("app" + std::to_string(kApps - 1));
  ASSERT_FALSE(up.ok());
  EXPECT_THAT(up.error().message(), testing::HasSubstr("cannot let the app's container pass the apps directory"));
  EXPECT_THAT(up.error().message(), testing::HasSubstr("cannot hold " + std::to_string(kApps + 4) + " entries"));
}

}  // namespace
}  // namespace vennic::node
