/*
 * Checks the recipe and its derived names against independent sources: a known hash prefix, the
 * openssl and base64 tools, and a real bash that loads the profile. The host running these tests
 * therefore needs those commands. Table cases cover the tag splitting and the UUID check at their
 * edges.
 */
#include "workspace/recipe.h"

#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace vennic::workspace {
namespace {

TEST(ImageTag, FollowsTheRecipeText) {
  // SHA-256("abc") begins ba7816bf8f01.
  EXPECT_EQ(ImageTagFor("abc"), "localhost/vennic-workspace:ba7816bf8f01");
  EXPECT_EQ(ImageTag(), ImageTagFor(Containerfile()));
  // One added space is enough to move the tag, since the hash covers the raw text.
  EXPECT_NE(ImageTagFor(Containerfile() + " "), ImageTag());
  // The same digest as the openssl tool computes over the recipe text.
  testsupport::TempDir dir;
  WriteText(dir.path() + "/Containerfile", Containerfile());
  // With -r the digest comes first on the line, so the first 12 characters can be compared
  // directly.
  auto [status, out] = Shell("openssl dgst -sha256 -r " + dir.path() + "/Containerfile");
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(ImageTag(), "localhost/vennic-workspace:" + out.substr(0, 12));
}

TEST(ShortTag, Table) {
  EXPECT_EQ(ShortTag("localhost/vennic-workspace:ba7816bf8f01"), "ba7816bf8f01");
  EXPECT_EQ(ShortTag("host:5000/repo:tag"), "tag");
  EXPECT_EQ(ShortTag("plain"), "plain");
  // An empty result is allowed here; EnsureBase rejects it later.
  EXPECT_EQ(ShortTag("ends:"), "");
}

TEST(IsBaseUUID, Table) {
  const struct {
    const char* text;
    bool want;
  } cases[] = {
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", true},
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", false},
      {"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0\n", false},
      {"../../../../etc/passwd-aaaaaaaaaaaaa", false},
      {"", false},
  };
  // The row with a trailing newline has 37 characters, so the length test alone stops it.
  for (const auto& c : cases) EXPECT_EQ(IsBaseUUID(c.text), c.want) << c.text;
}

TEST(Containerfile, WhatTheRecipeBinds) {
  const std::string& r = Containerfile();
  // The leading newline requires FROM at a line start, which holds because a comment line precedes
  // it.
  EXPECT_NE(r.find("\nFROM docker.io/library/debian:stable-slim\n"), std::string::npos);
  // Spaces on both sides make each name match as a whole word, so python3-venv cannot stand in for
  // python3.
  for (const char* pkg :
       {" bash ", " ca-certificates ", " curl ", " git ", " htop ", " less ", " nano ",
        " openssh-sftp-server ", " procps ", " rsync ", " vim ", " sqlite3 ", " python3 ",
        " python3-venv ", " python3-pip ", " python3-flask ", " python3-requests ",
        " gunicorn ", " golang-go ", " nodejs ", " npm ", " php-cli ", " unzip ", " zip ",
        " dnsutils ", " iproute2 ", " file ", " xxd ", " jq "}) {
    EXPECT_NE(r.find(pkg), std::string::npos) << pkg;
  }
  EXPECT_NE(r.find("--no-install-recommends"), std::string::npos);
  EXPECT_NE(r.find("rm -rf /var/lib/apt/lists/*"), std::string::npos);
  EXPECT_TRUE(r.ends_with("CMD [\"/bin/bash\"]\n"));

  // The profile step decodes back to the script exactly.
  std::smatch m;
  static const std::regex step("RUN echo '([A-Za-z0-9+/=]+)' \\| base64 -d > /etc/profile.d/vennic.sh\n");
  ASSERT_TRUE(std::regex_search(r, m, step));
  auto [status, decoded] = Shell("printf %s '" + m[1].str() + "' | base64 -d");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(decoded, ProfileScript());
}

TEST(ProfileScript, Effects) {
  // Run the script in a login-like bash and read back what it defines.
  std::string cmd =
      "bash --norc --noprofile -c 'shopt -s expand_aliases; source /dev/stdin; alias ls ll la l "
      "grep; printf \"%s\\n\" \"$PS1\"' <<'VENNIC_EOF'\n" +
      ProfileScript() + "VENNIC_EOF\n";
  // The quoted heredoc delimiter keeps the outer shell from expanding the script, and bash reads
  // it as stdin. The script ends in a newline, so the delimiter stands alone on its line.
  auto [status, out] = Shell(cmd);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("alias ls='ls --color=auto'"), std::string::npos) << out;
  EXPECT_NE(out.find("alias ll='ls -alF'"), std::string::npos) << out;
  EXPECT_NE(out.find("alias la='ls -A'"), std::string::npos) << out;
  EXPECT_NE(out.find("alias l='ls -CF'"), std::string::npos) << out;
  EXPECT_NE(out.find("alias grep='grep --color=auto'"), std::string::npos) << out;
  // user@host bold green, ":", the directory bold blue, then "$ ".
  EXPECT_NE(out.find("\\[\\033[01;32m\\]\\u@\\h\\[\\033[00m\\]:\\[\\033[01;34m\\]\\w\\[\\033[00m\\]\\$ "),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace vennic::workspace
