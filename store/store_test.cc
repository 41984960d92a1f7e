/*
 * Exercises a database-backed store from opening to closing, then the helpers it relies on. The
 * opening tests work on real files: they check permissions during and after migration and the
 * error text when opening fails. The fixture tests use a store opened in SetUp and reach its
 * private transaction routine through StoreTestPeer, to pin down how closing, nested calls and
 * rollback behave. The helper tests need no database and feed hand-made results, texts and times
 * straight in.
 */
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "store/internal.h"
#include "store/testing/fixture.h"

namespace vennic::store {
namespace {

// Gives -1 when the file cannot be examined, so a missing companion file fails a comparison with
// 0600 too. The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(NewStoreTest, CreatesFileAndCompanionsAtMode0600EvenWithOpenUmask) {
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("node.db");
  // With a umask of 0 the mode passed at creation is the mode the file gets, so a 0600 result has
  // to come from the store. The umask belongs to the whole process, so it is put back before the
  // first assertion can leave the test.
  mode_t old = ::umask(0);
  auto s = NewStore(path);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Checked while s still holds the store open, because SQLite normally deletes the -wal and -shm
  // files when the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(modeOf(path + suffix), 0600) << suffix;
  }
}

// The planted files are empty and only the database writes into them, so a
// file that holds data while its mode is looser than 0600 was written loose.
// Until the open tightens them they are seen loose but still empty.
TEST(NewStoreTest, LooseFilesLeftByAnEarlierRunAreNeverLooseWhileMigrating) {
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("node.db");
  mode_t old = ::umask(0);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    int fd = ::open((path + suffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << suffix;
    ::close(fd);
  }
  // Watch the three files for as long as the migrations run.
  std::atomic<bool> done{false};
  // Collects the bits of each loose mode seen, so one bad sample stays visible however many good
  // ones follow.
  std::atomic<int> loosest{0};
  std::thread watcher([&] {
    while (!done) {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        struct stat st {};
        // Size and mode come from the same stat call and so describe the same moment. Two calls
        // could pair an old mode with a new size.
        if (::stat((path + suffix).c_str(), &st) != 0 || st.st_size == 0) continue;
        int m = static_cast<int>(st.st_mode & 07777);
        // Tests for bits beyond owner read and write: 0644 & ~0600 leaves 044 and is recorded,
        // while 0600 leaves 0.
        if ((m & ~0600) != 0) loosest |= m;
      }
    }
  });
  auto s = NewStore(path);
  // The watcher loops until this is set, so it has to precede the join. The join in turn precedes
  // the assertions: a fatal one returns early, and destroying a thread that is still joinable ends
  // the process.
  done = true;
  watcher.join();
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(loosest.load(), 0) << std::oct << loosest.load();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(modeOf(path + suffix), 0600) << suffix;
  }
}

TEST(NewStoreTest, FailureIsReportedAsCannotMigrate) {
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("node.db");
  {
    FILE* f = ::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The file must have content, since an empty one is accepted as a new database, as the planted
    // files above show.
    std::string junk(8192, 'x');
    ::fwrite(junk.data(), 1, junk.size(), f);
    ::fclose(f);
  }
  auto s = NewStore(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "cannot migrate database: file is not a database");
  auto missing = NewStore(dir.Join("no/such/dir/node.db"));
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
  // message is left open.
  EXPECT_EQ(missing.error().message().rfind("cannot migrate database: ", 0), 0u);
}

using StoreTest = StoreFixture;

TEST_F(StoreTest, CallsAfterCloseFail) {
  ASSERT_OK(store->Close());
  auto v = store->Settings();
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(ErrStoreClosed));
  // Closing a second time is a success, not ErrStoreClosed.
  EXPECT_OK(store->Close());
}

// Thread t holds the connection inside a transaction while four readers and a closer arrive behind
// it. Close may return only after the transaction body has finished, and what that body wrote must
// survive reopening.
TEST_F(StoreTest, CloseWaitsForTheRunningTransactionAndRefusesTheRest) {
  std::atomic<bool> in_tx{false};
  std::atomic<bool> release{false};
  std::atomic<bool> tx_done{false};
  // Written by thread t and read only after t.join(), so it needs no lock.
  Status tx_result;
  std::thread t([&] {
    tx_result = StoreTestPeer::InTx(*store, [&](Tx& tx) -> Status {
      in_tx = true;
      while (!release) std::this_thread::yield();
      VN_TRY(tx.Exec("CREATE TABLE late (x INTEGER)"));
      tx_done = true;
      return Ok();
    });
  });
  while (!in_tx) std::this_thread::yield();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    // The results are dropped because a reader may be served or refused depending on timing. What
    // counts is that all four return and can be joined.
    waiters.emplace_back([&] { (void)store->Settings(); });
  }
  std::thread closer([&] {
    EXPECT_OK(store->Close());
    EXPECT_TRUE(tx_done.load());
  });
  // Gives the readers and the closer time to queue while the transaction is still held. Were Close
  // not to wait, it would return in this window and find tx_done false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must come before the joins: the transaction spins until it sees this flag, so joining first
  // would hang.
  release = true;
  t.join();
  closer.join();
  for (auto& w : waiters) w.join();
  EXPECT_OK(tx_result);
  auto v = store->Settings();
  EXPECT_TRUE(!v.ok() && v.error().Is(ErrStoreClosed));
  // The transaction was committed before the connection closed.
  auto again = NewStore(path);
  ASSERT_TRUE(again.ok());
  // The insert works only if table late exists, which proves the commit without reading any rows.
  ASSERT_OK(StoreTestPeer::InTx(**again, [](Tx& tx) -> Status {
    return tx.Exec("INSERT INTO late VALUES (1)").ok() ? Ok() : Error::New("no table late");
  }));
}

