// The workspace service over stand-ins: the btrfs fake on plain directories
// and a container engine that exports a small file tree.
#include "workspace/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "store/testing/fixture.h"
#include "system/btrfs/testing/fake.h"
#include "system/run/testing/fake.h"
#include "workspace/fsutil.h"
#include "workspace/testing/btrfs.h"
#include "workspace/testing/engine.h"
#include "testsupport/tempdir.h"

namespace vennic::workspace {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A tag other than the current one. Tests use it for an image that the engine does not have and
// that cannot be built again.
const std::string kOld = "localhost/vennic-workspace:0123456789ab";

// The service reaches btrfs through hooked, which shares its subvolumes with fake, so a test can
// arrange and inspect state on fake while failures records and breaks the service's calls. Member
// order matters: svc is declared last because it is built from raw pointers to the others, and is
// therefore destroyed first. tmp comes first so that its directory outlives everything that uses
// it.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // OpenStore returns null after it has reported an error; the fatal assertion here keeps the
    // test body from running without a store.
    ASSERT_NE(db, nullptr);
    fs::create_directories(apps);
  }
  // Take empties the record, so each call returns only what happened since the last one. Tests
  // also call it and drop the result, to clear away the calls of their own setup. Paths come back
  // relative to the temporary directory, as in "apps/.bases/...".
  std::vector<std::string> BtrfsCalls() { return failures.Take(); }
  // Empties the engine's record in the same way. RelAll shortens the paths, so that expectations
  // do not depend on where the temporary directory lies.
  std::vector<std::string> EngineCalls() { return failures.RelAll(engine.TakeCalls()); }
  std::string Short() const { return ShortTag(ImageTag()); }
  std::string Base() const { return svc->BasePath(ImageTag()); }
  // The name depends on both the tag and the apps directory, so two installations that export the
  // same tag on one engine use different containers.
  std::string Export() const { return ExportContainerName(Short(), apps); }

  testsupport::TempDir tmp;
  std::string apps = tmp.path() + "/apps";
  std::string data = tmp.path() + "/data";
  std::unique_ptr<store::Store> db = OpenStore(tmp.path() + "/node.db");
  // With on_disk, subvolumes are plain directories under tmp, and tests can check them with
  // ordinary file calls.
  btrfs::FakeBtrfs fake{/*on_disk=*/true};
  btrfs::CallFailures failures{tmp.path()};
  btrfs::FakeBtrfs hooked{fake, failures.Hook()};
  FakeEngine engine;
  run::FakeRunner runner;
  std::unique_ptr<Service> svc = Service::New(&engine, db.get(), &hooked, &runner, data, apps);
};

