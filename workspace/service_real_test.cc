// The workspace service on a real btrfs file system (a loop device).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/io.h"
#include "base/log.h"
#include "store/testing/fixture.h"
#include "system/btrfs/btrfs.h"
#include "system/podman/podman.h"
#include "system/run/runner.h"
#include "workspace/fsutil.h"
#include "workspace/service.h"
#include "workspace/testing/btrfs.h"
#include "workspace/testing/engine.h"
#include "testsupport/tempdir.h"

namespace vennic::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Joins real btrfs calls with a fake container engine and a store in a temporary directory.
// Members are destroyed in reverse order, so svc goes before the adapters and the store it points
// to, and db before the directory that holds its file.
class RealBtrfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    loop = LoopBtrfs::Make(&why);
    // Skipping in SetUp also skips the test body, so no test sees null members.
    if (!loop) GTEST_SKIP() << "no btrfs on a loop device: " << why;
    apps = loop->Root() + "/apps";
    fs::create_directories(apps);
    auto s = store::NewStore(tmp.path() + "/node.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    db = std::move(s).value();
    svc = Service::New(&engine, db.get(), &btrfs, &runner, tmp.path() + "/data", apps);
  }

  // A read-only base as an export leaves it, not yet stamped.
  std::string MakeBase(const std::string& tag) {
    std::string base = svc->BasePath(tag);
    fs::create_directories(svc->BasesDir());
    EXPECT_OK(btrfs.CreateSubvolume(base));
    // Written before the seal below, since a read-only subvolume takes no files.
    std::ofstream(base + "/os-release") << "debian\n";
    fs::create_directories(base + "/home");
    EXPECT_OK(btrfs.SetReadOnly(base, true));
    return base;
  }

  // Turns a failure into text, so a comparison shows the error instead of stopping on a missing
  // value.
  std::string Field(Result<std::string> r) { return r.ok() ? *r : "error: " + r.error().message(); }

  testsupport::TempDir tmp;
  std::unique_ptr<LoopBtrfs> loop;
  std::string apps;
  run::RootRunner runner;
  // Built from runner, which must therefore be declared before it.
  btrfs::Service btrfs{runner};
  FakeEngine engine;
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Service> svc;
};

