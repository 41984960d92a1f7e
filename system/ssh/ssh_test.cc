/*
 * Tests the writer of the managed key block at three levels. ValidateKeys and MergeAuthorizedKeys
 * are compared on plain strings; Service is run through the WriteTest fixture against a real
 * temporary home, including links, FIFOs, a killed write and a full file system; and the fake
 * service is checked for what it records. Expected files are put together as outside lines, then
 * B, the keys and E, which is the order the merge writes.
 */
#include "system/ssh/ssh.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "system/ssh/testing/fake.h"
#include "testsupport/killed.h"
#include "testsupport/namespaces.h"

#include "system/ssh/testing/keys.h"
#include "testsupport/tempdir.h"

namespace vennic::ssh {
namespace {

// The first line of a key file without its line end.
std::string Key(const std::string& file) {
  std::string t = ReadText("testdata/keys/" + file);
  return t.substr(0, t.find('\n'));
}

// "type base64" of a key file: the key without its comment.
std::string Bare(const std::string& file) {
  // Cuts at the second space, so tests can attach another comment or options to the same key.
  std::string k = Key(file);
  return k.substr(0, k.find(' ', k.find(' ') + 1));
}

const std::string B = std::string(kBeginLine) + "\n";
const std::string E = std::string(kEndLine) + "\n";

TEST(ValidateKeys, AcceptsRealKeysAndNamesTheBadOne) {
  EXPECT_TRUE(ValidateKeys({}).ok());
  EXPECT_TRUE(ValidateKeys({Key("ed25519.pub"), "no-pty " + Key("rsa2048.pub"), Key("sk-ecdsa256-cert.pub")}).ok());
  // The bad key stands between two good ones, so the message has to name the one that failed, not
  // the first or the last.
  auto st = ValidateKeys({Key("ed25519.pub"), "ssh-ed25519 AAAAnot-a-key", Key("rsa2048.pub")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid ssh key \"ssh-ed25519 AAAAnot-a-key\": key body is not valid base64");
  // The tab and the quotes in the key must come out escaped, which keeps the message on one line.
  auto quoted = ValidateKeys({"bad\tkey \"x\""});
  ASSERT_FALSE(quoted.ok());
  EXPECT_TRUE(quoted.error().message().starts_with("invalid ssh key \"bad\\tkey \\\"x\\\"\": ")) << quoted.error().message();
}

TEST(MergeAuthorizedKeys, Cases) {
  std::string k1 = Key("ed25519.pub");
  std::string k2 = Key("ecdsa256.pub");
  std::string k0 = Key("rsa2048.pub");
  std::string p = Key("dsa.pub");
  struct Case {
    std::string name, present;
    std::vector<std::string> keys;
    std::string want;
  };
  // Lines outside the block are dropped when their key material equals that of a given key. For
  // lines that do not parse, that is the first two fields: "foo bar one" and the given "foo bar
  // two" both reduce to "foo bar", so the old line goes, while "foo baz" stays. In the case
  // without an end line the merge remains inside the block to the end of the text, which is why
  // "tail line" is lost. Kept lines retain their own blanks, as "# note  " shows.
  std::vector<Case> cases = {
      {"empty file", "", {k1, k2}, B + k1 + "\n" + k2 + "\n" + E},
      {"person's key kept, old block replaced, managed key with another comment dropped",
       p + "\n" + B + k0 + "\n" + E + Bare("ed25519.pub") + " other comment\n", {k1},
       p + "\n" + B + k1 + "\n" + E},
      {"same key behind options is the same key", "no-pty,command=\"ls\" " + Bare("ed25519.pub") + " x\n" + p + "\n",
       {k1}, p + "\n" + B + k1 + "\n" + E},
      {"a block without an end loses everything after it", p + "\n" + B + k0 + "\n" + "tail line\n", {k1},
       p + "\n" + B + k1 + "\n" + E},
      {"empty key list writes an empty block", p + "\n", {}, p + "\n" + B + E},
      {"only the first line of a key, blank keys left out", "", {k1 + "\n" + k2 + "\n", "  \n\t"},
       B + k1 + "\n" + E},
      {"blank lines outside the block go, lines keep their text", "\n  \n# note  \nfoo bar baz\n\n", {},
       "# note  \nfoo bar baz\n" + B + E},
      {"a block in the middle moves to the end", B + k0 + "\n" + E + p + "\n", {k0}, p + "\n" + B + k0 + "\n" + E},
      {"no final newline", p, {k1}, p + "\n" + B + k1 + "\n" + E},
      {"unparsable lines compare by their first two fields", "foo bar one\nfoo baz\n", {"foo bar two"},
       "foo baz\n" + B + "foo bar two\n" + E},
      {"keys are not de-duplicated among themselves", "", {k1, k1}, B + k1 + "\n" + k1 + "\n" + E},
      {"a certificate is not its plain key", Key("ed25519-cert.pub") + "\n", {k1},
       Key("ed25519-cert.pub") + "\n" + B + k1 + "\n" + E},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MergeAuthorizedKeys(c.present, c.keys), c.want) << c.name;
  }
  // Existing files are recognised by these markers. If their text changed, an old block would no
  // longer be found, and its lines would be carried over as somebody else's.
  EXPECT_EQ(kBeginLine.size(), 70u);
  EXPECT_EQ(kEndLine.size(), 25u);
}

class WriteTest : public ::testing::Test {
 protected:
  ConfinedDir Home() {
    auto h = ConfinedDir::Open(dir_);
    EXPECT_TRUE(h.ok());
    return std::move(*h);
  }
  mode_t Mode(const std::string& rel) {
    // lstat reports on a link itself rather than on its target, and the mask leaves the permission
    // bits without the file type.
    struct stat st;
    EXPECT_EQ(lstat((dir_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  testsupport::TempDir tmp_;
  // Initialised from tmp_, so it has to be declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(WriteTest, CreatesDirectoryAndFileThenMergesIntoThem) {
  Service svc;
  std::string k1 = Key("ed25519.pub");
  ASSERT_TRUE(svc.WriteAuthorizedKeys(Home(), "app1", {k1}).ok());
  EXPECT_EQ(ReadText(dir_ + "/.ssh/authorized_keys"), B + k1 + "\n" + E);
  EXPECT_EQ(Mode(".ssh"), 0755u);
  EXPECT_EQ(Mode(".ssh/authorized_keys"), 0644u);

  // A person's key and their own mode survive the next write.
  std::string p = Key("dsa.pub");
  { std::ofstream(dir_ + "/.ssh/authorized_keys", std::ios::app) << p << "\n"; }
  // Both modes are changed on purpose, with different outcomes: the file keeps 0600 because the
  // writer preserves it, while the directory is set back to 0755.
  ASSERT_EQ(chmod((dir_ + "/.ssh/authorized_keys").c_str(), 0600), 0);
  ASSERT_EQ(chmod((dir_ + "/.ssh").c_str(), 0700), 0);
  std::string k2 = Key("ecdsa256.pub");
  ASSERT_TRUE(svc.WriteAuthorizedKeys(Home(), "app1", {k2}).ok());
  // The person's key was appended after the block and now stands before it, since the block is
  // written last. The first key is gone because it lived inside the old block.
  EXPECT_EQ(ReadText(dir_ + "/.ssh/authorized_keys"), p + "\n" + B + k2 + "\n" + E);
  EXPECT_EQ(Mode(".ssh/authorized_keys"), 0600u);
  EXPECT_EQ(Mode(".ssh"), 0755u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir_ + "/.ssh' | grep -v '^authorized_keys$')\"").c_str()), 0);
}

// Every provisioning and reconcile rewrites the keys: one killed at its
// rename leaves its marked temporary file, which a later write removes once
// it is old enough to be no running write's; a tenant's file of such a name
// (it has no mark) stays.
TEST_F(WriteTest, AWriteKilledAtItsRenameIsClearedByALaterOne) {
  Service svc;
  const std::string k1 = Key("ed25519.pub"), k2 = Key("ecdsa256.pub");
  ASSERT_TRUE(svc.WriteAuthorizedKeys(Home(), "app1", {k1}).ok());
  // Looks like one of the writer's temporary files by name but was made by hand, so cleaning up by
  // name alone would delete it.
  const std::string tenants = dir_ + "/.ssh/.vennic-upload-aaaaaaaaaaaaaaaa";
  { std::ofstream(tenants) << "mine"; }
  ASSERT_EQ(vennic::testing::KilledAtRename([&] { (void)svc.WriteAuthorizedKeys(Home(), "app1", {k2}); }), "");
  // The old content is still in place because the new file takes over only at the rename.
  EXPECT_EQ(ReadText(dir_ + "/.ssh/authorized_keys"), B + k1 + "\n" + E);
  // Lists files with a temporary name, leaving out the tenant's, so the counts below concern the
  // writer's own.
  auto temps = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/.ssh")) {
      const std::string name = e.path().filename();
      if (IsTempName(name) && e.path() != tenants) out.push_back(e.path());
    }
    return out;
  };
  auto left = temps();
  ASSERT_EQ(left.size(), 1u);
  // The leftover is complete: the content was fully written before the rename was tried.
  EXPECT_EQ(ReadText(left[0]), B + k2 + "\n" + E);

