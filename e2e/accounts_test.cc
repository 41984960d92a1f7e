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
  return nft.find(std::to_string(port) + " . " + std::to_string(uid)) != std::string::npos &&
         nft.find("meta skuid " + std::to_string(uid) + " ip daddr 10.9.0.0/16") != std::string::npos;
}

// What must be the same before and after a refused order: the account and
// group databases, the apps directory and the firewall.
std::string HostFacts(Harness* h) {
  return Sh("cat /etc/passwd /etc/group; find " + h->apps() +
            " -path '*/.bases' -prune -o -printf '%P %m %s %U\\n' | sort; "
            "nft list ruleset | sed 's/counter packets [0-9]* bytes [0-9]*/counter/'")
      .out;
}

TEST(Accounts, AProvisioningKilledAfterUseraddIsFinishedByTheRetry) {
  ACCOUNTS_READY(h);
  const std::string id = "c0ffee000001", name = "killed";
  const int port = 10041;
  Mirror(h, {Row(h, id, name, port, UIDFor(port))});
  Json spec = {{"id", id}, {"name", name}, {"port", port}, {"url", "https://killed.e2e.test"},
               {"ssh_keys", {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOBu+UKOy0o7E1BNRPI2dUhjymN30DylsBKWHRmdi91E k"}}};
  KillAfter(h, "useradd", [&] { return h->control().Post("/v1/provision", spec); });
  ASSERT_NE(Passwd(name), "") << "the account was made before the kill";
  Mirror(h, {Row(h, id, name, port, UIDFor(port))});

  Answer again = h->control().Post("/v1/provision", spec);
  ASSERT_EQ(again.body, "{\"ok\":true}\n") << h->Log();
  const std::string home = h->apps() + "/" + id + "/home/app";
  EXPECT_EQ(Passwd(name), name + ":x:" + std::to_string(UIDFor(port)) + ":" + std::to_string(UIDFor(port)) +
                              ":vennic app:/run/vennic/node/apps-raw/" + id +
                              "/home/app:/usr/lib/vennic/bin/vennic-shell\n");
  for (const char* f : {".hushlogin", "vennic.yml", "public/index.html", "README.md"}) {
    EXPECT_TRUE(fs::exists(home + "/" + f)) << f;
  }
  EXPECT_NE(ReadFile(home + "/.ssh/authorized_keys").find("AAAAC3NzaC1lZDI1NTE5AAAAIOBu"), std::string::npos);
  EXPECT_EQ(Sh("find " + home + " -name '.vennic-upload-*'").out, "");
  EXPECT_TRUE(HasPortRule(port, UIDFor(port))) << Sh("nft list ruleset").out;
  // Once complete, the order again changes nothing.
  const std::string before = HostFacts(h);
  EXPECT_EQ(h->control().Post("/v1/provision", spec).body, "{\"ok\":true}\n");
  EXPECT_EQ(HostFacts(h), before);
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

}  // namespace
}  // namespace vennic::e2e
