/*
 * Tests of ExtractTar, which run archives from the real tar, from libarchive's writer and from
 * hand-made header blocks through the fixture's Extract into a temporary home. They then compare
 * the returned paths, the exact error text and the files found on disk. Failing archives matter as
 * much as good ones: the tests pin down which files stay, and that nothing lands outside the home.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "homefs/homefs.h"
#include "homefs/testing/trees.h"
#include "testsupport/tempdir.h"

namespace vennic::homefs {
namespace {

using testing::GetFile;
using testing::PutFile;
using testing::Sh;

// Handed to the service as its invalid-request error, so the tests can tell a refused archive from
// other failures with Is.
const Error kInvalid = Error::Shared("invalid request");

struct Entry {
  // For a regular file, the prefix "hard:" asks MakeTar for a hard link: "hard:b" with data "a"
  // makes "b" a link to "a".
  std::string name;
  mode_t type;
  std::string data;  // content, or link target for links
  unsigned perm = 0644;
};

// A plain ustar/pax archive of the entries, built with libarchive.
std::string MakeTar(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Stops libarchive from padding the last block, so the output has no long tail of zeros.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
        // The callback must return the number of bytes it took; fewer would count as a partial
        // write.
        static_cast<std::string*>(self)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_copy_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    if (e.type == AE_IFLNK) {
      archive_entry_copy_symlink(ae, e.data.c_str());
    } else if (e.type == AE_IFREG && e.name.starts_with("hard:")) {
      archive_entry_copy_pathname(ae, e.name.substr(5).c_str());
      archive_entry_copy_hardlink(ae, e.data.c_str());
    } else if (e.type == AE_IFREG) {
      // The size goes into the header, so it must be set before the header is written. Links carry
      // no content and get none.
      archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, ae);
    if (e.type == AE_IFREG && !e.name.starts_with("hard:")) {
      archive_write_data(a, e.data.data(), e.data.size());
    }
    archive_entry_free(ae);
  }
  // Closing writes the end-of-archive blocks through the callback, so out is complete only after
  // it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

class ExtractTest : public ::testing::Test {
 protected:
  // Only the outer directory is made; home/app beneath it is left to the extraction.
  void SetUp() override { std::filesystem::create_directories(tmp_.Join("sub")); }
  Result<std::vector<std::string>> Extract(const std::string& tar) {
    StringReader in(tar);
    return svc_.ExtractTar(dir_, in);
  }
  std::string Home(const std::string& rel) const { return tmp_.Join("sub/home/app/") + rel; }

  testsupport::TempDir tmp_;
  // Built from tmp_, which therefore has to be declared before it.
  Dir dir_{tmp_.Join("sub"), "home/app"};
  Service svc_{kInvalid};
};

// What "tar -C dir -cf - ." writes: the root "./" first, then "./..." names.
TEST_F(ExtractTest, RealTarOfATree) {
  PutFile(tmp_.Join("src/a.txt"), "alpha");
  PutFile(tmp_.Join("src/bin/run"), "#!/bin/sh\n", 0777);
  PutFile(tmp_.Join("src/deep/er/c.txt"), "gamma");
  std::filesystem::create_directories(tmp_.Join("src/empty"));
  auto made = Sh("tar -C " + (tmp_.Join("src")) + " -cf " + (tmp_.Join("t.tar")) + " .");
  ASSERT_EQ(made.status, 0) << made.output;
  auto r = Extract(GetFile(tmp_.Join("t.tar")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got = *r;
  // tar lists a directory in the order the file system returns it, so the result is sorted before
  // the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a.txt", "bin/run", "deep/er/c.txt"}));
  EXPECT_EQ(GetFile(Home("deep/er/c.txt")), "gamma");
  struct stat st {};
  ASSERT_EQ(::stat(Home("bin/run").c_str(), &st), 0);
  // The file was made with 0777; write permission for group and others is gone.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Directories come only as parents of files.
  EXPECT_FALSE(std::filesystem::exists(Home("empty")));
}

// Each case starts without a home and checks the result or error, then the files left behind.
// Cases that fail after a good entry show that the earlier file is kept.
TEST_F(ExtractTest, Entries) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::vector<std::string> paths;  // when it succeeds
    std::string err;                 // when it fails
    std::vector<std::string> kept;   // files present afterwards
  } cases[] = {
      {"only an empty directory", {{"empty/", AE_IFDIR, ""}}, {}, "", {}},
      {"root entry", {{".", AE_IFDIR, ""}, {"./x", AE_IFREG, "x"}}, {"x"}, "", {"x"}},
      {"mode rule", {{"m", AE_IFREG, "m", 06777}}, {"m"}, "", {"m"}},
      {"symlink after a file",
       {{"first.txt", AE_IFREG, "1"}, {"link", AE_IFLNK, "/etc/passwd"}},
       {},
       "invalid request: archive entry \"link\" has an unsupported type",
       {"first.txt"}},
      {"hard link",
       {{"a", AE_IFREG, "a"}, {"hard:b", AE_IFREG, "a"}},
       {},
       "invalid request: archive entry \"b\" has an unsupported type",
       {"a"}},
      {"fifo", {{"p", AE_IFIFO, ""}}, {}, "invalid request: archive entry \"p\" has an unsupported type", {}},
      {"climbs out",
       {{"../evil", AE_IFREG, "e"}},
       {},
       "invalid request: path must not leave the app directory, got \"../evil\"",
       {}},
      {"absolute",
       {{"/etc/evil", AE_IFREG, "e"}},
       {},
       "invalid request: path must be relative to the app directory, got \"/etc/evil\"",
       {}},
      {"managed directory",
       {{".ssh/", AE_IFDIR, ""}},
       {},
       "invalid request: \".ssh/\" is managed by vennic",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the previous case would otherwise show up in this one's list.
    std::filesystem::remove_all(tmp_.Join("sub/home"));
    auto r = Extract(MakeTar(c.entries));
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.paths);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(r.error().Is(kInvalid));
    }
    std::vector<std::string> files;
    // The iterator throws if home/app is missing, so this also shows that the home exists after a
    // refused archive. No case keeps more than one file, so the order of iteration does not
    // matter.
    for (auto& e : std::filesystem::recursive_directory_iterator(tmp_.Join("sub/home/app"))) {
      if (!e.is_directory()) files.push_back(std::filesystem::relative(e.path(), tmp_.Join("sub/home/app")));
    }
    EXPECT_EQ(files, c.kept);
  }
  struct stat st {};
  // The mode needs a check of its own, as the loop compares only names: 06777, with setuid and
  // setgid, must end as 0755.
  std::filesystem::remove_all(tmp_.Join("sub/home"));
  ASSERT_TRUE(Extract(MakeTar({{"m", AE_IFREG, "m", 06777}})).ok());
  ASSERT_EQ(::stat(Home("m").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// An entry beneath a link that leads out of the home fails and writes
// nothing outside; the files before it stay.
TEST_F(ExtractTest, NoWritesThroughLinksOut) {
  // The link's target lies next to "sub", outside the home, so opening "out" as a parent fails
  // with EXDEV before "evil" is created.
  std::filesystem::create_directories(tmp_.Join("outside"));
  std::filesystem::create_directories(tmp_.Join("sub/home/app"));
  std::filesystem::create_symlink(tmp_.Join("outside"), Home("out"));
  auto r = Extract(MakeTar({{"ok.txt", AE_IFREG, "ok"}, {"out/evil", AE_IFREG, "e"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Errno(), EXDEV) << r.error().message();
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Join("outside")));
  EXPECT_EQ(GetFile(Home("ok.txt")), "ok");
}

// One ustar header block, written by hand so that a test can put bytes in
// an archive that libarchive's writer would not.
std::string UstarHeader(std::string_view name, char type, size_t size) {
  std::string h(512, '\0');
  name.copy(h.data(), std::min<size_t>(name.size(), 100));
  // Writes len - 1 octal digits and leaves the last byte NUL: a size of 14 in the 12-byte field
  // becomes 00000000016.
  auto octal = [&](size_t off, size_t len, uint64_t v) {
    fmt::format("{:0{}o}", v, len - 1).copy(h.data() + off, len - 1);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  // The literal is in two pieces because "\000" would be read as a single octal escape. The length
  // is given since the text holds a NUL.
  std::string_view("ustar\0" "00", 8).copy(h.data() + 257, 8);
  // The checksum is taken over the block with its own field filled with spaces, so this comes
  // after all other fields. Six digits and a NUL then replace seven of the eight spaces.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  fmt::format("{:06o}", sum).copy(h.data() + 148, 6);
  h[154] = '\0';
  return h;
}

// Rounds up to whole 512-byte blocks, as tar content needs: 14 bytes become 512, 512 stay 512, and
// an empty string stays empty.
std::string Padded(std::string s) {
  s.resize((s.size() + 511) / 512 * 512, '\0');
  return s;
}

// A pax name holding a NUL reaches the extraction cut short at it (the
// reader hands names over as C strings); the cut name passes the path
// rules like any other.
TEST_F(ExtractTest, PaxNameWithANul) {
  // The explicit length keeps the bytes after the NUL.
  std::string value("..\0/x", 5);
  // A pax record starts with its own total length: 8 bytes for "14 path=", 5 for the value and 1
  // for the newline make 14.
  std::string record = fmt::format("14 path={}\n", value);
  ASSERT_EQ(record.size(), 14u);
  // The 'x' entry applies to the one after it, so its path replaces "plain". The 1024 zero bytes
  // are the two blocks that end an archive.
  std::string tar = UstarHeader("PaxHeader", 'x', record.size()) + Padded(record) +
                    UstarHeader("plain", '0', 1) + Padded("a") + std::string(1024, '\0');
  std::filesystem::create_directories(tmp_.Join("sub/home/app"));
  auto r = Extract(tar);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid request: path must not leave the app directory, got \"..\"");
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Join("sub/home/app")));
  // A file written through ".." would appear next to app, so that directory is listed too.
  std::vector<std::string> beside;
  for (auto& e : std::filesystem::directory_iterator(tmp_.Join("sub/home"))) beside.push_back(e.path());
  EXPECT_EQ(beside, std::vector<std::string>{tmp_.Join("sub/home/app")});
}

TEST_F(ExtractTest, BrokenArchives) {
  std::string tar = MakeTar({{"a.txt", AE_IFREG, std::string(5000, 'a')}});
  std::string gz = Sh("printf hello | gzip -c").output;
  // Three kinds of damage: a tar that stops within the 5000 bytes of content, a gzip stream, which
  // the reader does not unpack, and bytes that form no tar header.
  for (const std::string& bad : {tar.substr(0, 1500), gz, std::string(1024, 'z')}) {
    std::filesystem::remove_all(tmp_.Join("sub/home"));
    auto r = Extract(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("invalid request: broken archive: "))
        << r.error().message();
    // A cut-off file never appears, whole or in part.
    EXPECT_FALSE(std::filesystem::exists(Home("a.txt")));
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp_.Join("sub/home/app")));
}

}  // namespace
}  // namespace vennic::homefs
