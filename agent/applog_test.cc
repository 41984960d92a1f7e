/*
 * Exercises the log and its line stamping against real files in temporary directories. The AppLog
 * cases pin down the size boundary, the move to ".old", and what happens once the log is closed or
 * a rotation fails. The TimestampWriter cases push bytes in awkward pieces through a writer, then
 * read the file back and match its lines against a stamp pattern, since the time itself varies.
 */
#include "agent/applog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/testing/process.h"

namespace vennic::agent {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

int64_t FileSize(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// ftruncate sets the length without writing data, so a 10 MiB file is quick to make.
void SizedFile(const std::string& p, int64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Nineteen characters of date and time plus one space: the 20 bytes counted in the long-line test.
const char* kStamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";

TEST(FormatStamp, LocalTimeInTheLogForm) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-3", 1);  // three hours east of UTC
  ::tzset();
  EXPECT_EQ(FormatStamp(0), "1970-01-01 03:00:00");
  // In UTC this is 19:27:28; the zone adds three hours. POSIX zone strings count hours west as
  // positive, hence the minus sign for east.
  EXPECT_EQ(FormatStamp(1797276448), "2026-12-14 22:27:28");
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  ::tzset();
}

TEST(AppLog, RotatesOnOpenOnlyWhenOverTheLimit) {
  struct Case { int64_t size; bool rotated; } cases[] = {
      {kLogRotateBytes, false}, {kLogRotateBytes + 1, true}};
  for (const Case& c : cases) {
    TempDir dir;
    std::string path = dir.Join("app.log");
    SizedFile(path, c.size);
    AppLog log(path);
    ASSERT_TRUE(log.Open().ok());
    log.Close();
    SCOPED_TRACE(c.size);
    EXPECT_EQ(testing::Exists(path + ".old"), c.rotated);
    EXPECT_EQ(FileSize(path), c.rotated ? 0 : c.size);
    if (c.rotated) {
      EXPECT_EQ(FileSize(path + ".old"), c.size);
    }
  }
}

TEST(AppLog, AWriteThatWouldPassTheLimitGoesToAFreshFile) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  SizedFile(path, kLogRotateBytes - 4);
  WriteFile(path + ".old", "older generation\n");
  AppLog log(path);
  ASSERT_TRUE(log.Open().ok());
  ASSERT_TRUE(log.Write("abc\n").ok());  // exactly at the limit: stays
  EXPECT_EQ(FileSize(path), kLogRotateBytes);
  ASSERT_TRUE(log.Write("d\n").ok());    // one past: rotates first
  EXPECT_EQ(FileSize(path + ".old"), kLogRotateBytes);
  EXPECT_EQ(ReadFile(path), "d\n");
}

TEST(AppLog, RecordsAreSplitAtTheLimitAsSingleWritesWouldBe) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  AppLog log(path, 10);
  ASSERT_TRUE(log.Open().ok());
  std::string data = "aaaa\nbbbb\ncccc\n";
  // With a limit of 10, the third record finds 10 bytes pending and 5 more to come, 15 in all, so
  // the first two go out in one write before the rotation.
  std::vector<size_t> ends = {5, 10, 15};
  ASSERT_TRUE(log.WriteRecords(data, ends).ok());
  EXPECT_EQ(ReadFile(path + ".old"), "aaaa\nbbbb\n");
  EXPECT_EQ(ReadFile(path), "cccc\n");
}

TEST(AppLog, WritesAfterCloseAreDropped) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  AppLog log(path);
  ASSERT_TRUE(log.Open().ok());
  log.Close();
  log.Close();
  EXPECT_TRUE(log.Write("lost\n").ok());
  EXPECT_EQ(ReadFile(path), "");
}

TEST(AppLog, AFailedRotationLeavesNoDescriptorBehind) {
  TempDir dir;
  std::string path = dir.Join("app.log");
  // A non-empty directory in the way of ".old" makes the rename fail.
  std::filesystem::create_directory(path + ".old");
  WriteFile(path + ".old/keep", "x");
  AppLog log(path, 8);
  ASSERT_TRUE(log.Open().ok());
  ASSERT_TRUE(log.Write("1234\n").ok());
  // The file holds 5 bytes and 6 more make 11, past the limit of 8. The rename fails, and the
  // error returns before the new record is written.
  EXPECT_FALSE(log.Write("56789\n").ok());
  // The descriptor the log gave up is the lowest free one: whatever opens
  // next gets it, and must receive nothing from the log.
  std::string other = dir.Join("other");
  int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(log.Write("after\n").ok());
  ::close(fd);
  EXPECT_EQ(ReadFile(other), "");
  EXPECT_EQ(ReadFile(path), "1234\n");
}

