/*
 * Exercises the confined directory layer on a real temporary tree. The tests lay links, files and
 * FIFOs under a root with plain system calls, go through the handle or the descriptor functions,
 * then inspect the disk with calls that bypass the layer. A file beside the root holds known text,
 * so a read or write that got out would show. Refusals are mostly told apart by errno, and in
 * places by the exact message. The ownership checks give a file away with chown, which needs
 * privilege.
 */
#include "base/confined.h"
#include "testsupport/tempdir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vennic {
namespace {

class ConfinedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir_ + "/root").c_str(), 0755), 0);
    { std::ofstream(dir_ + "/outside.txt") << "outside"; }
    auto root = ConfinedDir::Open(dir_ + "/root");
    ASSERT_TRUE(root.ok());
    root_ = std::move(*root);
  }
  std::string In(const std::string& rel) { return dir_ + "/root/" + rel; }
  // Uses lstat, so a link would report its own mode and not its target's. The mask keeps the
  // setuid, setgid and sticky bits beside the permission bits.
  mode_t Mode(const std::string& rel) {
    struct stat st;
    EXPECT_EQ(lstat(In(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Must stay declared before dir_, whose initialiser reads its path: members are initialised in
  // declaration order. It is also destroyed last, after root_.
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
  ConfinedDir root_;
};

TEST_F(ConfinedDirTest, NothingResolvesOutside) {
  ASSERT_EQ(symlink("../../outside.txt", In("up").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/outside.txt").c_str(), In("abs").c_str()), 0);
  ASSERT_EQ(symlink("/", In("slash").c_str()), 0);
  ConfinedDir::WriteOptions opts;
  for (const char* rel : {"../outside.txt", "up", "abs", "slash/etc/passwd", "/etc/passwd"}) {
    auto read = root_.ReadFile(rel);
    ASSERT_FALSE(read.ok()) << rel;
    // The errno is what proves confinement: a path that merely failed to exist would fail too, but
    // with ENOENT.
    EXPECT_EQ(read.error().Errno(), EXDEV) << rel << ": " << read.error().message();
  }
  for (const char* rel : {"../x.txt", "slash/tmp/x.txt"}) {
    EXPECT_FALSE(root_.WriteFileAtomic(rel, "x", opts).ok()) << rel;
    // The added "/d" turns the name itself into a missing parent, so MkdirAll would have to create
    // "../x.txt" outside before it got to d.
    EXPECT_FALSE(root_.MkdirAll(std::string(rel) + "/d", 0755).ok()) << rel;
  }
  EXPECT_FALSE(root_.OpenDir("slash").ok());
  EXPECT_EQ(Read(dir_ + "/outside.txt"), "outside");
  // Links that stay inside are followed.
  ASSERT_EQ(mkdir(In("d").c_str(), 0755), 0);
  { std::ofstream(In("d/f")) << "inside"; }
  // The ".." here climbs from d back to the root and no higher, so it is allowed.
  ASSERT_EQ(symlink("d/../d/f", In("in").c_str()), 0);
  EXPECT_EQ(*root_.ReadFile("in"), "inside");
  EXPECT_TRUE(root_.OpenDir("d").ok());
  ASSERT_EQ(symlink("d", In("dl").c_str()), 0);
  EXPECT_TRUE(root_.OpenDir("dl", true).ok());
  EXPECT_FALSE(root_.OpenDir("dl", false).ok());
  // A NUL byte does not cut the name short to one that exists.
  auto cut = root_.ReadFile(std::string("in\0/../../outside.txt", 21));
  // The length 21 counts "in", the NUL and the 18 bytes after it. Without it the string would end
  // at "in", a valid link, and the read would succeed.
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().Errno(), EINVAL) << cut.error().message();
}

// Names reach the *at calls as C strings: one holding a NUL is refused
// instead of acting on what comes before it.
TEST_F(ConfinedDirTest, NulInTheLastElementIsRefused) {
  ASSERT_EQ(mkdir(In("d").c_str(), 0755), 0);
  { std::ofstream(In("d/f")) << "f"; }
  // Cut at the NUL, these would name an existing file, an existing directory, the root itself
  // (through "..") and a new entry. The explicit lengths keep the NUL in each string.
  const std::string names[] = {std::string("d/f\0", 4), std::string("d\0", 2),
                               std::string("d/..\0", 5), std::string("new\0x", 5)};
  for (const auto& rel : names) {
    EXPECT_EQ(root_.Lstat(rel).error().Errno(), EINVAL);
    EXPECT_EQ(root_.Mkdir(rel, 0755).error().Errno(), EINVAL);
    EXPECT_EQ(root_.WriteFileAtomic(rel, "x", {}).error().Errno(), EINVAL);
  }
  EXPECT_EQ(Read(In("d/f")), "f");
  // The listing must be exactly "d": neither an entry "new" nor a temporary file was left by the
  // refused calls.
  EXPECT_EQ(std::system(("test \"$(ls -A '" + In("") + "')\" = d").c_str()), 0);
  // Cut at the NUL this would be "/", which opens without trouble.
  EXPECT_EQ(ConfinedDir::Open(std::string("/\0tmp", 5)).error().Errno(), EINVAL);
}

// A FIFO (or a link to one) is refused without blocking; a file above the
// cap is refused before it is read.
TEST_F(ConfinedDirTest, ReadFileTakesOnlyBoundedRegularFiles) {
  ASSERT_EQ(mkfifo(In("pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("pipe", In("to-pipe").c_str()), 0);
  for (const char* rel : {"pipe", "to-pipe"}) {
    auto r = root_.ReadFile(rel);
    ASSERT_FALSE(r.ok()) << rel;
    // The message carries the path that was asked for, so the link is reported as to-pipe and not
    // as its target.
    EXPECT_EQ(r.error().message(), "cannot read " + In(rel) + ": not a regular file");
  }
  { std::ofstream(In("ten")) << "0123456789"; }
  // The cap is inclusive: ten bytes pass with max 10 and fail with max 9.
  EXPECT_EQ(*root_.ReadFile("ten", 10), "0123456789");
  EXPECT_EQ(root_.ReadFile("ten", 9).error().message(),
            "cannot read " + In("ten") + ": larger than 9 bytes");
}

TEST_F(ConfinedDirTest, LstatAndMkdir) {
  EXPECT_EQ(root_.Lstat("missing").error().Errno(), ENOENT);
  ASSERT_EQ(symlink("nowhere", In("dangling").c_str()), 0);
  // The link's target does not exist, so following it would give ENOENT; success shows that the
  // link itself was examined.
  auto st = root_.Lstat("dangling");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISLNK(st->st_mode));
  // Under this mask a plain mkdir with 0755 would yield 0700, so the 0755 expected below shows
  // that the mode is set regardless of the mask.
  mode_t old = umask(077);
  ASSERT_TRUE(root_.MkdirAll("a/b/c", 0755).ok());
  ASSERT_TRUE(root_.MkdirAll("a/b/c", 0755).ok());
  umask(old);
  EXPECT_EQ(Mode("a"), 0755u);
  EXPECT_EQ(Mode("a/b/c"), 0755u);
  // Unlike MkdirAll, which accepted the same tree twice, Mkdir reports an existing directory.
  EXPECT_EQ(root_.Mkdir("a", 0755).error().Errno(), EEXIST);
}

TEST_F(ConfinedDirTest, WriteFileAtomic) {
  ConfinedDir::WriteOptions opts;
  mode_t old = umask(077);
  ASSERT_TRUE(root_.WriteFileAtomic("f", "one", opts).ok());
  umask(old);
  EXPECT_EQ(Read(In("f")), "one");
  EXPECT_EQ(Mode("f"), 0644u);

  ASSERT_EQ(chmod(In("f").c_str(), 0600), 0);
  // The owner, like the mode 0600 set just before, differs from what a new file would get by
  // default (opts.mode is still 0644), so both must be carried over from the replaced file.
  ASSERT_EQ(chown(In("f").c_str(), 4242, 4343), 0);
  opts.keep_mode = true;
  opts.keep_owner = true;
  ASSERT_TRUE(root_.WriteFileAtomic("f", "two", opts).ok());
  struct stat st;
  ASSERT_EQ(stat(In("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(Read(In("f")), "two");

  ConfinedDir::WriteOptions once;
  once.no_replace = true;
  EXPECT_EQ(root_.WriteFileAtomic("f", "three", once).error().Errno(), EEXIST);
  EXPECT_EQ(Read(In("f")), "two");

  // A link at the target is replaced, never written through.
  ASSERT_EQ(symlink("f", In("link").c_str()), 0);
  ASSERT_TRUE(root_.WriteFileAtomic("link", "four", ConfinedDir::WriteOptions{}).ok());
  EXPECT_EQ(Read(In("f")), "two");
  EXPECT_EQ(Read(In("link")), "four");
  // Neither the successful writes nor the one refused with EEXIST may leave a temporary file; grep
  // then prints nothing and test -z succeeds.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + In("") + "' | grep vennic-upload)\"").c_str()), 0);
}

// The descriptor-level functions resolve as the handle does: links inside
// are followed (unless refused), anything leading out fails with EXDEV.
TEST_F(ConfinedDirTest, OpenBeneathTable) {
  ASSERT_EQ(mkdir(In("d").c_str(), 0755), 0);
  { std::ofstream(In("d/f")) << "f"; }
  ASSERT_EQ(symlink("d/f", In("in").c_str()), 0);
  ASSERT_EQ(symlink("../outside.txt", In("up").c_str()), 0);
  ASSERT_EQ(symlink("/", In("slash").c_str()), 0);
  struct Case {
    const char* path;
    bool no_symlinks;
    int want;  // 0 for success, else the errno
  };
  for (const Case& c : {Case{"", false, 0}, Case{"d/f", false, 0}, Case{"in", false, 0},
                        Case{"in", true, ELOOP}, Case{"up", false, EXDEV},
                        Case{"../outside.txt", false, EXDEV}, Case{"slash/etc", false, EXDEV},
                        Case{"missing", false, ENOENT}}) {
    // O_PATH lets one call cover files and directories alike, since only the resolution is under
    // test.
    auto fd = OpenBeneath(root_.fd(), c.path, O_PATH, c.no_symlinks);
    // An error that carries no errno becomes -1, which matches no row of the table.
    EXPECT_EQ(fd.ok() ? 0 : fd.error().Errno().value_or(-1), c.want) << c.path << c.no_symlinks;
  }
  auto out = OpenBeneath(root_.fd(), "up", O_RDONLY);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "open up: path escapes from the app directory");

  // MkdirAllBeneath makes what is missing through a link inside, never out.
  ASSERT_EQ(symlink("d", In("ld").c_str()), 0);
  // ld points to d, so the new directories must appear under the real path d/x/y.
  ASSERT_TRUE(MkdirAllBeneath(root_.fd(), "ld/x/y").ok());
  struct stat st;
  EXPECT_EQ(lstat(In("d/x/y").c_str(), &st), 0);
  EXPECT_FALSE(MkdirAllBeneath(root_.fd(), "ld/z", true).ok());
  auto escaped = MkdirAllBeneath(root_.fd(), "slash/tmp/vennic-confined-never");
  ASSERT_FALSE(escaped.ok());
  EXPECT_EQ(escaped.error().Errno(), EXDEV);
  EXPECT_NE(lstat("/tmp/vennic-confined-never", &st), 0);

  // A tree with links in it goes without following them.
  ASSERT_EQ(symlink(dir_.c_str(), In("d/x/back").c_str()), 0);
  // The link "back" leads to the directory that holds the root and outside.txt; a removal that
  // followed it would delete both.
  ASSERT_TRUE(RemoveAllAt(root_.fd(), "d", "d").ok());
  EXPECT_NE(lstat(In("d").c_str(), &st), 0);
  EXPECT_EQ(Read(dir_ + "/outside.txt"), "outside");
}

}  // namespace
}  // namespace vennic
