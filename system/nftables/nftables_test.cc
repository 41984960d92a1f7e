/*
 * Checks the firewall at two depths: the text of the script it renders, loads and keeps, and the
 * connections the loaded table lets through. The text tests put a lambda in place of
 * Host::execute, which reads the script file it is handed, so they need no nft. The connection
 * tests run the real nft in a network namespace and skip when nft or the namespace is not to be
 * had. In the larger ones StartDial opens sockets under chosen uids, Settle waits for the whole
 * batch, and the answers are held against a table of expectations or against a second table built
 * another way. Listeners outlive several table loads, so their accept queues are drained between
 * rounds.
 */
#include "system/nftables/nftables.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "system/nftables/testing/fake.h"
#include "testsupport/namespaces.h"
#include "testsupport/tempdir.h"

namespace vennic::nftables {
namespace {

// A file that cannot be opened reads as "", so a missing testdata file or a script never kept
// shows up as a failed comparison, not as a crash. The testdata paths are relative, so they depend
// on the directory the test runs in.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

Service Make(Service::Config c, Service::Host h = {}) {
  auto s = Service::New(std::move(c), std::move(h));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(*s);
}

TEST(TableName, FromNodeID) {
  struct Case {
    std::string id, want;
  };
  // Only "-" is rewritten: "eu-west-1" becomes "vennic_eu_west_1", while the "_" and "." of
  // "node_2.example" stay as they are.
  for (const auto& c : std::vector<Case>{{"", "vennic"}, {"local", "vennic"}, {"eu-west-1", "vennic_eu_west_1"},
                                         {"node_2.example", "vennic_node_2.example"}}) {
    auto t = TableName(c.id);
    ASSERT_TRUE(t.ok()) << c.id;
    EXPECT_EQ(*t, c.want);
  }
  // Each of these would end the name, or start something new, when pasted unquoted into an nft
  // script: a space, a semicolon, braces, a quote, a slash, a newline. They must be refused, not
  // replaced, so two node ids cannot quietly end up as one table.
  for (const char* bad : {"a b", "x;flush ruleset", "n{1}", "a\"b", "a/b", "a\nb"}) {
    auto t = TableName(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_TRUE(t.error().message().starts_with("invalid node-id ")) << t.error().message();
  }
}

TEST(CleanProxyAddrs, KeepsSingleRoutableAddresses) {
  struct Case {
    std::vector<std::string> in, want;
  };
  std::vector<Case> cases = {
      {{"10.0.0.5", "10.0.0.5/32", "10.0.0.0/24", "127.0.0.1", "2001:db8::1", "proxy.example.com"},
       {"10.0.0.5", "2001:db8::1"}},
      {{"::ffff:192.0.2.7", "192.0.2.7", "2001:DB8:0:0::2/128", "2001:db8::/64"}, {"192.0.2.7", "2001:db8::2"}},
      {{"0.0.0.0", "::", "::1", "169.254.1.1", "fe80::1", "224.0.0.1", "239.1.1.1", "ff02::1", "ff05::2"}, {}},
      {{"", " 10.0.0.5", "10.0.0.5 ", "10.0.0.5/33", "10.0.0.5/032", "1.2.3", "fe80::1%eth0", "::ffff:10.0.0.5/32"},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanProxyAddrs(c.in), c.want);
}

TEST(ServiceNew, RefusesWhatCannotGoIntoTheScript) {
  struct Case {
    std::string name;
    Service::Config config;
    std::string error;
  };
  // The Config values are positional: table, bind address, allowed sources, forwarder uids,
  // private ranges. Each case spoils one value and leaves the rest acceptable, so the message can
  // come from that value alone. In the "source" case the first entry is good, which shows that the
  // message quotes the bad entry and not the list. The two range cases show that a bare address
  // passes as a source but not as a private range.
  std::vector<Case> cases = {
      {"table", {"vennic; flush ruleset", "", {}, {}, {}}, "invalid firewall table name \"vennic; flush ruleset\""},
      {"bind host name", {"vennic", "apps.example", {"10.0.0.0/8"}, {}, {}},
       "invalid apps-bind-address \"apps.example\": not an IP address"},
      {"bind with brackets", {"vennic", "[::1]", {"10.0.0.0/8"}, {}, {}},
       "invalid apps-bind-address \"[::1]\": not an IP address"},
      {"bind injection", {"vennic", "10.0.0.1 tcp dport 22 accept", {"10.0.0.0/8"}, {}, {}},
       "invalid apps-bind-address \"10.0.0.1 tcp dport 22 accept\": not an IP address"},
      {"source", {"vennic", "10.0.0.1", {"10.0.0.0/8", "} ; add rule"}, {}, {}},
       "invalid apps-allowed-addresses entry \"} ; add rule\": not an IP address or an address range"},
      {"source prefix", {"vennic", "10.0.0.1", {"10.0.0.0/40"}, {}, {}},
       "invalid apps-allowed-addresses entry \"10.0.0.0/40\": not an IP address or an address range"},
      {"private range without length", {"vennic", "", {}, {}, {"10.0.0.1"}},
       "invalid outbound-allow-private-cidrs entry \"10.0.0.1\": not an address range in CIDR notation"},
      {"private range text", {"vennic", "", {}, {}, {"lan"}},
       "invalid outbound-allow-private-cidrs entry \"lan\": not an address range in CIDR notation"},
  };
  for (const auto& c : cases) {
    auto s = Service::New(c.config);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().message(), c.error) << c.name;
  }
  // Valid entries are kept in canonical form.
  Service s = Make({"vennic", "2001:DB8::0:1", {" 192.0.2.0/24", "2001:DB8::/32", "10.9.8.7"}, {}, {"FD00::/8 "}});
  EXPECT_EQ(s.config().bind_addr, "2001:db8::1");
  EXPECT_EQ(s.config().allow_from, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32", "10.9.8.7"}));
  EXPECT_EQ(s.config().allow_cidrs, (std::vector<std::string>{"fd00::/8"}));
}

TEST(Render, RefusesBadRules) {
  Service s = Make({"vennic", "", {}, {}, {}});
  // The uid is a valid one in both port cases, and the port is valid in the uid case below, so
  // each message has one possible cause. 0 lies just under the allowed range; 70000 would not fit
  // in 16 bits.
  EXPECT_EQ(s.Render({{0, 1065536}}, {}, false).error().message(),
            "invalid port rule: port 0 is not between 1 and 65535");
  EXPECT_EQ(s.Render({{70000, 1065536}}, {}, false).error().message(),
            "invalid port rule: port 70000 is not between 1 and 65535");
  EXPECT_EQ(s.Render({{10001, -5}}, {}, false).error().message(), "invalid port rule for port 10001: uid -5 is negative");
}

TEST(Render, OneRuleWithTheSlice) {
  // The -1 stands for a forwarder account that does not exist on the node. It must not reach the
  // script, while 998 must.
  Service s = Make({"vennic", "", {}, {998, -1}, {}});
  auto script = s.Render({{10001, 1065536}}, {}, true);
  ASSERT_TRUE(script.ok());
  EXPECT_EQ(*script, ReadFile("testdata/one-rule-slice.nft"));
}

TEST(Render, Cases) {
  // Adding a table or set that exists changes nothing, so the flushes after it work on a fresh
  // host as well as on a loaded one. Flushing a table empties its chains but not its named sets,
  // hence the three set flushes: without them the ports of removed apps would survive a reload.
  // The sets are declared ahead of the rules, which refer to them by name.
  const std::string head =
      "add table inet vennic\n"
      "flush table inet vennic\n"
      "add chain inet vennic output { type filter hook output priority filter ; policy accept ; }\n"
      "add set inet vennic app_ports { type inet_service ; }\n"
      "add set inet vennic port_owners { type inet_service . uid ; }\n"
      "add set inet vennic app_uids { type uid ; }\n"
      "flush set inet vennic app_ports\n"
      "flush set inet vennic port_owners\n"
      "flush set inet vennic app_uids\n";
  // The elements of the named sets, each line when it has any.
  auto elements = [](const std::string& ports, const std::string& owners, const std::string& uids) {
    // A set without elements gets no line, not one with empty braces. That happens with no rules
    // at all, and for port_owners alone when no port has an agreed owner.
    std::string s;
    if (!ports.empty()) s += "add element inet vennic app_ports { " + ports + " }\n";
    if (!owners.empty()) s += "add element inet vennic port_owners { " + owners + " }\n";
    if (!uids.empty()) s += "add element inet vennic app_uids { " + uids + " }\n";
    return s;
  };
  auto guard = [](const std::string& anyone) {
    // The matches of a rule are joined by "and", so a packet is dropped when its port is
    // published, its uid is not in the fixed list, and its port . uid pair is not in port_owners.
    // With the pair 10001 . 1065536 in the set, uid 1065536 fails the last match and goes on, uid
    // 998 as a forwarder fails the second, and uid 1131072 meets all of them and is dropped.
    return "add rule inet vennic output ip daddr 127.0.0.0/8 tcp dport @app_ports meta skuid != { " + anyone +
           " } tcp dport . meta skuid != @port_owners counter drop\n"
           "add rule inet vennic output ip6 daddr ::1 tcp dport @app_ports meta skuid != { " + anyone +
           " } tcp dport . meta skuid != @port_owners counter drop\n";
  };
  // This stands after the loopback guard on purpose. Were it first, a connection opened before its
  // port was published would go on working for an account that may no longer use it;
  // PolicyOfConnections tests that with real sockets.
  const std::string established = "add rule inet vennic output ct state established,related counter accept\n";
  const std::string uid_drops =
      "add rule inet vennic output meta skuid @app_uids ip daddr { 169.254.0.0/16, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 } counter drop\n"
      "add rule inet vennic output meta skuid @app_uids ip6 daddr { fc00::/7, fe80::/10 } counter drop\n";
  struct Case {
    std::string name;
    Service::Config config;
    std::vector<Rule> rules;
    std::vector<std::string> proxies;
    bool slice;
    std::vector<std::string> want;  // every line, in order
  };
  // With no rules the guard and the drops are still written, because they look into named sets
  // that Add may fill later. A port claimed by different uids gets no owner: 10001 is listed for
  // 1065536, 1131072 and 1065536 again, so only "10002 . 1131072" becomes a pair, while both ports
  // and both uids are listed once, in order of first appearance. Port 10001 stays published, so it
  // is guarded, and just root and the forwarders reach it.
  std::vector<Case> cases = {
      {"no rules, no slice", {"vennic", "", {}, {}, {}}, {}, {}, false,
       Lines(head + guard("0") + established + uid_drops)},
      {"no rules, no slice, bind address", {"vennic", "10.1.2.3", {"192.0.2.0/24"}, {}, {}}, {}, {}, false,
       Lines(head + guard("0") + established + uid_drops +
             "add chain inet vennic input { type filter hook input priority filter ; policy accept ; }\n"
             "add rule inet vennic input ip saddr { 192.0.2.0/24 } tcp dport @app_ports counter accept\n"
             "add rule inet vennic input ip daddr 10.1.2.3 tcp dport @app_ports counter drop\n")},
      {"two rules with one uid", {"vennic", "", {}, {}, {}}, {{10001, 1065536}, {10002, 1065536}}, {}, false,
       Lines(head + elements("10001, 10002", "10001 . 1065536, 10002 . 1065536", "1065536") + guard("0") +
             established + uid_drops)},
      {"bind address with sources of both families", {"vennic", "10.1.2.3", {"192.0.2.0/24", "2001:db8::/32"}, {}, {}},
       {{10001, 1065536}}, {}, false,
       Lines(head + elements("10001", "10001 . 1065536", "1065536") + guard("0") + established + uid_drops +
             "add chain inet vennic input { type filter hook input priority filter ; policy accept ; }\n"
             "add rule inet vennic input ip saddr { 192.0.2.0/24 } tcp dport @app_ports counter accept\n"
             "add rule inet vennic input ip6 saddr { 2001:db8::/32 } tcp dport @app_ports counter accept\n"
             "add rule inet vennic input ip daddr 10.1.2.3 tcp dport @app_ports counter drop\n")},
      {"a port listed twice admits only the uid both entries name", {"vennic", "", {}, {998}, {}},
       {{10001, 1065536}, {10001, 1131072}, {10002, 1131072}, {10001, 1065536}}, {}, false,
       Lines(head + elements("10001, 10002", "10002 . 1131072", "1065536, 1131072") + guard("0, 998") +
             established + uid_drops)},
      {"one port whose entries disagree: no owner", {"vennic", "", {}, {}, {}},
       {{10001, 1065536}, {10001, 1131072}}, {}, false,
       Lines(head + elements("10001", "", "1065536, 1131072") + guard("0") + established + uid_drops)},
      {"proxies and private ranges of both families, slice", {"vennic", "", {}, {}, {"10.20.0.0/16", "fd00::/8"}},
       {}, {"10.0.0.5", "10.0.0.5/32", "10.0.0.0/24", "127.0.0.1", "2001:db8::1", "proxy.example"}, true,
       Lines(head + guard("0") + established +
             "add rule inet vennic output socket cgroupv2 level 2 \"system.slice/system-vennic\\x2dapp.slice\" ip daddr { 10.0.0.5 } tcp dport { 80, 443 } counter accept\n"
             "add rule inet vennic output socket cgroupv2 level 2 \"system.slice/system-vennic\\x2dapp.slice\" ip6 daddr { 2001:db8::1 } tcp dport { 80, 443 } counter accept\n"
             "add rule inet vennic output socket cgroupv2 level 2 \"system.slice/system-vennic\\x2dapp.slice\" ip daddr { 10.20.0.0/16 } counter accept\n"
             "add rule inet vennic output socket cgroupv2 level 2 \"system.slice/system-vennic\\x2dapp.slice\" ip6 daddr { fd00::/8 } counter accept\n"
             "add rule inet vennic output socket cgroupv2 level 2 \"system.slice/system-vennic\\x2dapp.slice\" ip daddr { 169.254.0.0/16, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 } counter drop\n"
             "add rule inet vennic output socket cgroupv2 level 2 \"system.slice/system-vennic\\x2dapp.slice\" ip6 daddr { fc00::/7, fe80::/10 } counter drop\n"
             "add rule inet vennic output meta skuid @app_uids ip daddr { 10.0.0.5 } tcp dport { 80, 443 } counter accept\n"
             "add rule inet vennic output meta skuid @app_uids ip6 daddr { 2001:db8::1 } tcp dport { 80, 443 } counter accept\n"
             "add rule inet vennic output meta skuid @app_uids ip daddr { 10.20.0.0/16 } counter accept\n"
             "add rule inet vennic output meta skuid @app_uids ip6 daddr { fd00::/8 } counter accept\n" +
             uid_drops)},
  };
  for (const auto& c : cases) {
    Service s = Make(c.config);
    auto script = s.Render(c.rules, c.proxies, c.slice);
    ASSERT_TRUE(script.ok()) << c.name;
    EXPECT_EQ(Lines(*script), c.want) << c.name;
    // Lines gives the same result with or without a final newline, so the comparison above cannot
    // notice that it is gone.
    EXPECT_TRUE(script->ends_with("\n"));
  }
}

// A directory that cannot be opened counts as holding no leftovers, so the path passed in has to
// be the temp_dir the service wrote to for the answer to mean anything.
bool LeftoverScripts(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (auto* e = readdir(d)) found |= std::string(e->d_name).starts_with("vennic-nft-");
  closedir(d);
  return found;
}

// What a stand-in nft answers: success, or nft's refusal of the script.
run::Outcome NftRun(bool fail) {
  run::Outcome o;
  if (fail) {
    // The output ends in a newline, as a tool's output does, so the callers can check that it is
    // trimmed from the message. The status carries the exit code apart from its text, and that
    // code has to survive the wrapping into Apply's error.
    o.combined = "Error: syntax error\n";
    o.status = Error::New("exit status 1").WithExitStatus(1);
  }
  return o;
}

TEST(Apply, RunsNftOnATemporaryFileAndRemovesIt) {
  testsupport::TempDir tmp;
  std::string dir = tmp.path();
  for (bool fail : {false, true}) {
    std::vector<run::Args> seen;
    std::string script;
    Service::Host host;
    // A path that does not exist keeps the cgroup matcher out whatever the machine running the
    // test has under /sys/fs/cgroup, so the result equals Render with with_slice false.
    host.slice_dir = dir + "/no-such-slice";
    host.temp_dir = dir;
    host.execute = [&](const run::Command& c) {
      seen.push_back(c.args);
      // The script has to be read in here: the file is gone by the time Apply returns.
      script = ReadFile(c.args[2]);
      return NftRun(fail);
    };
    Service s = Make({"vennic", "", {}, {}, {}}, host);
    Status st = s.Apply({{10001, 1065536}}, {});
    // This must stop the test when nft was not run, or run twice, because the lines below index
    // into seen and script holds just the last run's text.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][0], "nft");
    EXPECT_EQ(seen[0][1], "-f");
    EXPECT_TRUE(seen[0][2].starts_with(dir + "/vennic-nft-")) << seen[0][2];
    EXPECT_TRUE(seen[0][2].ends_with(".conf"));
    EXPECT_EQ(script, *s.Render({{10001, 1065536}}, {}, false));
    // Checked for both outcomes: a failed load must clean up its file as well.
    EXPECT_FALSE(LeftoverScripts(dir));
    if (fail) {
      ASSERT_FALSE(st.ok());
      // The message is built from the status text and then the output with its trailing newline
      // cut off. ExitStatus still gives 1 through the wrapped error, so a caller can look at the
      // code without reading the text.
      EXPECT_EQ(st.error().message(), "nft -f failed: exit status 1: Error: syntax error");
      EXPECT_EQ(st.error().ExitStatus(), 1);
    } else {
      EXPECT_TRUE(st.ok());
    }
  }
  // The slice matcher is added when its directory exists.
  std::string seen_script;
  Service::Host host;
  // Any existing directory serves as the slice here, since the decision rests on the directory
  // being there and not on what it holds.
  host.slice_dir = dir;
  host.temp_dir = dir;
  host.execute = [&](const run::Command& c) {
    seen_script = ReadFile(c.args[2]);
    return run::Outcome{};
  };
  Service s = Make({"vennic", "", {}, {}, {}}, host);
  ASSERT_TRUE(s.Apply({}, {}).ok());
  EXPECT_NE(seen_script.find("socket cgroupv2 level 2"), std::string::npos);
}

// What a boot loads before any app starts: the last script that loaded,
// whole, root's alone. A load that fails keeps the one before.
TEST(Apply, KeepsEveryLoadedScriptForTheNextBoot) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path(), kept = dir + "/data/firewall.nft";
  // The parent directory is made by the test because the service does not create it; the last part
  // of this test relies on that when it points kept into a directory that is missing.
  ASSERT_EQ(mkdir((dir + "/data").c_str(), 0711), 0);
  // Captured by reference in execute, so one service can meet a refusal between two successful
  // loads.
  bool fail = false;
  Service::Host host;
  host.slice_dir = dir + "/no-such-slice";
  host.temp_dir = dir;
  host.kept = kept;
  host.execute = [&](const run::Command&) { return NftRun(fail); };
  Service s = Make({"vennic", "", {}, {}, {}}, host);
  struct Case {
    std::vector<Rule> rules;
    bool fail;
    // The third case applies no rules and is refused, so the kept file must still hold both ports
    // of the second. The fourth applies no rules and succeeds, and then the kept script is the one
    // without elements: an empty rule set is kept like any other, not treated as nothing to keep.
    std::vector<Rule> then;  // the rules of the script kept afterwards
  } cases[] = {
      {{{10001, 1065536}}, false, {{10001, 1065536}}},
      {{{10001, 1065536}, {10002, 1131072}}, false, {{10001, 1065536}, {10002, 1131072}}},
      {{}, true, {{10001, 1065536}, {10002, 1131072}}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules.size());
    fail = c.fail;
    EXPECT_EQ(s.Apply(c.rules, {"10.0.0.5"}).ok(), !c.fail);
    EXPECT_EQ(ReadFile(kept), *s.Render(c.then, {"10.0.0.5"}, false));
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    // The mask takes in the setuid, setgid and sticky bits as well as the permissions, so the file
    // has to be exactly 0600, whatever the mode of the directory around it.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Only the kept script is left beside it.
  DIR* d = opendir((dir + "/data").c_str());
  // The kept file is replaced through a temporary one, and after three replacements and one
  // refusal none of those may be left here to pile up.
  ASSERT_NE(d, nullptr);
  std::vector<std::string> names;
  while (auto* e = readdir(d)) {
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
  }
  closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"firewall.nft"});

  // A loaded script that cannot be kept says so: the table holds it.
  host.kept = dir + "/gone/firewall.nft";
  // The first service took its own copy of host, so changing kept affects just this one. Both
  // share fail through the lambda's reference, though, which is why it is set again before the
  // call. The status is a failure although nft accepted the script, so a caller must read this as
  // "the rules are active, but a boot would load older ones or none".
  Service lost = Make({"vennic", "", {}, {}, {}}, host);
  fail = false;
  Status st = lost.Apply({{10001, 1065536}}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("the rules are loaded, but not kept for the next boot: "))
      << st.error().message();
}

// Connects to addr:port from a socket made with the given fsuid (the uid nft
// sees as the socket's owner), optionally from a chosen source address.
bool Connects(const char* addr, int port, uid_t fsuid, const char* source = nullptr) {
  // The owner of a socket is fixed when it is made. The fsuid can therefore go back to 0 at once,
  // and bind and connect run as root without changing what the rules see.
  setfsuid(fsuid);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  setfsuid(0);
  if (fd < 0) return false;
  if (source) {
    sockaddr_in src{};
    // The port is left 0, so the kernel picks a free one and just the source address is forced.
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close(fd);
      return false;
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &dst.sin_addr);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
    // A dropped packet brings no answer, and a blocking connect would go on resending for minutes.
    // Here a connection that is still pending after 700 ms counts as refused by the firewall.
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 700) == 1) {
      // A failed connect also wakes poll, so being woken proves nothing by itself. SO_ERROR tells
      // a finished handshake (0) from an error such as a refused connection.
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  close(fd);
  return ok;
}

// Returns -1 when the address or port cannot be taken. The kernel completes handshakes for a
// listening socket on its own, up to the backlog, so the callers test connections without ever
// accepting them.
int Listen(const char* addr, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The rendered table loaded by the real nft in a network namespace of the
// test's own: nft's listing of it, and connections it lets through or drops.
TEST(Apply, RealNftInANetworkNamespace) {
  if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  testsupport::TempDir tmp;
  std::string dir = tmp.path();
  bool ran = false;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
    ran = true;
    // The loopback of a new network namespace starts down; without this every connection below
    // would fail, including those that should open.
    ASSERT_TRUE(testsupport::LoopbackUp().ok());
    Service::Host host;
    host.slice_dir = dir + "/no-such-slice";
    host.temp_dir = dir;
    host.kept = dir + "/kept.nft";
    const uid_t app = 3999101, other = 3999102, forwarder = 3999200;
    Service s = Make({*TableName("test-1"), "127.0.0.2",
                      {"127.0.0.3", "2001:db8::/32"}, {int(forwarder), -1}, {"10.20.0.0/16", "fd00::/8"}},
                     host);
    // "bad" is not an address and must be dropped by the cleaning. The second Apply leaves it out
    // and has to give the same listing.
    Status st = s.Apply({{10001, int(app)}, {10002, int(other)}}, {"10.0.0.5", "2001:db8::1", "bad"});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_FALSE(LeftoverScripts(dir));

    // The listing has to come before any connection is made: the rules carry counters, and nft
    // prints their packets and bytes, so traffic would make the text differ from the expected
    // file.
    run::Command list;
    list.args = {"nft", "list", "table", "inet", "vennic_test_1"};
    run::Outcome listed = run::Execute(list);
    ASSERT_TRUE(listed.status.ok()) << listed.combined;
    EXPECT_EQ(listed.combined, ReadFile("testdata/loaded.list"));

    // A second Apply replaces the rules rather than adding to them.
    ASSERT_TRUE(s.Apply({{10001, int(app)}, {10002, int(other)}}, {"10.0.0.5", "2001:db8::1"}).ok());
    EXPECT_EQ(run::Execute(list).combined, ReadFile("testdata/loaded.list"));

    int l1 = Listen("127.0.0.1", 10001);
    int l2 = Listen("127.0.0.2", 10001);
    ASSERT_GE(l1, 0);
    ASSERT_GE(l2, 0);
    // Loopback to the app's port: root, the app and the forwarder pass.
    EXPECT_TRUE(Connects("127.0.0.1", 10001, 0));
    EXPECT_TRUE(Connects("127.0.0.1", 10001, app));
    EXPECT_TRUE(Connects("127.0.0.1", 10001, forwarder));
    // The uid other is an app's too, but the owner of 10002. Owning some port must not open
    // someone else's, which is why the set holds port . uid pairs and not two separate lists.
    EXPECT_FALSE(Connects("127.0.0.1", 10001, other));
    // The bind address: only allowed sources reach the app's port.
    EXPECT_TRUE(Connects("127.0.0.2", 10001, 0, "127.0.0.3"));
    EXPECT_FALSE(Connects("127.0.0.2", 10001, 0, "127.0.0.4"));
    close(l1);
    close(l2);
  });
  if (ns.ok()) {
    // The kept script, loaded as a boot loads it into a table-less host,
    // makes the same table.
    auto boot = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
      // A second, fresh namespace has no table yet, as a host just booted has none. The kept
      // script must manage alone, so its first lines may not depend on the table being there.
      run::Command load;
      load.args = {"nft", "-f", dir + "/kept.nft"};
      run::Outcome loaded = run::Execute(load);
      ASSERT_TRUE(loaded.status.ok()) << loaded.combined;
      run::Command list;
      list.args = {"nft", "list", "table", "inet", "vennic_test_1"};
      EXPECT_EQ(run::Execute(list).combined, ReadFile("testdata/loaded.list"));
    });
    EXPECT_TRUE(boot.ok());
    unlink((dir + "/kept.nft").c_str());
  }
  if (!ns.ok()) {
    GTEST_SKIP() << "no network namespace here: " << ns.error().message();
  }
  EXPECT_TRUE(ran);

  // A script nft refuses (the slice matcher, where this host has no such
  // cgroup) fails in the runner's form with nft's own words, and leaves no file.
  struct stat st;
  // Only a host without the real slice makes nft refuse the script, since nft resolves the cgroup
  // path while loading. Where the slice exists this part is left out, as the load would succeed.
  if (stat(kAppSliceDir, &st) != 0) {
    auto failed = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
      Service::Host host;
      host.slice_dir = dir;  // pretend the slice exists
      host.temp_dir = dir;
      Service s = Make({"vennic", "", {}, {}, {}}, host);
      Status applied = s.Apply({{10001, 1065536}}, {});
      ASSERT_FALSE(applied.ok());
      EXPECT_TRUE(applied.error().message().starts_with("nft -f failed: exit status 1: ")) << applied.error().message();
      EXPECT_NE(applied.error().message().find("cgroupv2 path fails"), std::string::npos) << applied.error().message();
    });
    EXPECT_TRUE(failed.ok());
    EXPECT_FALSE(LeftoverScripts(dir));
  }
}

