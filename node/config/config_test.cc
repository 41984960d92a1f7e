/*
 * Runs the loader and the validator over real files. The fixture writes a YAML text to a numbered
 * file in a temporary directory; Load passes that path to LoadConfig, and ValidateText goes on to
 * Validate and boils both steps down to one message. The tables compare whole messages, so a
 * changed wording in the loader, the validator or the firewall adapter breaks a test here.
 * DialTarget is tested on plain strings, without a file.
 */
#include "node/config/config.h"
#include "testsupport/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vennic::nodeconfig {
namespace {

class ConfigTest : public ::testing::Test {
 protected:

  std::string Write(const std::string& text) {
    std::string path = dir_ + "/node" + std::to_string(n_++) + ".yml";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // LoadConfig opens the path.
    std::ofstream(path) << text;
    return path;
  }
  Result<Config> Load(const std::string& text) { return LoadConfig(Write(text)); }

  // The message of validating the file, or "" when it passes.
  std::string ValidateText(const std::string& text) {
    auto c = Load(text);
    // The prefix keeps a failed load from passing for a validation message in a table row.
    if (!c.ok()) return "load: " + c.error().message();
    Status s = c->Validate();
    return s.ok() ? "" : s.error().message();
  }

  // Has to stay above dir_, whose initialiser calls tmp_.path(): members are initialised in the
  // order of their declaration.
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
  int n_ = 0;
};

TEST_F(ConfigTest, EmptyFileGivesTheDefaultsAndNeedsControl) {
  auto c = Load("");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Compares the whole record with the defaults. The literals below pin the defaults themselves,
  // since this comparison would follow them if they changed.
  EXPECT_EQ(*c, Config{});
  EXPECT_EQ(c->node_id, "local");
  EXPECT_EQ(c->data_dir, "/var/lib/vennic/node");
  EXPECT_EQ(c->apps_dir, "/var/lib/vennic/node/apps");
  EXPECT_EQ(c->socket_file, "/run/vennic/node/app/vennic.sock");
  EXPECT_EQ(c->LogUnitName(), "vennic-node");
  Status s = c->Validate();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "control-url is required: where this node dials control, e.g. 127.0.0.1:2930");
}

TEST_F(ConfigTest, OnlyTheControlAddressIsEnough) {
  auto c = Load("control-url: 127.0.0.1:2930\n");
  ASSERT_TRUE(c.ok());
  // The default node id and paths have to pass the firewall and path checks too, as the file sets
  // neither.
  EXPECT_TRUE(c->Validate().ok());
  EXPECT_EQ(c->node_id, "local");
  EXPECT_EQ(c->control_url, "127.0.0.1:2930");
}

TEST_F(ConfigTest, EveryKeyAndUnknownOnes) {
  auto c = Load(R"(# node 1
node-id: eu-west-1
control-url: https://control.example.com:2930/
cluster-cert-file: /etc/vennic/node/node.crt
cluster-key-file: /etc/vennic/node/node.key
cluster-ca-cert-file: /etc/vennic/node/ca.crt
apps-bind-address: "[2001:db8::7]"
ssh-host: ssh.example.com
listen-metrics: 127.0.0.1:9310
apps-allowed-addresses:
  - 192.0.2.0/24
  - 2001:db8::1
outbound-allow-private-cidrs: [10.20.0.0/16]
data-dir: /srv/vennic
apps-dir: /srv/vennic/apps
socket-file: /run/vennic/node/app/vennic.sock
colour: blue
nested: {a: [1, 2]}
)");
  ASSERT_TRUE(c.ok()) << c.error().message();
  // Starts from the defaults, so socket_file needs no line: the file sets it to its default value.
  // The keys colour and nested have no row in Decode's tables and leave no trace in the record.
  Config want;
  want.node_id = "eu-west-1";
  want.control_url = "control.example.com:2930";
  want.cluster_cert_file = "/etc/vennic/node/node.crt";
  want.cluster_key_file = "/etc/vennic/node/node.key";
  want.cluster_ca_cert_file = "/etc/vennic/node/ca.crt";
  want.apps_bind_address = "[2001:db8::7]";
  want.ssh_host = "ssh.example.com";
  want.listen_metrics = "127.0.0.1:9310";
  want.apps_allowed_addresses = {"192.0.2.0/24", "2001:db8::1"};
  want.outbound_allow_private_cidrs = {"10.20.0.0/16"};
  want.data_dir = "/srv/vennic";
  want.apps_dir = "/srv/vennic/apps";
  EXPECT_EQ(*c, want);

  ASSERT_TRUE(c->Validate().ok());
  EXPECT_EQ(c->apps_bind_address, "2001:db8::7");
}

