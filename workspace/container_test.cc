/*
 * Checks the container recipe against one complete argument list written out by hand. A default
 * Recipe composes exactly kGolden, and each variant changes one concern and compares with a copy
 * of kGolden edited at the matching place, so a moved or extra argument shows up as well as a
 * wrong value. The hash tests start from the same list and check which edits change the hash, then
 * compare it with an independent SHA-256 tool.
 */
#include "workspace/container.h"

#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vennic::workspace {
namespace {

using Args = std::vector<std::string>;

// The inputs of one CreateArgs call, with defaults that must stay in step with kGolden.
struct Recipe {
  std::map<std::string, std::string> env;
  // Chooses between a null configuration and one holding env; env is ignored while this is false.
  bool has_config = false;
  std::string id = "0a1b2c3d4e5f";
  std::string name = "web";
  int64_t port = 10001;
  int64_t memory_mb = 0;
  int64_t cpu_milli = 0;
  std::string version = "0.48.1";
  std::string bind;
  bool ipv6 = false;

  // The configuration lives only for this call, which is enough because the returned list owns its
  // strings.
  Args Compose() const {
    app::Config cfg;
    cfg.env = env;
    store::App a;
    a.id = id;
    a.name = name;
    a.port = port;
    return CreateArgs(has_config ? &cfg : nullptr, a, "/var/lib/vennic/node/apps/" + id,
                             "/run/vennic/node/app/vennic.sock", "/usr/lib/vennic/bin/vennic-app",
                             memory_mb, version, cpu_milli, IDs{1065536, 1065536, 65536}, bind,
                             ipv6);
  }
};

// Has 37 elements, with --rootfs at index 33, the fourth from the end. The socket path given by
// Compose appears here as its directory alone.
const Args kGolden = {
    "create", "--name", "vennic-app-0a1b2c3d4e5f", "--hostname", "web", "--sdnotify", "conmon",
    "--label", "vennic.version=0.48.1", "--uidmap", "0:1065536:65536", "--gidmap",
    "0:1065536:65536", "--network", "slirp4netns", "--pids-limit", "512", "--security-opt",
    "no-new-privileges", "--security-opt", "apparmor=unconfined", "--env", "PORT=80", "--env",
    "HOME=/home/app", "--workdir", "/home/app", "--publish", "127.0.0.1:10001:80", "--volume",
    "/usr/lib/vennic/bin/vennic-app:/usr/bin/vennic:ro", "--volume",
    "/run/vennic/node/app:/run/vennic:ro", "--rootfs",
    "/var/lib/vennic/node/apps/0a1b2c3d4e5f:idmap", "/usr/bin/vennic", "agent"};

// The list with `extra` inserted before the first occurrence of `before`.
Args Insert(Args a, const std::string& before, const Args& extra) {
  // The first match counts: --volume occurs twice, and extra goes ahead of both. With no match,
  // extra would land at the end.
  auto it = std::find(a.begin(), a.end(), before);
  a.insert(it, extra.begin(), extra.end());
  return a;
}

TEST(CreateArgs, Golden) { EXPECT_EQ(Recipe{}.Compose(), kGolden); }

TEST(CreateArgs, Variants) {
  struct Case {
    const char* what;
    Recipe r;
    Args want;
  };
  // Both limits are set together to pin their order as well: --cpus comes before --memory.
  Recipe limits;
  limits.memory_mb = 512;
  limits.cpu_milli = 250;
  Recipe cpu15;
  cpu15.cpu_milli = 1500;
  Recipe noport;
  noport.port = 0;
  Recipe v6bind;
  v6bind.bind = "::1";
  Recipe v4bind;
  v4bind.bind = "10.0.0.5";
  Recipe env;
  env.has_config = true;
  // Given as B before A, but the map sorts its keys, so the list expects A=1 first.
  env.env = {{"B", "2"}, {"A", "1"}};
  Recipe emptyenv;
  // A configuration without variables must give the same list as a null one.
  emptyenv.has_config = true;
  Recipe ipv6;
  ipv6.ipv6 = true;

  Args no_publish = kGolden;
  auto pub = std::find(no_publish.begin(), no_publish.end(), "--publish");
  // Removes the flag and its value, as port 0 publishes nothing.
  no_publish.erase(pub, pub + 2);
  Args v6 = kGolden, v4 = kGolden, net6 = kGolden;
  *std::find(v6.begin(), v6.end(), "127.0.0.1:10001:80") = "[::1]:10001:80";
  *std::find(v4.begin(), v4.end(), "127.0.0.1:10001:80") = "10.0.0.5:10001:80";
  *std::find(net6.begin(), net6.end(), "slirp4netns") = "slirp4netns:enable_ipv6=true";

  const Case cases[] = {
      {"memory and cpu", limits,
       Insert(kGolden, "--pids-limit",
              {"--cpus", "0.25", "--memory", "512m", "--memory-swap", "512m"})},
      {"cpu two decimals", cpu15, Insert(kGolden, "--pids-limit", {"--cpus", "1.50"})},
      {"port 0", noport, no_publish},
      {"bind ::1", v6bind, v6},
      {"bind 10.0.0.5", v4bind, v4},
      {"env in key order", env, Insert(kGolden, "--volume", {"--env", "A=1", "--env", "B=2"})},
      {"empty env", emptyenv, kGolden},
      {"ipv6 network", ipv6, net6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Compose(), c.want) << c.what;
  }
}

TEST(ConfigHash, Cases) {
  const std::string h = ConfigHash(kGolden);
  ASSERT_EQ(h.size(), 16u);
  // With the length check above, this pins the form: 16 lowercase hex digits, or 64 bits of the
  // digest.
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);