// Follows one base from unstamped to stamped, sent, received and looked up again. The parts build
// on each other: the send needs the read-only base, and the last checks need the received copy.
TEST_F(RealBtrfsTest, StampingAndReceivedBaseLookup) {
  const std::string tag = "localhost/vennic-workspace:0123456789ab";
  const std::string base = MakeBase(tag);
  const std::string uuid = Field(btrfs.SubvolumeUUID(base));
  ASSERT_TRUE(IsBaseUUID(uuid)) << uuid;
  // Empty for a subvolume that was never received, so the stamp below is a visible change.
  EXPECT_EQ(Field(btrfs.SubvolumeReceivedUUID(base)), "");

  // An existing base is only stamped: its own UUID becomes its received UUID.
  ASSERT_OK(svc->EnsureBase(tag));
  EXPECT_EQ(Field(btrfs.SubvolumeReceivedUUID(base)), uuid);
  // The base exists, so EnsureBase returns before it asks the engine for anything.
  EXPECT_TRUE(engine.TakeCalls().empty());
  ASSERT_OK(svc->EnsureBase(tag));  // stamping again changes nothing
  EXPECT_EQ(Field(btrfs.SubvolumeReceivedUUID(base)), uuid);
  auto ro = runner.Run({"btrfs", "property", "get", base, "ro"});
  // btrfs send accepts read-only subvolumes only, so the stamp must not lift the seal.
  EXPECT_THAT(ro.text, HasSubstr("ro=true"));

  EXPECT_EQ(svc->BaseByKey(uuid), std::make_pair(base, true));
  EXPECT_EQ(svc->BaseByKey(""), std::make_pair(std::string(), false));
  EXPECT_FALSE(svc->HasBase("00000000-0000-0000-0000-000000000000"));

  // The same base received from another node (here: sent from this one).
  auto dir = svc->PrepareRecvBaseDir(uuid);
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, apps + "/.recvbases/" + uuid);
  EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string stream = tmp.path() + "/base.stream";
  {
    int fd = ::open(stream.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FdWriter w(fd);
    Status st = btrfs.Send(Context(), base, w);
    ::close(fd);
    // Asserted after the close, because a failing ASSERT returns from the test and would leave the
    // descriptor open.
    ASSERT_OK(st);
  }
  {
    int fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FdReader r(fd);
    Status st = btrfs.Receive(Context(), *dir, r);
    ::close(fd);
    ASSERT_OK(st);
  }
  // btrfs receive names the subvolume after the source, here "0123456789ab".
  const std::string received = *dir + "/" + ShortTag(tag);
  ASSERT_EQ(Field(btrfs.SubvolumeReceivedUUID(received)), uuid);
  // A received base wins over the local base with the same key.
  EXPECT_EQ(svc->BaseByKey(uuid), std::make_pair(received, true));
  EXPECT_TRUE(svc->HasBase(uuid));

  // A receive that never completed leaves a subvolume without received UUID.
  ASSERT_OK(btrfs.CreateSubvolume(*dir + "/torn"));
  std::string logged;
  // The sink writes to a local string, so it is taken down before any assertion can leave the
  // test.
  log::SetSink([&](std::string_view line) { logged += line; });
  auto again = svc->PrepareRecvBaseDir(uuid);
  log::SetSink(nullptr);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(fs::exists(*dir + "/torn"));
  EXPECT_TRUE(fs::exists(received));
  EXPECT_THAT(logged, HasSubstr("WARN Removing a torn received base: its receive never completed"));
  EXPECT_THAT(logged, HasSubstr("base=" + uuid));

  // StampBases leaves work subvolumes alone and never restamps a received one.
  ASSERT_OK(btrfs.CreateSubvolume(svc->BasesDir() + "/other.tmp"));
  // Visits .bases alone; the received copy lies under .recvbases.
  svc->StampBases();
  EXPECT_EQ(Field(btrfs.SubvolumeReceivedUUID(svc->BasesDir() + "/other.tmp")), "");
  EXPECT_EQ(Field(btrfs.SubvolumeReceivedUUID(received)), uuid);

  auto upper = svc->PrepareRecvBaseDir("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");
  ASSERT_FALSE(upper.ok());
  EXPECT_EQ(upper.error().message(),
            "cannot receive a base named \"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\": not a uuid");
}

TEST_F(RealBtrfsTest, ExportedBaseIsSealedAndStamped) {
  // With its image known to the engine, the tag goes straight to the export without a build.
  engine.AddImage(ImageTag());
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  const std::string base = svc->BasePath(ImageTag());
  // The work name is gone because the move renames it to the final one.
  EXPECT_FALSE(fs::exists(base + ".tmp"));
  EXPECT_TRUE(fs::exists(base + "/etc/os-release"));
  // The link is read, not followed, since its target exists only where proc is mounted.
  EXPECT_EQ(fs::read_symlink(base + "/etc/mtab"), "../proc/self/mounts");
  EXPECT_THAT(runner.Run({"btrfs", "property", "get", base, "ro"}).text, HasSubstr("ro=true"));
  const std::string uuid = Field(btrfs.SubvolumeUUID(base));
  EXPECT_TRUE(IsBaseUUID(uuid)) << uuid;
  EXPECT_EQ(Field(btrfs.SubvolumeReceivedUUID(base)), uuid);
  EXPECT_EQ(svc->BaseByKey(uuid), std::make_pair(base, true));
}