TEST_F(ConfigTest, KeysWithoutValuesKeepTheirDefaults) {
  // Nothing after the colon and a bare ~ are both null in YAML, and DecodeText and DecodeTexts
  // return before they touch the field.
  auto c = Load("control-url: 10.0.0.5:2930\nnode-id:\ndata-dir: ~\napps-allowed-addresses:\nssh-host: \"~\"\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->node_id, "local");
  EXPECT_EQ(c->ssh_host, "~");  // quoted: a text, not a null
  EXPECT_EQ(c->data_dir, "/var/lib/vennic/node");
  EXPECT_TRUE(c->apps_allowed_addresses.empty());
}

TEST(DialTargetTest, Table) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://10.0.0.5:2930/", "10.0.0.5:2930"},
      {"https://10.0.0.5:2930", "10.0.0.5:2930"},
      {"10.0.0.5:2930", "10.0.0.5:2930"},
      {"10.0.0.5:2930/", "10.0.0.5:2930/"},  // nothing cut, nothing dropped
      {"unix:/run/vennic/control.sock", "unix:/run/vennic/control.sock"},
      {"unix:///run/vennic/control.sock", "/run/vennic/control.sock"},
      {"https://", ""},
      {"https:///", ""},
      {"https://h:1//", "h:1/"},  // only one "/" goes
      {"a://b://c", "b://c"},     // cut at the first "://"
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DialTarget(c.url), c.want) << c.url;
}

TEST_F(ConfigTest, ASchemeWithNothingAfterItNeedsControl) {
  // DialTarget turns this address into an empty text during the load, so Validate cannot tell it
  // from a missing key.
  EXPECT_EQ(ValidateText("control-url: https://\n"),
            "control-url is required: where this node dials control, e.g. 127.0.0.1:2930");
}

TEST_F(ConfigTest, LoadFailures) {
  std::string missing = dir_ + "/absent.yml";
  auto c = LoadConfig(missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "cannot read config file " + missing + ": no such file or directory");
  // The errno survives the added text, so a caller can tell a missing file from other failures.
  EXPECT_EQ(c.error().Errno(), ENOENT);

  struct Case {
    const char* text;
    const char* want;  // after "cannot parse config file <path>: "
  };
  const Case cases[] = {
      {"control-url: [unclosed\n", "yaml: line 2: end of sequence flow not found"},
      {"node-id: [a, b]\n", "yaml: line 1: node-id must be a text, not a list"},
      {"node-id:\n  name: x\n", "yaml: line 2: node-id must be a text, not a mapping"},
      {"apps-allowed-addresses: 10.0.0.1\n",
       "yaml: line 1: apps-allowed-addresses must be a list of texts, not a single value"},
      {"outbound-allow-private-cidrs:\n  - [10.0.0.0/8]\n",
       "yaml: line 2: the entries of outbound-allow-private-cidrs must be texts, not a list"},
      {"- control-url: 127.0.0.1:2930\n", "yaml: line 1: the file must hold a mapping of keys, not a list"},
      {"just text\n", "yaml: line 1: the file must hold a mapping of keys, not a single value"},
  };
  for (const auto& tc : cases) {
    std::string path = Write(tc.text);
    auto r = LoadConfig(path);
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_EQ(r.error().message(), "cannot parse config file " + path + ": " + tc.want) << tc.text;
  }
}

TEST_F(ConfigTest, ADirectoryCannotBeRead) {
  // Opening a directory for reading works; it is the read that fails, with EISDIR. This takes the
  // branch of ReadWholeFile that rebuilds the error from its errno.
  auto c = LoadConfig(dir_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "cannot read config file " + dir_ + ": is a directory");
}

