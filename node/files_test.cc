/*
 * Drives a machine built on fake services over real directories in a temporary tree, and checks
 * what its file, export, snapshot and rename operations leave on disk and in the fakes' call logs.
 * Operations take an app's name, while homes and units are keyed by the app's identifier, so tests
 * create an app, keep the identifier to look at the disk, and pass the name to the machine. Fakes
 * are set up before the machine is built, and a test that replaces them builds it again. One
 * rename test runs the system's own account tools inside a private mount namespace.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/random.h"
#include "node/api/testing/mock.h"
#include "node/testing/files.h"
#include "node/testing/fixture.h"
#include "store/errors.h"
#include "store/testing/fixture.h"
#include "system/run/process.h"
#include "system/unixuser/unixuser.h"
#include "testsupport/namespaces.h"
#include "testsupport/tempdir.h"

namespace vennic::node {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts argv as uid (and gid) and waits until it runs as that uid; the pid.
pid_t RunAs(int uid, std::vector<std::string> argv) {
  // The first element is the argv[0] of setpriv. The uid serves as the gid too, and "--" ends
  // setpriv's own options, so flags in argv reach the started program.
  std::vector<std::string> args = {"setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(uid), "--clear-groups", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  std::vector<char*> cargs;
  // The pointers lead into the strings of args, so args must neither change nor go away before the
  // spawn call. The list has to end in a null pointer.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "setpriv", nullptr, nullptr, cargs.data(), environ) != 0) return -1;
  // The spawn returns while the child may still be setpriv under the caller's uid. The owner of
  // /proc/<pid> shows when the switch has happened; 500 looks 2 ms apart bound the wait to about a
  // second. The child belongs to this process, so the caller has to kill and reap it.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 &&
        st.st_uid == static_cast<uid_t>(uid)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pid;
}

// Fixture for the file, export, snapshot and rename tests. It swaps in a btrfs fake that works on
// real directories, so a test can write into a home, run an export and list the resulting bytes
// with the real tar.
class FilesTest : public MachineFixture {
 protected:
  void SetUp() override {
    // Subvolumes and snapshots as real directories, so archives read files.
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    // Comes after the fake is replaced, since the machine works with the services that are in
    // place when it is built.
    Build({});
  }

  // An app with its subvolume and a home holding a few files.
  std::string AddAppWithHome(const std::string& name) {
    // The directory is named after the identifier, not the name. Callers pass the name to the
    // machine and use the returned identifier with Home() to look at the same files on disk.
    std::string id = AddApp(name);
    btrfs_->AddSubvolume(config_->apps_dir + "/" + id, {});
    WriteFile(Home(id) + "/index.html", "<h1>hi</h1>\n");
    WriteFile(Home(id) + "/src/app.js", "console.log(1)\n");
    return id;
  }

  // Export snapshots left in the apps directory.
  std::vector<std::string> ExportSnapshots() {
    std::vector<std::string> out;
    // Looks only at direct children of the apps directory, where exports place their snapshots.
    // The iteration order is unspecified, so callers should rely on the count alone.
    for (const auto& e : fs::directory_iterator(config_->apps_dir)) {
      if (e.path().filename().string().starts_with(".export-")) out.push_back(e.path());
    }
    return out;
  }

  // The member names of a tar.gz, listed by the real tar.
  std::vector<std::string> TarList(const std::string& bytes) {
    return ListArchive(bytes, tmp_.path() + "/out.tar.gz", "tar -tzf");
  }
};

// Each bad path is tried through every kind of operation, reading and writing, because one that
// skipped the check would be enough to leave the home. The checks after the loop look at the disk
// itself, as an error alone does not prove that nothing was written or removed.
TEST_F(FilesTest, OperationsRefusePathsThatLeaveTheHome) {
  std::string id = AddAppWithHome("shop");
  WriteFile(tmp_.path() + "/outside/secret", "s3cret");
  fs::create_directory_symlink(tmp_.path() + "/outside", Home(id) + "/out");

  struct Case {
    const char* path;
    bool path_rule;  // refused before the disk is touched, as an invalid request
  } cases[] = {
      {"../escape", true},
      {"/etc/passwd", true},
      {"src/../../x", true},
      {"out/secret", false},  // through a link that leads out
      {"out", false},
  };
  for (const auto& c : cases) {
    const char* p = c.path;
    SCOPED_TRACE(p);
    auto read = machine_->ReadFile("shop", p);
    ASSERT_FALSE(read.ok());
    // An equality, so both directions count: "../escape" must be an invalid request, while
    // "out/secret" must fail with some other error, since its text is harmless and only the link
    // on disk leads out.
    EXPECT_EQ(read.error().Is(api::ErrInvalidRequest), c.path_rule) << read.error().message();
    EXPECT_FALSE(machine_->ReadFileMax("shop", p, 100).ok());
    auto open = machine_->OpenFile("shop", p);
    ASSERT_FALSE(open.ok());
    // Both ways of reading must refuse with the same message, so a caller sees no difference
    // between the whole file and the stream.
    EXPECT_EQ(open.error().message(), read.error().message());
    EXPECT_FALSE(machine_->StatFile("shop", std::string(p) + "/").ok());
    // The suffixes turn each path into a target below it. For "out", the write aims at
    // outside/new, the move at outside/moved and the delete at outside/secret, which are the three
    // places examined after the loop.
    EXPECT_FALSE(machine_->WriteFile("shop", std::string(p) + "/new", "x", 0).ok());
    EXPECT_FALSE(machine_->MakeDir("shop", std::string(p) + "/d").ok());
    EXPECT_FALSE(machine_->MoveFile("shop", "index.html", std::string(p) + "/moved").ok());
    EXPECT_FALSE(machine_->DeleteFile("shop", std::string(p) + "/secret").ok());
  }
  EXPECT_TRUE(fs::exists(tmp_.path() + "/outside/secret"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/outside/new"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/outside/moved"));
  // The source of the refused moves must still be in place: a move that fails may not lose the
  // file.
  EXPECT_TRUE(fs::exists(Home(id) + "/index.html"));
}

// Names and identifiers both become directory names, so both have to be single path elements. The
// test covers a bad identifier that arrives in a synced record as well as bad names given directly
// by the caller.
TEST_F(FilesTest, NamesAndIdentifiersThatAreNoPathElementAreRefused) {
  // A recorded identifier that would climb out of the apps directory.
  store::App evil;
  evil.id = "../outside";
  evil.name = "evil";
  evil.port = 20001;
  api::SyncState mirror;
  mirror.apps = std::vector<store::App>{evil};
  ASSERT_TRUE(machine_->Sync(mirror).ok());
  WriteFile(tmp_.path() + "/outside/home/app/secret", "s3cret");

  // "evil" is a harmless name whose record holds the bad identifier. The others have no record,
  // and a name without a record is itself used as the identifier, so the same check has to catch
  // them.
  for (std::string name : {"evil", "../outside", "..", "a/b", ""}) {
    SCOPED_TRACE(name);
    auto read = machine_->ReadFile(name, "secret");
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().Is(api::ErrInvalidRequest)) << read.error().message();
    auto open = machine_->OpenFile(name, "secret");
    ASSERT_FALSE(open.ok());
    EXPECT_TRUE(open.error().Is(api::ErrInvalidRequest)) << open.error().message();
    // This call answers a plain bool and has no way to report the refusal, so a bad name looks
    // like a file that is not there.
    EXPECT_FALSE(machine_->FileExists(name, "secret"));
    EXPECT_FALSE(machine_->DeleteFile(name, "secret").ok());
    EXPECT_FALSE(machine_->ListFiles(name, "").ok());
  }
  EXPECT_TRUE(fs::exists(tmp_.path() + "/outside/home/app/secret"));
  auto exported = machine_->ArchiveWorkspace("evil", "zip");
  ASSERT_FALSE(exported.ok());
  EXPECT_TRUE(exported.error().Is(api::ErrInvalidRequest)) << exported.error().message();

  // The identifier of a rename names the unit it stops and starts.
  auto renamed = machine_->Rename("evil", "good", "x --all");
  ASSERT_FALSE(renamed.ok());
  EXPECT_TRUE(renamed.error().Is(api::ErrInvalidRequest));
  // Not even a lookup is logged, so the bad identifier was turned down before the accounts were
  // consulted.
  EXPECT_TRUE(users_->calls().empty());
}

TEST_F(FilesTest, OperationsWorkInTheAppHome) {
  std::string id = AddAppWithHome("shop");
  ASSERT_TRUE(machine_->WriteFile("shop", "notes/todo.txt", "buy milk", 0).ok());
  EXPECT_EQ(*machine_->ReadFile("shop", "notes/todo.txt"), "buy milk");
  EXPECT_EQ(*machine_->ReadFileMax("shop", "notes/todo.txt", 100), "buy milk");
  auto stream = machine_->OpenFile("shop", "notes/todo.txt");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(*ReadAll(**stream), "buy milk");
  EXPECT_TRUE((*stream)->Close().ok());
  // The text has 8 bytes and the limit is 3. The read is refused as a whole instead of giving back
  // a shortened "buy", which a caller could take for the full content.
  auto capped = machine_->ReadFileMax("shop", "notes/todo.txt", 3);
  ASSERT_FALSE(capped.ok());
  EXPECT_TRUE(capped.error().Is(api::ErrInvalidRequest)) << capped.error().message();
  EXPECT_TRUE(machine_->FileExists("shop", "src/app.js"));
  ASSERT_TRUE(machine_->MoveFile("shop", "notes/todo.txt", "done.txt").ok());
  ASSERT_TRUE(machine_->MakeDir("shop", "assets").ok());
  auto info = machine_->StatFile("shop", "done.txt");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->size, 8);
  auto list = machine_->ListFiles("shop", "");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names;
  for (const auto& f : list->files) names.push_back(f.path);
  // A superset, because the home holds more than is named here: the directory "notes" was created
  // by the first write and stays behind when its only file is moved out.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"assets", "done.txt", "index.html", "src"}));
  ASSERT_TRUE(machine_->DeleteFile("shop", "done.txt").ok());
  EXPECT_FALSE(fs::exists(Home(id) + "/done.txt"));

  // A tar made by the real tar lands in the home.
  WriteFile(tmp_.path() + "/upload/lib/util.js", "export {}\n");
  // With -C the member is stored as "lib/util.js", relative to the upload directory. The
  // extraction therefore creates lib in the home and reports exactly that name.
  ASSERT_EQ(std::system(("tar -cf '" + tmp_.path() + "/up.tar' -C '" + tmp_.path() +
                         "/upload' lib/util.js")
                            .c_str()),
            0);
  std::ifstream tar_in(tmp_.path() + "/up.tar", std::ios::binary);
  StringReader tar(std::string((std::istreambuf_iterator<char>(tar_in)), std::istreambuf_iterator<char>()));
  auto written = machine_->ExtractTar("shop", tar);
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(*written, std::vector<std::string>{"lib/util.js"});
  EXPECT_EQ(*machine_->ReadFile("shop", "lib/util.js"), "export {}\n");
}

// No app record is made here; the home is created directly under the name. Reads fall back to the
// name when the store has no such app, but operations that need the record still fail with the
// store's own error.
TEST_F(FilesTest, NameTheStoreLacksIsUsedAsTheIdentifier) {
  WriteFile(Home("legacy") + "/hello.txt", "old home");
  auto read = machine_->ReadFile("legacy", "hello.txt");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, "old home");
  auto stream = machine_->OpenFile("legacy", "hello.txt");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  EXPECT_EQ(*ReadAll(**stream), "old home");
  // Writing first makes sure of a chat workspace, which needs the record.
  auto wrote = machine_->WriteFile("legacy", "new.txt", "x", 0);
  ASSERT_FALSE(wrote.ok());
  EXPECT_TRUE(wrote.error().Is(store::ErrAppNotFound)) << wrote.error().message();
  // The fallback only chooses a path. With no directory there, the read fails as for a missing
  // file.
  EXPECT_FALSE(machine_->ReadFile("nowhere", "hello.txt").ok());
}

// Only an app the store lacks is named after its name. When the store
// fails, nothing is built from the name, which may be another app's key.
TEST_F(FilesTest, AStoreFailureNamesNoPathAfterTheName) {
  // Two homes exist now: the app's own under its identifier, and one under the bare name. If a
  // store failure were treated like an unknown app, secret.txt would be found in the second one
  // and the calls below would succeed.
  AddAppWithHome("shop");
  WriteFile(Home("shop") + "/secret.txt", "not the app's\n");  // a home keyed by the name
  ASSERT_TRUE(store_->Close().ok());

  // Generic, because the calls return results of different types. The assertion inside leaves only
  // the lambda, so the calls after a failing one are still checked.
  auto expect_store_error = [](const auto& st, const char* what) {
    ASSERT_FALSE(st.ok()) << what;
    EXPECT_TRUE(st.error().Is(store::ErrStoreClosed)) << what << ": " << st.error().message();
  };
  expect_store_error(machine_->ReadFile("shop", "secret.txt"), "ReadFile");
  expect_store_error(machine_->ListFiles("shop", ""), "ListFiles");
  expect_store_error(machine_->StatFile("shop", "secret.txt"), "StatFile");
  expect_store_error(machine_->MoveFile("shop", "secret.txt", "moved.txt"), "MoveFile");
  expect_store_error(machine_->DeleteFile("shop", "secret.txt"), "DeleteFile");
  expect_store_error(machine_->TEST_UnitName("shop"), "UnitName");
  expect_store_error(machine_->TEST_ContainerName("shop"), "ContainerName");
  expect_store_error(machine_->TEST_AppSubvolume("shop"), "AppSubvolume");
  expect_store_error(machine_->TEST_SnapshotPath("shop", "20260101-000000-manual-0a0b0c"),
                     "SnapshotPath");
  // Here the store error cannot be passed on, so the answer has to be false even though the file
  // exists under the name.
  EXPECT_FALSE(machine_->FileExists("shop", "secret.txt"));
  EXPECT_TRUE(fs::exists(Home("shop") + "/secret.txt"));
}

// Follows one export from start to end: start it, read to the end, close, then look for leftovers.
// The absence of the snapshot is checked right after Close, without waiting for background work,
// so the clean-up must be over when Close returns.
TEST_F(FilesTest, WorkspaceArchiveHoldsTheHomeAndRemovesItsExportSnapshot) {
  AddAppWithHome("shop");
  auto stream = machine_->ArchiveWorkspace("shop", "tar.gz");
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto bytes = ReadAll(**stream);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  ASSERT_TRUE((*stream)->Close().ok());
  EXPECT_THAT(TarList(*bytes), ::testing::IsSupersetOf({"index.html", "src/app.js"}));
  EXPECT_TRUE(ExportSnapshots().empty());
  // Taken read-only and without a quota group.
  auto calls = btrfs_->Calls();
  // The fake logs a snapshot with a quota group as " ro 1/" and the group's number, as in " ro
  // 1/1010001". Exactly one export entry without that part must be found, so a second snapshot for
  // the same export would fail the test too.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) {
                            return c.starts_with("Snapshot ") && c.find("/.export-") != c.npos &&
                                   c.find(" ro 1/") == c.npos;
                          }),
            1);
}

// A reader may leave at any moment, for example when a download is broken off. Close must then
// wake a writer that is blocked on a full pipe, let it end, remove the snapshot and give back the
// slot.
TEST_F(FilesTest, ClosingAnExportEarlyEndsItsTaskAndFreesItsSlot) {
  std::string id = AddAppWithHome("shop");
  // More than the pipe holds, and incompressible, so the writer is blocked
  // when the reader walks away.
  WriteFile(Home(id) + "/big.bin", RandomBytes(2 << 20));

  // The 2 MiB of random bytes stay about as large in the zip, so reading 64 bytes leaves the task
  // in the middle of its writing.
  auto first = machine_->ArchiveWorkspace("shop", "zip");
  ASSERT_TRUE(first.ok()) << first.error().message();
  char buf[64];
  auto n = (*first)->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_GT(*n, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the writer fill the pipe
  EXPECT_EQ(ExportSnapshots().size(), 1u);
  ASSERT_TRUE((*first)->Close().ok());
  machine_->TEST_WaitBackground();  // returns: no task is left writing
  EXPECT_TRUE(ExportSnapshots().empty());

  // All four slots are free again; a fifth concurrent export is refused.
  std::vector<std::unique_ptr<api::ReadCloser>> open;
  // A slot is taken when the export starts and held as long as the stream lives, so keeping the
  // four unread streams in the vector is enough to use up the limit.
  for (int i = 0; i < 4; ++i) {
    auto s = machine_->ArchiveWorkspace("shop", "zip");
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().message();
    open.push_back(std::move(*s));
  }
  auto fifth = machine_->ArchiveWorkspace("shop", "zip");
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().message(),
            "too many workspace exports are in progress; try again shortly");
  open.pop_back();  // destroying a stream closes it
  auto again = machine_->ArchiveWorkspace("shop", "zip");
  EXPECT_TRUE(again.ok()) << again.error().message();
  // Assigning an error destroys the stream held in the result and so closes it. This and the clear
  // below must come before the wait: an unread stream's writer stays blocked on its pipe, and the
  // wait would not return.
  again = Errorf("dropped");
  open.clear();
  machine_->TEST_WaitBackground();
  EXPECT_TRUE(ExportSnapshots().empty());
}

TEST_F(FilesTest, AnArchiveThatFailsReachesTheReaderAndStillCleansUp) {
  // A subvolume without a home: the archive task fails.
  std::string id = AddApp("bare");
  btrfs_->AddSubvolume(config_->apps_dir + "/" + id, {});
  auto stream = machine_->ArchiveWorkspace("bare", "tar.gz");
  // The start succeeds, because the snapshot can be taken; the missing home only shows in the
  // task. The error therefore has to arrive through the read, or the reader would take a truncated
  // archive for a complete one.
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  auto bytes = ReadAll(**stream);
  EXPECT_FALSE(bytes.ok());
  ASSERT_TRUE((*stream)->Close().ok());
  EXPECT_TRUE(ExportSnapshots().empty());
}

// Refuses at three different points: the directory is missing, the snapshot fails, and the app has
// no record. All three must leave the count of running exports as it was.
TEST_F(FilesTest, WorkspaceExportRefusals) {
  AddAppWithHome("shop");
  std::string gone = AddApp("gone");
  fs::remove_all(config_->apps_dir + "/" + gone);

  auto missing = machine_->ArchiveWorkspace("gone", "zip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "workspace for \"gone\" is not on this node");

  // Only the next snapshot fails; later ones work again, which the loop at the end relies on.
  btrfs_->FailNext("Snapshot", Errorf("ERROR: cannot snapshot: no space left on device"));
  auto failed = machine_->ArchiveWorkspace("shop", "zip");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "cannot snapshot workspace for export: ERROR: cannot snapshot: no space left on device");

  auto unknown = machine_->ArchiveWorkspace("nobody", "zip");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(unknown.error().Is(store::ErrAppNotFound));

  // None of the refusals kept a slot.
  std::vector<std::unique_ptr<api::ReadCloser>> open;
  // The limit is four, so all four must start. If a single refusal had kept its slot, the fourth
  // export here would count as the fifth and be turned down.
  for (int i = 0; i < 4; ++i) {
    auto s = machine_->ArchiveWorkspace("shop", "zip");
    ASSERT_TRUE(s.ok()) << i << ": " << s.error().message();
    open.push_back(std::move(*s));
  }
}

// The reads of an app's whole row by its name while fn runs, seen in the
// store's connection.
int AppRowReads(store::Store& db, const std::function<void()>& fn) {
  // The callback must be a plain function pointer and cannot capture, so the counter is static. It
  // is shared by all calls of this function and is therefore reset at the start of each.
  static std::atomic<int> reads;
  reads = 0;
  auto trace = [](unsigned, void*, void*, void* text) -> int {
    const char* sql = static_cast<const char*>(text);
    // 22 is the length of the prefix, so the comparison stops right after "port,". For a statement
    // event SQLite passes the unexpanded SQL, which is why the text still contains "?" and not the
    // name. Both parts must match, so queries for single columns or for all apps are not counted.
    if (std::strncmp(sql, "SELECT id, name, port,", 22) == 0 &&
        std::strstr(sql, "FROM app WHERE name = ?")) {
      reads++;
    }
    return 0;
  };
  // Turns the trace on or off on the store's own connection. The plus sign converts the lambda to
  // a function pointer, as the conditional needs a common type with nullptr. An empty mask with a
  // null callback removes the trace, so statements after fn are not counted.
  auto set = [&](bool on) {
    EXPECT_OK(store::StoreTestPeer::WithConn(db, [&](store::Conn& c) -> Status {
      sqlite3_trace_v2(c.raw(), on ? SQLITE_TRACE_STMT : 0, on ? +trace : nullptr, nullptr);
      return Ok();
    }));
  };
  set(true);
  fn();
  set(false);
  return reads;
}

TEST_F(FilesTest, TakingASnapshotReadsTheAppRowOnce) {
  AddAppWithHome("shop");
  const int reads = AppRowReads(*store_, [&] {
    auto taken = machine_->TakeSnapshot("shop", "before", false);
    EXPECT_TRUE(taken.ok()) << taken.error().message();
  });
  // More than one would mean that a step of the snapshot looks the app up again by name instead of
  // using the row already read; between two reads the row could change.
  EXPECT_EQ(reads, 1);
}

TEST_F(FilesTest, SnapshotArchiveChecksTheRecordAndThePath) {
  std::string shop = AddAppWithHome("shop");
  AddAppWithHome("blog");
  auto taken = machine_->TakeSnapshot("shop", "before", false);
  ASSERT_TRUE(taken.ok()) << taken.error().message();
  auto other = machine_->TakeSnapshot("blog", "mine", false);
  ASSERT_TRUE(other.ok()) << other.error().message();
  // A record with no directory behind it. It passes the lookup and must fail later, at the check
  // of the path, with a different message from an unknown snapshot.
  store::Snapshot lost;
  lost.id = "20260101-000000-manual-0a0b0c";
  lost.app_name = "shop";
  ASSERT_TRUE(store_->AddSnapshot(lost).ok());

  // The snapshot of "blog" really exists but belongs to another app, so asking for it under "shop"
  // gives the same answer as an invented identifier. ".." ends there as well: no record has that
  // identifier, so no path is reached.
  struct Case {
    std::string id;
    std::string want_err;  // empty: an archive
  } cases[] = {
      {taken->id, ""},
      {other->id, "snapshot not found"},
      {"20990101-000000-manual-ffffff", "snapshot not found"},
      {"..", "snapshot not found"},
      {lost.id, "snapshot \"" + lost.id + "\" of \"shop\" is not on this node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto s = machine_->ArchiveSnapshot("shop", c.id, "");
    if (!c.want_err.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto bytes = ReadAll(**s);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    // The format was given as an empty string, and the bytes can be listed as a tar.gz, so that is
    // the default.
    EXPECT_THAT(TarList(*bytes), ::testing::Contains("index.html"));
    EXPECT_TRUE(fs::exists(*machine_->TEST_SnapshotPath("shop", c.id)));  // no clean-up
  }
}

// Takes one snapshot for an app with an account and one for an app without. Only the first has a
// uid to form a quota group from: uid 1010001 gives "1/1010001".
TEST_F(FilesTest, SnapshotsGoThroughTheMachinesPathsBudgetAndCallback) {
  std::string id = AddAppWithHome("shop");
  users_->Add("shop", {.home = Home(id), .uid = 1010001, .gid = 1010001});
  AddAppWithHome("blog");  // no account: no quota group
  auto sink = std::make_shared<::testing::NiceMock<api::MockControlSink>>();
  // Each app allows exactly one notification, carrying a list of one snapshot. The second app's
  // list must not include the first app's snapshot, though the machine then holds two in total.
  EXPECT_CALL(*sink, SnapshotsChanged("shop", ::testing::SizeIs(1)));
  EXPECT_CALL(*sink, SnapshotsChanged("blog", ::testing::SizeIs(1)));
  machine_->SetControlSink(sink);

  auto shop = machine_->TakeSnapshot("shop", "first", false);
  ASSERT_TRUE(shop.ok()) << shop.error().message();
  auto blog = machine_->TakeSnapshot("blog", "first", true);
  ASSERT_TRUE(blog.ok()) << blog.error().message();
  EXPECT_TRUE(fs::exists(config_->apps_dir + "/.snapshots/" + id + "/" + shop->id + "/home/app/index.html"));
  auto calls = btrfs_->Calls();
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr(shop->id + " ro 1/1010001")));
  EXPECT_THAT(calls, ::testing::Contains(HasSubstr(blog->id + " ro")));
  EXPECT_THAT(calls, ::testing::Not(::testing::Contains(HasSubstr(blog->id + " ro 1/"))));

  auto all = machine_->Snapshots();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  machine_->SetControlSink(nullptr);
}

TEST_F(FilesTest, RollbackRestoresTheHomeAndBringsTheAppUpUnderItsLock) {
  std::string id = AddAppWithHome("shop");
  users_->Add("shop", {.home = Home(id), .uid = 1010001, .gid = 1010001});
  // Written before the snapshot is taken, so the restored home contains the configuration when the
  // app is brought up again.
  WriteFile(Home(id) + "/vennic.yml", std::string(app::ConfigStub()));
  auto snap = machine_->TakeSnapshot("shop", "good", false);
  ASSERT_TRUE(snap.ok()) << snap.error().message();
  WriteFile(Home(id) + "/index.html", "<h1>broken</h1>\n");

  ASSERT_TRUE(machine_->Rollback("shop", snap->id).ok());
  std::ifstream in(Home(id) + "/index.html");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "<h1>hi</h1>\n");
  // Stopped for the swap, then brought up again by the machine.
  EXPECT_THAT(systemd_->Calls(),
              ::testing::IsSupersetOf({"DisableNow " + *machine_->TEST_UnitName("shop"),
                                       "EnableNow " + *machine_->TEST_UnitName("shop")}));
  // The superset above says nothing about order. The last call must be the enabling one, so
  // nothing disables the unit again after the swap.
  EXPECT_EQ(systemd_->Calls().back(), "EnableNow " + *machine_->TEST_UnitName("shop"));
  // The lock was given back.
  machine_->TEST_LockApp("shop")();

  ASSERT_TRUE(machine_->DeleteSnapshot("shop", snap->id).ok());
  EXPECT_FALSE(fs::exists(*machine_->TEST_SnapshotPath("shop", snap->id)));
}

// The cases separate the one failure worth waiting for from the rest. "Currently used" is tried
// again, up to 15 times in all, while "already exists" ends the rename after the first try because
// waiting cannot change it.
TEST_F(FilesTest, RenameRetriesWhileTheAccountIsInUse) {
  struct Case {
    const char* name;
    std::vector<std::string> failures;  // the first tries' errors, in order
    bool active;
    int want_tries;
    bool want_ok;
  } cases[] = {
      {"renamed at once", {}, true, 1, true},
      {"in use twice", {"usermod: user old is currently used by process 42", "usermod: user old is currently used by process 42"}, false, 3, true},
      {"always in use", std::vector<std::string>(15, "usermod: user old is currently used by process 42"), true, 15, false},
      {"other failure", {"usermod: user 'new' already exists"}, false, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users_ = std::make_shared<unixuser::FakeService>();
    systemd_ = std::make_shared<systemd::FakeSystemd>();
    Build({});
    // The store outlives the rebuilt machine, so apps of the previous case are removed first;
    // otherwise "old" or "new" would already be taken.
    auto before = store_->Apps();
    ASSERT_TRUE(before.ok());
    for (const auto& a : *before) ASSERT_TRUE(store_->RemoveApp(a.name).ok());
    std::string id = AddApp("old");
    users_->Add("old", {.home = Home(id), .uid = 1010001, .gid = 1010001});
    std::string unit = "vennic-app@" + id;
    if (c.active) systemd_->SetUnit(unit, {.enabled = true, .state = "active"});
    for (const auto& f : c.failures) users_->FailNext("Rename", Errorf("usermod -l new old failed: exit status 8: {}", f));
    machine_->SetMemoryLimit("old", 512);
    machine_->TEST_RecordDiskLimit("old", 4096);
    machine_->SetCPULimit("old", 1500);

    auto st = machine_->Rename("old", "new", id);
    EXPECT_EQ(st.ok(), c.want_ok) << (st.ok() ? "" : st.error().message());
    if (!st.ok()) {
      EXPECT_THAT(st.error().message(), StartsWith("cannot rename app user: usermod"));
    }
    int tries = 0;
    // The comparison counts as 0 or 1. Two queued failures followed by a success make three tries.
    for (const auto& call : users_->calls()) tries += call.op == "Rename";
    EXPECT_EQ(tries, c.want_tries);
    // The first change is the kill: only lookups come before it.
    std::string first_change;
    for (const auto& call : users_->calls()) {
      if (call.op == "Home" || call.op == "LookupUID") continue;
      first_change = call.op;
      break;
    }
    EXPECT_EQ(first_change, "KillProcesses");

    std::vector<std::string> unit_calls;
    for (const auto& call : systemd_->Calls()) {
      if (call.starts_with("Stop ") || call.starts_with("Start ")) unit_calls.push_back(call);
    }
    if (c.active) {
      // Holds for the failing case too: after 15 refused tries the unit is started again, so a
      // failed rename does not leave a running app stopped. A unit that was not active is neither
      // stopped nor started.
      EXPECT_EQ(unit_calls, (std::vector<std::string>{"Stop " + unit, "Start " + unit}));
    } else {
      EXPECT_TRUE(unit_calls.empty());
    }
    // The memory and disk limits follow the account: under "new" after a success, still under
    // "old" after a failure. The CPU limit does not move with the rename and stays under "old" in
    // both cases.
    const std::string& holder = c.want_ok ? "new" : "old";
    EXPECT_EQ(machine_->MemoryLimit(holder), 512);
    EXPECT_EQ(machine_->DiskLimit(holder), 4096);
    EXPECT_EQ(machine_->TEST_CPULimit("old"), 1500);  // until the next reconcile
    EXPECT_EQ(machine_->TEST_CPULimit("new"), 0);
  }
}

// A rename killed after usermod, or between usermod and groupmod, and sent
// again ends as a clean run: the account and its group carry the new name
// and the unit it stopped runs again.
TEST_F(FilesTest, ARenameCutShortIsFinishedWhenSentAgain) {
  struct Case {
    const char* name;
    std::string account, group;  // their names when the order comes again
    bool enabled, active;        // the unit then
  } cases[] = {
      {"clean run", "old", "old", true, true},
      {"killed after usermod", "new", "old", true, false},
      {"killed after groupmod", "new", "new", true, false},
      {"never deployed, killed after usermod", "new", "old", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users_ = std::make_shared<unixuser::FakeService>();
    systemd_ = std::make_shared<systemd::FakeSystemd>();
    Build({});
    (void)store_->RemoveApp("old");
    std::string id = AddApp("old");
    // The uid is derived from the app's port, which a rename does not change. That makes it
    // possible to recognise the app's account under its new name.
    const int64_t uid = workspace::UIDFor(store_->App("old")->port);
    // Account and group are entered under separate names to reproduce the state between the two
    // tools: after usermod but before groupmod, the account is "new" and its group still "old".
    users_->Add(c.account, {.home = Home(id), .uid = uid, .gid = uid});
    users_->AddGroup(c.group, uid);
    const std::string unit = "vennic-app@" + id;
    systemd_->SetUnit(unit, {.enabled = c.enabled, .state = c.active ? "active" : "inactive"});

    auto st = machine_->Rename("old", "new", id);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(users_->Get("old"));
    ASSERT_TRUE(users_->Get("new"));
    EXPECT_EQ(users_->Get("new")->uid, uid);
    EXPECT_EQ(users_->groups(), (std::map<std::string, int64_t>{{"new", uid}}));
    // What counts is whether the unit is enabled, not whether it was running. Enabled but inactive
    // is what an interrupted rename leaves behind, so it is started; a unit that was never enabled
    // stays down.
    EXPECT_EQ(systemd_->Get(unit).state, c.enabled ? "active" : "inactive");
    // The same order once more changes nothing.
    ASSERT_TRUE(machine_->Rename("old", "new", id).ok());
    EXPECT_EQ(users_->groups(), (std::map<std::string, int64_t>{{"new", uid}}));
  }
}

// Only the app's own account counts as renamed already.
TEST_F(FilesTest, ANewNameHeldByAnotherAccountIsNoFinishedRename) {
  std::string id = AddApp("old");
  const int64_t uid = workspace::UIDFor(store_->App("old")->port);
  struct Case {
    const char* name;
    unixuser::FakeService::Entry account;
    std::string why;
  } cases[] = {
      {"elsewhere", {.home = "/home/new", .uid = uid, .gid = uid}, "is not the home of app"},
      {"another uid", {.home = Home(id), .uid = uid + 65536, .gid = uid + 65536}, "is not the app's uid"},
  };
  // Each entry matches the app in one respect only: the first has its uid but another home, the
  // second its home but a uid 65536 higher. Either mismatch alone must prevent the account from
  // passing as the finished rename.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users_->Add("new", c.account);
    auto st = machine_->Rename("old", "new", id);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(api::ErrInvalidRequest));
    EXPECT_THAT(st.error().message(), HasSubstr(c.why));
    for (const auto& call : users_->calls()) EXPECT_NE(call.op, "Rename");
    EXPECT_EQ(users_->Get("new")->home, c.account.home);
  }
}

// A rename kills the processes of the account and renames it by name: an
// account that is not the app's own is refused before anything runs.
TEST_F(FilesTest, RenameOfAnAccountThatIsNotTheAppsIsRefused) {
  std::string id = AddApp("shop");
  struct Case {
    std::string name;
    unixuser::FakeService::Entry account;
    std::string why;
  } cases[] = {
      {"root", {.home = "/root", .uid = 0, .gid = 0, .app = false}, "is not the home of app"},
      {"elsewhere", {.home = "/home/elsewhere", .uid = 1200000, .gid = 1200000}, "is not the home of app"},
      {"low", {.home = Home(id), .uid = 1000, .gid = 1000}, "its uid 1000 is below the app range"},
  };
  // "low" has the right home and is refused for its uid alone, so the home is not the only thing
  // checked. The unit is set active in each round, so a stop issued before the check would show in
  // the log.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    users_->Add(c.name, c.account);
    systemd_->SetUnit("vennic-app@" + id, {.enabled = true, .state = "active"});
    auto st = machine_->Rename(c.name, "renamed", id);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(api::ErrInvalidRequest));
    EXPECT_THAT(st.error().message(), HasSubstr(c.why));
    for (const auto& call : users_->calls()) {
      EXPECT_NE(call.op, "KillProcesses");
      EXPECT_NE(call.op, "Rename");
    }
    for (const auto& call : systemd_->Calls()) {
      EXPECT_FALSE(call.starts_with("Stop ") || call.starts_with("Start ")) << call;
    }
    EXPECT_TRUE(users_->Exists(c.name));
  }
}

// A process of the account that appears after the kill step keeps the
// real usermod refusing ("currently used") until it ends.
TEST_F(FilesTest, RenameWaitsOutABusyAccountWithTheRealTools) {
  testsupport::TempDir tmp;
  std::string scratch = tmp.path();
  constexpr int kUID = 3999001;
  // The tools edit the account files in /etc, so they work on an overlay copy, and /var/log and
  // /var/mail are covered by tmpfs. The mounts are visible only in this namespace and vanish with
  // it.
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    ASSERT_TRUE(testsupport::OverlayCopy("/etc", scratch).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/log", 1 << 20).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/mail", 1 << 20).ok());
    ASSERT_EQ(std::system("groupadd vennic-apps"), 0);

    int usermods = 0;
    pid_t busy = -1;
    std::vector<std::string> refusals;
    unixuser::Service::Host host;
    // Stands between the service and the real tools and times the busy process by counting login
    // changes. It starts before the first, so tries one and two are refused; it is killed before
    // the third, which succeeds. Starting it any earlier would let the kill step of the rename end
    // it.
    host.execute = [&](const run::Command& c) {
      if (c.args[0] == "usermod" && c.args[1] == "--login") {
        if (++usermods == 1) busy = RunAs(kUID, {"sleep", "60"});
        // Killing is not enough: until it is reaped, the process remains in /proc as a zombie with
        // the same uid.
        if (usermods == 3 && busy > 0) {
          ::kill(busy, SIGKILL);
          ::waitpid(busy, nullptr, 0);
        }
      }
      run::Outcome out = run::Execute(c);
      if (c.args[0] == "usermod" && !out.status.ok()) refusals.push_back(out.combined);
      return out;
    };
    auto accounts =
        std::make_shared<unixuser::Service>(unixuser::kAppShell, unixuser::kAppsGroup, host);
    std::string id = AddApp("oldname");
    ASSERT_TRUE(accounts->Create("oldname", Home(id), kUID).ok());
    MachineOptions options;
    options.probe_ipv6 = [] { return false; };
    // A machine of its own, because the fixture's works with the fake accounts. The other services
    // are shared with the fixture.
    auto m = Machine::New(config_, store_.get(),
                          Services{btrfs_, systemd_, podman_, accounts, ssh_, firewall_, runner_},
                          std::move(options));

    auto st = m->Rename("oldname", "newname", id);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(usermods, 3);
    ASSERT_EQ(refusals.size(), 2u);
    for (const auto& r : refusals) EXPECT_THAT(r, HasSubstr("currently used"));
    EXPECT_TRUE(accounts->Exists("newname"));
    EXPECT_FALSE(accounts->Exists("oldname"));
    // Covers the case of fewer than three tries, where the hook never got to end the process.
    // After the third try it is already reaped and its pid may belong to another process, so it
    // must not be signalled again.
    if (busy > 0 && usermods < 3) {
      ::kill(busy, SIGKILL);
      ::waitpid(busy, nullptr, 0);
    }
  });
  // Only a failure to set up the namespace leads here, for example when the test runs without the
  // needed privileges.
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace here: " << ns.error().message();
}

// The fixture's machine has no screenshot or assistant engine. Each call must come back with an
// error, and the assistant turn must report it as the return value without sending an event first.
TEST_F(FilesTest, AbsentEnginesAnswerAnError) {
  api::ScreenshotSpec shot;
  shot.url = "http://127.0.0.1:1/";
  EXPECT_FALSE(machine_->Screenshot(shot).ok());
  Context ctx;
  EXPECT_FALSE(machine_->AnswerAssistant(ctx, {}).ok());
  bool emitted = false;
  EXPECT_FALSE(
      machine_->RunAssistantTurn(ctx, {}, [&](const api::AssistantEvent&) { emitted = true; }).ok());
  EXPECT_FALSE(emitted);
}

}  // namespace
}  // namespace vennic::node