// The table in its first form, one drop line per port and per allowed
// source: the decisions the set form must keep, connection for connection.
std::string PerPortScript(const Service::Config& c, const std::vector<Rule>& rules,
                          const std::vector<std::string>& proxies) {
  const std::string& t = c.table;
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& x : v) out += (out.empty() ? "" : ", ") + x;
    return out;
  };
  std::string s = "add table inet " + t + "\nflush table inet " + t + "\n";
  s += "add chain inet " + t + " output { type filter hook output priority filter ; policy accept ; }\n";
  std::vector<std::string> app_uids;
  for (const auto& r : rules) {
    std::vector<std::string> uids{"0", std::to_string(r.uid)};
    // A missing forwarder is -1 and must be left out, as in the rendered script.
    for (int64_t f : c.forwarder_uids) {
      if (f > 0) uids.push_back(std::to_string(f));
    }
    // Each entry writes its own drop, so a port listed for two uids has two of them. With 10001
    // for 1065536 and for 1131072, the first line drops the second uid and the second line drops
    // the first, which leaves root and the forwarders. That is the behaviour the set form copies
    // by giving such a port no owner.
    for (const char* dst : {"ip daddr 127.0.0.0/8", "ip6 daddr ::1"}) {
      s += fmt::format("add rule inet {} output {} tcp dport {} meta skuid != {{ {} }} drop\n", t, dst, r.port,
                       join(uids));
    }
    // A uid with several ports is listed once, so the anonymous set below has no repeated
    // elements.
    if (std::find(app_uids.begin(), app_uids.end(), std::to_string(r.uid)) == app_uids.end()) {
      app_uids.push_back(std::to_string(r.uid));
    }
  }
  s += "add rule inet " + t + " output ct state established,related accept\n";
  // Without rules app_uids is empty, and there would be nothing to put between the braces of the
  // uid match. No app traffic exists then, so the block can be left out as a whole.
  if (!rules.empty()) {
    std::string m = "meta skuid { " + join(app_uids) + " }";
    std::vector<std::string> p4, p6, a4, a6;
    // A colon occurs in IPv6 text and not in IPv4 text, which is enough to sort the cleaned
    // addresses. The families need separate rules because "ip daddr" and "ip6 daddr" each take
    // their own kind.
    for (const auto& p : CleanProxyAddrs(proxies)) (p.find(':') == std::string::npos ? p4 : p6).push_back(p);
    for (const auto& a : c.allow_cidrs) (a.find(':') == std::string::npos ? a4 : a6).push_back(a);
    if (!p4.empty()) s += fmt::format("add rule inet {} output {} ip daddr {{ {} }} tcp dport {{ 80, 443 }} accept\n", t, m, join(p4));
    if (!p6.empty()) s += fmt::format("add rule inet {} output {} ip6 daddr {{ {} }} tcp dport {{ 80, 443 }} accept\n", t, m, join(p6));
    if (!a4.empty()) s += fmt::format("add rule inet {} output {} ip daddr {{ {} }} accept\n", t, m, join(a4));
    if (!a6.empty()) s += fmt::format("add rule inet {} output {} ip6 daddr {{ {} }} accept\n", t, m, join(a6));
    s += fmt::format("add rule inet {} output {} ip daddr {{ 169.254.0.0/16, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 }} drop\n", t, m);
    s += fmt::format("add rule inet {} output {} ip6 daddr {{ fc00::/7, fe80::/10 }} drop\n", t, m);
  }
  if (!c.bind_addr.empty()) {
    s += "add chain inet " + t + " input { type filter hook input priority filter ; policy accept ; }\n";
    // For every port the accepts of the allowed sources come before its drop; the other way round
    // no source would get through. The drop is written as "ip daddr", so this form expects an IPv4
    // bind address.
    for (const auto& r : rules) {
      for (const auto& src : c.allow_from) {
        s += fmt::format("add rule inet {} input {} saddr {} tcp dport {} accept\n", t,
                         src.find(':') == std::string::npos ? "ip" : "ip6", src, r.port);
      }
      s += fmt::format("add rule inet {} input ip daddr {} tcp dport {} drop\n", t, c.bind_addr, r.port);
    }
  }
  return s;
}