// An endless file is refused once it passes 1 MiB, as is a real file one
// byte past it.
TEST_F(ConfigTest, AFileBeyondOneMebibyteIsRefused) {
  // The text before the filler takes 12 bytes, 11 for the first line and 1 for "#", so 12 +
  // (1048576 - 12) + 1 for the last newline is 1048577. The filler is a YAML comment and would
  // parse, so the size alone is at fault.
  std::string big = Write("node-id: x\n#" + std::string((1 << 20) - 12, 'x') + "\n");
  for (const std::string& path : {std::string("/dev/zero"), big}) {
    auto c = LoadConfig(path);
    ASSERT_FALSE(c.ok()) << path;
    EXPECT_EQ(c.error().message(), "cannot read config file " + path + ": more than 1048576 bytes");
  }
  // One filler byte fewer makes exactly 1048576, which is still allowed.
  std::string fits = Write("node-id: x\n#" + std::string((1 << 20) - 13, 'x') + "\n");
  auto c = LoadConfig(fits);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->node_id, "x");
}

// Every validation message, in the order the checks run.
TEST_F(ConfigTest, ValidationTable) {
  // Put before the rows that test a later check, since without a control address the first check
  // would answer for them.
  const std::string ctl = "control-url: 127.0.0.1:2930\n";
  // These files need not exist: Validate looks at the form of the paths and opens none.
  const std::string certs =
      "cluster-cert-file: /etc/n.crt\ncluster-key-file: /etc/n.key\ncluster-ca-cert-file: /etc/ca.crt\n";
  struct Case {
    std::string text;
    std::string want;  // "" passes
  };
  // Escapes pass through two readers: "\\n" in C++ reaches YAML as \n, which its double quotes
  // turn into a real newline, and the message shows it as \n again; \0 likewise becomes a NUL
  // byte, shown as \x00. The "[]" bind address passes without allowed sources because it is empty
  // once its brackets are gone. In "/srv/..data/" the dots belong to a longer name, so this is no
  // ".." element.
  const Case cases[] = {
      {"node-id: x\n", "control-url is required: where this node dials control, e.g. 127.0.0.1:2930"},
      {ctl + "node-id: ''\n", "node-id is required"},
      {ctl + "data-dir: ''\n", "data-dir, apps-dir and socket-file are required"},
      {ctl + "apps-dir: ''\n", "data-dir, apps-dir and socket-file are required"},
      {ctl + "socket-file: ''\n", "data-dir, apps-dir and socket-file are required"},
      {ctl + "cluster-cert-file: /etc/n.crt\ncluster-key-file: /etc/n.key\n",
       "cluster-cert-file, cluster-key-file and cluster-ca-cert-file must be set together"},
      {ctl + "cluster-ca-cert-file: /etc/ca.crt\n",
       "cluster-cert-file, cluster-key-file and cluster-ca-cert-file must be set together"},
      {ctl + certs, ""},
      {ctl + "apps-bind-address: 10.1.2.3\n",
       "apps-bind-address requires apps-allowed-addresses: who may reach a published app port"},
      {ctl + "apps-bind-address: '[]'\n", ""},
      {ctl + "apps-bind-address: 10.1.2.3\napps-allowed-addresses: [192.0.2.0/24, 2001:db8::/32]\n", ""},
      // An earlier check wins over the forms checked after it.
      {ctl + "node-id: 'a b'\ndata-dir: ''\n", "data-dir, apps-dir and socket-file are required"},
      // The forms of values that reach the firewall script, commands and paths.
      {ctl + "node-id: 'eu west'\n",
       "invalid node-id \"eu west\" for the firewall table: use letters, digits, \"-\", \"_\" and \".\" only"},
      {ctl + "node-id: 'x;flush ruleset'\n",
       "invalid node-id \"x;flush ruleset\" for the firewall table: use letters, digits, \"-\", \"_\" and \".\" "
       "only"},
      {ctl + "apps-bind-address: example.com\napps-allowed-addresses: [192.0.2.1]\n",
       "invalid apps-bind-address \"example.com\": not an IP address"},
      {ctl + "apps-bind-address: 10.1.2.3\napps-allowed-addresses: ['192.0.2.0/24 counter accept']\n",
       "invalid apps-allowed-addresses entry \"192.0.2.0/24 counter accept\": not an IP address or an address "
       "range"},
      {ctl + "outbound-allow-private-cidrs: [10.0.0.1]\n",
       "invalid outbound-allow-private-cidrs entry \"10.0.0.1\": not an address range in CIDR notation"},
      {ctl + "outbound-allow-private-cidrs: ['10.0.0.0/33']\n",
       "invalid outbound-allow-private-cidrs entry \"10.0.0.0/33\": not an address range in CIDR notation"},
      {ctl + "apps-dir: /var/lib/vennic/../../etc\n",
       "apps-dir must be an absolute path without \"..\" or control characters, not \"/var/lib/vennic/../../etc\""},
      {ctl + "socket-file: \"/run/vennic\\nx.sock\"\n",
       "socket-file must be an absolute path without \"..\" or control characters, not \"/run/vennic\\nx.sock\""},
      {ctl + "data-dir: \"/srv/a\\0b\"\n",
       "data-dir must be an absolute path without \"..\" or control characters, not \"/srv/a\\x00b\""},
      {"control-url: 'unix:'\n",
       "the socket of control-url must be an absolute path without \"..\" or control characters, not \"\""},
      {"control-url: unix:/run/vennic/control.sock\n", ""},
      {"control-url: /run/vennic/control.sock\n", ""},  // "unix://..." cut to a path: dialled over TCP
      {ctl + "data-dir: /srv/..data/\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateText(c.text), c.want) << c.text;
}

// Relative paths are taken from the file's directory, whatever the working
// directory, and then pass validation.
TEST_F(ConfigTest, RelativePathsAreBesideTheFile) {
  // The file sits one level below the working directory, so a path wrongly taken from the working
  // directory would lack the "/etc" part.
  std::filesystem::create_directories(dir_ + "/etc");
  std::string path = dir_ + "/etc/node.yml";
  std::ofstream(path) << "control-url: unix:run/control.sock\n"
                         "data-dir: data\n"
                         "apps-dir: ../apps/\n"
                         "socket-file: ./run/app/vennic.sock\n"
                         "cluster-cert-file: n.crt\ncluster-key-file: /etc/n.key\ncluster-ca-cert-file: ca/ca.crt\n";
  // With a null buffer getcwd allocates the result, which is why it is freed below.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto c = LoadConfig("etc/node.yml");
  // Goes back before the load is judged, so a failed load cannot leave later tests in another
  // directory. The paths are absolute by now, so Validate does not depend on where it runs.
  ASSERT_EQ(chdir(old), 0);
  free(old);
  ASSERT_TRUE(c.ok()) << c.error().message();
  // LoadConfig got a relative path, so the base comes from the working directory as the system
  // reports it; these comparisons need dir_ to be free of symbolic links.
  EXPECT_EQ(c->control_url, "unix:" + dir_ + "/etc/run/control.sock");
  EXPECT_EQ(c->data_dir, dir_ + "/etc/data");
  // Normalising folds the ".." but keeps the trailing slash.
  EXPECT_EQ(c->apps_dir, dir_ + "/apps/");
  EXPECT_EQ(c->socket_file, dir_ + "/etc/run/app/vennic.sock");
  EXPECT_EQ(c->cluster_cert_file, dir_ + "/etc/n.crt");
  EXPECT_EQ(c->cluster_key_file, "/etc/n.key");
  EXPECT_EQ(c->cluster_ca_cert_file, dir_ + "/etc/ca/ca.crt");
  Status s = c->Validate();
  EXPECT_TRUE(s.ok()) << s.error().message();
}

TEST_F(ConfigTest, BracketedBindAddressLosesItsBrackets) {
  struct Case {
    const char* bind;
    const char* allowed;
    const char* want;
  };
  // The bracketed values need their YAML quotes, as a bare "[" would start a list. In the second
  // row the brackets hold nothing, so an empty list of sources is enough.
  const Case cases[] = {
      {"'[::]'", "[192.0.2.1]", "::"},
      {"'[]'", "[]", ""},
      {"'::'", "[192.0.2.1]", "::"},
      {"0.0.0.0", "[192.0.2.1]", "0.0.0.0"},
  };
  for (const auto& tc : cases) {
    auto c = Load(std::string("control-url: 127.0.0.1:2930\napps-bind-address: ") + tc.bind +
                  "\napps-allowed-addresses: " + tc.allowed + "\n");
    ASSERT_TRUE(c.ok()) << tc.bind;
    Status s = c->Validate();
    ASSERT_TRUE(s.ok()) << tc.bind << ": " << s.error().message();
    EXPECT_EQ(c->apps_bind_address, tc.want) << tc.bind;
  }
}

}  // namespace
}  // namespace vennic::nodeconfig
