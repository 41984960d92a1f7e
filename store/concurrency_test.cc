#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <thread>

#include "store/migrate.h"
#include "store/store.h"
#include "store/testing/fixture.h"

extern char** environ;

namespace vennic::store {
namespace {

// One of two registry views, told apart by every app's host.
void mirrorSet(const std::string& host, std::vector<App>* apps, std::vector<Snapshot>* snaps) {
  apps->clear();
  snaps->clear();
  for (int i = 0; i < 40; ++i) {
    App a;
    a.id = fmt::format("{}{:011x}", host == "A" ? 'a' : 'b', i);
    a.name = fmt::format("{}-{}", host, i);
    a.port = 10001 + i;
    a.host = host;
    a.created_at = Time::FromUnix(1700000000);
    apps->push_back(a);
    snaps->push_back(Snapshot{a.name + "-s", a.name, "", Time::FromUnix(1700000000 + i), true});
  }
}

using ConcurrencyTest = StoreFixture;

TEST_F(ConcurrencyTest, ReadersNeverSeeHalfAMirror) {
  std::vector<App> apps_a, apps_b;
  std::vector<Snapshot> snaps_a, snaps_b;
  mirrorSet("A", &apps_a, &snaps_a);
  mirrorSet("B", &apps_b, &snaps_b);
  ASSERT_OK(store->ReplaceNodeMirror(apps_a, snaps_a));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0}, reads{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int round = 0; round < 30; ++round) {
      bool even = round % 2 == 0;
      Status st = store->ReplaceNodeMirror(even ? apps_b : apps_a, even ? snaps_b : snaps_a);
      if (!st.ok()) ++bad;
    }
    done = true;
  });
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!done) {
        if (t % 3 == 2) {
          // Writers between mirrors: each statement lands whole or waits.
          (void)store->SetAppPoweredOff("A-1", true);
          continue;
        }
        auto apps = store->Apps();
        auto snaps = store->AllSnapshots();
        if (!apps.ok() || !snaps.ok()) {
          ++bad;
          continue;
        }
        ++reads;
        if (apps->size() != 40) ++bad;
        for (const auto& a : *apps) {
          if (a.host != (*apps)[0].host) ++bad;
        }
        if (snaps->size() != 40) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST_F(ConcurrencyTest, ManyWritersEachCommitWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        App a;
        a.name = fmt::format("t{}-{}", t, i);
        a.host = "n";
        EXPECT_OK(store->AddApp(&a));
        EXPECT_OK(store->RenameApp(a.name, a.name + "-r"));
        EXPECT_OK(store->SetSetting(fmt::format("k{}", t), std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto apps = store->Apps();
  ASSERT_TRUE(apps.ok());
  EXPECT_EQ(apps->size(), 80u);
  for (const auto& a : *apps) EXPECT_EQ(a.name.substr(a.name.size() - 2), "-r");
  auto settings = store->Settings();
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->size(), 8u);
  for (const auto& [k, v] : *settings) EXPECT_EQ(v, "9") << k;
}

// Callers get the connection one at a time, in the order they asked for it.
TEST_F(ConcurrencyTest, TheConnectionGoesToCallersInArrivalOrder) {
  constexpr int kQueued = 24;
  std::atomic<bool> in_tx{false}, release{false};
  std::thread holder([&] {
    EXPECT_OK(StoreTestPeer::InTx(*store, [&](Tx&) -> Status {
      in_tx = true;
      while (!release) std::this_thread::yield();
      return Ok();
    }));
  });
  while (!in_tx) std::this_thread::yield();
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int i = 0; i < kQueued; ++i) {
    callers.emplace_back([&, i] {
      EXPECT_OK(StoreTestPeer::InTx(*store, [&](Tx&) -> Status {
        order.push_back(i);  // the turn itself keeps this exclusive
        return Ok();
      }));
    });
    while (StoreTestPeer::Waiting(*store) != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  release = true;
  holder.join();
  for (auto& c : callers) c.join();
  std::vector<int> want(kQueued);
  for (int i = 0; i < kQueued; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(StoreTestPeer::Waiting(*store), 0u);
}

// Queued callers' statements may run on the thread that holds the turn
// before them: what each one returns or throws still reaches its own
// caller, and a Store method called from inside one still fails rather
// than waits. Callers still queued when Close comes fail.
TEST_F(ConcurrencyTest, QueuedCallersGetTheirOwnOutcome) {
  std::atomic<bool> in_tx{false}, release{false};
  auto hold = [&] {
    in_tx = false;
    release = false;
    return std::thread([&] {
      EXPECT_OK(StoreTestPeer::InTx(*store, [&](Tx&) -> Status {
        in_tx = true;
        while (!release) std::this_thread::yield();
        return Ok();
      }));
    });
  };
  auto queued = [&](size_t n) {
    while (StoreTestPeer::Waiting(*store) != n) std::this_thread::yield();
  };
  std::thread holder = hold();
  while (!in_tx) std::this_thread::yield();
  std::string thrown, inner, value;
  std::thread throws([&] {
    try {
      (void)StoreTestPeer::WithConn(*store, [](Conn&) -> Status { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  });
  queued(1);
  std::thread reenters([&] {
    EXPECT_OK(StoreTestPeer::InTx(*store, [&](Tx&) -> Status {
      auto r = store->Settings();
      inner = r.ok() ? "ok" : r.error().message();
      return Ok();
    }));
  });
  queued(2);
  std::thread writes([&] { EXPECT_OK(store->SetSetting("k", "v")); });
  queued(3);
  std::thread reads([&] {
    auto v = store->Setting("k");
    value = v.ok() ? *v : v.error().message();
  });
  queued(4);
  release = true;
  for (auto* t : {&holder, &throws, &reenters, &writes, &reads}) t->join();
  EXPECT_EQ(thrown, "boom");
  EXPECT_EQ(inner, "store: a Store method was called inside a transaction; use its Tx");
  EXPECT_EQ(value, "v");

  holder = hold();
  while (!in_tx) std::this_thread::yield();
  Status before, after;
  std::thread writes_before([&] { before = store->SetSetting("k", "w"); });
  queued(1);
  std::thread closes([&] { EXPECT_OK(store->Close()); });
  queued(2);
  std::thread writes_after([&] { after = store->SetSetting("k", "x"); });
  writes_after.join();  // refused at once: the store is closing
  release = true;
  for (auto* t : {&holder, &writes_before, &closes}) t->join();
  EXPECT_TRUE(before.error().Is(ErrStoreClosed)) << before.error().message();
  EXPECT_TRUE(after.error().Is(ErrStoreClosed)) << after.error().message();
  EXPECT_EQ(StoreTestPeer::Waiting(*store), 0u);
}

// Under many threads at once no two callers ever hold the connection
// together, and every call is served.
TEST_F(ConcurrencyTest, ManyThreadsNeverShareTheConnection) {
  constexpr int kThreads = 64, kCalls = 40;
  std::atomic<int> inside{0}, most{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if ((t + i) % 4 == 0) {
          EXPECT_OK(store->SetSetting(fmt::format("k{}", t), std::to_string(i)));
          ++served;
          continue;
        }
        EXPECT_OK(StoreTestPeer::InTx(*store, [&](Tx&) -> Status {
          int now = ++inside;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          --inside;
          return Ok();
        }));
        ++served;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(served.load(), kThreads * kCalls);
  EXPECT_EQ(StoreTestPeer::Waiting(*store), 0u);
  auto settings = store->Settings();
  ASSERT_TRUE(settings.ok());
  EXPECT_EQ(settings->size(), static_cast<size_t>(kThreads));
}

// The sqlite3 command-line shell holding a write lock on the file until its
// standard input closes.
class LockHolder {
 public:
  Status Start(const std::string& db, const std::string& flag) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return Error::Sys("pipe", errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::string bin = "sqlite3";
    char* argv[] = {bin.data(), const_cast<char*>(db.c_str()), nullptr};
    int rc = posix_spawnp(&pid_, "sqlite3", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
      ::close(in[1]);
      return Error::Sys("spawn sqlite3", rc);
    }
    in_ = in[1];
    std::string script = "BEGIN EXCLUSIVE;\nINSERT INTO setting VALUES ('held', '1');\n.shell touch " +
                         flag + "\n";
    if (::write(in_, script.data(), script.size()) != static_cast<ssize_t>(script.size())) {
      return Error::Sys("write", errno);
    }
    return Ok();
  }
  ~LockHolder() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

TEST_F(ConcurrencyTest, LockHeldByAnotherProcessFailsTheStatementAfterTheBusyTimeout) {
  if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "the sqlite3 shell is not installed";
  std::string flag = dir.Join("locked");
  LockHolder holder;
  ASSERT_OK(holder.Start(path, flag));
  for (int i = 0; i < 1000 && !std::filesystem::exists(flag); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(flag)) << "the shell never took the lock";
  Status st = store->SetSetting("k", "v");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "database is locked");
  // Reads go on under write-ahead logging, and see nothing of the other
  // process's open transaction.
  auto settings = store->Settings();
  ASSERT_TRUE(settings.ok());
  EXPECT_TRUE(settings->empty());
}

constexpr const char* kOpenerEnv = "VENNIC_TEST_STORE_OPENER";

// The child half of the test below, started by it in processes of their
// own: waits for the start file, then opens the store once. Without the
// variable the parent sets it does nothing.
TEST(StoreOpener, OpensOnce) {
  const char* spec = std::getenv(kOpenerEnv);
  if (spec == nullptr) return;
  std::string text(spec);
  size_t nl = text.find('\n');
  std::string db = text.substr(0, nl), go = text.substr(nl + 1);
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  auto s = NewStore(db);
  if (!s.ok()) {
    std::fprintf(stderr, "open failed: %s\n", s.error().message().c_str());
    std::fflush(stderr);
    _exit(3);
  }
  s->reset();
  _exit(0);
}

// Starts one opener process on db that waits for go.
pid_t startOpener(const std::string& db, const std::string& go) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  env.push_back(std::string(kOpenerEnv) + "=" + db + "\n" + go);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=StoreOpener.OpensOnce";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // Its own test report would only clutter the parent's.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Processes that open one file at the same time each apply a migration at
// most once between them: every open succeeds and the file stays openable
// at the last version, from a fresh file and from an old one.
TEST(MigrationConcurrency, ProcessesOpeningOneFileAtOnce) {
  struct Case {
    int openers;
    int64_t from;  // -1: a file that does not exist yet
  } cases[] = {{2, -1}, {3, -1}, {2, 40}, {3, 40}};
  constexpr int kRounds = 15;
  const int64_t last = static_cast<int64_t>(Migrations().size());
  for (const auto& tc : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(fmt::format("{} openers from {}, round {}", tc.openers, tc.from, round));
      testsupport::TempDir dir{testsupport::MemoryParent()};
      std::string db = dir.Join("node.db"), go = dir.Join("go");
      if (tc.from >= 0) {
        auto c = Conn::Open(db);
        ASSERT_TRUE(c.ok());
        ASSERT_OK(MigrateTo(**c, tc.from));
      }
      std::vector<pid_t> pids;
      for (int i = 0; i < tc.openers; ++i) {
        pid_t pid = startOpener(db, go);
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
      }
      { std::ofstream(go) << "go\n"; }
      for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      }
      auto s = NewStore(db);
      ASSERT_TRUE(s.ok()) << s.error().message();
      auto rows = StoreTestPeer::Rows(**s, "SELECT version FROM schema_version");
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0], std::to_string(last));
    }
  }
}

}  // namespace
}  // namespace vennic::store
