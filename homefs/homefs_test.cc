/*
 * Runs the path rules, the mode rule and the Service operations on real directories and checks
 * both the returned result and what is left on disk. The fixture HomeTest builds a subvolume "sub"
 * holding the home "home/app" and, next to it, a directory "outside" that no operation may reach.
 * Tests set up and inspect files with helpers of their own rather than through the Service, so a
 * fault there cannot hide itself. Some need mounts or btrfs tools and skip themselves when these
 * are not to be had. The umask, the TZ variable and the thread's file-system ids are changed along
 * the way, and each such test confines or restores its change.
 */
#include "homefs/homefs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "base/quote.h"
#include "homefs/testing/trees.h"
#include "testsupport/killed.h"
#include "testsupport/tempdir.h"

namespace vennic::homefs {
namespace {

using testing::GetFile;
using testing::PutFile;
using testing::Sh;

// The error each Service here is built with. Is(kInvalid) tells a refusal from a system error, and
// the refusals' messages begin with its text.
const Error kInvalid = Error::Shared("invalid request");

// Looks at a link itself and keeps the set-id and sticky bits. The value for a missing file has
// bits outside 07777, so it equals no real mode.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// A dangling link counts as existing here, while Service::FileExists says it does not. That lets
// the tests see whether a link itself was removed.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Names beginning with the temporary prefix anywhere under dir.
std::vector<std::string> TempNames(const std::string& dir) {
  std::vector<std::string> out;
  // Covers the whole tree below dir but does not enter linked directories, which is the iterator's
  // default.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path());
  }
  return out;
}

// Gives each test a fresh tree and a Service, so no test sees another's files.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Join("sub/home/app"));
    std::filesystem::create_directories(tmp_.Join("outside"));
    // Known content outside the subvolume: a read that escapes would return it, and a write that
    // escapes would change it.
    PutFile(tmp_.Join("outside/secret"), "top secret");
  }
  std::string Home(std::string_view rel = "") const {
    return rel.empty() ? tmp_.Join("sub/home/app") : tmp_.Join("sub/home/app/") + std::string(rel);
  }

  // Must stay the first member: dir_ is initialised from it, and members are initialised in the
  // order they are declared.
  testsupport::TempDir tmp_;
  // The subvolume is a plain directory here; the home is two levels below it, so a link can be
  // planted at either level.
  Dir dir_{tmp_.Join("sub"), "home/app"};
  Service svc_{kInvalid};
};

// Checks SafeRel alone, with no home on disk, as the rules work on the text only.
TEST(PathRules, Table) {
  Service svc(kInvalid);
  struct Case {
    std::string in;
    std::string clean;  // when accepted
    std::string err;    // when refused
  };
  // ".sshkeys" and ".configs/x" show that a managed name must match a whole element, and
  // "src/.ssh" that it counts only at the top. The cases with a NUL give their length, as the
  // string would otherwise end before it.
  const Case cases[] = {
      {"a\\b.txt", "a/b.txt", ""},
      {"  notes.txt \t", "notes.txt", ""},
      {"a//./b/", "a/b", ""},
      {".sshkeys", ".sshkeys", ""},
      {"src/.ssh", "src/.ssh", ""},
      {".configs/x", ".configs/x", ""},
      {"", "", "invalid request: path must be relative to the app directory, got \"\""},
      {"   ", "", "invalid request: path must be relative to the app directory, got \"   \""},
      {"/etc/passwd", "",
       "invalid request: path must be relative to the app directory, got \"/etc/passwd\""},
      {"\\etc", "", "invalid request: path must be relative to the app directory, got \"\\\\etc\""},
      {"a/../b", "", "invalid request: path must not leave the app directory, got \"a/../b\""},
      {"..", "", "invalid request: path must not leave the app directory, got \"..\""},
      {"a\\..\\b", "",
       "invalid request: path must not leave the app directory, got \"a\\\\..\\\\b\""},
      {".", "", "invalid request: invalid path \".\""},
      {"./", "", "invalid request: invalid path \"./\""},
      {".ssh", "", "invalid request: \".ssh\" is managed by vennic"},
      {".ssh/authorized_keys", "",
       "invalid request: \".ssh/authorized_keys\" is managed by vennic"},
      {"./.vennic/state", "", "invalid request: \"./.vennic/state\" is managed by vennic"},
      {".config", "", "invalid request: \".config\" is managed by vennic"},
      {".local/share/x", "", "invalid request: \".local/share/x\" is managed by vennic"},
      {".cache/pip", "", "invalid request: \".cache/pip\" is managed by vennic"},
      {".vennic-upload-0011223344556677", "",
       "invalid request: \".vennic-upload-0011223344556677\" is reserved"},
      {"deep/dir/.vennic-upload-x", "", "invalid request: \"deep/dir/.vennic-upload-x\" is reserved"},
      {std::string("..\0", 3), "", "invalid request: invalid path \"..\\x00\""},
      {std::string("a\0b", 3), "", "invalid request: invalid path \"a\\x00b\""},
  };
  for (const auto& c : cases) {
    auto r = svc.SafeRel(c.in);
    // An empty err marks a path that must be accepted.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.clean) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      // The message alone would not show that the error wraps the one the Service was given.
      EXPECT_TRUE(r.error().Is(kInvalid)) << c.in;
    }
  }
}

TEST(ModeRule, Table) {
  // 04755 loses its set-id bit and 01777 its sticky bit and the group and other write bits, so
  // both end as 0755. 0400 gains owner write and becomes 0600.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0644},     {0777, 0755},  {0666, 0644},  {0100, 0700},
      {0070, 0650},  {04755, 0755}, {01777, 0755}, {0400, 0600},
  };
  // The failing input is printed in octal, as it stands in the table.
  for (auto [in, want] : cases) EXPECT_EQ(ApplyModeRule(in), want) << std::oct << in;
}

TEST(HiddenRule, Table) {
  // "targets" against "target" shows that names are compared whole, "a/node_modules/x" that any
  // depth counts, and "vendor/" that a trailing slash does not matter.
  const std::pair<const char*, bool> cases[] = {
      {"src", false},          {"src/main.go", false}, {".env", true},
      {".ssh", true},          {".ssh/", true},        {"node_modules", true},
      {"a/node_modules/x", true}, {"target", true},    {"targets", false},
      {"web/.git/HEAD", true}, {"venv", true},         {"__pycache__/x.pyc", true},
      {"vendor/", true},
  };
  for (auto [in, hidden] : cases) EXPECT_EQ(IsHidden(in), hidden) << in;
}

