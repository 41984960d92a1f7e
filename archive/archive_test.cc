#include "archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "homefs/testing/trees.h"
#include "testsupport/tempdir.h"

namespace vennic::archive {
namespace {

using homefs::testing::FdCap;
using homefs::testing::GetFile;
using homefs::testing::MakeDeepTree;
using homefs::testing::MountTmpfs;
using homefs::testing::PutFile;
using homefs::testing::Sh;

struct ReadEntry {
  std::string name;
  mode_t type;
  std::string link;
  std::string data;
  int64_t mtime;
  bool atime_set;
  bool operator==(const ReadEntry&) const = default;
};

// A reader of an archive in memory, of any kind libarchive knows.
struct archive* OpenRead(const std::string& bytes, bool* ok) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  *ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
  return a;
}

// Reads an archive back with libarchive; fails the test on damage.
std::vector<ReadEntry> ReadBack(const std::string& bytes, bool* complete = nullptr) {
  std::vector<ReadEntry> out;
  bool ok = false;
  struct archive* a = OpenRead(bytes, &ok);
  struct archive_entry* e;
  int r = ARCHIVE_FATAL;
  while (ok && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ReadEntry re{archive_entry_pathname(e), archive_entry_filetype(e),
                 archive_entry_symlink(e) ? archive_entry_symlink(e) : "", "",
                 archive_entry_mtime(e), archive_entry_atime_is_set(e) != 0};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) re.data.append(buf, n);
    if (n < 0) {
      r = ARCHIVE_FATAL;
      break;
    }
    out.push_back(re);
  }
  if (complete != nullptr) {
    *complete = ok && r == ARCHIVE_EOF;
  } else {
    EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
  }
  archive_read_free(a);
  return out;
}

std::string Noise(size_t n) {
  std::string out;
  uint32_t x = 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    out.push_back(static_cast<char>(x >> 24));
  }
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // The tree the tests archive, with a link out of it and a named pipe.
  void MakeTree() {
    PutFile(tmp_.Join("tree/a.txt"), "alpha\n");
    PutFile(tmp_.Join("tree/sub/b.bin"), std::string(100000, '\x07'), 0755);
    std::filesystem::create_directories(tmp_.Join("tree/sub/empty"));
    std::filesystem::create_symlink("/etc/passwd", tmp_.Join("tree/out-link"));
    std::filesystem::create_symlink("missing", tmp_.Join("tree/sub/dangling"));
    ASSERT_EQ(::mkfifo((tmp_.Join("tree/sub/pipe")).c_str(), 0644), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 600000000}};
    ::utimensat(AT_FDCWD, (tmp_.Join("tree/a.txt")).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  std::string Archive(const Format& f, const std::string& dir) {
    StringWriter out;
    auto st = Write(dir, f, out);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return out.data();
  }
  testsupport::TempDir tmp_;
};

TEST_F(ArchiveTest, EmptyDirectory) {
  std::filesystem::create_directories(tmp_.Join("empty"));
  for (const char* f : {"", "zip"}) {
    SCOPED_TRACE(f);
    std::string bytes = Archive(f, tmp_.Join("empty"));
    EXPECT_TRUE(ReadBack(bytes).empty());
    PutFile(tmp_.Join("out"), bytes);
  }
  EXPECT_NE(Sh("tar -tzf " + (tmp_.Join("out"))).status, 0) << "a zip is not a tar.gz";
  std::string tgz = Archive("", tmp_.Join("empty"));
  PutFile(tmp_.Join("empty.tgz"), tgz);
  auto listed = Sh("tar -tzf " + (tmp_.Join("empty.tgz")));
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, "");
}

TEST_F(ArchiveTest, TreeAsTarGz) {
  MakeTree();
  std::string bytes = Archive("tar", tmp_.Join("tree"));
  auto entries = ReadBack(bytes);
  std::vector<ReadEntry> want = {
      {"a.txt", AE_IFREG, "", "alpha\n", 1700000001, false},
      {"out-link", AE_IFLNK, "/etc/passwd", "", entries.size() > 1 ? entries[1].mtime : 0, false},
      {"sub/", AE_IFDIR, "", "", entries.size() > 2 ? entries[2].mtime : 0, false},
      {"sub/b.bin", AE_IFREG, "", std::string(100000, '\x07'),
       entries.size() > 3 ? entries[3].mtime : 0, false},
      {"sub/dangling", AE_IFLNK, "missing", "", entries.size() > 4 ? entries[4].mtime : 0, false},
      {"sub/empty/", AE_IFDIR, "", "", entries.size() > 5 ? entries[5].mtime : 0, false},
  };
  EXPECT_EQ(entries, want);

  // GNU tar reads it and restores the same tree.
  PutFile(tmp_.Join("t.tgz"), bytes);
  std::filesystem::create_directories(tmp_.Join("x"));
  auto x = Sh("tar -xzf " + (tmp_.Join("t.tgz")) + " -C " + (tmp_.Join("x")) + " 2>/dev/null && diff -r --no-dereference " +
              (tmp_.Join("tree/sub/b.bin")) + " " + (tmp_.Join("x/sub/b.bin")) + " && readlink " +
              (tmp_.Join("x/out-link")) + " && stat -c %a " + (tmp_.Join("x/sub/b.bin")));
  EXPECT_EQ(x.status, 0) << x.output;
  EXPECT_EQ(x.output, "/etc/passwd\n755\n");
  auto v = Sh("tar -tvzf " + (tmp_.Join("t.tgz")) + " a.txt");
  EXPECT_NE(v.output.find("root/root"), std::string::npos) << v.output;
}