// Both families: a socket made with the given fsuid (the owner nft sees)
// starts connecting to addr:port, optionally from a chosen source address.
// -1 when it failed at once.
int StartDial(const std::string& addr, int port, uid_t fsuid, const std::string& source = "") {
  // The family comes from addr alone, so source has to be of the same one. On success the caller
  // owns the returned socket, connected or still connecting, and usually hands it to Settle, which
  // closes it.
  const bool v6 = addr.find(':') != std::string::npos;
  sockaddr_storage dst{}, src{};
  socklen_t len = 0;
  // Besides filling the address this sets len, which bind and connect then use. Both calls go
  // through the same family, so the second leaves the same length as the first.
  auto fill = [&](sockaddr_storage* ss, const std::string& a, int p) {
    if (v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(p));
      inet_pton(AF_INET6, a.c_str(), &s6->sin6_addr);
      len = sizeof *s6;
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(p));
      inet_pton(AF_INET, a.c_str(), &s4->sin_addr);
      len = sizeof *s4;
    }
  };
  setfsuid(fsuid);
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  setfsuid(0);
  if (fd < 0) return -1;
  if (!source.empty()) fill(&src, source, 0);
  if (!source.empty() && bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0) {
    close(fd);
    return -1;
  }
  fill(&dst, addr, port);
  // On a non-blocking socket EINPROGRESS is the usual answer and means the handshake is under way.
  // Other errors are final, and the -1 returned for them becomes false in Settle.
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// Which of the dials connected within a second, all waited for at once; the
// sockets are closed unless keep.
std::vector<bool> Settle(const std::vector<int>& fds, bool keep = false) {
  // Entries keep the order of fds, and a failed dial keeps its place as -1, so result i belongs to
  // dial i. For {5, -1, 7} the middle answer is false without any waiting.
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLOUT, 0});
  // One deadline for the whole batch: a hundred dropped dials cost about a second together, not a
  // second each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    size_t open = 0;
    for (auto& x : p) {
      if (x.fd >= 0 && x.revents == 0) ++open;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (open == 0 || left.count() <= 0) break;
    std::vector<pollfd> waiting;
    for (auto& x : p) {
      // Sockets that have answered are left out of the next poll. They stay writable, so keeping
      // them in would make poll return at once and turn the wait for the silent ones into a busy
      // loop.
      if (x.fd >= 0 && x.revents == 0) waiting.push_back({x.fd, POLLOUT, 0});
    }
    poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    for (const auto& w : waiting) {
      for (auto& x : p) {
        if (x.fd == w.fd) x.revents = w.revents;
      }
    }
  }
  std::vector<bool> out;
  for (const auto& x : p) {
    int err = 1;
    socklen_t len = sizeof err;
    // Three ways to fail: no socket, no answer before the deadline, or an answer that was an
    // error. The revents test matters because SO_ERROR is still 0 while a handshake is pending, so
    // a dropped dial would otherwise count as connected.
    out.push_back(x.fd >= 0 && x.revents != 0 && getsockopt(x.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
    if (x.fd >= 0 && !keep) close(x.fd);
  }
  return out;
}

int ListenAny(bool v6, int port) {
  // Non-blocking so that the loops draining the accept queue end when it is empty instead of
  // hanging there.
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    // Without this the IPv6 wildcard socket would also claim the port for IPv4, and the tests
    // could not have one listener per family on the same port.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_addr = in6addr_any;
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The policy as connections meet it, in a network namespace with the real
// nft, for no app, one app and many: each case under the table in its
// first form and under the one Apply loads, which must agree with each
// other and with the expected answer.
TEST(Apply, PolicyOfConnections) {
  if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "nft or ip is not installed";
  }
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  const uid_t proxy = 3999200, control = 3999201, stranger = 3999300;
  const int kFreePort = 9999;  // no app's
  Service::Config config{"vennic_policy", "127.0.0.2", {"127.0.0.3", "2001:db8::/32"}, {proxy, control, -1},
                         {"10.20.0.0/16", "fd00::/8"}};
  const std::vector<std::string> proxies{"10.0.0.5", "2001:db8::5", "10.0.0.0/24"};
  bool ran = false;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
    ran = true;
    ASSERT_TRUE(testsupport::LoopbackUp().ok());
    // The destinations app traffic may or may not reach, all local here.
    for (const char* a : {"10.0.0.5/32", "10.20.0.1/32", "10.30.0.1/32", "192.168.1.1/32", "172.16.0.1/32",
                          "169.254.1.1/32", "100.64.0.1/32", "198.51.100.1/32", "fd00::1/128", "fc12::1/128", "2001:db8::5/128", "2001:db8:1::1/128"}) {
      // With the addresses on the loopback interface every destination answers from inside the
      // namespace. A dial that fails was then stopped by the table and not by a missing route or
      // host, while the output rules still see the real destination address.
      run::Command c;
      c.args = {"ip", "addr", "add", a, "dev", "lo"};
      c.capture = run::Capture::kCombined;
      auto out = run::Execute(c);
      ASSERT_TRUE(out.status.ok()) << a << ": " << out.combined;
    }
    Service::Host host;
    host.slice_dir = dir + "/no-such-slice";
    host.temp_dir = dir;
    Service service = Make(config, host);

    for (int n : {0, 1, 300}) {
      std::vector<Rule> rules;
      // For 300 apps the ports run from 10001 to 10300 and the uids from 4000000 to 23595264, in
      // steps of 65536.
      for (int i = 0; i < n; i++) rules.push_back({10001 + i, int64_t(4000000 + 65536 * i)});
      const bool apps = n > 0;
      // The first and the last app; with no app, a port and uid nobody has.
      const int port_a = 10001, port_b = 10001 + std::max(n - 1, 1);
      // With 0 or 1 apps the maximum is 1, so port_b is 10002 and uid_b is 4065536, which belong
      // to no app. With 300 it is 299, which gives 10300 and 23595264, the last app's own. The two
      // ports thus always differ, as they must to be listened on side by side.
      const uid_t uid_a = 4000000, uid_b = 4000000 + 65536 * std::max(n - 1, 1);
      // The order counts: listening[0] is port_a over IPv4, and the check of the early connection
      // accepts from it by index.
      std::vector<int> listening;
      for (int port : {port_a, port_b, kFreePort, 80, 443, 22}) {
        for (bool v6 : {false, true}) {
          int fd = ListenAny(v6, port);
          ASSERT_GE(fd, 0) << port;
          listening.push_back(fd);
        }
      }
      struct Case {
        std::string name, addr;
        int port;
        uid_t uid;
        std::string source;
        bool opens;
      };
      // Expectations written "!apps" need just the first app to be closed; those written "n < 2"
      // concern port_b or uid_b as an app's, which they are with 300 apps alone. "app to app, the
      // other way" is closed with one app already, as port_a is guarded then and uid_b is not its
      // owner. Dials to the bind address are made as root, so the source decides and not the
      // guard.
      std::vector<Case> cases = {
          {"root to an app over loopback", "127.0.0.1", port_a, 0, "", true},
          {"the app's own uid", "127.0.0.1", port_a, uid_a, "", true},
          {"the proxy's account", "127.0.0.1", port_a, proxy, "", true},
          {"control's account", "127.0.0.1", port_a, control, "", true},
          {"a stranger", "127.0.0.1", port_a, stranger, "", !apps},
          {"a stranger over IPv6 loopback", "::1", port_a, stranger, "", !apps},
          {"the app over IPv6 loopback", "::1", port_a, uid_a, "", true},
          {"a stranger to another loopback address", "127.9.9.9", port_a, stranger, "", !apps},
          {"a stranger to a port no app has", "127.0.0.1", kFreePort, stranger, "", true},
          {"the last app to its own port", "127.0.0.1", port_b, uid_b, "", true},
          {"app to app", "127.0.0.1", port_b, uid_a, "", n < 2},
          {"app to app, the other way", "::1", port_a, uid_b, "", !apps},
          {"the app to a proxy's web port", "10.0.0.5", 443, uid_a, "", true},
          {"the app to a proxy's other port", "10.0.0.5", 22, uid_a, "", !apps},
          {"the app to an allowed private range", "10.20.0.1", 22, uid_a, "", true},
          {"the app to another private range", "10.30.0.1", 80, uid_a, "", !apps},
          {"the app to 192.168/16", "192.168.1.1", 80, uid_a, "", !apps},
          {"the app to 172.16/12", "172.16.0.1", 443, uid_a, "", !apps},
          {"the app to link-local", "169.254.1.1", 80, uid_a, "", !apps},
          {"the app to shared address space", "100.64.0.1", 80, uid_a, "", !apps},
          {"the app to the public internet", "198.51.100.1", 22, uid_a, "", true},
          {"the last app to a private range", "192.168.1.1", 22, uid_b, "", n < 2},
          {"a stranger to a private range", "192.168.1.1", 80, stranger, "", true},
          {"the app to an allowed IPv6 range", "fd00::1", 22, uid_a, "", true},
          {"the app to unique-local IPv6", "fc12::1", 80, uid_a, "", !apps},
          {"the app to public IPv6", "2001:db8:1::1", 22, uid_a, "", true},
          {"the app to an IPv6 proxy", "2001:db8::5", 80, uid_a, "", true},
          {"an allowed source to the bind address", "127.0.0.2", port_a, 0, "127.0.0.3", true},
          {"another source to the bind address", "127.0.0.2", port_a, 0, "127.0.0.4", !apps},
          {"another source to the last app's port", "127.0.0.2", port_b, 0, "127.0.0.4", n < 2},
          {"another source to a port no app has", "127.0.0.2", kFreePort, 0, "127.0.0.4", true},
          {"another source to another address", "127.0.0.1", port_a, 0, "127.0.0.4", true},
      };
      for (bool first_form : {true, false}) {
        const std::string form = first_form ? "one line per port" : "sets";
        // A stranger's connection made before the table loads is cut too:
        // the loopback guard holds for established connections. The table
        // without apps is loaded first, so conntrack follows it from its start.
        ASSERT_TRUE(service.Apply({}, proxies).ok());
        // No port is published yet, so the stranger gets in. The socket has to stay open past
        // Settle, hence keep, because what counts is whether it still works under the table loaded
        // next.
        int early = StartDial("127.0.0.1", port_a, stranger);
        ASSERT_TRUE(Settle({early}, true)[0]);
        if (first_form) {
          // Both forms use the same table name, so this script's own flush clears the rules of the
          // table loaded a moment ago, and the two forms never decide together.
          std::string path = dir + "/per-port.nft";
          std::ofstream(path) << PerPortScript(service.config(), rules, proxies);
          run::Command load;
          load.args = {"nft", "-f", path};
          load.capture = run::Capture::kCombined;
          auto out = run::Execute(load);
          ASSERT_TRUE(out.status.ok()) << out.combined;
        } else {
          Status st = service.Apply(rules, proxies);
          ASSERT_TRUE(st.ok()) << st.error().message();
        }
        std::vector<int> dials;
        // Everything is dialled before anything is waited for, so the dials that get no answer run
        // out together.
        for (const auto& c : cases) dials.push_back(StartDial(c.addr, c.port, c.uid, c.source));
        std::vector<bool> opened = Settle(dials);
        for (size_t i = 0; i < cases.size(); i++) {
          EXPECT_EQ(opened[i], cases[i].opens) << cases[i].name << " (" << n << " apps, " << form << ")";
        }
        // The early connection is the one on port_a's IPv4 listener whose
        // peer is the early socket.
        sockaddr_in mine{}, peer{};
        // The kernel chose the early socket's source port. It identifies the connection on the
        // listener's side, where the queue also holds dials of the cases above.
        socklen_t mlen = sizeof mine;
        getsockname(early, reinterpret_cast<sockaddr*>(&mine), &mlen);
        int accepted = -1;
        for (int a; (a = accept4(listening[0], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          socklen_t plen = sizeof peer;
          getpeername(a, reinterpret_cast<sockaddr*>(&peer), &plen);
          // Connections that are not the early one are closed here, which also empties this queue.
          if (accepted < 0 && peer.sin_port == mine.sin_port) {
            accepted = a;
          } else {
            close(a);
          }
        }
        ASSERT_GE(accepted, 0);
        // This succeeds whether or not the table lets the data through, as it only reaches the
        // send buffer. The poll on the accepted end is what tells: the byte arrives within 500 ms
        // or it was dropped.
        ASSERT_EQ(write(early, "x", 1), 1);
        pollfd p{accepted, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 500) == 1, !apps) << "established stranger (" << n << " apps, " << form << ")";
        close(accepted);
        close(early);
        // Connections left queued would fill the backlog over the rounds and could be taken for
        // the early one when the next form is tested.
        for (int fd : listening) {
          for (int a; (a = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(a);
        }
        // An empty table for the next form.
        run::Command del;
        del.args = {"nft", "delete", "table", "inet", config.table};
        // The service still remembers its rules after this, but the next round starts with a whole
        // Apply, which needs neither the table nor that memory.
        ASSERT_TRUE(run::Execute(del).status.ok());
      }
      for (int fd : listening) close(fd);
    }
  });
  if (!ns.ok()) GTEST_SKIP() << "no network namespace here: " << ns.error().message();
  EXPECT_TRUE(ran);
}

// Element updates against a stand-in nft: only the elements that change are
// loaded, the kept script is the whole script of the new rules, and without
// a whole load of this process nothing is loaded.
TEST(Elements, LoadOnlyWhatChanges) {
  char tmpl[] = "/tmp/vennic-nftelem-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::vector<std::string> loaded;  // each script nft was given
  bool fail = false;
  Service::Host host;
  // This does not exist until the test makes it further down, so the first loads go without the
  // matcher and the later one sees the slice appear.
  host.slice_dir = dir + "/slice";
  host.temp_dir = dir;
  host.kept = dir + "/kept.nft";
  host.execute = [&](const run::Command& c) {
    loaded.push_back(ReadFile(c.args.at(2)));
    return NftRun(fail);
  };
  Service s = Make({"vennic", "", {}, {998}, {}}, host);
  const std::vector<std::string> proxies{"10.0.0.5"};

  // With no whole load there is nothing to work out a difference from, and a table left by an
  // earlier process may hold anything. Remove fails as well, although for a loaded table an
  // unknown port changes nothing.
  EXPECT_EQ(s.Add({10001, 1065536}).error().message(),
            "the firewall table has no whole load of this process to change");
  EXPECT_FALSE(s.Remove(10001).ok());
  EXPECT_TRUE(loaded.empty());

  ASSERT_TRUE(s.Apply({{10001, 1065536}}, proxies).ok());
  struct Step {
    std::string name;
    std::function<Status()> change;
    std::vector<Rule> then;  // the rules a whole load would have now
    std::string script;      // what nft is given; "" for nothing
  };
  // Rules and elements are counted apart. Adding 10002 a second time makes the rule list longer
  // but no set, so nft is not run. Uid 1196608 on port 10001 brings a conflict: the old pair is
  // deleted, the uid is added and no new pair is written. Removing 10001 then takes both entries,
  // finds no pair left to delete, and drops the two uids no other rule uses, while 1131072 stays
  // for port 10002.
  std::vector<Step> steps = {
      {"a new app", [&] { return s.Add({10002, 1131072}); }, {{10001, 1065536}, {10002, 1131072}},
       "add element inet vennic app_ports { 10002 }\n"
       "add element inet vennic port_owners { 10002 . 1131072 }\n"
       "add element inet vennic app_uids { 1131072 }\n"},
      {"the same entry again", [&] { return s.Add({10002, 1131072}); },
       {{10001, 1065536}, {10002, 1131072}, {10002, 1131072}}, ""},
      {"a second uid on a port: it loses its owner", [&] { return s.Add({10001, 1196608}); },
       {{10001, 1065536}, {10002, 1131072}, {10002, 1131072}, {10001, 1196608}},
       "delete element inet vennic port_owners { 10001 . 1065536 }\n"
       "add element inet vennic app_uids { 1196608 }\n"},
      {"a port taken out with all its entries", [&] { return s.Remove(10001); },
       {{10002, 1131072}, {10002, 1131072}},
       "delete element inet vennic app_ports { 10001 }\n"
       "delete element inet vennic app_uids { 1065536, 1196608 }\n"},
      {"a port the table does not hold", [&] { return s.Remove(10009); }, {{10002, 1131072}, {10002, 1131072}}, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    loaded.clear();
    Status st = step.change();
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Comparing the whole vector also checks that a change is one nft run. All its elements then
    // go in as one transaction, with no moment at which a port is published but its owner is
    // unknown.
    EXPECT_EQ(loaded, step.script.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.script});
    // The kept script is a whole one even when nft was given two or three lines, as a boot starts
    // from nothing and could not apply a difference.
    EXPECT_EQ(ReadFile(host.kept), *s.Render(step.then, proxies, false));
  }
  EXPECT_FALSE(LeftoverScripts(dir));

  // The slice came: its matcher is only in a whole load.
  ASSERT_EQ(mkdir(host.slice_dir.c_str(), 0755), 0);
  loaded.clear();
  // The change itself would be two or three elements, but the matcher rules are missing from the
  // loaded table and no element can add them. The expected script therefore holds the older
  // entries too.
  ASSERT_TRUE(s.Add({10003, 1196608}).ok());
  const std::vector<Rule> now{{10002, 1131072}, {10002, 1131072}, {10003, 1196608}};
  EXPECT_EQ(loaded, std::vector<std::string>{*s.Render(now, proxies, true)});

  // A refused element update leaves the table unknown: the next one fails
  // without a load, until a whole load.
  fail = true;
  Status st = s.Add({10004, 1262144});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().message().starts_with("nft -f failed: ")) << st.error().message();
  // The refused rule must not reach the kept script, which still describes the last load that
  // worked.
  EXPECT_EQ(ReadFile(host.kept), *s.Render(now, proxies, true));
  fail = false;
  loaded.clear();
  EXPECT_FALSE(s.Add({10004, 1262144}).ok());
  EXPECT_TRUE(loaded.empty());
  EXPECT_FALSE(s.Add({0, 1262144}).ok());
  ASSERT_TRUE(s.Apply(now, proxies).ok());
  EXPECT_TRUE(s.Add({10004, 1262144}).ok());
  std::system(("rm -rf '" + dir + "'").c_str());
}

// With the real nft in a network namespace: a table made by a whole load
// and then element updates lets through and refuses the same connections
// as a whole load of the rules it ends with.
TEST(Elements, PolicyMatchesAWholeLoad) {
  if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "nft or ip is not installed";
  }
  char tmpl[] = "/tmp/vennic-nftelempolicy-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const uid_t proxy = 3999200, stranger = 3999300;
  const Service::Config config{"vennic_elements", "127.0.0.2", {"127.0.0.3"}, {proxy}, {"10.20.0.0/16"}};
  const std::vector<std::string> proxies{"10.0.0.5"};
  const std::vector<int> ports{10001, 10002, 10003, 10004};
  auto uid = [](int i) { return uid_t(4000000 + 65536 * i); };
  bool ran = false;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
    ran = true;
    ASSERT_TRUE(testsupport::LoopbackUp().ok());
    for (const char* a : {"10.0.0.5/32", "10.20.0.1/32", "192.168.1.1/32"}) {
      run::Command c;
      c.args = {"ip", "addr", "add", a, "dev", "lo"};
      c.capture = run::Capture::kCombined;
      auto out = run::Execute(c);
      ASSERT_TRUE(out.status.ok()) << a << ": " << out.combined;
    }
    std::vector<int> listening;
    for (int port : {10001, 10002, 10003, 10004, 80, 22}) {
      for (bool v6 : {false, true}) {
        int fd = ListenAny(v6, port);
        ASSERT_GE(fd, 0) << port;
        listening.push_back(fd);
      }
    }
    struct Dial {
      std::string name, addr;
      int port;
      uid_t uid;
      std::string source;
    };
    std::vector<Dial> dials;
    // Five app uids for four ports: the fifth is the second claimant of 10001, and uids whose app
    // was removed go on dialling to show that their access has ended.
    std::vector<std::pair<std::string, uid_t>> who{{"root", 0}, {"the proxy", proxy}, {"a stranger", stranger}};
    for (int i = 1; i <= 5; i++) who.push_back({fmt::format("app {}", i), uid(i)});
    for (int port : ports) {
      for (const auto& [name, u] : who) {
        for (const char* addr : {"127.0.0.1", "::1"}) dials.push_back({name + " to " + addr, addr, port, u, ""});
      }
      dials.push_back({"an allowed source", "127.0.0.2", port, 0, "127.0.0.3"});
      dials.push_back({"another source", "127.0.0.2", port, 0, "127.0.0.4"});
    }
    for (const auto& [name, u] : who) {
      dials.push_back({name + " to a private range", "192.168.1.1", 80, u, ""});
      dials.push_back({name + " to an allowed range", "10.20.0.1", 22, u, ""});
      dials.push_back({name + " to a proxy's web port", "10.0.0.5", 80, u, ""});
      dials.push_back({name + " to a proxy's other port", "10.0.0.5", 22, u, ""});
    }
    auto answers = [&] {
      std::vector<int> fds;
      for (const auto& d : dials) fds.push_back(StartDial(d.addr, d.port, d.uid, d.source));
      std::vector<bool> opened = Settle(fds);
      // The same listeners serve every round. A round leaves at most 16 connections on one of
      // them, on ports 80 and 22, well under the backlog of 64, but without draining they would
      // add up and later dials would fail for lack of room.
      for (int fd : listening) {
        for (int a; (a = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) close(a);
      }
      return opened;
    };
    Service::Host host;
    host.slice_dir = dir + "/no-such-slice";
    host.temp_dir = dir;
    // Both services write the same table, and each knows just its own loads. A whole load by one
    // makes the other's memory worthless as a base for element updates, so their calls may not be
    // mixed without a whole load in between.
    Service updated = Make(config, host);
    Service whole = Make(config, host);
    struct Checkpoint {
      std::string name;
      std::function<void()> changes;
      std::vector<Rule> rules;  // what the table holds afterwards
    };
    // The first checkpoint removes 10002 and adds it again, removes a port that was never there,
    // and gives 10001 two uids, which leaves it without an owner. The second clears that conflict.
    // The third empties the sets and then gives 10002 to uid(1), an account whose own port is
    // gone, so a stale pair of 10002 with uid(2) would show.
    std::vector<Checkpoint> checkpoints = {
        {"adds and removes", [&] {
           ASSERT_TRUE(updated.Apply({{10001, uid(1)}, {10002, uid(2)}, {10003, uid(3)}}, proxies).ok());
           ASSERT_TRUE(updated.Add({10004, uid(4)}).ok());
           ASSERT_TRUE(updated.Remove(10002).ok());
           ASSERT_TRUE(updated.Remove(10009).ok());
           ASSERT_TRUE(updated.Add({10001, uid(5)}).ok());  // two uids on one port
           ASSERT_TRUE(updated.Add({10002, uid(2)}).ok());
         },
         {{10001, uid(1)}, {10003, uid(3)}, {10004, uid(4)}, {10001, uid(5)}, {10002, uid(2)}}},
        {"down to one app", [&] {
           for (int port : {10001, 10002, 10004}) ASSERT_TRUE(updated.Remove(port).ok());
         },
         {{10003, uid(3)}}},
        {"no app, then one again", [&] {
           ASSERT_TRUE(updated.Remove(10003).ok());
           ASSERT_TRUE(updated.Add({10002, uid(1)}).ok());
         },
         {{10002, uid(1)}}},
    };
    for (const auto& cp : checkpoints) {
      SCOPED_TRACE(cp.name);
      // A failed ASSERT inside the lambda leaves just the lambda. This wrapper stops the test
      // there, as comparing a half-changed table would report nothing but follow-up errors.
      ASSERT_NO_FATAL_FAILURE(cp.changes());
      const std::vector<bool> by_elements = answers();
      ASSERT_TRUE(whole.Apply(cp.rules, proxies).ok());
      const std::vector<bool> by_whole = answers();
      ASSERT_EQ(by_elements.size(), dials.size());
      for (size_t i = 0; i < dials.size(); i++) {
        EXPECT_EQ(by_elements[i], by_whole[i]) << dials[i].name << " on port " << dials[i].port;
      }
      // Put the updated table back: the whole load above replaced it.
      ASSERT_TRUE(updated.Apply(cp.rules, proxies).ok());
    }
    // The answers mean something: the app's own port refuses strangers.
    std::vector<bool> last = answers();
    for (size_t i = 0; i < dials.size(); i++) {
      const auto& d = dials[i];
      // Two tables that let everything through would agree as well, so one port is checked against
      // fixed answers. The last checkpoint leaves 10002 with uid(1): root, the proxy and that uid
      // get in, while uid(2), its owner earlier on, is refused like any stranger.
      if (d.port == 10002 && d.addr == "127.0.0.1" && d.source.empty()) {
        EXPECT_EQ(last[i], d.uid == 0 || d.uid == proxy || d.uid == uid(1)) << d.name;
      }
    }
    for (int fd : listening) close(fd);
  });
  std::system(("rm -rf '" + dir + "'").c_str());
  if (!ns.ok()) GTEST_SKIP() << "no network namespace here: " << ns.error().message();
  EXPECT_TRUE(ran);
}

TEST(FakeService, RecordsCalls) {
  FakeService fake;
  ASSERT_TRUE(fake.Apply({{10001, 1065536}}, {"10.0.0.5"}).ok());
  // A call that is made to fail is recorded too, so the count is 2, and the first call's arguments
  // are unchanged by the second.
  fake.FailWith(Error::New("nft -f failed: exit status 1: x"));
  EXPECT_FALSE(fake.Apply({}, {}).ok());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[0].rules.size(), 1u);
  EXPECT_EQ(calls[0].rules[0].port, 10001);
  EXPECT_EQ(calls[0].rules[0].uid, 1065536);
  EXPECT_EQ(calls[0].proxy_addrs, (std::vector<std::string>{"10.0.0.5"}));
}

}  // namespace
}  // namespace vennic::nftables