  Recipe renamed;
  renamed.name = "other";
  EXPECT_EQ(ConfigHash(renamed.Compose()), h) << "the hostname alone must not change the hash";

  // The version label is hashed like any other argument, so a new version alone changes the hash.
  Recipe newer;
  newer.version = "0.48.2";
  Args swapped = kGolden;
  // Swaps the program and "agent": the same elements in another order must hash differently.
  std::swap(swapped[swapped.size() - 1], swapped[swapped.size() - 2]);
  Recipe limits;
  limits.memory_mb = 1;
  const struct {
    const char* what;
    Args args;
  } differ[] = {
      {"version label", newer.Compose()},
      {"element order", swapped},
      {"memory", limits.Compose()},
  };
  for (const auto& d : differ) EXPECT_NE(ConfigHash(d.args), h) << d.what;

  // Checked against the openssl tool over the elements joined by NUL bytes,
  // the hostname pair left out.
  std::string joined;
  for (size_t i = 0; i < kGolden.size(); i++) {
    if (kGolden[i] == "--hostname") {
      i++;
      continue;
    }
    // Testing for an empty string is enough here because the first element, "create", is not
    // empty.
    if (!joined.empty()) joined.push_back('\0');
    joined += kGolden[i];
  }
  testsupport::TempDir dir;
  WriteText(dir.path() + "/args", joined);
  auto [status, out] = Shell("openssl dgst -sha256 -r " + dir.path() + "/args");
  ASSERT_EQ(status, 0) << out;
  // With -r the digest comes first on the output line, so its first 16 characters are the part
  // ConfigHash keeps.
  EXPECT_EQ(h, out.substr(0, 16));

  // "--hostname" in last place is an ordinary element.
  EXPECT_NE(ConfigHash({"a", "--hostname"}), ConfigHash({"a"}));
  // Dropping a pair from the middle leaves no stray separator: both sides hash "a", NUL, "b".
  EXPECT_EQ(ConfigHash({"a", "--hostname", "x", "b"}), ConfigHash({"a", "b"}));
}

TEST(WithConfigLabel, BeforeRootfs) {
  Args got = WithConfigLabel(kGolden, "0123456789abcdef");
  ASSERT_EQ(got.size(), kGolden.size() + 2);
  // The label pair lands at indexes 33 and 34 and moves --rootfs to 35, leaving the program and
  // its argument last.
  EXPECT_EQ(got, Insert(kGolden, "--rootfs", {"--label", "vennic.config=0123456789abcdef"}));
  EXPECT_EQ(got[got.size() - 2], "/usr/bin/vennic");
  EXPECT_EQ(got.back(), "agent");
}

}  // namespace
}  // namespace vennic::workspace