TEST_F(WorkspaceTest, EnsureBaseFromNothing) {
  LogCapture logs;
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  const std::string tag = ImageTag(), s = Short();
  // The exact order counts: the container name is cleared before the create, the tree is exported
  // into the .tmp subvolume and never straight into the base's final path, and the container is
  // removed at the end.
  EXPECT_THAT(EngineCalls(),
              ElementsAre("ImageExists " + tag, "ImageExists " + tag, "ImageExists " + tag,
                          "Build " + tag + " data/workspace", "ImageExists " + tag,
                          "RemoveForce " + Export(), "Create create --name " + Export() + " " + tag + " true",
                          "ExportRootfs 15m0s " + Export() + " apps/.bases/" + s + ".tmp",
                          "RemoveForce " + Export()));
  // The work subvolume is made read-only before it moves to its final name. A path without .tmp is
  // therefore a complete, sealed base, and a process that dies midway leaves only a .tmp behind.
  // The stamp comes after the move and names the final path.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("CreateSubvolume apps/.bases/" + s + ".tmp",
                                        "SetReadOnly apps/.bases/" + s + ".tmp true",
                                        "MoveSubvolume apps/.bases/" + s + ".tmp apps/.bases/" + s,
                                        "StampReceivedUUID apps/.bases/" + s));
  // The recipe as built, the base sealed and stamped, with its mtab link.
  std::ifstream recipe(data + "/workspace/Containerfile");
  std::string text((std::istreambuf_iterator<char>(recipe)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, Containerfile());
  EXPECT_EQ(fs::status(data + "/workspace").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(data + "/workspace/Containerfile").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_EQ(fs::status(svc->BasesDir()).permissions() & fs::perms::all, fs::perms(0700));
  auto sv = fake.Get(Base());
  ASSERT_TRUE(sv.has_value());
  EXPECT_TRUE(sv->read_only);
  // The stamp sets the base's received uuid to the base's own uuid.
  EXPECT_EQ(sv->received_uuid, sv->uuid);
  // The fake engine exports no mtab unless export_mtab is set, so this link was made by the
  // service.
  EXPECT_EQ(fs::read_symlink(Base() + "/etc/mtab"), "../proc/self/mounts");
  EXPECT_TRUE(fs::exists(Base() + "/etc/os-release"));
  EXPECT_FALSE(fs::exists(Base() + ".tmp"));
  EXPECT_TRUE(engine.Containers().empty());
  for (const char* line : {"INFO Building workspace image (one time, takes a minute) image=",
                           "INFO Workspace image ready image=",
                           "INFO Exporting base rootfs (one time per image tag) image=",
                           "INFO Base rootfs ready image="}) {
    EXPECT_THAT(logs.Text(), HasSubstr(line));
  }
  EXPECT_THAT(logs.Text(), HasSubstr(" took=0s"));

  // A second call exports nothing and only stamps.
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  // Not even ImageExists is asked: a base that is in place is enough, whether or not the engine
  // still has its image.
  EXPECT_THAT(EngineCalls(), IsEmpty());
  EXPECT_THAT(BtrfsCalls(), ElementsAre("StampReceivedUUID apps/.bases/" + s));
}

TEST_F(WorkspaceTest, EnsureBaseKeepsAnExistingMtab) {
  engine.AddImage(ImageTag());
  engine.export_mtab = true;
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  // The two targets differ on purpose: the service would write ../proc/self/mounts, so
  // /proc/mounts shows that the link from the image was left as it was.
  EXPECT_EQ(fs::read_symlink(Base() + "/etc/mtab"), "/proc/mounts");
}

// A failure at each step of an export: the error, the exact calls with their
// undoing, and nothing left behind (no work subvolume, no base, no container).
struct ExportFailure {
  // Also becomes the test's name by way of CaseName, so it must stay unique after every character
  // that is not a letter or digit has turned into an underscore.
  const char* what;
  std::vector<std::string> fail_btrfs;  // prefixes of failing btrfs calls
  std::string fail_engine;              // the failing engine operation
  // Makes the export leave a plain file at etc. The mtab step then fails on the file system, which
  // no failing btrfs or engine call could bring about.
  bool etc_is_a_file = false;
  std::string want;  // error prefix, after the tag
  // Prefixes of the expected calls, in order and complete; W puts the work path in place of WORK.
  std::vector<std::string> btrfs;
  // Prefixes of the expected engine calls, in order, with the ImageExists queries left out.
  std::vector<std::string> engine;
};

// gtest finds this by argument-dependent lookup and prints the case's name; without it a failure
// would dump the bytes of the struct.
void PrintTo(const ExportFailure& c, std::ostream* os) { *os << c.what; }

class EnsureBaseFailure : public WorkspaceTest,
                          public ::testing::WithParamInterface<ExportFailure> {};

// Paths of the current tag's work subvolume in the expectations.
std::string W(std::string s) {
  const std::string work = "apps/.bases/" + ShortTag(ImageTag()) + ".tmp";
  // Replaces every WORK, searching from the start each time. The loop ends only because the
  // replacement does not itself contain WORK. With a short tag of 0123456789ab, "DeleteSubvolume
  // WORK" becomes "DeleteSubvolume apps/.bases/0123456789ab.tmp".
  for (size_t at; (at = s.find("WORK")) != std::string::npos;) s.replace(at, 4, work);
  return s;
}

// Each row fails one step later than the row before, and the undoing grows with what exists by
// then. A failed CreateSubvolume leaves nothing to delete. A failed container create deletes the
// subvolume but has no container to remove. From the export on, both go. A new step in the export
// needs a row here, and its calls added to the rows that follow it.
INSTANTIATE_TEST_SUITE_P(
    Steps, EnsureBaseFailure,
    ::testing::Values(
        ExportFailure{"create subvolume", {"CreateSubvolume"}, "", false,
                      "cannot create base subvolume for ", {"CreateSubvolume WORK"}, {}},
        ExportFailure{"create container", {}, "Create create", false,
                      "cannot create export container for ",
                      {"CreateSubvolume WORK", "DeleteSubvolume WORK"}, {"RemoveForce", "Create create"}},
        ExportFailure{"export", {}, "ExportRootfs", false, "cannot export base rootfs for ",
                      {"CreateSubvolume WORK", "DeleteSubvolume WORK"},
                      {"RemoveForce", "Create create", "ExportRootfs", "RemoveForce vennic-base-export-"}},
        ExportFailure{"mtab", {}, "", true, "cannot write mtab into base rootfs for ",
                      {"CreateSubvolume WORK", "DeleteSubvolume WORK"},
                      {"RemoveForce", "Create create", "ExportRootfs", "RemoveForce vennic-base-export-"}},
        ExportFailure{"seal", {"SetReadOnly"}, "", false, "cannot seal base rootfs for ",
                      {"CreateSubvolume WORK", "SetReadOnly WORK true", "DeleteSubvolume WORK"},
                      {"RemoveForce", "Create create", "ExportRootfs", "RemoveForce vennic-base-export-"}},
        ExportFailure{"publish", {"MoveSubvolume"}, "", false, "cannot publish base rootfs for ",
                      {"CreateSubvolume WORK", "SetReadOnly WORK true", "MoveSubvolume WORK",
                       "DeleteSubvolume WORK"},
                      {"RemoveForce", "Create create", "ExportRootfs", "RemoveForce vennic-base-export-"}}),
    [](const auto& info) { return CaseName(info.param.what); });

TEST_P(EnsureBaseFailure, UndoesWhatItMade) {
  const ExportFailure& c = GetParam();
  // With the image present there is no build, so the recorded engine calls belong to the export
  // alone.
  engine.AddImage(ImageTag());
  failures.Set(c.fail_btrfs);
  if (!c.fail_engine.empty()) engine.Fail(c.fail_engine);
  engine.etc_is_a_file = c.etc_is_a_file;
  EngineCalls();

  Status st = svc->EnsureBase(ImageTag());
  ASSERT_FALSE(st.ok());
  // The message is the row's prefix, then the tag, then a colon and the cause, as in "cannot seal
  // base rootfs for <tag>: ...".
  EXPECT_THAT(st.error().message(), StartsWith(c.want + ImageTag() + ": "));
  if (c.etc_is_a_file) {
    // The path shows that the failure arose inside the work subvolume, before anything was
    // published.
    EXPECT_THAT(st.error().message(), HasSubstr("mkdir " + Base() + ".tmp/etc: "));
  }

  auto calls = BtrfsCalls();
  // The sizes are compared with a fatal assertion first, because the loop below indexes both lists
  // by the same i.
  ASSERT_EQ(calls.size(), c.btrfs.size()) << ::testing::PrintToString(calls);
  for (size_t i = 0; i < calls.size(); i++) EXPECT_THAT(calls[i], StartsWith(W(c.btrfs[i])));
  std::vector<std::string> engine_calls;
  for (const auto& e : EngineCalls()) {
    // How often the service asks for the image is not what these rows are about, so those queries
    // are dropped before the lists are compared.
    if (e.rfind("ImageExists ", 0) != 0) engine_calls.push_back(e);
  }
  ASSERT_EQ(engine_calls.size(), c.engine.size()) << ::testing::PrintToString(engine_calls);
  for (size_t i = 0; i < engine_calls.size(); i++) {
    EXPECT_THAT(engine_calls[i], StartsWith(c.engine[i]));
  }
  EXPECT_FALSE(fs::exists(Base() + ".tmp"));
  EXPECT_FALSE(fs::exists(Base()));
  EXPECT_TRUE(engine.Containers().empty());

  // The next call starts over and succeeds.
  engine.etc_is_a_file = false;
  // Only etc_is_a_file is reset by hand. The armed btrfs and engine failures are not cleared, so
  // this call succeeds only because each of them fires once.
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  EXPECT_TRUE(fs::is_symlink(Base() + "/etc/mtab"));
}

// An export killed between its create and its remove leaves its container
// under its name: the next export of the tag and the leftover pass find it.
// Neither an app's container nor another installation's export goes, nor
// this one's while an image build or export runs.
TEST_F(WorkspaceTest, AnExportContainerLeftByAKillIsRemoved) {
  engine.AddImage(ImageTag());
  // Stands for the leftover: a container that already has the very name the export is about to
  // use. The RemoveForce ahead of the create clears it.
  engine.AddContainer(Export());
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  EXPECT_TRUE(engine.Containers().empty());

  // The same tag under another apps directory gives a different name, which is how another
  // installation's export is told apart.
  const std::string other = ExportContainerName(Short(), apps + "-other");
  EXPECT_TRUE(IsExportContainerOf(Export(), apps));
  for (const std::string& name : {other, std::string("vennic-app-0a1b2c3d4e5f"), Export()}) {
    engine.AddContainer(name);
  }
  EXPECT_FALSE(svc->RemoveLeftExport(other));
  EXPECT_FALSE(svc->RemoveLeftExport("vennic-app-0a1b2c3d4e5f"));
  EXPECT_TRUE(svc->RemoveLeftExport(Export()));
  // Only the name built from this apps directory was removed; the two refused names are still
  // there.
  EXPECT_EQ(engine.Containers(), (std::set<std::string>{other, "vennic-app-0a1b2c3d4e5f"}));

  // An export in progress keeps its container.
  const std::string older = "localhost/vennic-workspace:00000000aaaa";
  // This tag has no base yet, so EnsureBase really exports, and its image must exist because only
  // the current one can be built.
  engine.AddImage(older);
  // Holds the export open long enough for the checks below to run in the middle of it. The polling
  // loop waits up to 400 times 5 ms, about two seconds, for the export to begin.
  engine.export_delay = std::chrono::milliseconds(1500);
  // Drops the calls recorded so far; the ExportRootfs of the first export would otherwise end the
  // polling loop at once.
  engine.TakeCalls();
  std::thread exporting([&] { EXPECT_OK(svc->EnsureBase(older)); });
  bool running = false;
  for (int i = 0; i < 400 && !running; ++i) {
    // TakeCalls empties the record, so each batch is seen only once and running must keep an
    // earlier hit.
    for (const auto& c : engine.TakeCalls()) running = running || c.starts_with("ExportRootfs ");
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(running);
  // The same kind of name that was removed above is refused now. The call also returns without
  // waiting for the export; had it waited, the container would be gone and the next check would
  // fail.
  EXPECT_FALSE(svc->RemoveLeftExport(ExportContainerName("00000000aaaa", apps)));
  EXPECT_TRUE(engine.Containers().contains(ExportContainerName("00000000aaaa", apps)));
  // The join must come before the last check: the export removes its own container when it
  // finishes.
  exporting.join();
  EXPECT_EQ(engine.Containers(), (std::set<std::string>{other, "vennic-app-0a1b2c3d4e5f"}));
}

TEST_F(WorkspaceTest, EnsureBaseRefusals) {
  Status empty = svc->EnsureBase("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "cannot ensure a base for an empty image tag");

  // A tag whose base name would leave the bases directory never becomes a path.
  fs::create_directories(apps + "/0a1b2c3d4e5f");
  for (const std::string tag : {"localhost/x:../0a1b2c3d4e5f", "x:..", "localhost/vennic-workspace:"}) {
    Status st = svc->EnsureBase(tag);
    ASSERT_FALSE(st.ok()) << tag;
    EXPECT_THAT(st.error().message(), HasSubstr("not a workspace image tag")) << tag;
  }
  // The refusals come before any work: neither btrfs nor the engine was called.
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(EngineCalls(), IsEmpty());

  // An old tag whose image is gone: the current image is built, the old one cannot be.
  Status gone = svc->EnsureBase(kOld);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(),
            "cannot create base for " + kOld +
                ": its image is gone and only the current Containerfile can be built");
  EXPECT_THAT(EngineCalls(), ::testing::Contains("Build " + ImageTag() + " data/workspace"));
  // The missing image is noticed before the work subvolume is created, so there is nothing to
  // undo.
  EXPECT_THAT(BtrfsCalls(), IsEmpty());

  // A failing build.
  testsupport::TempDir other;
  // A fresh engine is needed because the first one built the current image a few lines up, and
  // would not be asked to build it again.
  FakeEngine broken;
  broken.Fail("Build");
  auto svc2 = Service::New(&broken, db.get(), &hooked, &runner, other.path(), apps);
  Status st = svc2->EnsureBase(ImageTag());
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("cannot build workspace image: "));
}

TEST_F(WorkspaceTest, StaleWorkSubvolumeIsDeletedFirst) {
  engine.AddImage(ImageTag());
  fs::create_directories(svc->BasesDir());
  // Stands for an export that died before its move. Exporting over it would mix its old files into
  // the new base.
  ASSERT_OK(fake.CreateSubvolume(Base() + ".tmp"));
  std::ofstream(Base() + ".tmp/half-written") << "x";
  BtrfsCalls();
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  auto calls = BtrfsCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], W("DeleteSubvolume WORK"));
  EXPECT_EQ(calls[1], W("CreateSubvolume WORK"));
  // The published base grew from a new subvolume, so the old file did not get into it.
  EXPECT_FALSE(fs::exists(Base() + "/half-written"));
}

