/*
 * Runs the read and write loops over a real pipe, checks the errno results on a bad descriptor,
 * and follows one descriptor through moves and closes.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vennic {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, WriteAllAndReadToEndCarryEveryByteThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  // Far more than a pipe holds, so the writes come out short.
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  size_t written = 0;
  int err = -1;
  // Writing needs its own thread: with the pipe full, write blocks until the reader below drains
  // it.
  std::thread writer([&] {
    err = WriteAll(w.get(), data, &written);
    // Closing the write end is what gives the reader its end of file; otherwise ReadToEnd would
    // wait forever.
    w.Reset();
  });
  // Starts non-empty to show that ReadToEnd appends.
  std::string got = "x";
  EXPECT_EQ(ReadToEnd(r.get(), &got), 0);
  // err and written belong to the writer until it is joined.
  writer.join();
  EXPECT_EQ(err, 0);
  EXPECT_EQ(written, data.size());
  EXPECT_EQ(got, "x" + data);
}

TEST(FdTest, FailuresAreTheirErrno) {
  EXPECT_EQ(WriteAll(-1, "a"), EBADF);
  std::string out;
  EXPECT_EQ(ReadToEnd(-1, &out), EBADF);
  char c;
  EXPECT_EQ(ReadRetrying(-1, &c, 1), -1);
  EXPECT_EQ(WriteAll(-1, ""), 0);  // nothing to write, nothing tried
}

TEST(FdTest, UniqueFdOwnsOneDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    UniqueFd a(p[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b);
    a = std::move(b);
    EXPECT_EQ(a.get(), p[0]);
    EXPECT_TRUE(IsOpen(p[0]));
  }
  EXPECT_FALSE(IsOpen(p[0]));
  UniqueFd w(p[1]);
  EXPECT_TRUE(w.Close("pipe").ok());
  EXPECT_FALSE(IsOpen(p[1]));
  EXPECT_TRUE(w.Close("pipe").ok());  // a second close has nothing to do
}

}  // namespace
}  // namespace vennic