  ASSERT_TRUE(svc.WriteAuthorizedKeys(Home(), "app1", {k2}).ok());
  EXPECT_EQ(temps(), left) << "a young one may be a running write's";
  struct timespec ts[2];
  // An hour back is well past the 60 seconds after which the writer takes a temporary file for a
  // dead one's.
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - 3600;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // The tenant's file is aged as well, so its survival cannot be put down to being young.
  for (const auto& p : {left[0], tenants}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  ASSERT_TRUE(svc.WriteAuthorizedKeys(Home(), "app1", {k1}).ok());
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(ReadText(tenants), "mine");
  EXPECT_EQ(ReadText(dir_ + "/.ssh/authorized_keys"), B + k1 + "\n" + E);
}

TEST_F(WriteTest, SSHMustBeADirectory) {
  ASSERT_EQ(mkdir((dir_ + "/elsewhere").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"plain file", [&] { std::ofstream(dir_ + "/.ssh") << "x"; }},
      {"link to a directory inside", [&] { ASSERT_EQ(symlink("elsewhere", (dir_ + "/.ssh").c_str()), 0); }},
      {"link to a directory outside", [&] { ASSERT_EQ(symlink("/tmp", (dir_ + "/.ssh").c_str()), 0); }},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file or link. On the first pass there is nothing to remove and
    // the failure is ignored.
    unlink((dir_ + "/.ssh").c_str());
    c.make();
    // Both links point at directories and are still refused, because the writer examines the link
    // itself.
    auto st = Service().WriteAuthorizedKeys(Home(), "app1", {Key("ed25519.pub")});
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), ".ssh must be a directory: .ssh") << c.name;
    EXPECT_TRUE(st.error().Is(ErrSSHNotDirectory));
  }
  // Still empty, so nothing was written through the link before the refusal.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir_ + "/elsewhere')\"").c_str()), 0);
}

TEST_F(WriteTest, AuthorizedKeysLinkLeadingOutIsRefused) {
  ASSERT_EQ(mkdir((dir_ + "/.ssh").c_str(), 0755), 0);
  // This path is a sibling of the home, not inside it, so the temporary directory does not cover
  // it and the test removes it at the end.
  std::string outside = dir_ + "-outside";
  { std::ofstream(outside) << "secret\n"; }
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/.ssh/authorized_keys").c_str()), 0);
  auto st = Service().WriteAuthorizedKeys(Home(), "app1", {Key("ed25519.pub")});
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(ReadText(outside), "secret\n");
  unlink(outside.c_str());
}

// The app owns authorized_keys: a FIFO (or a link to one) there must not
// hang the writer, nor an oversized file be read into memory. Each is
// refused and left as it was.
TEST_F(WriteTest, AuthorizedKeysMustBeABoundedRegularFile) {
  std::string ssh = dir_ + "/.ssh";
  std::string keys = ssh + "/authorized_keys";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string err;
  };
  // The lambdas run later, inside the loop, once ".ssh" has been made afresh.
  std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(keys.c_str(), 0644), 0); },
       "cannot read " + keys + ": not a regular file"},
      {"link to a fifo",
       [&] {
         ASSERT_EQ(mkfifo((ssh + "/pipe").c_str(), 0644), 0);
         ASSERT_EQ(symlink("pipe", keys.c_str()), 0);
       },
       "cannot read " + keys + ": not a regular file"},
      {"sparse file over the cap",
       [&] {
         { std::ofstream out(keys); }
         // 4 GiB by size against a cap of 4 MiB, yet sparse, so it takes almost no disk space.
         ASSERT_EQ(truncate(keys.c_str(), off_t{4} << 30), 0) << std::strerror(errno);
       },
       fmt::format("cannot read {}: larger than {} bytes", keys, kMaxAuthorizedKeysSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf '" + ssh + "'").c_str());
    ASSERT_EQ(mkdir(ssh.c_str(), 0755), 0);
    c.make();
    struct stat before;
    ASSERT_EQ(lstat(keys.c_str(), &before), 0);
    auto st = Service().WriteAuthorizedKeys(Home(), "app1", {Key("ed25519.pub")});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.err);
    struct stat after;
    ASSERT_EQ(lstat(keys.c_str(), &after), 0);
    // A replacement through a rename would show up as a new inode, so the same number and size
    // mean the entry was left alone. For the link case this is the link's own inode.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  // A file at the cap is still read.
  std::system(("rm -rf '" + ssh + "'").c_str());
  ASSERT_EQ(mkdir(ssh.c_str(), 0755), 0);
  { std::ofstream(keys) << std::string(kMaxAuthorizedKeysSize - 1, '#') << "\n"; }
  ASSERT_TRUE(Service().WriteAuthorizedKeys(Home(), "app1", {Key("ed25519.pub")}).ok());
  // The file was one comment line of exactly 4194304 bytes with its newline. The merge keeps that
  // line as it is, so the block starts right at that offset.
  EXPECT_EQ(ReadText(keys).substr(kMaxAuthorizedKeysSize), B + Key("ed25519.pub") + "\n" + E);
}

