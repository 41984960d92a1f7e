// Workspace and snapshot exports against real btrfs on a loop device: the
// export snapshot is a real read-only subvolume that the clean-up deletes,
// and the real tar and unzip read what the stream carried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "node/machine.h"
#include "node/testing/files.h"
#include "node/testing/realbtrfs.h"
#include "store/store.h"
#include "system/btrfs/btrfs.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/runner.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "workspace/testing/btrfs.h"

namespace vennic::node {
namespace {

namespace fs = std::filesystem;
using ::testing::IsSupersetOf;

class RealExportTest : public RealBtrfsMachine {
 protected:
  std::vector<std::string> Subvolumes() {
    auto out = runner_.Run({"btrfs", "subvolume", "list", "-o", apps_});
    EXPECT_TRUE(out.status.ok()) << out.text;
    std::vector<std::string> paths;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
      if (auto at = line.rfind(" path "); at != std::string::npos) paths.push_back(line.substr(at + 6));
    }
    return paths;
  }

  // The app "shop" with a real subvolume and two files in its home; gives
  // the subvolume's path.
  std::string AddShop() {
    store::App app;
    app.name = "shop";
    app.port = 10001;
    EXPECT_TRUE(store_->AddApp(&app).ok());
    const std::string sub = apps_ + "/" + app.id;
    EXPECT_TRUE(btrfs_->CreateSubvolume(sub).ok());
    fs::create_directories(sub + "/home/app/src");
    std::ofstream(sub + "/home/app/index.html") << "<h1>hi</h1>\n";
    std::ofstream(sub + "/home/app/src/app.js") << "console.log(1)\n";
    return sub;
  }
};

TEST_F(RealExportTest, ExportsReadTheHomeAndLeaveNoExportSubvolume) {
  const std::string sub = AddShop();

  auto workspace = machine_->ArchiveWorkspace("shop", "tar.gz");
  ASSERT_TRUE(workspace.ok()) << workspace.error().message();
  auto tar = ReadAll(**workspace);
  ASSERT_TRUE(tar.ok()) << tar.error().message();
  ASSERT_TRUE((*workspace)->Close().ok());
  EXPECT_THAT(ListArchive(*tar, tmp_.path() + "/home.tar.gz", "tar -tzf"), IsSupersetOf({"index.html", "src/app.js"}));
  for (const auto& e : fs::directory_iterator(apps_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".export-")) << e.path();
  }
  for (const auto& p : Subvolumes()) EXPECT_EQ(p.find(".export-"), std::string::npos) << p;

  // A snapshot taken by the snapshot service, exported after the home moved on.
  auto snap = machine_->TakeSnapshot("shop", "before", false);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  fs::remove(sub + "/home/app/index.html");
  auto exported = machine_->ArchiveSnapshot("shop", snap->id, "zip");
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  auto zip = ReadAll(**exported);
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  ASSERT_TRUE((*exported)->Close().ok());
  EXPECT_THAT(ListArchive(*zip, tmp_.path() + "/snap.zip", "unzip -Z1"), IsSupersetOf({"index.html", "src/app.js"}));
  EXPECT_TRUE(fs::exists(*machine_->TEST_SnapshotPath("shop", snap->id) + "/home/app/index.html"));
}

// A real snapshot keeps its source's modification and change times: an
// export taken just now of a tree last touched three hours ago is not an
// hour old, and the sweep leaves it to its reader.
TEST_F(RealExportTest, TheSweepLeavesAFreshExportOfAnOldTree) {
  const std::string sub = AddShop();
  auto [rc, out] = workspace::Shell("touch -d '3 hours ago' '" + sub + "'");
  ASSERT_EQ(rc, 0) << out;

  auto exported = machine_->ArchiveWorkspace("shop", "zip");
  ASSERT_TRUE(exported.ok()) << exported.error().message();
  std::string snap;
  for (const auto& e : fs::directory_iterator(apps_)) {
    if (e.path().filename().string().starts_with(".export-")) snap = e.path().string();
  }
  ASSERT_FALSE(snap.empty());
  const auto inherited = fs::last_write_time(snap);
  EXPECT_EQ(machine_->TEST_SweepExportSnapshots(), 0);
  EXPECT_TRUE(fs::exists(snap));
  EXPECT_LT(inherited, fs::file_time_type::clock::now() - std::chrono::hours(2))
      << "the snapshot did not keep its source's time";
  auto zip = ReadAll(**exported);
  ASSERT_TRUE(zip.ok()) << zip.error().message();
  ASSERT_TRUE((*exported)->Close().ok());
  EXPECT_FALSE(fs::exists(snap));
}

}  // namespace
}  // namespace vennic::node