TEST_F(WorkspaceTest, ConcurrentEnsureBaseBuildsAndExportsOnce) {
  // Keeps the first build running while the other threads arrive, so that they really overlap.
  engine.build_delay = std::chrono::milliseconds(100);
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; i++) {
    threads.emplace_back([&] {
      if (!svc->EnsureBase(ImageTag()).ok()) failed++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  // The counts are the point: three callers succeed, yet there is one Build and one
  // CreateSubvolume. The later callers must look again for the image and the base once it is their
  // turn.
  auto engine_calls = EngineCalls();
  EXPECT_EQ(std::count_if(engine_calls.begin(), engine_calls.end(),
                          [](const std::string& c) { return c.rfind("Build ", 0) == 0; }),
            1);
  auto calls = BtrfsCalls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("CreateSubvolume ", 0) == 0; }),
            1);
}

TEST_F(WorkspaceTest, StampFailureOnlyWarns) {
  engine.AddImage(ImageTag());
  // Makes the base first, so that the call under test has only the stamp left to do.
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  fake.FailNext("StampReceivedUUID", Error::New("set received subvol ioctl: bad"));
  LogCapture logs;
  // The base is usable without its stamp, so EnsureBase still returns ok and only logs.
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  EXPECT_THAT(logs.Text(),
              HasSubstr("WARN Cannot stamp the base image's received uuid; an app moved back "
                        "onto this node may fail to receive base=" +
                        Base() + " error="));
}