TEST_F(HomeTest, WriteModesTempNamesAndParents) {
  // Under 077 a new file asked to be 0644 would get 0600, so the modes expected below hold only if
  // the write sets them after opening. The umask belongs to the whole process and is put back
  // afterwards.
  mode_t old = ::umask(077);
  ASSERT_TRUE(svc_.WriteFile(dir_, "plain.txt", "a", 0).ok());
  ASSERT_TRUE(svc_.WriteFile(dir_, "run.sh", "b", 0777).ok());
  ::umask(022);
  // Creates two levels of parents. Their mode is checked as 0755, while the 0600 asked for is the
  // file's.
  ASSERT_TRUE(svc_.WriteFile(dir_, "x/y/deep.txt", "c", 0600).ok());
  ::umask(old);
  EXPECT_EQ(ModeOf(Home("plain.txt")), 0644u);
  EXPECT_EQ(ModeOf(Home("run.sh")), 0755u);
  EXPECT_EQ(ModeOf(Home("x")), 0755u);
  EXPECT_EQ(ModeOf(Home("x/y")), 0755u);
  EXPECT_EQ(GetFile(Home("x/y/deep.txt")), "c");
  // Searches the whole temporary tree, not just the home, so a temporary file left in a wrong
  // place shows too.
  EXPECT_TRUE(TempNames(tmp_.path()).empty());

  // Replacing keeps no trace of the old content and no temporary name.
  ASSERT_TRUE(svc_.WriteFile(dir_, "plain.txt", "new", 0).ok());
  // The second write finds the name taken and goes through the temporary name and the rename,
  // unlike the first.
  EXPECT_EQ(GetFile(Home("plain.txt")), "new");
  auto read = svc_.ReadFile(dir_, "plain.txt");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "new");
  EXPECT_TRUE(TempNames(tmp_.path()).empty());
}

// Until its content is complete a write has no name in the directory, so a
// reader never meets a part and a write cut off leaves nothing behind.
TEST_F(HomeTest, AWriteInProgressHasNoName) {
  PutFile(Home("old.txt"), "old");
  // Delivers one byte on each of its first two calls and fails on the third. The look at the
  // directory happens in the second call, when the first byte has already been handed to the
  // writer.
  struct Peeking : Reader {
    std::function<void()> peek;
    int calls = 0;
    Result<size_t> Read(std::span<char> buf) override {
      if (++calls == 2) peek();
      if (calls > 2) return Error::New("the upload was cut off");
      buf[0] = 'x';
      return size_t{1};
    }
  };
  // One name is free and one is taken; neither may show the new content before the end.
  for (std::string name : {"new.txt", "old.txt"}) {
    SCOPED_TRACE(name);
    Peeking in;
    std::vector<std::string> seen;
    in.peek = [&] {
      for (auto& e : std::filesystem::directory_iterator(Home())) seen.push_back(e.path());
    };
    auto st = svc_.WriteFileFrom(dir_, name, in, 0);
    ASSERT_FALSE(st.ok());
    // The reader's own error must come through unchanged, without a prefix or a refusal around it.
    EXPECT_EQ(st.error().message(), "the upload was cut off");
    // In both rounds the old file is all there is to see. This holds on a file system with unnamed
    // files; one without them would show the temporary name as well.
    EXPECT_EQ(seen, std::vector<std::string>{Home("old.txt")});
    EXPECT_EQ(GetFile(Home("old.txt")), "old");
    EXPECT_FALSE(Exists(Home("new.txt")));
  }
  // A directory in the way refuses the write and keeps no temporary name.
  std::filesystem::create_directories(Home("taken/inner"));
  // The directory makes the link fail with EEXIST, so the write takes a temporary name; the rename
  // onto the directory then fails, and the name must be removed again.
  EXPECT_FALSE(svc_.WriteFile(dir_, "taken", "x", 0).ok());
  EXPECT_TRUE(std::filesystem::is_directory(Home("taken/inner")));
  EXPECT_TRUE(TempNames(tmp_.path()).empty());
}

TEST_F(HomeTest, OpenRootCreatesTheHome) {
  // Removes the parent too, so that two levels have to be made.
  std::filesystem::remove_all(tmp_.Join("sub/home"));
  auto root = svc_.OpenRoot(dir_);
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(ModeOf(tmp_.Join("sub/home")), 0755u);
  EXPECT_EQ(ModeOf(Home()), 0755u);
}

TEST_F(HomeTest, RefusedPathsTouchNothing) {
  EXPECT_FALSE(svc_.WriteFile(dir_, "/etc/passwd-test", "x", 0).ok());
  // Looks at the real root of the host: an absolute path must not be used as given.
  EXPECT_FALSE(Exists("/etc/passwd-test"));
  EXPECT_FALSE(svc_.WriteFile(dir_, ".ssh/authorized_keys", "x", 0).ok());
  // The refusal must come before the parent directory is made, or an empty ".ssh" would be left
  // behind.
  EXPECT_FALSE(Exists(Home(".ssh")));
  EXPECT_FALSE(svc_.MakeDir(dir_, "a/../b").ok());
  // Resolving "a/../b" to "b" would have made this directory; the path is refused instead.
  EXPECT_FALSE(Exists(Home("b")));
  EXPECT_FALSE(svc_.FileExists(dir_, ".ssh"));
}

// Drops the value of a result and keeps its error, so that reads and stats fit the same table as
// operations that return a Status.
template <typename T>
Status Outcome(const Result<T>& r) {
  if (r.ok()) return Ok();
  return r.error();
}

// The whole tree under dir: each entry's kind, mode and content (or link
// target), to see that an operation changed nothing anywhere.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string p = e.path();
    std::string what = fmt::format("{:o}", ModeOf(p));
    // Links are tested first, because is_regular_file and is_directory follow them and would
    // describe the target.
    if (e.is_symlink()) {
      what += " -> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      what += " " + GetFile(p);
    } else if (e.is_directory()) {
      what += " dir";
    }
    // The key is the path without dir, so a difference is easy to read in a failure.
    out[p.substr(dir.size())] = what;
  }
  return out;
}

