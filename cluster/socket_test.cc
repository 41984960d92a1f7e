/*
 * Tests the Unix-socket routines against real sockets in temporary directories. They cover address
 * parsing, the file and mode that ListenSocket leaves behind, and a short exchange between
 * DialSocket and Accept.
 */
#include "cluster/socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "cluster/conn.h"
#include "cluster/testing/peer.h"
#include "testsupport/tempdir.h"

namespace vennic::cluster {
namespace {

// The prefix alone decides: a bare "unix:" counts as a socket address although its path is empty,
// while "unix" without the colon does not.
TEST(Socket, Addresses) {
  struct Case {
    const char* addr;
    bool is_socket;
  } cases[] = {{"unix:/run/vennic/control.sock", true}, {"unix", false},
               {"127.0.0.1:2930", false}, {"control:443", false}, {"unix:", true}};
  for (const auto& c : cases) EXPECT_EQ(IsSocketAddr(c.addr), c.is_socket) << c.addr;
  EXPECT_EQ(SocketPath("unix:/run/vennic/control.sock"), "/run/vennic/control.sock");
  EXPECT_EQ(SocketPath("/already/a/path"), "/already/a/path");
}

TEST(Socket, ListenReplacesAStaleFileAndSetsTheMode) {
  testsupport::TempDir dir;
  std::string path = dir.Join("a/b/node.sock");
  ASSERT_EQ(::mkdir(dir.Join("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.Join("a/b").c_str(), 0700), 0);
  // A plain file at the path would make bind fail with EADDRINUSE if it were not removed first.
  std::ofstream(path) << "stale";
  auto l = ListenSocket(path, 0600);
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::thread server([&] {
    auto c = l->Accept();
    ASSERT_TRUE(c.ok());
    (void)!::write(*c, "hi", 2);
    ::close(*c);
  });
  auto conn = DialSocket(path);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  char buf[2];
  auto n = (*conn)->ReadSome(buf, Clock::now() + 5s);
  server.join();
  ASSERT_TRUE(n.ok());
  // A stream may deliver only "h" at first, so the comparison is with as much of "hi" as arrived.
  EXPECT_EQ(std::string(buf, *n), std::string("hi").substr(0, *n));

  // A closed listener wakes a blocked Accept.
  std::thread waiter([&] { EXPECT_FALSE(l->Accept().ok()); });
  // Gives the waiter time to block in Accept before Close.
  std::this_thread::sleep_for(20ms);
  l->Close();
  waiter.join();
}

TEST(Socket, ListenCreatesMissingParents) {
  testsupport::TempDir dir;
  std::string path = dir.Join("x/y/z.sock");
  auto l = ListenSocket(path, 0666);
  ASSERT_TRUE(l.ok()) << l.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("x/y").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A usual umask of 022 would leave 0644, so the exact match shows that the mode was set
  // explicitly.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_FALSE(DialSocket(dir.Join("none.sock")).ok());
}

}  // namespace
}  // namespace vennic::cluster
