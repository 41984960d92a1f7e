/*
 * These tests pin down which starter files each kind of workspace gets, what is in them, and how
 * they look once written to disk. Most work on the in-memory map from skeletonFiles or on the page
 * and README functions directly. The last one passes the map to the account service and checks the
 * result in a temporary directory.
 */
#include "node/skeleton.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "app/config.h"
#include "base/sha256.h"
#include "system/unixuser/unixuser.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::node {
namespace {

TEST(SkeletonTest, AChatGetsOnlyTheHushFile) {
  auto files = skeletonFiles("chat-1", "https://chat-1.example", "Go and Python.", "chat");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.at(".hushlogin"), "");
}

TEST(SkeletonTest, EveryOtherKindGetsTheFourFiles) {
  // The empty kind and a made-up one are included because only "chat" is special.
  for (std::string kind : {"", "app", "other"}) {
    auto files = skeletonFiles("shop", "https://shop.example", "Go, Node.js and Python.", kind);
    ASSERT_EQ(files.size(), 4u) << kind;
    EXPECT_EQ(files.at(".hushlogin"), "");
    EXPECT_EQ(files.at("vennic.yml"), app::ConfigStub());
    EXPECT_EQ(files.at("public/index.html"), PlaceholderPage());
    const std::string& readme = files.at("README.md");
    EXPECT_EQ(readme.substr(0, readme.find('\n')), "# shop");
    size_t url = readme.find("https://shop.example");
    size_t tools = readme.find("Go, Node.js and Python.");
    ASSERT_NE(url, std::string::npos);
    ASSERT_NE(tools, std::string::npos);
    // Finding both texts would not notice swapped arguments; their order in the README does.
    EXPECT_LT(url, tools);
  }
}

TEST(SkeletonTest, TheStubIsAValidStaticConfiguration) {
  // Goes through the real loader, so a change to the configuration rules that the stub no longer
  // meets fails here.
  auto cfg = app::LoadConfig(skeletonFiles("shop", "u", "t", "").at("vennic.yml"));
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->mode, "static");
}

TEST(SkeletonTest, ThePlaceholderIsOneSelfContainedPage) {
  std::string_view page = PlaceholderPage();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>vennic app</title>"), std::string_view::npos);
  EXPECT_NE(page.find("Nothing here yet"), std::string_view::npos);
  EXPECT_NE(page.find(">Ready<"), std::string_view::npos);
  EXPECT_NE(page.find("public/index.html"), std::string_view::npos);
  EXPECT_NE(page.find("prefers-color-scheme: dark"), std::string_view::npos);
  EXPECT_EQ(page.find("<script"), std::string_view::npos);
  // The bare prefix covers both http and https, so even a plain link in the page fails this.
  EXPECT_EQ(page.find("http"), std::string_view::npos);  // nothing fetched from elsewhere
}

// The page is a fixed text: every new app is born with these very bytes.
TEST(SkeletonTest, ThePlaceholderIsTheFixedPage) {
  std::string_view page = PlaceholderPage();
  // The size comes first because a wrong length says more about an edit than a differing hash.
  EXPECT_EQ(page.size(), 2588u);
  EXPECT_EQ(Sha256Hex(page), "a2390cd2850f99a541d06004a408dfa8001744601b82bd7521f90c3dcc583c6b");
}

TEST(SkeletonTest, ReadmeKeepsBracesInTheFilledText) {
  // If the filled text were formatted a second time, "{0}" and "{}" would be replaced or rejected
  // instead of surviving as written.
  std::string r = SkeletonReadme("a{}", "https://x/{0}", "{} tools");
  EXPECT_EQ(r.substr(0, r.find('\n')), "# a{}");
  EXPECT_NE(r.find("https://x/{0}"), std::string::npos);
  EXPECT_NE(r.find("{} tools"), std::string::npos);
}

// The account service writes the set with its own modes: files 0644,
// parents 0755.
TEST(SkeletonTest, WrittenIntoAHomeWithTheirModes) {
  testsupport::TempDir tmp;
  std::string home = tmp.path() + "/home";
  std::filesystem::create_directories(home);
  unixuser::Service users(unixuser::kAppShell, unixuser::kAppsGroup);
  auto files = skeletonFiles("shop", "https://shop.example", "Go.", "");
  ASSERT_TRUE(users.WriteSkeleton(home, files).ok());
  for (const auto& [path, content] : files) {
    struct stat st {};
    // lstat does not follow links, so the regular-file check below is about the entry itself and
    // not a link's target.
    ASSERT_EQ(::lstat((home + "/" + path).c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    // The mask 07777 also covers the setuid, setgid and sticky bits, so a stray one fails the
    // comparison.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << path;
    EXPECT_EQ(static_cast<size_t>(st.st_size), content.size()) << path;
  }
  struct stat dir {};
  // Only "public" is checked, since the home directory was made by the test and not by the
  // service.
  ASSERT_EQ(::stat((home + "/public").c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace vennic::node