TEST(TimestampWriter, StampsEachCompleteLine) {
  TempDir dir;
  auto log = std::make_shared<AppLog>(dir.Join("app.log"));
  ASSERT_TRUE(log->Open().ok());
  TimestampWriter w(log);
  // "tw" has no newline yet, so it waits in the writer and gets its stamp only when "o\n"
  // completes it.
  ASSERT_TRUE(w.Write("one\ntw").ok());
  ASSERT_TRUE(w.Write("o\nthree").ok());  // "three" stays until its line ends
  auto lines = Lines(ReadFile(log->filename()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], std::string(kStamp) + "one")) << lines[0];
  EXPECT_TRUE(RE2::FullMatch(lines[1], std::string(kStamp) + "two")) << lines[1];
}

TEST(TimestampWriter, ALongUnfinishedLineIsWrittenAsItIs) {
  TempDir dir;
  auto log = std::make_shared<AppLog>(dir.Join("app.log"));
  ASSERT_TRUE(log->Open().ok());
  TimestampWriter w(log);
  std::string chunk(4096, 'x');
  size_t written = 0;
  // Sixteen chunks make exactly 65536 bytes, which are still held; the seventeenth makes 69632 and
  // forces the write.
  while (written <= kMaxPartialLine) {  // 70000 bytes arrive in pieces
    ASSERT_TRUE(w.Write(chunk).ok());
    written += chunk.size();
  }
  std::string text = ReadFile(log->filename());
  ASSERT_TRUE(RE2::FullMatch(text, std::string(kStamp) + "x+")) << text.substr(0, 40);
  EXPECT_EQ(text.size(), 20 + written);  // held only until over 64 KiB
  // The remaining 368 bytes start with an empty buffer, so they get a stamp of their own in the
  // middle of the long line.
  ASSERT_TRUE(w.Write(std::string(70000 - written, 'x') + "\nnext\n").ok());
  auto lines = Lines(ReadFile(log->filename()));
  ASSERT_EQ(lines.size(), 2u);
  // The rest of the long line follows on the same line of the file.
  EXPECT_TRUE(RE2::FullMatch(lines[0], std::string(kStamp) + "x+" + kStamp + "x+"));
  EXPECT_TRUE(RE2::FullMatch(lines[1], std::string(kStamp) + "next"));
}

TEST(TimestampWriter, TwoStreamsNeverTearEachOthersLines) {
  TempDir dir;
  // A stamped line is 20 + 92 = 112 bytes, so 585 fit in a file and the 6000 lines cause ten
  // rotations. Just the last two generations survive, which is why the count is merely checked to
  // be above zero.
  auto log = std::make_shared<AppLog>(dir.Join("app.log"), 64 * 1024);
  ASSERT_TRUE(log->Open().ok());
  // Each stream has its own buffer for half lines while both share the log. With one shared
  // writer, an "a" half could be joined to a "b" half.
  TimestampWriter out(log), err(log);
  constexpr int kLines = 3000;
  auto writer = [](TimestampWriter& w, char tag) {
    std::string line = std::string(1, tag) + std::string(90, tag) + "\n";
    for (int i = 0; i < kLines; ++i) {
      // Each line arrives in two pieces, the way a pipe read may split it.
      ASSERT_TRUE(w.Write(std::string_view(line).substr(0, 37)).ok());
      ASSERT_TRUE(w.Write(std::string_view(line).substr(37)).ok());
    }
  };
  std::thread a(writer, std::ref(out), 'a');
  std::thread b(writer, std::ref(err), 'b');
  a.join();
  b.join();
  int count = 0;
  for (const std::string& f : {log->filename() + ".old", log->filename()}) {
    for (const std::string& l : Lines(ReadFile(f))) {
      EXPECT_TRUE(RE2::FullMatch(l, std::string(kStamp) + "(a{91}|b{91})")) << l;
      ++count;
    }
  }
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace vennic::agent