TEST_F(WorkspaceTest, StampBasesSkipsWorkSubvolumes) {
  fs::create_directories(svc->BasesDir());
  for (const char* n : {"aaaaaaaaaaaa", "bbbbbbbbbbbb", "bbbbbbbbbbbb.tmp"}) {
    ASSERT_OK(fake.CreateSubvolume(svc->BasesDir() + "/" + n));
  }
  BtrfsCalls();
  svc->StampBases();
  // The .tmp entry may be half written and is passed over. The list also fixes the order of the
  // calls, by name.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("StampReceivedUUID apps/.bases/aaaaaaaaaaaa",
                                        "StampReceivedUUID apps/.bases/bbbbbbbbbbbb"));
  fs::remove_all(svc->BasesDir());
  svc->StampBases();  // an unreadable directory is skipped
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
}

TEST_F(WorkspaceTest, BaseByKey) {
  fs::create_directories(svc->BasesDir());
  ASSERT_OK(fake.CreateSubvolume(svc->BasesDir() + "/aaaaaaaaaaaa"));
  // A base made on this node is found by its own uuid; it needs no stamp for that.
  const std::string key = fake.Get(svc->BasesDir() + "/aaaaaaaaaaaa")->uuid;
  EXPECT_EQ(svc->BaseByKey(key), std::make_pair(svc->BasesDir() + "/aaaaaaaaaaaa", true));
  EXPECT_EQ(svc->BaseByKey(""), std::make_pair(std::string(), false));
  EXPECT_FALSE(svc->HasBase("ffffffff-ffff-ffff-ffff-ffffffffffff"));

  // A received base with the same key wins.
  const std::string recv = svc->RecvBaseDir(key);
  fs::create_directories(recv);
  btrfs::FakeBtrfs::Subvolume sv;
  sv.uuid = "11111111-2222-3333-4444-555555555555";
  sv.received_uuid = key;
  // The received copy has a different uuid and matches through its received uuid. Both bases now
  // answer to the key, so the result below shows which one is preferred.
  fake.AddSubvolume(recv + "/aaaaaaaaaaaa", sv);
  EXPECT_EQ(svc->BaseByKey(key), std::make_pair(recv + "/aaaaaaaaaaaa", true));
  EXPECT_TRUE(svc->HasBase(key));
}

