// The btrfs service against the real kernel and btrfs-progs: a file system
// on a loop device, mounted in a private mount namespace of this test.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/strings.h"
#include "system/btrfs/btrfs.h"
#include "system/run/runner.h"
#include "system/run/testing/captured.h"

namespace vennic::btrfs {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class RealBtrfs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto why = run::EnterPrivateNamespaces(false)) {
      skip_ = *why;
      return;
    }
    auto dir = run::MakeTempDir("vennic-btrfs");
    if (!dir) {
      skip_ = "cannot make a temporary directory";
      return;
    }
    dir_ = *dir;
    std::string img = dir_ + "/img";
    mnt_ = dir_ + "/apps";
    fs::create_directories(mnt_);
    run::RootRunner r;
    // mount -o loop attaches the device with autoclear, so it goes away with
    // the mount even if this test dies.
    for (const run::Args& a : {run::Args{"truncate", "-s", "320M", img},
                               run::Args{"mkfs.btrfs", "-q", img},
                               run::Args{"mount", "-o", "loop", img, mnt_}}) {
      auto o = r.Run(a);
      if (!o.ok()) {
        skip_ = "cannot make a btrfs file system on a loop device: " + o.status.error().message();
        return;
      }
    }
    mounted_ = true;
  }

  static void TearDownTestSuite() {
    run::RootRunner r;
    if (mounted_) (void)r.Run({"umount", mnt_});
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  std::string Path(const std::string& name) { return mnt_ + "/" + name; }
  std::string Mode() {
    auto uuid = runner_.Run({"findmnt", "-no", "UUID", "--target", mnt_});
    std::ifstream in("/sys/fs/btrfs/" + std::string(TrimSpace(uuid.text)) + "/qgroups/mode");
    std::string mode = "off";
    in >> mode;
    return mode;
  }

  static inline std::string skip_, dir_, mnt_;
  static inline bool mounted_ = false;
  std::error_code ec_;
  run::RootRunner runner_;
  Service svc_{runner_};
};

TEST_F(RealBtrfs, SubvolumesSnapshotsAndMoves) {
  EXPECT_TRUE(svc_.IsBtrfs(mnt_));
  EXPECT_FALSE(svc_.IsBtrfs("/proc"));
  ASSERT_TRUE(svc_.CreateSubvolume(Path("app1")).ok());
  auto id = svc_.RootID(Path("app1"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_THAT(*svc_.SubvolumeIDs(mnt_), Contains(*id));
  auto uuid = svc_.SubvolumeUUID(Path("app1"));
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(uuid->size(), 36u);
  EXPECT_EQ(*svc_.SubvolumeParentUUID(Path("app1")), "");

  ASSERT_TRUE(svc_.Snapshot(Path("app1"), Path("snap1"), true, "").ok());
  EXPECT_EQ(*svc_.SubvolumeParentUUID(Path("snap1")), *uuid);
  EXPECT_FALSE(fs::create_directory(Path("snap1") + "/x", ec_)) << "read-only snapshot was writable";
  ASSERT_TRUE(svc_.SetReadOnly(Path("snap1"), false).ok());
  EXPECT_TRUE(fs::create_directory(Path("snap1") + "/x"));

  // Onto a free name it moves; onto an existing directory it must fail and
  // leave both where they were.
  fs::create_directories(Path("taken"));
  Status onto = svc_.MoveSubvolume(Path("snap1"), Path("taken"));
  ASSERT_FALSE(onto.ok());
  EXPECT_TRUE(fs::exists(Path("snap1")));
  EXPECT_FALSE(fs::exists(Path("taken/snap1")));
  ASSERT_TRUE(svc_.MoveSubvolume(Path("snap1"), Path("moved")).ok());
  EXPECT_EQ(*svc_.SubvolumeParentUUID(Path("moved")), *uuid);

  ASSERT_TRUE(svc_.DeleteSubvolume(Path("moved")).ok());
  Status again = svc_.DeleteSubvolume(Path("moved"));
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().message(), HasSubstr("No such file"));
}

TEST_F(RealBtrfs, SimpleQuotasGroupsAndLimits) {
  // From quotas off, and again from full quota groups.
  Status first = svc_.EnsureSimpleQuota(mnt_);
  if (!first.ok() && (first.error().Errno() == EINVAL || first.error().Errno() == ENOTTY)) {
    GTEST_SKIP() << "this kernel has no simple quotas: " << first.error().message();
  }
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(Mode(), "squota");
  ASSERT_TRUE(svc_.EnsureSimpleQuota(mnt_).ok());
  ASSERT_TRUE(runner_.Run({"btrfs", "quota", "disable", mnt_}).ok());
  ASSERT_TRUE(runner_.Run({"btrfs", "quota", "enable", mnt_}).ok());
  EXPECT_EQ(Mode(), "qgroup");
  Status st = svc_.EnsureSimpleQuota(mnt_);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Mode(), "squota");

  std::string budget = "1/1065536";
  ASSERT_TRUE(svc_.QgroupCreate(mnt_, budget).ok());
  ASSERT_TRUE(svc_.CreateSubvolume(Path("quota-app")).ok());
  std::string member = "0/" + *svc_.RootID(Path("quota-app"));
  ASSERT_TRUE(svc_.QgroupAssign(mnt_, member, budget).ok());
  ASSERT_TRUE(svc_.QgroupAssign(mnt_, member, budget).ok()) << "an existing assignment is fine";
  ASSERT_TRUE(svc_.QgroupLimitExclusive(mnt_, budget, 1).ok());
  EXPECT_THAT(*svc_.ListBudgetGroups(mnt_), Contains(budget));
  EXPECT_THAT(*svc_.ListQgroups(mnt_), Contains(member));

  // The 1 MiB cap holds.
  std::ofstream big(Path("quota-app/big"), std::ios::binary);
  std::string chunk(64 * 1024, 'z');
  for (int i = 0; i < 64 && big; ++i) big.write(chunk.data(), chunk.size());
  big.close();
  EXPECT_TRUE(big.fail()) << "wrote 4 MiB under a 1 MiB cap";
  (void)runner_.Run({"btrfs", "filesystem", "sync", mnt_});
  EXPECT_GT(svc_.ExclusiveUsageKB(mnt_, member), 0);
  EXPECT_EQ(svc_.ExclusiveUsageKB(mnt_, "1/424242"), 0);

  ASSERT_TRUE(svc_.QgroupLimitExclusive(mnt_, budget, 0).ok());
  // A budget group with a member is busy until the member is removed.
  Status destroyed = svc_.QgroupDestroy(mnt_, budget);
  ASSERT_TRUE(destroyed.ok()) << destroyed.error().message();
  EXPECT_THAT(*svc_.ListBudgetGroups(mnt_), Not(Contains(budget)));
  ASSERT_TRUE(svc_.DeleteSubvolume(Path("quota-app")).ok());
}

