// Trees an app makes as deep as it likes, walked by the real daemon.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"
#include "homefs/testing/trees.h"

namespace vennic::e2e {
namespace {

constexpr int kDepth = 100000;
// A tar.gz of n levels holds n * n bytes of entry names: 400 MB here, and
// still far deeper than any recursion of the daemon's stack would survive.
constexpr int kTarDepth = 20000;

// The members under prefix in a gzip-compressed tar, counted as they are
// read; false when the archive is damaged or cut short.
bool CountMembers(const std::string& bytes, const std::string& prefix, size_t* dirs,
                  size_t* longest) {
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool ok = archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK;
  struct archive_entry* e;
  int r = ARCHIVE_FATAL;
  while (ok && (r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string_view name = archive_entry_pathname(e);
    if (!name.starts_with(prefix)) continue;
    if (archive_entry_filetype(e) == AE_IFDIR) ++*dirs;
    *longest = std::max(*longest, name.size());
  }
  archive_read_free(a);
  return ok && r == ARCHIVE_EOF;
}

// Homes holding deep trees, exported and deleted through the real daemon:
// it stays up, a tar.gz holds every level, a zip refuses a tree deeper than
// its names can be (the body ends without its central directory), and
// deleting a tree 100,000 levels deep through the file route leaves
// nothing of it.
TEST(Files, DeepTreeExportAndDelete) {
  std::string why;
  Harness* h = Suite(&why);
  if (h == nullptr) {
    if (why.starts_with("FAIL: ")) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string home = h->apps() + "/a1b2c3d4e5f6/home/app";
  Control& c = h->control();
  auto alive = [&] { return ::kill(h->daemon_pid(), 0) == 0; };
  struct stat st {};

  homefs::testing::MakeDeepTree(home + "/tar", kTarDepth);
  Answer tgz = c.Request("GET", "/v1/export?name=blog", "", Json::object(), 600000);
  EXPECT_TRUE(alive()) << "the daemon is gone:\n" << h->Log();
  EXPECT_EQ(tgz.status, 200) << tgz.error << tgz.Header("X-Vennic-Err");
  size_t dirs = 0, longest = 0;
  EXPECT_TRUE(CountMembers(tgz.body, "tar/", &dirs, &longest));
  // "tar/" and "d/" per level below it, then the file.
  EXPECT_EQ(dirs, static_cast<size_t>(kTarDepth) + 1);
  EXPECT_EQ(longest, std::string("tar/").size() + 2 * kTarDepth + 1);
  auto remove = [&](const std::string& path) {
    Json body = {{"name", "blog"}, {"path", path}};
    Answer a = c.Request("POST", "/v1/deletefile", body.dump(), Json::object(), 600000);
    return a.body + a.error;
  };
  EXPECT_EQ(remove("tar"), "{\"ok\":true}\n");
  EXPECT_NE(::lstat((home + "/tar").c_str(), &st), 0);

  homefs::testing::MakeDeepTree(home + "/deep", kDepth);
  Answer zip = c.Request("GET", "/v1/export?name=blog&format=zip", "", Json::object(), 600000);
  EXPECT_TRUE(alive()) << "the daemon is gone:\n" << h->Log();
  EXPECT_EQ(zip.body.find("PK\x05\x06"), std::string::npos) << "a zip that looks complete";

  EXPECT_EQ(remove("deep"), "{\"ok\":true}\n");
  EXPECT_NE(::lstat((home + "/deep").c_str(), &st), 0);
  EXPECT_TRUE(alive()) << "the daemon is gone:\n" << h->Log();
}

}  // namespace
}  // namespace vennic::e2e
