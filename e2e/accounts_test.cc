// Orders cut off by a killed daemon, sent again after a restart over the
// same host, and receive orders that name what is not the app's own. These
// run after the suite's last case has stopped the daemon: each starts it
// again when it is not running.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/harness.h"

namespace vennic::e2e {
namespace {

namespace fs = std::filesystem;

Harness* Ready() {
  std::string why;
  Harness* h = Suite(&why);
  if (h == nullptr) return nullptr;
  if (h->daemon_pid() <= 0) {
    std::string failed = h->Restart();
    if (!failed.empty()) return nullptr;
  }
  return h;
}

#define ACCOUNTS_READY(h)                                  \
  Harness* h = Ready();                                    \
  do {                                                     \
    std::string why;                                       \
    if (Suite(&why) == nullptr && why.starts_with("FAIL")) \
      FAIL() << why;                                       \
    if (Suite(&why) == nullptr) GTEST_SKIP() << why;       \
    ASSERT_NE(h, nullptr) << "the daemon did not start";   \
  } while (0)

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int64_t UIDFor(int port) { return 1000000 + static_cast<int64_t>(port - 10000) * 65536; }

Json Row(Harness* h, const std::string& id, const std::string& name, int port, int64_t uid,
         const std::string& kind = "") {
  Json row = {{"id", id}, {"name", name}, {"port", port}, {"host", "e2e-1"}, {"uid", uid},
              {"image_tag", h->image_tag()}};
  if (!kind.empty()) row["kind"] = kind;
  return row;
}

// Mirrors the rows with a sequence of 0, which is always applied.
void Mirror(Harness* h, const Json& rows) {
  // One row in braces is the row itself, not a list of it.
  Json list = rows.is_array() ? rows : Json::array({rows});
  Answer a = h->control().Post("/v1/sync", {{"apps", list}, {"seq", 0}});
  ASSERT_EQ(a.body, "{\"ok\":true}\n") << a.body << a.error;
}

// Sends the order while a stand-in for program, placed first on the
// daemon's search path, runs the real tool and then holds; the daemon is
// killed there with SIGKILL (from outside its PID namespace, where it is
// init) and started again over the same host.
void KillAfter(Harness* h, const std::string& program, const std::function<Answer()>& order) {
  const std::string stand_in = h->dir() + "/bin/" + program;
  const std::string reached = h->dir() + "/state/reached-" + program;
  fs::remove(reached);
  {
    std::ofstream f(stand_in);
    f << "#!/bin/bash\n/usr/sbin/" << program << " \"$@\"\nrc=$?\n"
      << "[ $rc = 0 ] && { touch " << reached << "; sleep 600; }\nexit $rc\n";
  }
  fs::permissions(stand_in, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  Answer cut;
  std::thread sender([&] { cut = order(); });
  bool held = false;
  for (int i = 0; i < 600 && !(held = fs::exists(reached)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fs::remove(stand_in);
  const pid_t daemon = h->daemon_pid();
  if (held) ::kill(daemon, SIGKILL);
  sender.join();
  ASSERT_TRUE(held) << "the daemon never ran " << program << "; the order answered " << cut.status << " "
                    << cut.body << cut.Header("X-Vennic-Err") << cut.error << "\n" << h->Log();
  EXPECT_NE(h->Terminate(std::chrono::seconds(20)), -1);
  ASSERT_EQ(h->Restart(), "") << h->Log();
}

std::string Passwd(const std::string& name) { return Sh("getent passwd " + name).out; }

bool HasPortRule(int port, int64_t uid) {
  auto nft = Sh("nft list table inet vennic_e2e_1").out;
  // The loopback guard's pair of the port and its owner.
  return NftSetHas(nft, "port_owners", std::to_string(port) + " . " + std::to_string(uid)) &&
         NftSetHas(nft, "app_uids", std::to_string(uid));
}

// What must be the same before and after a refused order: the account and
// group databases, the apps directory and the firewall.
std::string HostFacts(Harness* h) {
  return Sh("cat /etc/passwd /etc/group; find " + h->apps() +
            " -path '*/.bases' -prune -o -printf '%P %m %s %U\\n' | sort; "
            "nft list ruleset | sed 's/counter packets [0-9]* bytes [0-9]*/counter/'")
      .out;
}

// The budget cap of the quota group, as btrfs prints it (bytes): the
// columns are the group, referenced, exclusive, max referenced, max
// exclusive and the path.
std::string Cap(Harness* h, int64_t uid) {
  return Sh("btrfs qgroup show -re --raw " + h->apps() + " | awk '$1 == \"1/" + std::to_string(uid) +
            "\" { print $5 }'")
      .out;
}

std::string Refusal(const std::string& name) {
  return "{\"err\":\"app or user already exists: a unix account named \\\"" + name +
         "\\\" already exists on this node\",\"err_code\":\"app_exists\"}\n";
}

// A provisioning killed before its account is made is finished by the
// retry; the account is the last thing it makes, so one killed after it
// left a complete app, and that order sent again is refused. Either way a
// complete app ends up, and a later order changes nothing of it: not the
// files its owner deleted, not its budget's cap, not its keys.
TEST(Accounts, AProvisioningKilledAfterUseraddIsFinishedByTheRetry) {
  ACCOUNTS_READY(h);
  struct Case {
    std::string program, id, name;
    int port;
    bool complete;  // what the kill left
  } cases[] = {
      {"groupadd", "c0ffee000008", "halfway", 10049, false},
      {"useradd", "c0ffee000001", "killed", 10041, true},
  };
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOBu+UKOy0o7E1BNRPI2dUhjymN30DylsBKWHRmdi91E k";
  for (const auto& c : cases) {
    SCOPED_TRACE("killed after " + c.program);
    const int64_t uid = UIDFor(c.port);
    Mirror(h, {Row(h, c.id, c.name, c.port, uid)});
    Json spec = {{"id", c.id}, {"name", c.name}, {"port", c.port}, {"url", "https://" + c.name + ".e2e.test"},
                 {"disk_mb", 700}, {"ssh_keys", {key}}};
    KillAfter(h, c.program, [&] { return h->control().Post("/v1/provision", spec); });
    EXPECT_EQ(Passwd(c.name) != "", c.complete);
    Mirror(h, {Row(h, c.id, c.name, c.port, uid)});

    Answer again = h->control().Post("/v1/provision", spec);
    ASSERT_EQ(again.body, c.complete ? Refusal(c.name) : "{\"ok\":true}\n") << h->Log();
    const std::string home = h->apps() + "/" + c.id + "/home/app";
    EXPECT_EQ(Passwd(c.name), c.name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                                  ":vennic app:/run/vennic/node/apps-raw/" + c.id +
                                  "/home/app:/usr/lib/vennic/bin/vennic-shell\n");
    for (const char* f : {".hushlogin", "vennic.yml", "public/index.html", "README.md"}) {
      EXPECT_TRUE(fs::exists(home + "/" + f)) << f;
    }
    EXPECT_NE(ReadFile(home + "/.ssh/authorized_keys").find("AAAAC3NzaC1lZDI1NTE5AAAAIOBu"), std::string::npos);
    EXPECT_EQ(Sh("find " + home + " -name '.vennic-upload-*'").out, "");
    EXPECT_EQ(Cap(h, uid), "734003200\n");
    // The rules a kill after the account left unwritten come with the
    // start-up's pass.
    bool rule = false;
    for (int i = 0; i < 100 && !(rule = HasPortRule(c.port, uid)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(rule) << Sh("nft list ruleset").out;

    // The owner deletes two of the new app's files; an order again, with
    // another cap and no keys, changes nothing.
    fs::remove(home + "/README.md");
    fs::remove(home + "/public/index.html");
    const std::string keys = ReadFile(home + "/.ssh/authorized_keys");
    const std::string before = HostFacts(h);
    Json other = spec;
    other["disk_mb"] = 777;
    other["ssh_keys"] = Json::array();
    EXPECT_EQ(h->control().Post("/v1/provision", other).body, Refusal(c.name));
    EXPECT_EQ(HostFacts(h), before);
    EXPECT_FALSE(fs::exists(home + "/README.md"));
    EXPECT_FALSE(fs::exists(home + "/public/index.html"));
    EXPECT_EQ(ReadFile(home + "/.ssh/authorized_keys"), keys);
    EXPECT_EQ(Cap(h, uid), "734003200\n");
  }
}

TEST(Accounts, AChatKilledDuringItsFirstUseIsFinishedByTheNextUse) {
  ACCOUNTS_READY(h);
  const std::string id = "c0ffee000002", name = "chatter";
  const int port = 10042;
  const int64_t uid = UIDFor(10043);  // a chat's uid is control's, not its port's
  Json rows = Json::array({Row(h, id, name, port, uid, "chat")});
  Mirror(h, rows);
  ASSERT_EQ(h->control().Post("/v1/provision", {{"id", id}, {"name", name}, {"port", port}, {"kind", "chat"}}).body,
            "{\"ok\":true}\n");
  auto write = [&] { return h->control().Request("PUT", "/v1/file?name=" + name + "&path=note.txt", "hello\n"); };
  // Its subvolume is made, then its group; the account never is.
  KillAfter(h, "groupadd", write);
  ASSERT_TRUE(fs::exists(h->apps() + "/" + id));
  ASSERT_EQ(Passwd(name), "");
  Mirror(h, rows);

  Answer again = write();
  ASSERT_EQ(again.body, "{\"ok\":true}\n") << h->Log();
  EXPECT_EQ(Passwd(name), name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) +
                              ":vennic app:/run/vennic/node/apps-raw/" + id +
                              "/home/app:/usr/lib/vennic/bin/vennic-shell\n");
  EXPECT_EQ(ReadFile(h->apps() + "/" + id + "/home/app/note.txt"), "hello\n");
  EXPECT_TRUE(HasPortRule(port, uid)) << Sh("nft list ruleset").out;
}

// A second app whose send stream the receives below use; it is taken off
// this node again, as a move's source would be.
struct Moved {
  std::string id = "c0ffee000003", name = "mover";
  int port = 10044;
  std::string stream;
};

Moved SendAndRemove(Harness* h) {
  Moved m;
  Mirror(h, {Row(h, m.id, m.name, m.port, UIDFor(m.port))});
  EXPECT_EQ(h->control().Post("/v1/provision", {{"id", m.id}, {"name", m.name}, {"port", m.port}}).body,
            "{\"ok\":true}\n");
  EXPECT_EQ(h->control().Request("PUT", "/v1/file?name=" + m.name + "&path=data.txt", "moved data\n").body,
            "{\"ok\":true}\n");
  Answer sent = h->control().Request("GET", "/v1/subvol-send?name=" + m.name + "&id=" + m.id, "");
  EXPECT_EQ(sent.status, 200) << sent.Header("X-Vennic-Err");
  m.stream = sent.body;
  Json teardown = {{"name", m.name}, {"id", m.id}, {"unit", "vennic-app@" + m.id},
                   {"container", "vennic-app-" + m.id}};
  EXPECT_EQ(h->control().Post("/v1/deprovision", teardown).body, "{\"ok\":true}\n");
  Mirror(h, Json::array());
  return m;
}

Answer Receive(Harness* h, const Json& spec, const std::string& stream) {
  return h->control().Request("POST", "/v1/subvol-receive", stream,
                              {{"X-Vennic-Move-Spec", Base64(spec.dump())}});
}

TEST(Accounts, AReceiveKilledAfterUseraddIsFinishedByTheRetry) {
  ACCOUNTS_READY(h);
  Moved m = SendAndRemove(h);
  ASSERT_FALSE(m.stream.empty());
  ASSERT_EQ(Passwd(m.name), "");
  Json spec = {{"id", m.id}, {"name", m.name}, {"port", m.port}};
  KillAfter(h, "useradd", [&] { return Receive(h, spec, m.stream); });
  ASSERT_NE(Passwd(m.name), "");
  ASSERT_TRUE(fs::exists(h->apps() + "/.moves/" + m.id + "-recv")) << "the staging the kill left";

  Answer again = Receive(h, spec, m.stream);
  ASSERT_EQ(again.body, "{\"ok\":true}\n") << h->Log();
  const int64_t uid = UIDFor(m.port);
  EXPECT_NE(Passwd(m.name).find(":" + std::to_string(uid) + ":" + std::to_string(uid) + ":"), std::string::npos);
  EXPECT_EQ(ReadFile(h->apps() + "/" + m.id + "/home/app/data.txt"), "moved data\n");
  EXPECT_EQ(Sh("ls -A " + h->apps() + "/.moves").out, "");
  Mirror(h, {Row(h, m.id, m.name, m.port, uid)});
  EXPECT_EQ(h->control().Post("/v1/reconcile", {{"apps", Json::array({{{"id", m.id}, {"name", m.name},
                                                                        {"port", m.port}}})},
                                                 {"proxy_addresses", {"10.0.0.5"}}}).body,
            "{\"ok\":true}\n");
  EXPECT_TRUE(HasPortRule(m.port, uid)) << Sh("nft list ruleset").out;
}

// Receive orders with a system uid, or with the identifier of an app that
// lives here under another name, are refused and change nothing.
TEST(Accounts, HostileReceivesChangeNothing) {
  ACCOUNTS_READY(h);
  const std::string live = "c0ffee000003", name = "mover";  // received above
  Answer sent = h->control().Request("GET", "/v1/subvol-send?name=" + name + "&id=" + live, "");
  ASSERT_EQ(sent.status, 200) << sent.Header("X-Vennic-Err") << h->Log();
  ASSERT_EQ(h->control().Request("PUT", "/v1/file?name=" + name + "&path=after.txt", "after the send\n").body,
            "{\"ok\":true}\n");
  const std::string before = HostFacts(h);
  struct Case {
    std::string what;
    Json spec;
    std::string err_code;
  } cases[] = {
      {"a system uid", {{"id", "c0ffee000004"}, {"name", "evil"}, {"port", 10045}, {"uid", 42}}, "invalid"},
      {"another system uid", {{"id", live}, {"name", name}, {"port", 10044}, {"uid", 103}}, "invalid"},
      {"a live app's identifier", {{"id", live}, {"name", "moved"}, {"port", 10046}}, "app_exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json got = Json::parse(Receive(h, c.spec, sent.body).body, nullptr, false);
    EXPECT_EQ(got.value("err_code", ""), c.err_code) << got.dump();
  }
  EXPECT_EQ(HostFacts(h), before);
  EXPECT_EQ(Sh("getent group 42").out.empty(), false) << "a system group went";
  EXPECT_EQ(ReadFile(h->apps() + "/" + live + "/home/app/after.txt"), "after the send\n");
}

// A deployed app has its container and an enabled unit, which no receive
// makes: a receive under its own name and identifier (an earlier send of
// it, say) is refused and loses nothing written since.
TEST(Accounts, AReceiveOfALiveAppIsRefused) {
  ACCOUNTS_READY(h);
  const std::string live = "c0ffee000003", name = "mover";  // received above
  PortListener app(10044);
  ASSERT_TRUE(app.ok());
  Mirror(h, {Row(h, live, name, 10044, UIDFor(10044))});
  Answer up = h->control().Post("/v1/up", {{"name", name}});
  ASSERT_NE(up.body.find("deployed"), std::string::npos) << up.body << h->Log();
  Answer sent = h->control().Request("GET", "/v1/subvol-send?name=" + name + "&id=" + live, "");
  ASSERT_EQ(sent.status, 200) << sent.Header("X-Vennic-Err");
  ASSERT_EQ(h->control().Request("PUT", "/v1/file?name=" + name + "&path=later.txt", "after the send\n").body,
            "{\"ok\":true}\n");
  const size_t replaced = h->CountLog("Replacing a leftover copy from a prior move attempt");
  const std::string before = HostFacts(h);
  Json got = Receive(h, {{"id", live}, {"name", name}, {"port", 10044}}, sent.body).JSON();
  EXPECT_EQ(got.value("err_code", ""), "app_exists") << got.dump();
  EXPECT_NE(got.value("err", "").find("it lives on this node"), std::string::npos) << got.dump();
  EXPECT_EQ(HostFacts(h), before);
  EXPECT_EQ(ReadFile(h->apps() + "/" + live + "/home/app/later.txt"), "after the send\n");
  EXPECT_EQ(h->CountLog("Replacing a leftover copy from a prior move attempt"), replaced);
}

// An order that carries another app's uid (a chat listed in a mirror with
// it and then used, a chat received with it, an app provisioned on its
// port) is refused before that app's budget is touched: its cap stays.
TEST(Accounts, AnotherAppsUidChangesNothingOfThatApp) {
  ACCOUNTS_READY(h);
  const std::string id = "c0ffee000005", name = "bee";
  const int port = 10047;
  const int64_t uid = UIDFor(port);
  Json bee = Row(h, id, name, port, uid);
  Mirror(h, {bee});
  ASSERT_EQ(h->control().Post("/v1/provision", {{"id", id}, {"name", name}, {"port", port}, {"disk_mb", 100}}).body,
            "{\"ok\":true}\n")
      << h->Log();
  ASSERT_EQ(Cap(h, uid), "104857600\n");
  const std::string before = HostFacts(h);

  Mirror(h, Json::array({bee, Row(h, "c0ffee000006", "snoop", 10048, uid, "chat")}));
  Json used = h->control().Request("PUT", "/v1/file?name=snoop&path=x.txt", "x").JSON();
  EXPECT_EQ(used.value("err_code", ""), "app_exists") << used.dump();
  EXPECT_EQ(Cap(h, uid), "104857600\n");

  Json received = Receive(h, {{"id", "c0ffee000007"}, {"name", "snoop2"}, {"port", 10050}, {"kind", "chat"},
                              {"uid", uid}},
                          "not a stream")
                      .JSON();
  EXPECT_EQ(received.value("err_code", ""), "app_exists") << received.dump();
  EXPECT_EQ(Cap(h, uid), "104857600\n");

  // A port is one app's in control's records: this order comes unlisted.
  Json provisioned =
      h->control().Post("/v1/provision", {{"id", "c0ffee000007"}, {"name", "copycat"}, {"port", port}}).JSON();
  EXPECT_EQ(provisioned.value("err_code", ""), "app_exists") << provisioned.dump();
  EXPECT_EQ(Cap(h, uid), "104857600\n");
  EXPECT_EQ(HostFacts(h), before);
  EXPECT_EQ(Passwd("snoop") + Passwd("snoop2") + Passwd("copycat"), "");
}

}  // namespace
}  // namespace vennic::e2e