// The whole export through the real container engine, with an image
// imported from a small tarball into a private image store.
TEST_F(RealBtrfsTest, ExportThroughPodman) {
  // The engine is optional on a test host, so its absence skips the test.
  if (!runner.Run({"podman", "--version"}).ok()) GTEST_SKIP() << "podman is not installed";
  const std::string store_dir = tmp.path() + "/containers";
  // Podman's image store goes to the temporary directory, apart from the host's. The vfs driver
  // copies plain directories and needs no overlay support.
  WriteText(tmp.path() + "/storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" +
                                              store_dir + "/graph\"\nrunroot = \"" + store_dir +
                                              "/run\"\n");
  ::setenv("CONTAINERS_STORAGE_CONF", (tmp.path() + "/storage.conf").c_str(), 1);
  // A destructor clears the variable on each way out, including the skip and failed assertions, so
  // later tests do not inherit it.
  struct Unset {
    ~Unset() { ::unsetenv("CONTAINERS_STORAGE_CONF"); }
  } unset;
  WriteText(tmp.path() + "/root/etc/os-release", "debian\n");
  WriteText(tmp.path() + "/root/usr/bin/tool", "#!/bin/sh\n");
  fs::permissions(tmp.path() + "/root/usr/bin/tool", fs::perms(0755));
  ASSERT_OK(runner.Run({"tar", "-C", tmp.path() + "/root", "-cf", tmp.path() + "/root.tar", "."})
                .status);
  const std::string tag = "localhost/vennic-workspace:abcdefabcdef";
  auto imported = runner.Run({"podman", "import", tmp.path() + "/root.tar", tag});
  if (!imported.ok()) GTEST_SKIP() << "podman cannot import here: " << imported.status.error().message();

  podman::Service real_engine(runner);
  // A second service over the same apps directory and store, with the real engine in place of the
  // fake.
  auto svc2 = Service::New(&real_engine, db.get(), &btrfs, &runner, tmp.path() + "/data", apps);
  ASSERT_OK(svc2->EnsureBase(tag));
  const std::string base = svc2->BasePath(tag);
  EXPECT_EQ(ReadText(base + "/etc/os-release"), "debian\n");
  // The mode must survive the import, the export and the unpacking.
  EXPECT_EQ(fs::status(base + "/usr/bin/tool").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_TRUE(fs::is_symlink(base + "/etc/mtab"));
  EXPECT_EQ(Field(btrfs.SubvolumeReceivedUUID(base)), Field(btrfs.SubvolumeUUID(base)));
  // The private store held no container before, so an empty list means exportBase removed its own.
  EXPECT_EQ(runner.Run({"podman", "ps", "--all", "--format", "{{.Names}}"}).text, "")
      << "the export container is removed";
  (void)runner.Run({"podman", "rmi", "--force", tag});
}

TEST_F(RealBtrfsTest, AppSubvolumes) {
  const std::string tag = "localhost/vennic-workspace:0123456789ab";
  MakeBase(tag);
  store::App app;
  app.id = "0a1b2c3d4e5f";
  app.name = "web";
  app.image_tag = tag;
  ASSERT_OK(svc->EnsureAppSubvolume(app, ""));
  const std::string path = svc->AppSubvolumePath(app.id);
  EXPECT_EQ(path, apps + "/0a1b2c3d4e5f");
  EXPECT_TRUE(fs::exists(path + "/os-release"));
  EXPECT_EQ(fs::status(path + "/home/app").permissions() & fs::perms::all,
            fs::perms(0755));
  std::ofstream(path + "/home/app/index.html") << "hello";  // writable
  // The parent UUID proves a snapshot of the base and not a copy of its files.
  EXPECT_EQ(Field(btrfs.SubvolumeParentUUID(path)), Field(btrfs.SubvolumeUUID(svc->BasePath(tag))));

  // An existing subvolume is kept, even when the base of its tag is gone.
  store::App gone = app;
  gone.image_tag = "localhost/vennic-workspace:ffffffffffff";
  // The path check comes before EnsureBase, so the unknown tag is never looked up.
  ASSERT_OK(svc->EnsureAppSubvolume(gone, ""));
  EXPECT_TRUE(engine.TakeCalls().empty());

  // A fork of the app's subvolume carries its files.
  ASSERT_OK(svc->ForkAppSubvolume(path, "aaaaaaaaaaaa", ""));
  std::ifstream in(apps + "/aaaaaaaaaaaa/home/app/index.html");
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(page, "hello");

  // The seed is tested before the snapshot, so nothing may appear at the target.
  Status missing = svc->ForkAppSubvolume(apps + "/nothing", "bbbbbbbbbbbb", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(),
              StartsWith("cannot fork app subvolume: seed " + apps + "/nothing does not exist: "));
  EXPECT_FALSE(fs::exists(apps + "/bbbbbbbbbbbb"));
}

}  // namespace
}  // namespace vennic::workspace