TEST_F(ArchiveTest, TreeAsZip) {
  MakeTree();
  std::string bytes = Archive("zip", tmp_.Join("tree"));
  auto entries = ReadBack(bytes);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "out-link", "sub/", "sub/b.bin",
                                             "sub/dangling", "sub/empty/"}));
  PutFile(tmp_.Join("t.zip"), bytes);
  auto listed = Sh("unzip -Z1 " + (tmp_.Join("t.zip")));
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_EQ(listed.output, "a.txt\nout-link\nsub/\nsub/b.bin\nsub/dangling\nsub/empty/\n");
  auto methods = Sh("unzip -Zv " + (tmp_.Join("t.zip")) + " | grep 'compression method'");
  EXPECT_NE(methods.output.find("deflated"), std::string::npos) << methods.output;
  auto x = Sh("unzip -q " + (tmp_.Join("t.zip")) + " -d " + (tmp_.Join("x")) + " && cmp " +
              (tmp_.Join("tree/sub/b.bin")) + " " + (tmp_.Join("x/sub/b.bin")) + " && readlink " +
              (tmp_.Join("x/sub/dangling")) + " && cat " + (tmp_.Join("x/a.txt")));
  EXPECT_EQ(x.status, 0) << x.output;
  EXPECT_EQ(x.output, "missing\nalpha\n");
}

TEST_F(ArchiveTest, FormatChoice) {
  std::filesystem::create_directories(tmp_.Join("d"));
  PutFile(tmp_.Join("d/f"), "f");
  const std::pair<const char*, bool> cases[] = {
      {"zip", true}, {"ZIP", false}, {"tar", false}, {"", false}, {"rar", false}};
  for (auto [f, zip] : cases) {
    SCOPED_TRACE(f);
    Format format(f);
    EXPECT_EQ(format.Ext(), zip ? "zip" : "tar.gz");
    std::string bytes = Archive(format, tmp_.Join("d"));
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), zip ? "PK" : "\x1f\x8b");
  }
}

// A link planted in place of the archived home is refused, not archived
// through.
TEST_F(ArchiveTest, LinkedHomeIsRefused) {
  PutFile(tmp_.Join("outside/secret"), "s");
  std::filesystem::create_directories(tmp_.Join("snap/home"));
  std::filesystem::create_symlink(tmp_.Join("outside"), tmp_.Join("snap/home/app"));
  StringWriter out;
  auto st = Write(homefs::Dir{tmp_.Join("snap"), "home/app"}, "", out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Errno(), ELOOP) << st.error().message();
  EXPECT_TRUE(out.data().empty());
  PutFile(tmp_.Join("snap2/home/app/f"), "f");
  StringWriter ok;
  ASSERT_TRUE(Write(homefs::Dir{tmp_.Join("snap2"), "home/app"}, "", ok).ok());
  EXPECT_EQ(ReadBack(ok.data()).size(), 1u);
}

// A NUL byte in either part of the archived directory's path is refused
// rather than cut short to another directory.
TEST_F(ArchiveTest, NulInThePathIsRefused) {
  PutFile(tmp_.Join("snap/home/app/f"), "f");
  PutFile(tmp_.Join("snap/home/other"), "o");
  const homefs::Dir dirs[] = {
      {tmp_.Join("snap"), std::string("home\0/app", 9)},
      {tmp_.Join("snap"), std::string("home/app\0", 9)},
      {tmp_.Join(std::string("snap\0/x", 7)), "home/app"},
  };
  for (const auto& d : dirs) {
    StringWriter out;
    auto st = Write(d, "", out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Errno(), EINVAL) << st.error().message();
    EXPECT_TRUE(out.data().empty());
  }
}

// Fails once it has taken limit bytes.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    if (out_.size() + data.size() > limit_) {
      ++refused_;
      return Error::New("connection reset");
    }
    out_.append(data);
    return Ok();
  }
  std::string out_;
  int refused_ = 0;

 private:
  size_t limit_;
};

// An archive that fails midway is never closed: a reader finds it damaged.
TEST_F(ArchiveTest, FailureLeavesArchiveUnfinished) {
  // Incompressible content so the output passes the writer's limit.
  std::string noise = Noise(400000);
  PutFile(tmp_.Join("t/a.bin"), noise);
  PutFile(tmp_.Join("t/b.bin"), noise);
  for (const char* f : {"", "zip"}) {
    SCOPED_TRACE(f);
    FailingWriter out(300000);
    auto st = Write(tmp_.Join("t"), f, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "connection reset");
    EXPECT_EQ(out.refused_, 1);
    bool complete = true;
    ReadBack(out.out_, &complete);
    EXPECT_FALSE(complete);
  }
}