TEST_F(WorkspaceTest, PrepareRecvBaseDirRemovesTornReceives) {
  const std::string key = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const std::string dir = svc->RecvBaseDir(key);
  fs::create_directories(dir);
  btrfs::FakeBtrfs::Subvolume done;
  done.received_uuid = key;
  fake.AddSubvolume(dir + "/complete", done);
  // No received uuid is set, which is the mark of a receive that did not finish.
  fake.AddSubvolume(dir + "/torn", btrfs::FakeBtrfs::Subvolume{});
  // Gives the torn entry a directory on disk, so that its removal can be checked.
  fs::create_directories(dir + "/torn");
  fs::create_directories(dir + "/unreadable");  // not a subvolume: left alone
  BtrfsCalls();
  LogCapture logs;
  auto got = svc->PrepareRecvBaseDir(key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, dir);
  EXPECT_FALSE(fs::exists(dir + "/torn"));
  EXPECT_TRUE(fs::exists(dir + "/unreadable"));
  EXPECT_THAT(logs.Text(), HasSubstr("WARN Removing a torn received base: its receive never "
                                     "completed base=" + key + " path=" + dir + "/torn"));

  fake.AddSubvolume(dir + "/torn", btrfs::FakeBtrfs::Subvolume{});
  // If a torn base cannot be removed, the call fails and names it; the caller gets no directory to
  // receive into.
  fake.FailNext("DeleteSubvolume", Error::New("busy"));
  auto failed = svc->PrepareRecvBaseDir(key);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "cannot remove the torn received base " + dir + "/torn: busy");

  // The key becomes a directory name, so only a lower-case uuid is accepted; an upper-case one is
  // refused like a path.
  for (const std::string bad : {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "../../etc", ""}) {
    auto r = svc->PrepareRecvBaseDir(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), ::testing::EndsWith(": not a uuid"));
  }
}