TEST_F(RealBtrfs, StampSendAndReceive) {
  ASSERT_TRUE(svc_.CreateSubvolume(Path("base-src")).ok());
  { std::ofstream(Path("base-src/file")) << "base"; }
  ASSERT_TRUE(svc_.Snapshot(Path("base-src"), Path("base"), true, "").ok());
  Status stamp = svc_.StampReceivedUUID(Path("base"));
  ASSERT_TRUE(stamp.ok()) << stamp.error().message();
  auto uuid = *svc_.SubvolumeUUID(Path("base"));
  EXPECT_EQ(*svc_.SubvolumeReceivedUUID(Path("base")), uuid);
  EXPECT_FALSE(fs::create_directory(Path("base/x"), ec_)) << "stamped base left writable";
  // Stamping again changes nothing.
  ASSERT_TRUE(svc_.StampReceivedUUID(Path("base")).ok());
  EXPECT_EQ(*svc_.SubvolumeReceivedUUID(Path("base")), uuid);

  // An app made from the base and two snapshots of it travel as one stream.
  ASSERT_TRUE(svc_.Snapshot(Path("base"), Path("app"), false, "").ok());
  { std::ofstream(Path("app/file")) << "app v1"; }
  ASSERT_TRUE(svc_.Snapshot(Path("app"), Path("s1"), true, "").ok());
  { std::ofstream(Path("app/file")) << "app v2"; }
  ASSERT_TRUE(svc_.Snapshot(Path("app"), Path("s2"), true, "").ok());
  StringWriter stream;
  Status sent = svc_.SendMove(Context(), Path("base"), {Path("s1"), Path("s2")}, stream);
  ASSERT_TRUE(sent.ok()) << sent.error().message();

  // The receiving side needs the parent: the base travels alone first.
  fs::create_directories(Path("recv-bases"));
  StringWriter base_stream;
  ASSERT_TRUE(svc_.Send(Context(), Path("base"), base_stream).ok());
  StringReader base_in(base_stream.data());
  Status got_base = svc_.Receive(Context(), Path("recv-bases"), base_in);
  ASSERT_TRUE(got_base.ok()) << got_base.error().message();
  // The received base carries the stamped UUID, by which the incremental
  // sends above name their parent.
  EXPECT_EQ(*svc_.SubvolumeReceivedUUID(Path("recv-bases/base")), uuid);
  fs::create_directories(Path("recv"));
  StringReader in(stream.data());
  Status got = svc_.Receive(Context(), Path("recv"), in);
  ASSERT_TRUE(got.ok()) << got.error().message();
  std::ifstream v2(Path("recv/s2/file"));
  std::string text;
  std::getline(v2, text);
  EXPECT_EQ(text, "app v2");

  // A received subvolume is never restamped.
  Status refused = svc_.StampReceivedUUID(Path("recv/s1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("is a received subvolume"));

  // A broken stream fails the receive.
  StringReader junk(std::string(4096, 'j'));
  EXPECT_FALSE(svc_.Receive(Context(), Path("recv"), junk).ok());
}

}  // namespace
}  // namespace vennic::btrfs