TEST_F(ArchiveTest, UnreadableFileEndsTheArchive) {
  // Enough incompressible content ahead of the locked file that part of
  // the archive has reached the output before the failure.
  PutFile(tmp_.Join("t/a.bin"), Noise(400000));
  PutFile(tmp_.Join("t/b.txt"), "locked", 0);
  PutFile(tmp_.Join("t/c.txt"), "c");
  ::chmod(tmp_.path().c_str(), 0755);
  for (const char* f : {"", "zip"}) {
    SCOPED_TRACE(f);
    StringWriter out;
    Status st;
    // As an unprivileged file-system user (this thread only), b.txt cannot
    // be opened.
    std::thread t([&] {
      ::syscall(SYS_setfsuid, 65534);
      ::syscall(SYS_setfsgid, 65534);
      st = Write(tmp_.Join("t"), f, out);
    });
    t.join();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Errno(), EACCES) << st.error().message();
    bool complete = true;
    ReadBack(out.data(), &complete);
    EXPECT_GT(out.data().size(), 0u);
    EXPECT_FALSE(complete);
    PutFile(tmp_.Join("partial"), out.data());
    std::string check = std::string(f) == "zip" ? "unzip -l " : "tar -tzf ";
    EXPECT_NE(Sh(check + (tmp_.Join("partial"))).status, 0);
  }
}


// Reads an archive back entry by entry, keeping only the count and checking
// that the entries are the chain MakeDeepTree made, in order.
struct DeepRead {
  size_t dirs = 0;
  bool chain = true;     // every entry named as its place in the chain
  std::string last;      // the last entry's name
  std::string data;      // the content of the bottom file
  bool complete = false;
};
DeepRead ReadDeep(const std::string& bytes) {
  DeepRead out;
  bool ok = false;
  struct archive* a = OpenRead(bytes, &ok);
  struct archive_entry* e;
  int r = ARCHIVE_FATAL;
  while (ok && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string_view name = archive_entry_pathname(e);
    if (archive_entry_filetype(e) == AE_IFDIR) {
      ++out.dirs;
      // "d/" repeated once per level.
      out.chain = out.chain && name.size() == 2 * out.dirs && name.substr(name.size() - 2) == "d/" &&
                  (out.last.empty() || name.substr(0, out.last.size()) == out.last);
    } else {
      char buf[16];
      la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n > 0) out.data.assign(buf, static_cast<size_t>(n));
    }
    out.last = name;
  }
  out.complete = ok && r == ARCHIVE_EOF;
  archive_read_free(a);
  return out;
}

// A deep tree goes whole into a tar.gz; a zip, whose names the format and
// the writer's memory bound, refuses a tree 100,000 levels deep plainly, and
// a chain that fits goes whole into a zip too. The walk keeps a few
// descriptors open whatever the depth. (A tar.gz of 100,000 levels holds
// 10 GB of entry names; 20,000 levels, 400 MB of them, are deeper than any
// recursion of the daemon's stack.)
TEST_F(ArchiveTest, DeepTree) {
  const std::string mnt = tmp_.Join("deep");
  if (auto why = MountTmpfs(mnt); !why.empty()) GTEST_SKIP() << why;
  constexpr int kDeep = 100000;
  constexpr int kTar = 20000;
  constexpr int kFits = 2000;
  MakeDeepTree(mnt + "/tree", kDeep);
  MakeDeepTree(mnt + "/tar", kTar);
  MakeDeepTree(mnt + "/fits", kFits);
  struct Case {
    const char* tree;
    const char* format;
    int depth;
    bool whole;  // false: refused at the first name too long for a zip
  };
  const Case cases[] = {{"tar", "", kTar, true}, {"fits", "zip", kFits, true},
                        {"tree", "zip", kDeep, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.depth));
    StringWriter out;
    Status st;
    {
      FdCap cap(40);
      st = Write(mnt + "/" + c.tree, c.format, out);
    }
    DeepRead got = ReadDeep(out.data());
    if (c.whole) {
      ASSERT_TRUE(st.ok()) << st.error().message().substr(0, 300);
      EXPECT_TRUE(got.complete);
      EXPECT_EQ(got.dirs, static_cast<size_t>(c.depth));
      EXPECT_TRUE(got.chain);
      EXPECT_EQ(got.last.size(), 2 * static_cast<size_t>(c.depth) + 1);
      EXPECT_EQ(got.data, "x");
    } else {
      ASSERT_FALSE(st.ok());
      std::string head;
      for (int i = 0; i < 32; ++i) head += "d/";
      EXPECT_EQ(st.error().message(),
                "cannot archive " + head +
                    "... as zip: it lies 2049 levels deep, and a zip entry name may have at most "
                    "4096 bytes");
      EXPECT_FALSE(got.complete);
    }
  }
  ::umount2(mnt.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vennic::archive