TEST_F(WorkspaceTest, Prune) {
  const std::string current = ImageTag();
  const std::string pinned = "localhost/vennic-workspace:111111111111";
  const std::string unpinned = "localhost/vennic-workspace:222222222222";
  const std::string busy = "localhost/vennic-workspace:333333333333";
  store::App a;
  a.name = "web";
  a.image_tag = pinned;
  // The app's row in the store is what pins its tag; the prune reads the pins from there.
  ASSERT_OK(db->AddApp(&a));
  // The listing is untidy on purpose: spaces around one tag, an empty line, and an image of
  // another repository that must not be touched.
  engine.images_text = current + "\n" + pinned + "\n  " + unpinned + "  \n" + busy +
                       "\ndocker.io/library/debian:stable-slim\n\n";
  // The engine refuses to remove this image, as it would for one still in use.
  engine.Fail("RemoveImage " + busy);
  fs::create_directories(svc->BasesDir());
  for (const std::string& n : {Short(), std::string("111111111111"), std::string("222222222222"),
                              std::string("222222222222.tmp"), Short() + ".tmp"}) {
    ASSERT_OK(fake.CreateSubvolume(svc->BasesDir() + "/" + n));
  }
  EngineCalls();
  BtrfsCalls();
  LogCapture logs;
  svc->PruneOldImages();
  svc->PruneOldBases();
  std::vector<std::string> removed;
  for (const auto& c : EngineCalls()) {
    if (c.rfind("RemoveImage ", 0) == 0) removed.push_back(c);
  }
  // The current and pinned tags and the foreign image are not even tried. The busy one is tried,
  // and its refusal is logged as a normal outcome.
  EXPECT_THAT(removed, ElementsAre("RemoveImage " + unpinned, "RemoveImage " + busy));
  EXPECT_THAT(logs.Text(), HasSubstr("INFO Removed an old workspace image image=" + unpinned));
  EXPECT_THAT(logs.Text(),
              HasSubstr("INFO Keeping an old workspace image; something still uses it image=" + busy));
  // Of the five bases the current and the pinned one stay. Work subvolumes go whatever their tag,
  // even that of the current image.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("DeleteSubvolume apps/.bases/222222222222",
                                        "DeleteSubvolume apps/.bases/222222222222.tmp",
                                        "DeleteSubvolume apps/.bases/" + Short() + ".tmp"));
  EXPECT_TRUE(fs::exists(svc->BasesDir() + "/111111111111"));
  EXPECT_TRUE(fs::exists(Base()));
}