// A NUL byte would cut a name short after the path rules had passed it
// ("..\0" reaching the system calls as ".."): every operation refuses it
// before touching the disk, inside the home or beside it.
TEST_F(HomeTest, NulBytesAreRefusedEverywhere) {
  using namespace std::string_literals;
  // Each of these gives a shortened name something real to hit: "sub/..", "nulkeep/.." and
  // "keep.txt" all exist, and the files beside the home would suffer from "..".
  PutFile(Home("keep.txt"), "keep");
  PutFile(Home("nulkeep/inner.txt"), "inner");
  PutFile(Home("sub/x"), "x");
  PutFile(Home(".vennic/state"), "state");
  PutFile(tmp_.Join("sub/home/sibling/keep"), "sibling");
  PutFile(tmp_.Join("sub/home/beside.txt"), "beside");
  // The s suffix keeps the NUL in the string; a plain literal would end there and test a different
  // path. "sub\0/x", for example, would reach a system call as "sub".
  const std::string names[] = {"..\0"s,        ".\0"s,       "sub/..\0"s, "nulkeep/..\0"s,
                               ".ssh\0"s,      ".vennic\0"s, "a\0b"s,     "keep.txt\0"s,
                               "\0"s,          "sub\0/x"s,   "\0/etc/passwd"s};
  struct Op {
    const char* name;
    std::function<Status(const std::string&)> run;
  };
  // In the two move entries the other path is a good one, so a refusal can come only from the name
  // under test.
  const Op ops[] = {
      {"read", [&](const std::string& p) { return Outcome(svc_.ReadFile(dir_, p)); }},
      {"read max", [&](const std::string& p) { return Outcome(svc_.ReadFileMax(dir_, p, 100)); }},
      {"write", [&](const std::string& p) { return svc_.WriteFile(dir_, p, "x", 0); }},
      {"upload",
       [&](const std::string& p) {
         StringReader in("x");
         return svc_.WriteFileFrom(dir_, p, in, 0);
       }},
      {"delete", [&](const std::string& p) { return svc_.DeleteFile(dir_, p); }},
      {"move from", [&](const std::string& p) { return svc_.MoveFile(dir_, p, "moved"); }},
      {"move to", [&](const std::string& p) { return svc_.MoveFile(dir_, "keep.txt", p); }},
      {"mkdir", [&](const std::string& p) { return svc_.MakeDir(dir_, p); }},
      {"stat", [&](const std::string& p) { return Outcome(svc_.StatFile(dir_, p)); }},
      {"list", [&](const std::string& p) { return Outcome(svc_.ListFiles(dir_, p)); }},
  };
  // Taken once, after the seeding; each operation must leave the tree equal to it.
  const auto before = Tree(tmp_.path());
  for (const auto& op : ops) {
    for (const auto& n : names) {
      SCOPED_TRACE(fmt::format("{} {}", op.name, Quote(n)));
      Status st = op.run(n);
      ASSERT_FALSE(st.ok());
      // The same message for each operation shows that the NUL check comes before the other path
      // rules and before ListFiles treats a path as the home.
      EXPECT_EQ(st.error().message(), "invalid request: invalid path " + Quote(n));
      EXPECT_TRUE(st.error().Is(kInvalid));
      EXPECT_FALSE(svc_.FileExists(dir_, n));
      // Compared after each call and not at the end, so a change is pinned to one operation and
      // one name. ASSERT stops there, as later comparisons would fail for the same reason.
      ASSERT_EQ(Tree(tmp_.path()), before);
    }
  }
}

// Links planted in the home: those leading out fail every operation and
// never touch what is outside; those staying inside are followed.
TEST_F(HomeTest, LinksStayInside) {
  std::filesystem::create_symlink(tmp_.Join("outside"), Home("abs"));
  // Relative to the home's directory: three steps up lead from sub/home/app to the temporary
  // directory, then into "outside".
  std::filesystem::create_symlink("../../../outside", Home("rel"));
  std::filesystem::create_directories(Home("real"));
  PutFile(Home("real/f.txt"), "inside");
  std::filesystem::create_symlink("real", Home("in"));
  // The target climbs out of "real" but not out of the home, so it must still be followed.
  std::filesystem::create_symlink("../real/f.txt", Home("real/../real/up"));

  auto ok = svc_.ReadFile(dir_, "in/f.txt");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(*ok, "inside");
  auto up = svc_.ReadFile(dir_, "real/up");
  ASSERT_TRUE(up.ok()) << up.error().message();
  EXPECT_EQ(*up, "inside");
  // A linked directory on the way is followed for writes too, so the file lands in "real".
  EXPECT_TRUE(svc_.WriteFile(dir_, "in/g.txt", "g", 0).ok());
  EXPECT_EQ(GetFile(Home("real/g.txt")), "g");

  for (std::string link : {"abs", "rel"}) {
    SCOPED_TRACE(link);
    auto r = svc_.ReadFile(dir_, link + "/secret");
    ASSERT_FALSE(r.ok());
    // The path itself is well formed, so this is not a refusal by the path rules. EXDEV is what
    // the confined lookup gives when a link leads out of its root.
    EXPECT_FALSE(r.error().Is(kInvalid));
    EXPECT_EQ(r.error().Errno(), EXDEV) << r.error().message();
    EXPECT_FALSE(svc_.FileExists(dir_, link + "/secret"));
    EXPECT_FALSE(svc_.StatFile(dir_, link).ok());
    EXPECT_FALSE(svc_.ListFiles(dir_, link).ok());
    EXPECT_FALSE(svc_.WriteFile(dir_, link + "/planted", "x", 0).ok());
    EXPECT_FALSE(svc_.MakeDir(dir_, link + "/newdir").ok());
    // Both ends of a move are tried: carrying a file out through the link, and in the next call
    // bringing one in.
    EXPECT_FALSE(svc_.MoveFile(dir_, "real/f.txt", link + "/moved").ok());
    EXPECT_FALSE(svc_.MoveFile(dir_, link + "/secret", "stolen").ok());
    EXPECT_FALSE(svc_.DeleteFile(dir_, link + "/secret").ok());
  }
  EXPECT_EQ(GetFile(tmp_.Join("outside/secret")), "top secret");
  EXPECT_FALSE(Exists(tmp_.Join("outside/planted")));
  EXPECT_FALSE(Exists(tmp_.Join("outside/newdir")));
  EXPECT_FALSE(Exists(tmp_.Join("outside/moved")));
  // The failed move must not have cost the source its file.
  EXPECT_TRUE(Exists(Home("real/f.txt")));

  // Deleting a link removes the link, never what it points at.
  ASSERT_TRUE(svc_.DeleteFile(dir_, "abs").ok());
  // The link is the last element here and so is removed itself; above, the same link was on the
  // way to a file and made the delete fail.
  EXPECT_FALSE(Exists(Home("abs")));
  EXPECT_EQ(GetFile(tmp_.Join("outside/secret")), "top secret");
  // Writing onto a link replaces the link, not its target.
  ASSERT_TRUE(svc_.WriteFile(dir_, "rel", "file now", 0).ok());
  // "rel" was a link to a directory outside. It is now a regular file in the home, and the check
  // below shows the directory still there.
  EXPECT_EQ(GetFile(Home("rel")), "file now");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.Join("outside")));
}

