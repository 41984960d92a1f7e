/*
 * Checks the state file through the real file system: its modes and time, the replacement on each
 * call, and what concurrent readers and failed writes leave behind. Each successful write goes to
 * a temporary home of its own, and the tests look at the leftover ".state.tmp" as well as at the
 * file itself. Two tests change settings of the whole process, the umask and the file size limit,
 * and put them back before checking the results.
 */
#include "agent/state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>

#include <atomic>
#include <thread>

#include "agent/testing/process.h"

namespace vennic::agent {
namespace {

using testing::ReadFile;
using testing::TempDir;

struct timespec At(time_t sec) { return {sec, 0}; }

// Gives -1 when the file cannot be read by stat, which none of the expected times equals.
time_t MTime(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

TEST(StateFile, TextModesAndTime) {
  TempDir home;
  // Under this umask plain creation would give 0700 and 0600, so the modes expected below appear
  // only if they are set explicitly.
  mode_t old = ::umask(077);
  ASSERT_TRUE(WriteStateFile(home.path(), kStateIdle, At(1700000000)).ok());
  ::umask(old);
  std::string path = home.Join("log/state");
  EXPECT_EQ(ReadFile(path), "idle");
  struct stat st;
  ASSERT_EQ(::stat(home.Join("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(MTime(path), 1700000000);
  EXPECT_FALSE(testing::Exists(home.Join("log/.state.tmp")));
}

TEST(StateFile, EveryWriteReplacesTheFile) {
  TempDir home;
  std::string path = home.Join("log/state");
  ASSERT_TRUE(WriteStateFile(home.path(), kStateStopped, At(1700000000)).ok());
  // The same word again is written again.
  ASSERT_TRUE(WriteStateFile(home.path(), kStateStopped, At(1700000100)).ok());
  EXPECT_EQ(ReadFile(path), "stopped");
  // The word is unchanged, so only the time shows that the second call wrote the file.
  EXPECT_EQ(MTime(path), 1700000100);
  ASSERT_TRUE(WriteStateFile(home.path(), kStateRunning, At(1700000200)).ok());
  EXPECT_EQ(ReadFile(path), "running");
  EXPECT_EQ(MTime(path), 1700000200);
  ASSERT_TRUE(WriteStateFile(home.path(), kStateRunning, At(1700000300)).ok());
  EXPECT_EQ(MTime(path), 1700000300);
}

TEST(StateFile, ReadersNeverSeeAPartialFile) {
  TempDir home;
  // The file must exist before the reader starts: a missing file reads as "", which would be
  // counted as bad.
  ASSERT_TRUE(WriteStateFile(home.path(), kStateRunning, At(1)).ok());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      std::string s = ReadFile(home.Join("log/state"));
      if (s != "running" && s != "crashed") ++bad;
    }
  });
  for (int i = 0; i < 500; ++i)
    ASSERT_TRUE(WriteStateFile(home.path(), i % 2 ? kStateRunning : kStateCrashed, At(i)).ok());
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// A file size limit below the word's length makes the first write short;
// the rest is written again and its failure is the one reported.
TEST(StateFile, AShortWriteIsContinuedAndItsFailureReported) {
  TempDir home;
  ASSERT_TRUE(WriteStateFile(home.path(), kStateIdle, At(1)).ok());
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // With 3 bytes allowed, "running" gets as far as "run" and the rest fails. Only the soft limit
  // is lowered, so it can be raised again afterwards.
  small.rlim_cur = 3;
  // The default action of SIGXFSZ ends the process; with the signal ignored, write returns EFBIG
  // instead.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  errno = 0;
  Status st = WriteStateFile(home.path(), kStateRunning, At(2));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Errno(), EFBIG) << st.error().message();
  // The failure comes before the rename, so the earlier word survives.
  EXPECT_EQ(ReadFile(home.Join("log/state")), "idle");
  EXPECT_FALSE(testing::Exists(home.Join("log/.state.tmp")));
}

TEST(StateFile, MissingHomeFails) {
  EXPECT_FALSE(WriteStateFile("/nonexistent/home", kStateIdle, At(1)).ok());
}

}  // namespace
}  // namespace vennic::agent