TEST_F(StoreTest, StoreCallInsideTransactionFailsInsteadOfWaitingForItself) {
  Status inner;
  // The body returns Ok whatever the nested call gave, so the outer transaction succeeds and the
  // refusal is judged separately through inner. A store that waited for itself would hang here.
  ASSERT_OK(StoreTestPeer::InTx(*store, [&](Tx&) -> Status {
    auto v = store->Settings();
    if (!v.ok()) inner = v.error();
    return Ok();
  }));
  ASSERT_FALSE(inner.ok());
  EXPECT_NE(inner.error().message().find("inside a transaction"), std::string::npos);
}

TEST_F(StoreTest, FailedTransactionRollsBack) {
  ASSERT_OK(StoreTestPeer::InTx(*store, [](Tx& tx) -> Status {
    VN_TRY(tx.Exec("CREATE TABLE c (n INTEGER)"));
    VN_TRY(tx.Exec("INSERT INTO c VALUES (1)"));
    return Ok();
  }));
  Error boom = Error::New("boom");
  // The insert succeeds before the body fails, so there is something to undo. The caller must get
  // back the body's own error, and the count must stay at 1; 2 would mean the second row was kept.
  Status st = StoreTestPeer::InTx(*store, [&](Tx& tx) -> Status {
    VN_TRY(tx.Exec("INSERT INTO c VALUES (2)"));
    return boom;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(boom));
  // Starts at a value COUNT(*) cannot give, so an unset result is not mistaken for a real count.
  int64_t count = -1;
  ASSERT_OK(StoreTestPeer::InTx(*store, [&](Tx& tx) -> Status {
    VN_ASSIGN_OR_RETURN(count, queryOne<int64_t>(tx.conn(), "SELECT COUNT(*) FROM c", {},
                                                 Error::New("none"), scanOne<int64_t>));
    return Ok();
  }));
  EXPECT_EQ(count, 1);
}

// Zero affected rows become the given error unless the mode is kUnchecked, while a failed
// statement keeps its own error in both modes tried.
TEST(StoreHelpersTest, CheckAffected) {
  Error nf = Error::New("thing not found");
  Result<ExecResult> zero = ExecResult{0, 0};
  Result<ExecResult> one = ExecResult{1, 0};
  Result<ExecResult> failed = Error::New("disk I/O error");
  struct Case {
    const Result<ExecResult>* res;
    Affected mode;
    const char* want;  // "" = success
  } cases[] = {
      {&zero, Affected::kChecked, "thing not found"},
      {&zero, Affected::kUnchecked, ""},
      {&zero, Affected::kLenient, "thing not found"},
      {&one, Affected::kChecked, ""},
      {&failed, Affected::kChecked, "disk I/O error"},
      {&failed, Affected::kUnchecked, "disk I/O error"},
  };
  for (const auto& c : cases) {
    Status st = checkAffected(*c.res, nf, c.mode);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.want);
  }
  // Without a mode argument zero rows still count as not found, and the error returned is nf
  // itself, not just one with equal text.
  EXPECT_TRUE(checkAffected(zero, nf).error().Is(nf));
}

TEST(StoreHelpersTest, MapUniqueOnlyMapsUniqueFailures) {
  // The error is built from text alone, so the mapping has to recognise the message wording.
  Status dup = mapUnique(Status(Error::New("UNIQUE constraint failed: app.name")), ErrAppNameInUse);
  EXPECT_TRUE(dup.error().Is(ErrAppNameInUse));
  Status other = mapUnique(Status(Error::New("NOT NULL constraint failed: app.host")),
                           ErrAppNameInUse);
  EXPECT_EQ(other.error().message(), "NOT NULL constraint failed: app.host");
  EXPECT_TRUE(mapUnique(Ok(), ErrAppNameInUse).ok());
}

TEST(StoreHelpersTest, CommaLists) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {"10.0.0.1,,x", {"10.0.0.1", "", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitList(c.text), c.items) << c.text;
    EXPECT_EQ(joinList(c.items), c.text);
  }
}

TEST(StoreHelpersTest, EncodingsAndIDs) {
  EXPECT_EQ(boolToInt(true), 1);
  EXPECT_EQ(boolToInt(false), 0);
  // An unset time is stored as 0 and 0 reads back as unset, while 5 survives both directions.
  EXPECT_EQ(unixOrZero(Time()), 0);
  EXPECT_EQ(unixOrZero(Time::FromUnix(5)), 5);
  EXPECT_TRUE(timeOrZero(0).IsZero());
  EXPECT_EQ(timeOrZero(5).Unix(), 5);
  for (std::string_view prefix : {"", "u_", "tk_"}) {
    std::string id = randomID(prefix);
    // Twelve characters follow the prefix, so "tk_" gives 15 in total.
    ASSERT_EQ(id.size(), prefix.size() + 12);
    EXPECT_EQ(id.substr(0, prefix.size()), prefix);
    // The search starts after the prefix, whose letters and underscore are not hex digits.
    // Uppercase digits would fail.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", prefix.size()), std::string::npos);
  }
}

}  // namespace
}  // namespace vennic::store