// A link put in place of the home (or of a directory above it inside the
// subvolume) is refused even when it points somewhere harmless-looking.
TEST_F(HomeTest, LinkedHomeIsRefused) {
  // Each case replaces the home, or the directory above it, with a link.
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"home/app -> outside",
       [&] {
         std::filesystem::remove_all(Home());
         std::filesystem::create_symlink(tmp_.Join("outside"), Home());
       }},
      {"home/app -> sibling inside the subvolume",
       [&] {
         // This link stays inside the subvolume, so staying beneath it is not enough; only the ban
         // on links in the home's own path refuses it.
         std::filesystem::remove_all(Home());
         std::filesystem::create_directories(tmp_.Join("sub/other"));
         std::filesystem::create_symlink("../other", Home());
       }},
      {"home -> outside",
       [&] {
         std::filesystem::remove_all(tmp_.Join("sub/home"));
         // The home would exist behind this link, so following it would find a usable directory.
         std::filesystem::create_directories(tmp_.Join("outside/app"));
         std::filesystem::create_symlink(tmp_.Join("outside"), tmp_.Join("sub/home"));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh subvolume, as the one before it has replaced part of the tree.
    std::filesystem::remove_all(tmp_.Join("sub"));
    std::filesystem::create_directories(tmp_.Join("sub/home/app"));
    c.plant();
    auto root = svc_.OpenRoot(dir_);
    ASSERT_FALSE(root.ok());
    // ELOOP says that a link was met where none is allowed, in contrast to the EXDEV of a link
    // that leads out.
    EXPECT_EQ(root.error().Errno(), ELOOP) << root.error().message();
    EXPECT_FALSE(svc_.WriteFile(dir_, "planted", "x", 0).ok());
    // In the first case "secret" does exist behind the link, so a read that followed it would
    // succeed.
    EXPECT_FALSE(svc_.ReadFile(dir_, "secret").ok());
    EXPECT_FALSE(svc_.ListFiles(dir_, "").ok());
  }
  EXPECT_FALSE(Exists(tmp_.Join("outside/planted")));
  EXPECT_FALSE(Exists(tmp_.Join("outside/app/planted")));
  EXPECT_FALSE(Exists(tmp_.Join("sub/other/planted")));
}

// A FIFO or device in place of a file is refused at once; nothing blocks.
TEST_F(HomeTest, SpecialFilesAreNotRead) {
  ASSERT_EQ(::mkfifo(Home("pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(Home("pipe.txt").c_str(), 0644), 0);
  // Making a device needs privileges, so the case joins the list only when this worked. Reading
  // such a device to its end would never finish.
  bool have_dev = ::mknod(Home("zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;
  std::filesystem::create_symlink("pipe", Home("to-pipe"));
  // "to-pipe" reaches the FIFO through a link, and "pipe.txt" shows that an extension does not
  // make a file readable.
  std::vector<std::string> names = {"pipe", "pipe.txt", "to-pipe"};
  if (have_dev) names.push_back("zero");
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto r = svc_.ReadFile(dir_, n);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid request: " + n + " is not a regular file");
    EXPECT_TRUE(r.error().Is(kInvalid));
    // The capped read goes through the same check, so type is judged before size.
    auto m = svc_.ReadFileMax(dir_, n, 10);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "invalid request: " + n + " is not a regular file");
  }
  // Looking at a FIFO is allowed: it counts as a file, and sniffing gives the general type without
  // blocking.
  auto st = svc_.StatFile(dir_, "pipe");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->type, "file");
  EXPECT_EQ(st->mime, "application/octet-stream");
  // "." cleans to nothing and is refused by the path rules, before any file is looked at.
  EXPECT_TRUE(svc_.ReadFile(dir_, ".").error().Is(kInvalid));
  // "sub" is the subvolume's name outside the home; inside the home nothing is called that, hence
  // ENOENT.
  auto d = svc_.ReadFile(dir_, "sub");
  EXPECT_EQ(d.error().Errno(), ENOENT);
  std::filesystem::create_directories(Home("adir"));
  // A directory gets the same refusal as a FIFO.
  EXPECT_EQ(svc_.ReadFile(dir_, "adir").error().message(),
            "invalid request: adir is not a regular file");
}

// The stream opens what ReadFile reads and refuses what it refuses, with the
// same errors.
TEST_F(HomeTest, OpenFileAgreesWithReadFile) {
  // 204803 bytes are 50 buffers of 4096 and 3 bytes more, so the last read of the stream is a
  // short one.
  std::string big(200 * 1024 + 3, '\0');
  // As 31 is odd, the formula runs through all 256 byte values, zero included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
  PutFile(Home("big.bin"), big);
  PutFile(Home("empty"), "");
  std::filesystem::create_directories(Home("adir"));
  std::filesystem::create_symlink("big.bin", Home("to-big"));
  std::filesystem::create_symlink(tmp_.Join("outside"), Home("abs"));
  ASSERT_EQ(::mkfifo(Home("pipe").c_str(), 0644), 0);
  // The first three open. The others fail in different ways: not a regular file, a link leading
  // out, a path the rules refuse, a missing file.
  for (std::string path : {"big.bin", "./to-big", "empty", "adir", "pipe", "abs/secret", "../outside/secret",
                           ".ssh/x", "missing", "."}) {
    SCOPED_TRACE(path);
    auto whole = svc_.ReadFile(dir_, path);
    auto f = svc_.OpenFile(dir_, path);
    ASSERT_EQ(f.ok(), whole.ok());
    if (!whole.ok()) {
      // Message, refusal and errno must all agree, so a caller may switch between the two without
      // changing how it handles errors.
      EXPECT_EQ(f.error().message(), whole.error().message());
      EXPECT_EQ(f.error().Is(kInvalid), whole.error().Is(kInvalid));
      EXPECT_EQ(f.error().Errno(), whole.error().Errno());
      continue;
    }
    std::string got;
    char buf[4096];
    for (;;) {
      auto n = f->Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().message();
      // Zero is the end of the file. The empty file gets here on its first read.
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, *whole);
  }
}

TEST_F(HomeTest, ReadCaps) {
  PutFile(Home("ten"), "0123456789");
  // The cap is inclusive: 10 bytes pass a cap of 10, and the next call refuses them at 9. The "./"
  // disappears from the message, which names the cleaned path.
  auto exact = svc_.ReadFileMax(dir_, "./ten", 10);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "0123456789");
  auto over = svc_.ReadFileMax(dir_, "./ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "invalid request: ten is larger than 9 bytes");
  auto root = svc_.OpenRoot(dir_);
  ASSERT_TRUE(root.ok());
  // ReadCapped takes a handle opened once, which serves for the next read as well.
  auto capped = svc_.ReadCapped(root->get(), "ten", 100);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped, "0123456789");
  // Here the directory "log" is missing already; the error is still a plain ENOENT.
  auto missing = svc_.ReadCapped(root->get(), "log/state", 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
}

TEST_F(HomeTest, Exists) {
  PutFile(Home("f"), "x");
  std::filesystem::create_symlink("f", Home("good"));
  // A link counts by its target, so this one does not exist while "good" does.
  std::filesystem::create_symlink("nowhere", Home("dangling"));
  EXPECT_TRUE(svc_.FileExists(dir_, "f"));
  EXPECT_TRUE(svc_.FileExists(dir_, "good"));
  EXPECT_FALSE(svc_.FileExists(dir_, "dangling"));
  EXPECT_FALSE(svc_.FileExists(dir_, "missing"));
  EXPECT_FALSE(svc_.FileExists(dir_, "/f"));
  // The subvolume itself is missing, so the home cannot be opened, and that too reads as false.
  EXPECT_FALSE(svc_.FileExists(Dir{tmp_.Join("nope"), "home/app"}, "f"));
}

TEST_F(HomeTest, DeleteMoveMakeDir) {
  PutFile(Home("tree/a/b/c.txt"), "c");
  PutFile(Home("tree/d.txt"), "d");
  // Deleting is done when nothing is there, whether a parent or just the last element is missing.
  EXPECT_TRUE(svc_.DeleteFile(dir_, "missing/too").ok());
  EXPECT_TRUE(svc_.DeleteFile(dir_, "missing").ok());
  ASSERT_TRUE(svc_.DeleteFile(dir_, "tree").ok());
  EXPECT_FALSE(Exists(Home("tree")));

  PutFile(Home("one.txt"), "1");
  PutFile(Home("two.txt"), "2");
  // The leading space is trimmed for the lookup, so the clash is found, but the message quotes the
  // target as given and therefore shows two spaces.
  auto clash = svc_.MoveFile(dir_, "one.txt", " two.txt");
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().message(), "cannot move to  two.txt: a file already exists there");
  // A clash is a plain error, not one that wraps the Service's refusal.
  EXPECT_FALSE(clash.error().Is(kInvalid));
  EXPECT_EQ(GetFile(Home("one.txt")), "1");
  EXPECT_EQ(GetFile(Home("two.txt")), "2");

  // The target's parents do not exist yet; the move makes them.
  ASSERT_TRUE(svc_.MoveFile(dir_, "one.txt", "new/place/one.txt").ok());
  EXPECT_EQ(GetFile(Home("new/place/one.txt")), "1");
  EXPECT_EQ(ModeOf(Home("new/place")), 0755u);
  EXPECT_FALSE(Exists(Home("one.txt")));

  auto gone = svc_.MoveFile(dir_, "absent.txt", "elsewhere.txt");
  // A missing source fails, unlike a missing file to delete.
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Errno(), ENOENT);
  EXPECT_TRUE(svc_.MoveFile(dir_, "two.txt", ".ssh/x").error().Is(kInvalid));

  ASSERT_TRUE(svc_.MakeDir(dir_, "m/n/o").ok());
  EXPECT_EQ(ModeOf(Home("m/n/o")), 0755u);
  // The trailing slash is cleaned away for the lookup but stays in the message.
  auto again = svc_.MakeDir(dir_, "m/n/");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "invalid request: m/n/ already exists");
}