// A write that does not fit leaves the old file whole and no temporary file.
TEST_F(WriteTest, FullDiskKeepsTheOldFile) {
  // The small file system is mounted in a private mount namespace, so the rest of the machine does
  // not see it.
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    ASSERT_TRUE(testsupport::MountTmpfs(dir_, 64 * 1024).ok());
    Service svc;
    std::string k1 = Key("ed25519.pub");
    ASSERT_TRUE(svc.WriteAuthorizedKeys(Home(), "app1", {k1}).ok());
    std::string before = ReadText(dir_ + "/.ssh/authorized_keys");
    // Fill the file system, then ask for a block far larger than what is left.
    std::system(("dd if=/dev/zero of='" + dir_ + "/fill' bs=4k 2>/dev/null").c_str());
    // Repeated keys are not merged into one, so the block holds 400 lines. An RSA-2048 line is
    // roughly 380 bytes without its comment, about 152,000 in total, more than twice the whole 64
    // KiB file system.
    std::vector<std::string> many(400, Key("rsa2048.pub"));
    auto st = svc.WriteAuthorizedKeys(Home(), "app1", many);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Errno(), ENOSPC) << st.error().message();
    // The write fails on the temporary file, before the rename, so the old file is not touched.
    EXPECT_EQ(ReadText(dir_ + "/.ssh/authorized_keys"), before);
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + dir_ + "/.ssh' | grep -v '^authorized_keys$')\"").c_str()), 0);
  });
  // Where the system does not permit such a namespace the test is skipped rather than failed.
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace here: " << ns.error().message();
}

TEST(FakeService, RecordsEveryCall) {
  FakeService fake;
  testsupport::TempDir tmp;
  auto home = ConfinedDir::Open(tmp.path());
  ASSERT_TRUE(home.ok());
  ASSERT_TRUE(fake.WriteAuthorizedKeys(*home, "a1", {"k1", "k2"}).ok());
  fake.FailWith(Error::New("boom"));
  // The failing call is recorded too, which is why two calls are expected below.
  EXPECT_EQ(fake.WriteAuthorizedKeys(*home, "a2", {}).error().message(), "boom");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].home, tmp.path());
  EXPECT_EQ(calls[0].account, "a1");
  EXPECT_EQ(calls[0].keys, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(calls[1].account, "a2");
}

}  // namespace
}  // namespace vennic::ssh