TEST_F(WorkspaceTest, PruneDoesNothingWithoutPinnedTags) {
  engine.images_text = "localhost/vennic-workspace:222222222222\n";
  fs::create_directories(svc->BasesDir() + "/222222222222");
  // With the store closed the pins cannot be read. Any old tag might then belong to an app, so
  // both prunes must remove nothing.
  ASSERT_OK(db->Close());
  LogCapture logs;
  svc->PruneOldImages();
  svc->PruneOldBases();
  for (const auto& c : EngineCalls()) EXPECT_THAT(c, Not(StartsWith("RemoveImage")));
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(logs.Text(),
              HasSubstr("WARN Cannot read pinned image tags; skipping image prune to be safe"));
  EXPECT_THAT(logs.Text(),
              HasSubstr("WARN Cannot read pinned image tags; skipping base prune to be safe"));

  // The store is still closed, yet the warning is about the listing: images are listed before the
  // pins are read.
  engine.Fail("Images");
  svc->PruneOldImages();
  EXPECT_THAT(logs.Text(), HasSubstr("WARN Cannot list images to prune error="));
}

TEST_F(WorkspaceTest, LockBase) {
  // LockBase returns the function that releases the lock; the test holds k1 until it calls that
  // function.
  auto unlock = svc->LockBase("k1");
  std::atomic<bool> got_other{false}, got_same{false};
  std::thread other([&] {
    auto u = svc->LockBase("k2");
    got_other = true;
    u();
  });
  // k1 is still held here, so if k2 shared its lock this join would hang and not merely fail.
  other.join();
  EXPECT_TRUE(got_other.load()) << "another key does not wait";
  std::thread same([&] {
    auto u = svc->LockBase("k1");
    got_same = true;
    u();
  });
  // Gives the thread time to reach the lock. A slow machine can make this check miss an error, but
  // cannot make it fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got_same.load()) << "the same key waits";
  // A std::mutex must be unlocked by the thread that locked it, so the lock behind this function
  // has to be of a kind that allows another thread to release it.
  std::thread releaser([&] { unlock(); });  // released from another thread
  releaser.join();
  same.join();
  EXPECT_TRUE(got_same.load());
}