// The walk's steps on a small tree: names in order, a directory before its
// contents and its leaving after them; it enters only what it is told to.
TEST_F(HomeTest, TreeWalkOrder) {
  // Made out of order, so the order seen below must come from the walk.
  PutFile(Home("c/y/z"), "z");
  PutFile(Home("a/x"), "x");
  PutFile(Home("b"), "b");
  std::filesystem::create_directories(Home("skipped/inner"));
  UniqueFd root(::open(Home().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeWalk walk(root.get(), "home");
  std::vector<std::string> seen;
  for (;;) {
    auto step = walk.Next();
    ASSERT_TRUE(step.ok()) << step.error().message();
    if (*step == TreeWalk::Step::kEnd) break;
    // A leave step has no entry to look up, so it is handled before the fstatat below.
    if (*step == TreeWalk::Step::kLeave) {
      seen.push_back("leave " + walk.path());
      continue;
    }
    seen.push_back(walk.path() + " at " + std::to_string(walk.depth()));
    struct stat st {};
    ASSERT_EQ(::fstatat(walk.dir(), walk.name().c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    // "skipped" is reported but not entered, so neither its content nor a leave step for it may
    // follow.
    if (S_ISDIR(st.st_mode) && walk.name() != "skipped") {
      ASSERT_TRUE(walk.Descend(UniqueFd(::openat(walk.dir(), walk.name().c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC)))
                      .ok());
    }
  }
  // Entries of the starting directory are at depth 0. Files get no leave step, and there is none
  // for the start itself.
  EXPECT_EQ(seen, (std::vector<std::string>{"a at 0", "a/x at 1", "leave a", "b at 0", "c at 0",
                                            "c/y at 1", "c/y/z at 2", "leave c/y", "leave c",
                                            "skipped at 0"}));
}

// A level the walk let go of is opened again only if it is the directory it
// entered: one moved meanwhile ends the walk instead of leading elsewhere.
TEST_F(HomeTest, TreeWalkRefusesAMovedLevel) {
  // Three times the window, so that the walk has let go of upper levels by the time it reaches the
  // bottom.
  const int depth = static_cast<int>(TreeWalk::kWalkWindow) * 3;
  testing::MakeDeepTree(Home("chain"), depth);
  UniqueFd root(::open(Home("chain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TreeWalk walk(root.get(), "chain", "chain");
  bool moved = false;
  Status failed = Ok();
  for (;;) {
    auto step = walk.Next();
    // The failure has to come from Next, on the way back up; a walk that reached its end would
    // leave failed at Ok and fail the check below.
    if (!step.ok()) {
      failed = step.error();
      break;
    }
    if (*step == TreeWalk::Step::kEnd) break;
    if (*step == TreeWalk::Step::kEntry && walk.name() == "d") {
      ASSERT_TRUE(walk.Descend(UniqueFd(::openat(walk.dir(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC))).ok());
    } else if (*step == TreeWalk::Step::kEntry && walk.name() == "f" && !moved) {
      // At the bottom: move the chain below its second level aside.
      ASSERT_EQ(::rename(Home("chain/d/d").c_str(), Home("aside").c_str()), 0);
      moved = true;
    }
  }
  // Makes sure the bottom was reached, as a failure before the move would prove nothing.
  ASSERT_TRUE(moved);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "open chain/d: the directory moved while it was walked");
}

// A tree 100,000 levels deep is deleted whole, with a few descriptors open.
TEST_F(HomeTest, DeleteDeepTree) {
  const std::string mnt = Home("deep");
  // The tree is built on a mount of its own, which is simply detached at the end. Without the
  // means to mount, the test skips.
  if (auto why = testing::MountTmpfs(mnt); !why.empty()) GTEST_SKIP() << why;
  testing::MakeDeepTree(mnt + "/tree", 100000);
  {
    // With at most 40 descriptors, a delete that kept one open for each of the 100000 levels would
    // fail. The cap ends with this block.
    testing::FdCap cap(40);
    auto st = svc_.DeleteFile(dir_, "deep/tree");
    // The path in an error may be as long as the tree is deep, so only the start of the message is
    // printed.
    ASSERT_TRUE(st.ok()) << st.error().message().substr(0, 300);
  }
  EXPECT_FALSE(Exists(mnt + "/tree"));
  ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(HomeTest, StatFile) {
  std::filesystem::create_directories(Home("site"));
  PutFile(Home("site/index.html"), "<p>hi</p>");
  PutFile(Home("README"), "just some words\n");
  // The explicit length keeps the leading NUL in the content, which a plain literal would end at.
  PutFile(Home("blob"), std::string("\x00\x01\x02", 3));
  PutFile(Home("page.HTM"), "x");
  PutFile(Home("pic"), GetFile("testdata/sniff/png"));
  // "page.HTM" holds no HTML, so its type comes from the extension, whatever its case. "README",
  // "blob" and "pic" have none and are judged by their first bytes.
  struct Case {
    std::string path, type, mime;
    int64_t size;
  } cases[] = {
      {"site", "dir", "", 0},
      {"site/index.html", "file", "text/html; charset=utf-8", 9},
      {"page.HTM", "file", "text/html; charset=utf-8", 1},
      {"README", "file", "text/plain", 16},
      {"blob", "file", "application/octet-stream", 3},
      {"pic", "file", "image/png", 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = svc_.StatFile(dir_, c.path);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(st->path, c.path);
    EXPECT_EQ(st->type, c.type);
    EXPECT_EQ(st->size, c.size);
    EXPECT_EQ(st->mime, c.mime);
  }
  auto json = ToJSON(*svc_.StatFile(dir_, "site"));
  // For a directory the key is left out altogether, not written as an empty string.
  EXPECT_FALSE(json.contains("mime"));
  EXPECT_EQ(svc_.StatFile(dir_, "nothing").error().Errno(), ENOENT);
}

TEST_F(HomeTest, UnopenableFileSniffsAsOctetStream) {
  // With mode 0, only a privileged thread can open the file.
  PutFile(Home("locked"), "plain words", 0);
  ::chmod(tmp_.path().c_str(), 0755);
  // A placeholder, replaced by the thread; if that never happened, the check after the join would
  // fail and say so.
  Result<FileInfo> st = Error::New("not run");
  // Without root's file-system privileges (this thread only) the file can
  // be looked at but not opened.
  std::thread t([&] {
    ::syscall(SYS_setfsuid, 65534);
    ::syscall(SYS_setfsgid, 65534);
    // The home is reached with ordinary rights here, which is why the temporary directory was
    // opened to others above.
    st = svc_.StatFile(dir_, "locked");
  });
  t.join();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->mime, "application/octet-stream");
  // The main thread kept its privileges, so the same file is now opened and sniffed. This shows
  // that only the missing permission caused the general type.
  EXPECT_EQ(svc_.StatFile(dir_, "locked")->mime, "text/plain");
}

TEST_F(HomeTest, ListingHidesAndSorts) {
  // Mixes plain names with each kind of hidden one. For a nested path, what the listing judges at
  // the top is its first directory.
  for (const char* f : {"b.txt", "a.txt", ".env", "node_modules/x.js", "target/out", "src/main.c",
                        "vendor/v", ".git/HEAD", "venv/bin", "__pycache__/c"}) {
    PutFile(Home(f), "x");
  }
  std::filesystem::create_directories(Home(".ssh"));
  std::filesystem::create_symlink("src", Home("link"));
  // All six name the home itself, ".." included: ListFiles treats a path of only dots, slashes or
  // blanks as the top.
  for (const char* path : {"", "/", "..", ".", "./", "  "}) {
    SCOPED_TRACE(path);
    auto l = svc_.ListFiles(dir_, path);
    ASSERT_TRUE(l.ok()) << l.error().message();
    EXPECT_EQ(l->path, "");
    std::vector<std::string> got;
    for (auto& f : l->files) got.push_back(f.path + ":" + f.type);
    // Sorted by name, with files and directories mixed. The link points to a directory but is
    // listed as a file, as links are not followed here.
    EXPECT_EQ(got, (std::vector<std::string>{"a.txt:file", "b.txt:file", "link:file",
                                             "src:dir"}));
    EXPECT_FALSE(l->truncated);
  }
  auto sub = svc_.ListFiles(dir_, "src/");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->path, "src");
  ASSERT_EQ(sub->files.size(), 1u);
  EXPECT_EQ(sub->files[0].path, "src/main.c");
  EXPECT_EQ(sub->files[0].size, 1);

  // A hidden directory may still be listed by name, but its entries come out hidden, since each
  // one's path contains "node_modules".
  auto nm = svc_.ListFiles(dir_, "node_modules");
  ASSERT_TRUE(nm.ok());
  EXPECT_EQ(DumpJSON(ToJSON(*nm)), R"({"path":"node_modules","files":[],"truncated":false})");

  EXPECT_EQ(svc_.ListFiles(dir_, "missing").error().Errno(), ENOENT);
  // A file cannot be listed, which is a system error; the managed directory below is refused by
  // the path rules instead.
  EXPECT_EQ(svc_.ListFiles(dir_, "a.txt").error().Errno(), ENOTDIR);
  EXPECT_TRUE(svc_.ListFiles(dir_, ".ssh").error().Is(kInvalid));
}

TEST_F(HomeTest, ListingCap) {
  // Tests both sides of the cap: 500 entries fit and are not truncated, 501 give 500 and the flag.
  for (size_t n : {kMaxListing, kMaxListing + 1}) {
    SCOPED_TRACE(n);
    std::string d = fmt::format("d{}", n);
    std::filesystem::create_directories(Home(d));
    // Must not count toward the cap, or the case of exactly 500 would be reported as truncated.
    PutFile(Home(d + "/.hidden"), "");
    // Padding to four digits makes the order by name the order by number, so the last entry kept
    // is f0499.
    for (size_t i = 0; i < n; ++i) PutFile(Home(fmt::format("{}/f{:04d}", d, i)), "");
    auto l = svc_.ListFiles(dir_, d);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ(l->files.size(), kMaxListing);
    EXPECT_EQ(l->truncated, n > kMaxListing);
    EXPECT_EQ(l->files.back().path, fmt::format("{}/f{:04d}", d, kMaxListing - 1));
  }
}

// Concurrent writers of one path each use their own temporary file; a
// reader only ever sees one whole version.
TEST_F(HomeTest, ConcurrentWritesAreAtomic) {
  constexpr int kWriters = 4, kRounds = 25;
  // Each writer has its own letter and its own length, so a mixed or cut-off version equals none
  // of them.
  auto content = [](int w) { return std::string(64 * 1024 + w, static_cast<char>('a' + w)); };
  // The file exists before the reader starts, so no read may ever find it missing.
  ASSERT_TRUE(svc_.WriteFile(dir_, "shared.txt", content(0), 0).ok());
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, failed{0};
  std::thread reader([&] {
    while (!done) {
      auto r = svc_.ReadFile(dir_, "shared.txt");
      if (!r.ok()) {
        // A replacement must not leave a moment without the file, so a failed read counts as an
        // error.
        ++failed;
        continue;
      }
      bool whole = false;
      // Any writer's full content is right, as the order of the writes is not fixed.
      for (int w = 0; w < kWriters; ++w) whole = whole || *r == content(w);
      if (!whole) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, since the loop changes it while the thread runs.
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (!svc_.WriteFile(dir_, "shared.txt", content(w), 0).ok()) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are done, so the reader watches the whole time; its loop ends on
  // this flag.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(TempNames(tmp_.path()).empty());
}

// Temporary files of writes that were cut off (the daemon killed mid-upload)
// go when their directory is next written, once they are old enough that no
// write can still own them; a write in progress keeps its own, and a
// tenant's file of the same name (without the writer's mark) stays.
TEST_F(HomeTest, StaleTemporaryFilesGoOnTheNextWrite) {
  // The first two have the form of the writer's names and are made old and marked, so they must
  // go. The next three each lack one condition: age, form of the name, or mark.
  const std::string old1 = ".vennic-upload-00112233445566aa";
  const std::string old2 = ".vennic-upload-ffeeddccbbaa9988";
  const std::string fresh = ".vennic-upload-0123456789abcdef";
  const std::string odd = ".vennic-upload-not-a-temp-name";  // not a name we make
  const std::string tenants = ".vennic-upload-aaaaaaaaaaaaaaaa";  // the app's own, unmarked
  // Sets the file's times back instead of waiting; a link would be changed itself.
  auto age = [](const std::string& p, std::chrono::seconds ago) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - ago.count();
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
  };
  // Five minutes past the limit of one hour; the fresh file below is set to five minutes short of
  // it.
  const auto stale = kStaleTempAge + std::chrono::minutes(5);
  // The mark holds the file's own name, just as the writer sets it.
  auto mark = [](const std::string& p, const std::string& name) {
    ASSERT_EQ(::setxattr(p.c_str(), kTempMark, name.data(), name.size(), 0), 0) << p;
  };
  // "up" is written by WriteFile and "tar" by an extraction; "other" is not written at all and
  // must keep everything.
  for (const char* d : {"up", "other", "tar"}) {
    for (const auto& n : {old1, old2, odd, tenants}) {
      PutFile(Home(std::string(d) + "/" + n), "partial");
      if (n != tenants) mark(Home(std::string(d) + "/" + n), n);
      age(Home(std::string(d) + "/" + n), stale);
    }
    PutFile(Home(std::string(d) + "/" + fresh), "partial");
    mark(Home(std::string(d) + "/" + fresh), fresh);
    age(Home(std::string(d) + "/" + fresh), kStaleTempAge - std::chrono::minutes(5));
  }

  // An upload still running in the same directory: its reader holds the
  // last part back until the other writes are done.
  struct Slow : Reader {
    Mutex mu;
    CondVar cv;
    int step GUARDED_BY(mu) = 0;
    Result<size_t> Read(std::span<char> buf) override {
      MutexLock lock(mu);
      if (step == 0) {
        step = 1;
        cv.notify_all();
        buf[0] = 'a';
        return size_t{1};
      }
      cv.wait(lock, [&]() REQUIRES(mu) { return step == 2; });
      return size_t{0};
    }
  } slow;
  Status uploaded = Ok();
  std::thread upload([&] { uploaded = svc_.WriteFileFrom(dir_, "up/running.bin", slow, 0); });
  {
    MutexLock lock(slow.mu);
    // Waiting for step 1 makes sure that the upload has opened its file before the other writes
    // clean the directory.
    slow.cv.wait(lock, [&]() REQUIRES(slow.mu) { return slow.step == 1; });
  }

  ASSERT_TRUE(svc_.WriteFile(dir_, "up/new.txt", "n", 0).ok());
  // A second write in the same directory cleans it again; it too must spare the running upload.
  ASSERT_TRUE(svc_.WriteFile(dir_, "up/again.txt", "a", 0).ok());
  // The archive comes from the system's tar, with one member in the directory "tar".
  StringReader tar(Sh("tmp=$(mktemp -d) && mkdir $tmp/tar && echo t > $tmp/tar/t.txt && "
                      "tar -C $tmp -cf - tar/t.txt && rm -r $tmp")
                       .output);
  auto written = svc_.ExtractTar(dir_, tar);
  ASSERT_TRUE(written.ok()) << written.error().message();
  {
    MutexLock lock(slow.mu);
    // Changed under the lock, so the waiting reader cannot miss it.
    slow.step = 2;
  }
  slow.cv.notify_all();
  upload.join();
  ASSERT_TRUE(uploaded.ok()) << uploaded.error().message();
  // The upload finished after two cleanings of its directory and still has its content.
  EXPECT_EQ(GetFile(Home("up/running.bin")), "a");

  for (const char* d : {"up", "other", "tar"}) {
    SCOPED_TRACE(d);
    std::string p = Home(d) + "/";
    // Only a directory that was written to loses its stale files.
    bool written_here = std::string(d) != "other";
    EXPECT_EQ(Exists(p + old1), !written_here);
    EXPECT_EQ(Exists(p + old2), !written_here);
    EXPECT_TRUE(Exists(p + fresh));
    EXPECT_TRUE(Exists(p + odd));
    EXPECT_TRUE(Exists(p + tenants));
  }
}

// A write killed between naming its file and the rename (a file replaced
// by a PUT, a member of an extraction) leaves the whole new content under a
// temporary name, marked as the writer's; the next write in that directory
// removes it once it is old enough, and never a tenant's file of the same
// name, which has no mark.
TEST_F(HomeTest, AWriteKilledAtItsRenameLeavesAMarkedTemporaryTheNextWriteRemoves) {
  const std::string site = Home("site");
  const std::string tenants = ".vennic-upload-aaaaaaaaaaaaaaaa";
  const std::string tar = Sh("tmp=$(mktemp -d) && mkdir $tmp/site && printf 'new content' > $tmp/site/page.html && "
                             "tar -C $tmp -cf - site/page.html && rm -r $tmp")
                              .output;
  // Both ways of writing must leave the same traces, so they share one table.
  struct Case {
    std::string what;
    std::function<void()> write;
  } cases[] = {
      {"a file write", [&] { (void)svc_.WriteFile(dir_, "site/page.html", "new content", 0); }},
      {"a tar member",
       [&] {
         StringReader in(tar);
         (void)svc_.ExtractTar(dir_, in);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(site);
    // The page has to exist: a free name is taken by a link at once, and the write would never
    // come to a rename.
    PutFile(site + "/page.html", "old");
    PutFile(site + "/" + tenants, "the tenant's");
    // An empty string means that the write was killed as intended.
    ASSERT_EQ(vennic::testing::KilledAtRename(c.write), "");
    // The rename did not happen, so the old content is still in place.
    EXPECT_EQ(GetFile(site + "/page.html"), "old");
    std::vector<std::string> left;
    for (const auto& p : TempNames(site)) {
      // The app's own file has the same prefix and is left out of the count.
      if (!p.ends_with(tenants)) left.push_back(p);
    }
    ASSERT_EQ(left.size(), 1u);
    // The content was already complete when the write was killed; just its final name was missing.
    EXPECT_EQ(GetFile(left[0]), "new content");
    char mark[64] = {};
    ssize_t n = ::getxattr(left[0].c_str(), kTempMark, mark, sizeof mark);
    // The mark must be the temporary name itself. A failed read of it gives -1, which is turned
    // into an empty string here.
    EXPECT_EQ(std::string(mark, n > 0 ? n : 0), std::filesystem::path(left[0]).filename().string());

    // Young, it may be a write still running; old, it is a dead one's.
    ASSERT_TRUE(svc_.WriteFile(dir_, "site/other.txt", "x", 0).ok());
    EXPECT_TRUE(Exists(left[0]));
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) -
        std::chrono::duration_cast<std::chrono::seconds>(kStaleTempAge + std::chrono::minutes(1)).count();
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    // Both files are made equally old, so just the mark can tell them apart.
    for (const auto& p : {left[0], site + "/" + tenants}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    // other.txt exists by now, so this write goes through a marked temporary name of its own,
    // which gives the last check its meaning.
    ASSERT_TRUE(svc_.WriteFile(dir_, "site/other.txt", "y", 0).ok());
    EXPECT_FALSE(Exists(left[0]));
    EXPECT_EQ(GetFile(site + "/" + tenants), "the tenant's");
    // A file written whole carries no mark.
    EXPECT_LT(::getxattr((site + "/other.txt").c_str(), kTempMark, mark, sizeof mark), 0);
  }
}

TEST(FileTime, Format) {
  const char* old = std::getenv("TZ");
  // Copied at once, as the setenv calls below may change what the pointer refers to.
  std::string saved = old ? old : "";
  auto at = [](int64_t sec, int64_t ns) {
    // Counts nanoseconds since 1970, the unit of FileTime.
    return FileTime(std::chrono::nanoseconds(sec * 1000000000 + ns));
  };
  ::setenv("TZ", "XYZ-01:30", 1);
  ::tzset();
  // The sign in a TZ string is reversed, so "-01:30" lies east of UTC. 1700000000 is 22:13:20 in
  // UTC and 23:43:20 there, and the fraction loses its trailing zeros.
  EXPECT_EQ(FormatFileTime(at(1700000000, 500000000)), "2023-11-14T23:43:20.5+01:30");
  EXPECT_EQ(FormatFileTime(at(1700000000, 123456789)), "2023-11-14T23:43:20.123456789+01:30");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatFileTime(at(1700000000, 0)), "2023-11-14T22:13:20Z");
  // 1000 ns is one microsecond and must come out as ".000001", leading zeros kept.
  FileInfo f{"a/b", "file", 7, at(1700000000, 1000), "text/plain"};
  EXPECT_EQ(DumpJSON(ToJSON(f)),
            R"({"path":"a/b","type":"file","size":7,"modified":"2023-11-14T22:13:20.000001Z","mime":"text/plain"})");
  // The second entry has no MIME type, so its record must lack the key. The comparison is of the
  // whole text and so fixes the order of the keys too.
  Listing l{"a", {f, FileInfo{"a/c", "dir", 0, at(1700000000, 0), ""}}, true};
  EXPECT_EQ(DumpJSON(ToJSON(l)),
            R"({"path":"a","files":[{"path":"a/b","type":"file","size":7,"modified":"2023-11-14T22:13:20.000001Z",)"
            R"("mime":"text/plain"},{"path":"a/c","type":"dir","size":0,"modified":"2023-11-14T22:13:20Z"}],)"
            R"("truncated":true})");
  // Tells a TZ that was unset from one that was empty; both would leave saved empty.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Running out of room leaves the old file as it was and no temporary name.
class DiskFullTest : public HomeTest {
 protected:
  // Each test passes a home on its own small file system and the refusal it expects; home is the
  // same place as a host path.
  void ExpectFullWrite(const Dir& dir, const std::string& home, const std::string& want) {
    ASSERT_TRUE(svc_.WriteFile(dir, "data.bin", "old content", 0).ok());
    // 8 << 20 bytes are 8 MiB, well above the 1 MiB that either test allows.
    std::string big(8 << 20, 'x');
    auto st = svc_.WriteFile(dir, "data.bin", big, 0);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), want);
    EXPECT_TRUE(st.error().Is(kInvalid));
    // The failure came while the new content was still apart from the old file, which must
    // therefore be whole.
    EXPECT_EQ(GetFile(home + "/data.bin"), "old content");
    EXPECT_TRUE(TempNames(home).empty());
  }
};

TEST_F(DiskFullTest, FileSystemFull) {
  // Mounts made after this are seen by this process only, so the test does not change the host's.
  if (auto why = testing::EnterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  std::string mnt = tmp_.Join("tmpfs");
  std::filesystem::create_directories(mnt);
  // One mebibyte for the whole file system, so writing ends with ENOSPC.
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  // The home does not exist on the new mount; the first write creates it.
  ExpectFullWrite(Dir{mnt, "home/app"}, mnt + "/home/app",
                  "invalid request: not enough room: the server is out of disk space; tell an "
                  "admin");
  ::umount2(mnt.c_str(), MNT_DETACH);
}

TEST_F(DiskFullTest, QuotaFull) {
  if (auto why = testing::EnterPrivateMounts(); !why.empty()) GTEST_SKIP() << why;
  if (Sh("command -v mkfs.btrfs && command -v btrfs").status != 0) {
    GTEST_SKIP() << "btrfs-progs are not installed";
  }
  std::string img = tmp_.Join("btrfs.img"), mnt = tmp_.Join("btrfs");
  std::filesystem::create_directories(mnt);
  // truncate makes a sparse file, so the 128 MiB are not really taken up on the host.
  auto mk = Sh("truncate -s 128M " + img + " && mkfs.btrfs -q " + img);
  ASSERT_EQ(mk.status, 0) << mk.output;
  // A loop mount inside this process's mount namespace: util-linux sets
  // the loop device to clear itself once the mount is gone.
  auto mounted = Sh("mount -o loop " + img + " " + mnt);
  // A machine may have the tools and still not allow the mount, so this skips rather than fails.
  if (mounted.status != 0) GTEST_SKIP() << "cannot loop-mount btrfs: " << mounted.output;
  // The limit holds for the subvolume "app" alone. The file system around it has far more room, so
  // the write meets the quota (EDQUOT) and not a full disk.
  auto setup = Sh("btrfs quota enable " + mnt + " && btrfs subvolume create " + mnt +
                  "/app >/dev/null && btrfs qgroup limit 1M " + mnt + "/app");
  if (setup.status != 0) {
    ::umount2(mnt.c_str(), MNT_DETACH);
    // Reached only after the file system has been unmounted, as the skip ends the test here.
    GTEST_SKIP() << "btrfs quota groups are not available: " << setup.output;
  }
  // Here the subvolume is a real one, and the home lies inside it, so the limit covers what is
  // written.
  ExpectFullWrite(Dir{mnt + "/app", "home/app"}, mnt + "/app/home/app",
                  "invalid request: not enough room: the app's disk limit is full; free some "
                  "space or ask for a bigger limit");
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vennic::homefs