TEST_F(WorkspaceTest, AppSubvolumes) {
  engine.AddImage(ImageTag());
  ASSERT_OK(svc->EnsureBase(ImageTag()));
  BtrfsCalls();
  store::App app;
  app.id = "0a1b2c3d4e5f";
  app.name = "web";
  app.image_tag = ImageTag();
  ASSERT_OK(svc->EnsureAppSubvolume(app, "1/1065536"));
  // The stamp shows that EnsureAppSubvolume goes through EnsureBase first; the snapshot of the
  // base then follows, with the given string passed on as its last argument.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("StampReceivedUUID apps/.bases/" + Short(),
                                        "Snapshot apps/.bases/" + Short() +
                                            " apps/0a1b2c3d4e5f rw 1/1065536"));
  EXPECT_TRUE(fs::is_directory(apps + "/0a1b2c3d4e5f/home/app"));

  // Anything at the path counts as the subvolume, even without its base.
  store::App stray = app;
  stray.id = "aaaaaaaaaaaa";
  stray.image_tag = kOld;
  fs::create_directories(apps + "/aaaaaaaaaaaa");
  // The base of kOld neither exists nor can be built, so success here means the base was not
  // looked for at all.
  ASSERT_OK(svc->EnsureAppSubvolume(stray, ""));
  EXPECT_THAT(BtrfsCalls(), IsEmpty());

  // A subvolume that an interrupted rollback set aside is put back, not
  // made anew from the base.
  ASSERT_OK(fake.CreateSubvolume(apps + "/ffffffffffff.rollback-old"));
  WriteText(apps + "/ffffffffffff.rollback-old/home/app/index.html", "kept");
  BtrfsCalls();
  store::App aside = app;
  aside.id = "ffffffffffff";
  ASSERT_OK(svc->EnsureAppSubvolume(aside, ""));
  // One move and no snapshot: the files of the app survive, where a new snapshot would have
  // replaced them with those of the base.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("MoveSubvolume apps/ffffffffffff.rollback-old "
                                        "apps/ffffffffffff"));
  EXPECT_EQ(ReadText(apps + "/ffffffffffff/home/app/index.html"), "kept");

  store::App untagged = app;
  untagged.id = "bbbbbbbbbbbb";
  untagged.image_tag = "";
  Status st = svc->EnsureAppSubvolume(untagged, "");
  ASSERT_FALSE(st.ok());
  // The error of EnsureBase comes through unchanged.
  EXPECT_EQ(st.error().message(), "cannot ensure a base for an empty image tag");

  fake.FailNext("Snapshot", Error::New("no space"));
  store::App full = app;
  full.id = "cccccccccccc";
  st = svc->EnsureAppSubvolume(full, "");
  ASSERT_FALSE(st.ok());
  // The message names the app by its name, web, not by its id.
  EXPECT_EQ(st.error().message(), "cannot snapshot app subvolume for web: no space");

  // Forks.
  BtrfsCalls();
  ASSERT_OK(svc->ForkAppSubvolume(apps + "/0a1b2c3d4e5f", "dddddddddddd", "1/7"));
  EXPECT_THAT(BtrfsCalls(),
              ElementsAre("Snapshot apps/0a1b2c3d4e5f apps/dddddddddddd rw 1/7"));
  // The seed is missing but the target exists from the fork above. The target is checked first, so
  // the call succeeds and repeating a fork does no harm.
  ASSERT_OK(svc->ForkAppSubvolume(apps + "/nothing", "dddddddddddd", ""));  // exists already
  st = svc->ForkAppSubvolume(apps + "/nothing", "eeeeeeeeeeee", "");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(),
              StartsWith("cannot fork app subvolume: seed " + apps + "/nothing does not exist: "));
  fake.FailNext("Snapshot", Error::New("no space"));
  st = svc->ForkAppSubvolume(apps + "/0a1b2c3d4e5f", "eeeeeeeeeeee", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot fork app subvolume: no space");
  // One call for the last three forks: the existing target and the missing seed stopped before
  // btrfs. The failed snapshot is recorded too, and ends in a space because its last argument is
  // empty.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("Snapshot apps/0a1b2c3d4e5f apps/eeeeeeeeeeee rw "));
  EXPECT_FALSE(fs::exists(apps + "/eeeeeeeeeeee"));
}

}  // namespace
}  // namespace vennic::workspace
