#include "node/daemon/daemon.h"

#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <thread>

#include "base/mutex.h"
#include "cluster/testing/peer.h"
#include "node/daemon/testing/daemon.h"
#include "node/testing/fakes.h"
#include "node/version.h"
#include "store/store.h"
#include "system/btrfs/testing/fake.h"
#include "testsupport/namespaces.h"
#include "system/nftables/testing/fake.h"
#include "base/version.h"
#include "system/podman/testing/fake.h"
#include "system/preflight/testing/fake.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/stats/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::node {
namespace {

using testing::CurlAs;
using testing::FakeControl;
using testing::FakeServices;
using testing::ParseCurl;

// Serve receives a copy of host_, made on the thread Start launches, so a test finishes changing
// host_ and the configuration before it calls Start. The copied functions still point back to this
// fixture, which therefore has to outlive the daemon.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp_.path().c_str(), 0755);
    // The start-up only checks with stat that the tool exists, so the script's content does not
    // matter.
    workspace::WriteText(tool_, "#!/bin/sh\n");
    std::filesystem::create_directories(tmp_.path() + "/apps");
    // The daemon creates node.lock inside the data directory but not the directory itself, so it
    // has to be there beforehand.
    std::filesystem::create_directories(tmp_.path() + "/data");
    host_.app_tool = tool_;
    host_.status_socket = tmp_.path() + "/run/node.sock";
    host_.preflight = preflight_;
    // Knows the proxy's account only; the other lookup gets -1, the value for no such account.
    // Names are kept in call order. The lock is needed because Serve usually runs on another
    // thread while the test reads the record.
    host_.account_uid = [this](const std::string& name) {
      MutexLock lock(mu_);
      looked_up_.push_back(name);
      return name == "vennic-proxy" ? 990 : -1;
    };
    host_.services = [this](const nodeconfig::Config&, const std::vector<int64_t>& uids) {
      MutexLock lock(mu_);
      forwarders_ = uids;
      return Result<Services>(FakeServices());
    };
    // Replacing the whole factory also drops the default's HostEngines, so these machines are
    // built without the real screenshot and assistant engines.
    host_.machine_options = [] {
      MachineOptions o;
      o.probe_ipv6 = [] { return false; };
      return o;
    };
    // Records the directory instead of mounting anything. With mount_error_ set it fails, which
    // ends the start-up after the database has been opened.
    host_.mount_raw_view = [this](Machine&, const std::string& dir) -> vennic::Status {
      MutexLock lock(mu_);
      mounted_ = dir;
      if (mount_error_) return *mount_error_;
      return Ok();
    };
    host_.stats = std::make_shared<stats::FakeService>();
    // The default of 2 seconds would make each redial test slow; at 100 ms several dials fit into
    // a fraction of a second.
    host_.redial = std::chrono::milliseconds(100);
  }

  // The configuration file with the base keys and extra lines.
  std::string Config(const std::string& extra = "") {
    // The Unix address for control means no TLS settings are loaded. Tests replace a base key by
    // appending a second line with the same key and rely on the later line winning. Each call
    // overwrites the same file.
    std::string text = "node-id: edge-1\n"
                       "control-url: unix:" + control_ + "\n"
                       "data-dir: " + tmp_.path() + "/data\n"
                       "apps-dir: " + tmp_.path() + "/apps\n"
                       "socket-file: " + socket_ + "\n" + extra;
    workspace::WriteText(config_, text);
    return config_;
  }

  // Waits until the log holds text; false after 20 seconds.
  bool WaitLog(const std::string& text) {
    // 2000 rounds of 10 ms make the 20 seconds. The search covers everything logged since the
    // fixture was made, so a line from an earlier link or an earlier pass satisfies it at once;
    // use Count to wait for a repetition.
    for (int i = 0; i < 2000; ++i) {
      if (log_.Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Counts by substring: "Control connection" matches both the "failed" and the "lost" lines.
  size_t Count(const std::string& text) {
    std::string all = log_.Text();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  // Runs Serve on a thread of its own.
  std::future<vennic::Status> Start(const std::string& path) {
    // A future from std::async with launch::async waits in its destructor until the task ends, so
    // the daemon has to be told to stop before the future is dropped.
    return std::async(std::launch::async, [this, path] { return Serve(path, "0.48.1 (abc, built now)", host_); });
  }

  // Declared first because the path members below are built from it, and so destroyed last.
  testsupport::TempDir tmp_;
  workspace::LogCapture log_;
  std::string tool_ = tmp_.path() + "/lib/vennic-app";
  std::string config_ = tmp_.path() + "/node.yml";
  std::string control_ = tmp_.path() + "/control.sock";
  std::string socket_ = tmp_.path() + "/run/app/vennic.sock";
  std::shared_ptr<preflight::FakeService> preflight_ = std::make_shared<preflight::FakeService>();
  DaemonHost host_;
  // Guards what the host functions record on the daemon's thread and the test reads on its own.
  Mutex mu_;
  std::vector<std::string> looked_up_ GUARDED_BY(mu_);
  std::vector<int64_t> forwarders_ GUARDED_BY(mu_);
  std::string mounted_ GUARDED_BY(mu_);
  // Set by a test only while no daemon runs; the mount function reads it during the start-up.
  std::optional<Error> mount_error_;
};

TEST(Daemon, VersionTextAndRawViewPlace) {
  EXPECT_EQ(VersionText("0.48.1", "", ""), "0.48.1");
  EXPECT_EQ(VersionText("0.48.1", "3f2a9c1", "2026-12-16T08:00:00Z"),
            "0.48.1 (3f2a9c1, built 2026-12-16T08:00:00Z)");
  // Two levels up from the socket: its parent is /run/vennic/node/app, the parent of that is
  // /run/vennic/node, and "apps-raw" is added there.
  EXPECT_EQ(RawAppsViewDir("/run/vennic/node/app/vennic.sock"), "/run/vennic/node/apps-raw");
}

// The daemon's machine gets both real engines; each refuses what it must
// before touching the host.
TEST(Daemon, HostEnginesReachTheMachine) {
  testsupport::TempDir tmp;
  auto store = workspace::OpenStore(tmp.path() + "/node.db");
  ASSERT_NE(store, nullptr);
  auto cfg = std::make_shared<nodeconfig::Config>();
  cfg->data_dir = tmp.path() + "/data";
  cfg->apps_dir = tmp.path() + "/apps";
  Services services = FakeServices();
  // Keeps a typed handle on the runner given to the machine, so that the commands it was asked to
  // run can be counted at the end.
  auto runner = std::static_pointer_cast<run::FakeRunner>(services.Runner);
  MachineOptions options;
  options.engines = HostEngines();
  options.probe_ipv6 = [] { return false; };
  auto machine = Machine::New(cfg, store.get(), services, std::move(options));
  ASSERT_NE(machine->TEST_Shots(), nullptr);
  ASSERT_NE(machine->TEST_Sandbox(), nullptr);

  api::ScreenshotSpec shot;
  shot.url = "file:///etc/passwd";
  EXPECT_FALSE(machine->Screenshot(shot).ok());
  api::AssistantAnswerSpec ask;
  // No app was added to this new store, so the name cannot be found.
  ask.name = "nobody-here";
  ask.prompt = "hi";
  EXPECT_FALSE(machine->AnswerAssistant(Context(), ask).ok());
  // An empty record shows that both refusals came before any command was run through the runner.
  EXPECT_TRUE(runner->Calls().empty());
}

// Every fatal step ends the start-up with its own text, and nothing after
// it runs.
TEST_F(DaemonTest, FatalStepsAndTheirTexts) {
  // A plain file in the place of a parent directory makes mkdir fail even for root, whom
  // permission bits would not stop. Both socket cases use this path.
  workspace::WriteText(tmp_.path() + "/plain-file", "x");
  std::string blocked = tmp_.path() + "/plain-file/sub/x.sock";
  // The two flags place the failure in the start-up order: neither set means the configuration,
  // only preflight_ran means a step between the host checks and the opening of the database, both
  // mean a step after it.
  struct Case {
    std::string name;
    std::function<std::string()> setup;  // gives the configuration path
    std::string want;                    // the start of the error text
    bool preflight_ran;
    bool db_made;
  };
  // The order matters: what a setup changes in host_, preflight_ or mount_error_ stays for the
  // following cases until one of them resets it. A new case has to undo what its predecessor left,
  // or come where the leftover does no harm.
  std::vector<Case> cases = {
      {"no control address",
       [&] {
         workspace::WriteText(config_, "node-id: edge-1\n");
         return config_;
       },
       "control-url is required: where this node dials control, e.g. 127.0.0.1:2930", false, false},
      {"unreadable file", [&] { return tmp_.path() + "/missing.yml"; },
       "cannot read config file " + tmp_.path() + "/missing.yml", false, false},
      {"host checks",
       [&] {
         preflight_->FailHost(Error::New("vennic-node must run as root"));
         return Config();
       },
       "vennic-node must run as root", true, false},
      {"host checks without a data directory",
       [&] {
         // Two things are wrong here, the failing host check left by the case before and the
         // missing directory. The check's text has to win, since the lock that would notice the
         // directory comes later.
         std::filesystem::remove_all(tmp_.path() + "/data");
         return Config();
       },
       "vennic-node must run as root", true, false},
      {"no in-container tool",
       [&] {
         preflight_->FailHost(std::nullopt);
         host_.app_tool = tmp_.path() + "/nowhere/vennic-app";
         return Config();
       },
       tmp_.path() + "/nowhere/vennic-app is missing (ships with the vennic-node package): stat " +
           tmp_.path() + "/nowhere/vennic-app: no such file or directory",
       true, false},
      {"no data directory",
       [&] {
         host_.app_tool = tool_;
         std::filesystem::remove_all(tmp_.path() + "/data");
         return Config();
       },
       "data directory " + tmp_.path() + "/data does not exist", true, false},
      {"raw apps view",
       [&] {
         host_.app_tool = tool_;
         mount_error_ = Error::New("mount: permission denied");
         return Config();
       },
       "mount: permission denied", true, true},
      {"metrics address",
       [&] {
         mount_error_.reset();
         return Config("listen-metrics: 256.0.0.1:1\n");
       },
       "metrics listener on 256.0.0.1:1: ", true, true},
      {"TLS without certificates",
       [&] {
         std::string path = Config();
         // The appended TCP address replaces the Unix one, so the start-up asks for TLS
         // credentials that the file does not name. The background tasks are already running then
         // and have to be ended on the way out.
         workspace::WriteText(path, workspace::ReadText(path) + "control-url: 127.0.0.1:2930\n");
         return path;
       },
       "a remote node needs cluster-cert-file, cluster-key-file and cluster-ca-cert-file", true, true},
      {"app socket",
       [&] {
         std::string path = Config();
         workspace::WriteText(path, workspace::ReadText(path) + "socket-file: " + blocked + "\n");
         return path;
       },
       "mkdir " + tmp_.path() + "/plain-file", true, true},
      {"status socket",
       [&] {
         // Last in the list, because the blocked status socket is not put back.
         host_.status_socket = blocked;
         return Config();
       },
       "mkdir " + tmp_.path() + "/plain-file", true, true},
  };
  for (auto& c : cases) {
    // A fresh directory for each case, so that node.db exists afterwards only if this case's
    // start-up made it. It comes before setup, which in some cases removes the directory again.
    std::filesystem::remove_all(tmp_.path() + "/data");
    std::filesystem::create_directories(tmp_.path() + "/data");
    size_t before = preflight_->calls().size();
    std::string path = c.setup();
    // Called on the test's own thread: each case fails before the dial loop, so Serve returns
    // without a signal.
    vennic::Status st = Serve(path, "0.48.1", host_);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(preflight_->calls().size() > before, c.preflight_ran) << c.name;
    EXPECT_EQ(std::filesystem::exists(tmp_.path() + "/data/node.db"), c.db_made) << c.name;
  }
  EXPECT_EQ(Count("Node ready"), 0u);
}

// Unreachable control: both sockets serve, the app socket answers 502 at
// once, the daemon says it is ready once and dials without logging; a
// SIGTERM during the wait ends it without error.
TEST_F(DaemonTest, UnreachableControlThenSigterm) {
  host_.cgroup_root = tmp_.path();  // no cgroup file system at all
  auto done = Start(Config());
  // This line is logged after both sockets are served and the signal handlers are installed, so
  // the requests and the SIGTERM below cannot come too early.
  ASSERT_TRUE(WaitLog("INFO Node ready; dialing control addr=unix:" + control_ + " id=edge-1\n"))
      << log_.Text();
  EXPECT_EQ(Version(), "0.48.1 (abc, built now)");
  {
    MutexLock lock(mu_);
    EXPECT_EQ(looked_up_, (std::vector<std::string>{"vennic-proxy", "vennic-control"}));
    // The uids keep the order of the lookups, proxy first, and the missing account's -1 is passed
    // on rather than dropped.
    EXPECT_EQ(forwarders_, (std::vector<int64_t>{990, -1}));
    EXPECT_EQ(mounted_, tmp_.path() + "/run/apps-raw");
  }
  EXPECT_EQ(preflight_->calls(), std::vector<std::string>{"Check " + tmp_.path() + "/apps"});
  EXPECT_EQ(Count("WARN The host's cgroups are not cgroup v2: "), 1u) << log_.Text();
  // An unrecognised cgroup layout is only a warning; that the daemon got ready shows it went on.
  EXPECT_NE(log_.Text().find("layout=unknown cgroups=" + tmp_.path()), std::string::npos) << log_.Text();
  auto status = ParseCurl(CurlAs(0, host_.status_socket, "/v1/status"));
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"connected\":false"), std::string::npos) << status.body;
  // Even a refusal proves that the socket is being served while control is away.
  auto app = ParseCurl(CurlAs(0, socket_, "/v1/self"));
  EXPECT_EQ(app.status, 403);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // a few dials
  // The signal goes to the whole test process. It is survivable only because the daemon has
  // replaced the default action, which would end the process.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  vennic::Status st = done.get();
  EXPECT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(Count("Node ready"), 1u);
  EXPECT_EQ(Count("Connected to control"), 0u) << log_.Text();  // failed dials are not logged
  EXPECT_EQ(Count("Control connection"), 0u) << log_.Text();
  // Both sockets are closed on the way out.
  EXPECT_EQ(ParseCurl(CurlAs(0, host_.status_socket, "/v1/status")).status, 0);
  // Status 0 in place of the earlier 403: nobody answers on the path any more.
  EXPECT_EQ(ParseCurl(CurlAs(0, socket_, "/v1/self")).status, 0);
}

// A firewall that notes, at each load, whether the status socket is served.
class WatchingFirewall : public nftables::Interface {
 public:
  explicit WatchingFirewall(std::string socket) : socket_(std::move(socket)) {}
  vennic::Status Apply(const std::vector<nftables::Rule>& rules, const std::vector<std::string>& proxies) override {
    MutexLock lock(mu_);
    // A load that does not hold exactly one rule is noted with port and uid -1, so it cannot equal
    // an expected entry. Whether the daemon serves yet is read from the existence of the socket's
    // file.
    loads_.push_back({rules.size() == 1 ? rules[0].port : -1, rules.size() == 1 ? rules[0].uid : -1, proxies,
                      std::filesystem::exists(socket_)});
    return Ok();
  }
  // Element updates are refused: every change shows as a load.
  vennic::Status Add(const nftables::Rule&) override { return Error::New("no element updates here"); }
  vennic::Status Remove(int) override { return Error::New("no element updates here"); }
  struct Load {
    int port;
    int64_t uid;
    std::vector<std::string> proxies;
    bool serving;
    // Lets the test compare whole lists of loads, which checks their number and order too.
    bool operator==(const Load&) const = default;
  };
  std::vector<Load> loads() {
    MutexLock lock(mu_);
    return loads_;
  }

 private:
  std::string socket_;
  Mutex mu_;
  std::vector<Load> loads_ GUARDED_BY(mu_);
};

// After a boot the table is gone and control may stay away: the daemon loads
// the port rules from its database and the proxy addresses control last
// sent, before it serves anything. Until control has sent any, the rules
// loaded before stay.
TEST_F(DaemonTest, PortRulesFromTheDatabaseBeforeAnythingIsServed) {
  for (bool proxies_known : {true, false}) {
    SCOPED_TRACE(proxies_known);
    std::filesystem::remove_all(tmp_.path() + "/data");
    std::filesystem::create_directories(tmp_.path() + "/data");
    // The firewall takes this file's existence as the sign of serving, so a file left by the
    // previous pass would give a false reading.
    std::filesystem::remove(host_.status_socket);
    {
      // The block ends before the daemon starts, so the seeded database is closed when Serve opens
      // it.
      auto store = store::NewStore(tmp_.path() + "/data/node.db");
      ASSERT_TRUE(store.ok()) << store.error().message();
      store::App app;
      app.id = "0a1b2c3d4e5f";
      app.name = "web";
      app.port = 10001;
      app.uid = 1065536;
      ASSERT_TRUE((*store)->AddApp(&app).ok());
      if (proxies_known) {
        ASSERT_TRUE((*store)->SetSetting("proxy_addresses", "[\"10.0.0.5\"]").ok());
      }
      ASSERT_TRUE((*store)->Close().ok());
    }
    auto firewall = std::make_shared<WatchingFirewall>(host_.status_socket);
    host_.services = [firewall](const nodeconfig::Config&, const std::vector<int64_t>&) {
      Services s = FakeServices();
      auto users = std::make_shared<unixuser::FakeService>();
      // The account has the same uid as the app's row above, 1065536, which is also the uid
      // expected in the loaded rule.
      users->Add("web", {.home = "/run/vennic/node/apps-raw/0a1b2c3d4e5f/home/app", .uid = 1065536, .gid = 1065536});
      s.User = users;
      s.Firewall = firewall;
      return Result<Services>(std::move(s));
    };
    auto done = Start(Config());
    ASSERT_TRUE(WaitLog("INFO Node ready; dialing control")) << log_.Text();
    using Load = WatchingFirewall::Load;
    std::vector<Load> want;
    // With known proxies there is exactly one load, made before the status socket exists. Without
    // them the list stays empty: the daemon must not load a table at all, since that would replace
    // the rules already in place.
    if (proxies_known) want.push_back({10001, 1065536, {"10.0.0.5"}, false});
    EXPECT_EQ(firewall->loads(), want);
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
  }
}

// On every way out (a fatal step after the loops have started, SIGTERM)
// the loops and the start-up tasks end before Serve returns: nothing is
// logged after it, and the store is never used once closed.
TEST_F(DaemonTest, NothingRunsAfterServeReturns) {
  host_.machine_options = [] {
    MachineOptions o;
    o.probe_ipv6 = [] { return false; };
    // At 2 ms a round, a loop that outlived Serve would have about a hundred chances to log
    // something in the 200 ms wait below.
    o.timing.loop_interval = std::chrono::milliseconds(2);
    return o;
  };
  struct Case {
    std::string what;
    bool fatal;  // else SIGTERM
  } cases[] = {{"no cluster certificates", true}, {"SIGTERM", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(tmp_.path() + "/data");
    std::filesystem::create_directories(tmp_.path() + "/data");
    // The captured log runs across both cases; the offset limits the last checks to this case's
    // part.
    size_t from = log_.Text().size();
    std::string path = Config();
    if (c.fatal) {
      workspace::WriteText(path, workspace::ReadText(path) + "control-url: 127.0.0.1:2930\n");
      vennic::Status st = Serve(path, "0.48.1", host_);
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().message(), ::testing::StartsWith("a remote node needs cluster-cert-file"));
    } else {
      auto done = Start(path);
      ASSERT_TRUE(WaitLog("Node ready")) << log_.Text();
      ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
      ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_TRUE(done.get().ok());
    }
    std::string at_return = log_.Text();
    // Time for a loop that outlived Serve to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(log_.Text(), at_return);
    std::string run = at_return.substr(from);
    // Shows that the state loop really had started and then ended; without this the silence after
    // the return would prove little.
    EXPECT_THAT(run, ::testing::HasSubstr("Stopping app state loop"));
    EXPECT_THAT(run, ::testing::Not(::testing::HasSubstr("database is closed")));
  }
}

// A lost link is redialled and served again; SIGTERM while connected ends
// the link and the loop without the redialing line.
TEST_F(DaemonTest, RedialsAfterALostLinkAndStopsOnSigterm) {
  FakeControl control(control_, [](cluster::Request&, cluster::ResponseWriter& w) {
    w.WriteHeader(200);
  });
  auto done = Start(Config());
  ASSERT_TRUE(control.WaitAttempts(1));
  ASSERT_TRUE(WaitLog("INFO Connected to control addr=unix:" + control_ + "\n")) << log_.Text();
  EXPECT_NE(control.LastConnect().find("X-Vennic-Node: edge-1\r\n"), std::string::npos)
      << control.LastConnect();
  // "Connected to control" is logged before the link's client is handed to the holder, so the
  // status may still say false for a moment. The 500 tries with 20 ms pauses allow at least 10
  // seconds.
  for (int i = 0; i < 500; ++i) {  // the link holder has its client
    if (ParseCurl(CurlAs(0, host_.status_socket, "/v1/status")).body.find("\"connected\":true") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(ParseCurl(CurlAs(0, host_.status_socket, "/v1/status")).body.find("\"connected\":true"),
            std::string::npos);

  control.Drop();
  ASSERT_TRUE(WaitLog("WARN Control connection lost; redialing\n")) << log_.Text();
  ASSERT_TRUE(control.WaitAttempts(2));
  ASSERT_TRUE(WaitLog("Connected to control"));
  // The wait above is already satisfied by the first link's line, so the second one is awaited by
  // its count, for up to 5 seconds.
  for (int i = 0; i < 500 && Count("Connected to control") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Count("Connected to control"), 2u);

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  vennic::Status st = done.get();
  EXPECT_TRUE(st.ok()) << st.error().message();
  // The one line comes from the dropped link. After the SIGTERM the loop leaves before it would
  // log another, and the "dialing" in the ready line does not match.
  EXPECT_EQ(Count("redialing"), 1u) << log_.Text();
  EXPECT_TRUE(control.WaitNoLink());
}

// The first mirror releases the after-first-mirror work; control's calls
// reach the machine, whose callbacks reach control; a new link applies
// control's next mirror whatever its sequence.
TEST_F(DaemonTest, MirrorsPerLinkAndTheWorkAfterTheFirst) {
  Mutex seen_mu;
  std::vector<std::string> seen;  // guarded by seen_mu
  FakeControl control(control_, [&](cluster::Request& req, cluster::ResponseWriter& w) {
    // One string per call, "METHOD target body", so that heard can match a callback exactly, body
    // included; an unreadable body shows as "?".
    std::string line = req.method + " " + req.target + " " + cluster::ReadAll(*req.body).value_or("?");
    {
      MutexLock lock(seen_mu);
      seen.push_back(line);
    }
    w.WriteHeader(200);
  });
  auto heard = [&](const std::string& line) {
    MutexLock lock(seen_mu);
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  };
  auto done = Start(Config());
  ASSERT_TRUE(control.WaitAttempts(1));
  ASSERT_TRUE(WaitLog("Connected to control"));
  auto listed = [&](const std::string& name) {
    return ParseCurl(CurlAs(0, host_.status_socket, "/v1/status")).body.find("\"name\":\"" + name +
                                                                              "\"") != std::string::npos;
  };
  // Each port has its own uid range of 65536: port 10001 gives uid 1065536, and 10002 gives
  // 1065536 + 65536 = 1131072.
  auto app = [](const std::string& id, const std::string& name, int port) {
    return "{\"id\":\"" + id + "\",\"name\":\"" + name + "\",\"port\":" + std::to_string(port) +
           ",\"uid\":" + std::to_string(1065536 + (port - 10001) * 65536) + "}";
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Count("after upgrade"), 0u) << log_.Text();  // waits for the first mirror

  // The connected line is logged before the link can carry calls, so a harmless heartbeat is
  // retried until one gets through.
  for (int i = 0; i < 100 && !control.Post("/v1/heartbeat", "{}").ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto first = control.Post("/v1/sync", "{\"apps\":[" + app("00000000000a", "one", 10001) + "],\"seq\":5}");
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(listed("one")) << *first;
  // A node that never had control's limits brings apps up after an upgrade
  // only once a reconcile has brought them.
  ASSERT_TRUE(WaitLog("Waiting for control's limits before bringing apps up after upgrade")) << log_.Text();
  auto reconciled = control.Post("/v1/reconcile", "{\"apps\":[]}");
  ASSERT_TRUE(reconciled.ok()) << reconciled.error().message();
  EXPECT_TRUE(WaitLog("after upgrade app=one")) << log_.Text();
  auto down = control.Post("/v1/down", "{\"name\":\"one\"}");
  ASSERT_TRUE(down.ok()) << down.error().message();
  EXPECT_EQ(*down, "{\"ok\":true}\n");
  // Checked without waiting, so the callback has to reach control before the answer to "down"
  // does.
  EXPECT_TRUE(heard("POST /callback/power {\"name\":\"one\",\"powered_off\":true}"));

  control.Drop();
  ASSERT_TRUE(control.WaitAttempts(2));
  std::optional<std::string> second;
  for (int i = 0; i < 200 && !second; ++i) {
    // Sequence 3 is lower than the 5 applied on the first link. It is accepted because the daemon
    // resets the sequence after each successful dial, before it serves the link. The retries cover
    // the time until the new link is up.
    auto r = control.Post("/v1/sync", "{\"apps\":[" + app("00000000000b", "two", 10002) + "],\"seq\":3}");
    if (r.ok()) second = *r;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(listed("two")) << *second;
  // A mirror replaces the list rather than adding to it.
  EXPECT_FALSE(listed("one"));

  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

// Control accepts the connection but refuses the link: every attempt logs
// the three lines.
TEST_F(DaemonTest, RefusedHandshakeIsLoggedEachAttempt) {
  FakeControl control(control_, [](cluster::Request&, cluster::ResponseWriter&) {});
  control.Refuse(true);
  auto done = Start(Config());
  ASSERT_TRUE(control.WaitAttempts(3));
  ASSERT_TRUE(WaitLog("Control connection failed error=\"connect refused: 403 Forbidden\"\n"))
      << log_.Text();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  // Counted after Serve has returned, so no attempt is half logged.
  size_t connected = Count("Connected to control");
  EXPECT_GE(connected, 3u);
  EXPECT_EQ(Count("Control connection failed"), connected);
  // The SIGTERM may arrive during the last attempt, which then ends without the redialing line: 3
  // connections can go with 3 failures and only 2 such lines.
  EXPECT_GE(Count("Control connection lost; redialing"), connected - 1);
}

// A free TCP port on loopback.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind choose a free one; getsockname then reads it back. The
  // socket is closed before the return so that the daemon can bind the port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Control over TCP with TLS, which completes the TLS handshake with the
// node's certificate and then refuses the link: each attempt is logged.
TEST_F(DaemonTest, TlsControlThatRefusesTheLink) {
  testsupport::TempDir certs;
  if (!cluster::testing::MakeCerts(certs.path())) GTEST_SKIP() << "the openssl program is missing";
  cluster::testing::TcpListener l;
  auto ctx = cluster::testing::ServerContext(certs.Join("server.pem"), certs.Join("server.key"),
                                             certs.Join("ca.pem"));
  std::atomic<int> refused{0};
  Mutex seen_mu;
  std::string seen;  // guarded by seen_mu
  std::thread server([&] {
    for (;;) {
      // A negative descriptor is how the thread learns to end: the test shuts the listening socket
      // down after the daemon has stopped.
      int fd = l.Accept();
      if (fd < 0) return;
      auto conn = cluster::AcceptTLS(fd, *ctx, std::chrono::seconds(5));
      if (!conn.ok()) continue;
      auto deadline = cluster::Clock::now() + std::chrono::seconds(5);
      std::string request;
      char buf[512];
      // A TLS read may return only part of the request, so it is gathered up to the blank line
      // that ends the headers. One 5 second deadline covers the reading and the answer together.
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = (*conn)->ReadSome(buf, deadline);
        if (!n.ok() || *n == 0) break;
        request.append(buf, *n);
      }
      {
        MutexLock lock(seen_mu);
        seen = request;
      }
      std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      (void)(*conn)->WriteAll(no, deadline);
      (*conn)->Shutdown();
      // Counted last, so a count of 2 means that two whole requests were stored and answered.
      ++refused;
    }
  });
  std::string path = Config();
  workspace::WriteText(path, workspace::ReadText(path) + "control-url: " + l.addr + "\n" +
                                 "cluster-cert-file: " + certs.Join("node.pem") + "\n" +
                                 "cluster-key-file: " + certs.Join("node.key") + "\n" +
                                 "cluster-ca-cert-file: " + certs.Join("ca.pem") + "\n");
  auto done = Start(path);
  for (int i = 0; i < 2000 && refused.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(refused.load(), 2);
  EXPECT_TRUE(WaitLog("WARN Control connection failed error=\"connect refused: 403 Forbidden\"\n"))
      << log_.Text();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  ::shutdown(l.fd, SHUT_RDWR);
  // The thread uses the listener, the TLS context and the locals above by reference, so it has to
  // end before they go.
  server.join();
  MutexLock lock(seen_mu);
  EXPECT_TRUE(seen.starts_with("POST /internal/node/connect HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("X-Vennic-Node: edge-1\r\n"), std::string::npos) << seen;
  EXPECT_GE(Count("INFO Connected to control addr=" + l.addr + "\n"), 2u);
}

// With a metrics address the listener serves, and its first scrape already
// carries the host figures.
TEST_F(DaemonTest, MetricsListenerWhenConfigured) {
  stats::Stats figures;
  figures.memory_used_mb = 2048;
  auto fake = std::make_shared<stats::FakeService>(figures);
  host_.stats = fake;
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  auto done = Start(Config("listen-metrics: " + addr + "\n"));
  ASSERT_TRUE(WaitLog("Node ready"));
  // One sample at start-up; the next comes one interval later.
  EXPECT_EQ(fake->calls().size(), 1u);
  auto [rc, text] = workspace::Shell("curl -s http://" + addr + "/metrics");
  // The sample is in units of a million bytes: 2048 becomes 2048000000.
  EXPECT_NE(text.find("\nvennic_node_memory_used_bytes 2048000000\n"), std::string::npos) << text;
  auto [rc2, redirect] = workspace::Shell("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' http://" + addr + "/");
  EXPECT_EQ(redirect, "302 http://" + addr + "/metrics");
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
}

// One daemon per data directory: a second start on it stops before the
// host checks and the database, and the lock goes with the first daemon.
TEST_F(DaemonTest, ASecondDaemonOnTheSameDataDirectoryIsRefused) {
  auto done = Start(Config());
  ASSERT_TRUE(WaitLog("Node ready")) << log_.Text();
  size_t checks = preflight_->calls().size();
  // Runs both daemons in one process. This works as a test because flock ties the lock to the open
  // file, not to the process, so the second open of node.lock is refused like a stranger's would
  // be.
  vennic::Status second = Serve(Config(), "0.48.1", host_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another vennic-node is already running on data-dir " +
                                          tmp_.path() + "/data (" + tmp_.path() +
                                          "/data/node.lock is locked)");
  EXPECT_EQ(preflight_->calls().size(), checks + 1) << "the host checks come before the lock";
  EXPECT_EQ(Count("Node ready"), 1u);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());

  // Opened without O_CREAT: the file itself stays behind after the daemon, and only the lock on it
  // is gone.
  int fd = ::open((tmp_.path() + "/data/node.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the stopped daemon still holds the lock";
  ::close(fd);
}

// The real pre-flight checks (the host's tools answered as new enough)
// over an apps directory on a real btrfs, and over one that is not.
TEST_F(DaemonTest, AppsDirectoryMustBeOnBtrfs) {
  preflight::Service::Host checks;
  checks.euid = [] { return 0; };
  checks.installed = [](const std::string&) { return true; };
  // Answers by the joined command line. The "podman info" answer names /usr/bin/crun as the
  // runtime, and the last condition answers for the version of that same path.
  checks.execute = [](const run::Command& cmd) {
    run::Outcome o;
    std::string joined = run::JoinArgs(cmd.args);
    if (joined == "podman --version") o.out = "podman version 9.0.0\n";
    if (joined.starts_with("podman info")) o.out = "/usr/bin/crun\n";
    if (joined == "/usr/bin/crun --version") o.out = "crun version 9.0\n";
    o.combined = o.out;
    return o;
  };
  host_.preflight = std::make_shared<preflight::Service>(checks);

  // Relies on the temporary directory not being on btrfs. The faked tools pass, so the file system
  // is what is left to refuse.
  vennic::Status plain = Serve(Config(), "0.48.1", host_);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(),
            "vennic requires the apps directory (" + tmp_.path() +
                "/apps) to be on a btrfs filesystem, for snapshots, rollback and hard disk quotas; "
                "see the install docs");

  // In a mount namespace of its own, the loop device's mount does not show up on the rest of the
  // host.
  vennic::Status ns = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    std::string why;
    auto fs = workspace::LoopBtrfs::Make(&why);
    // A host that cannot provide a btrfs loop mount ends this half with a printed note, not a
    // failure.
    if (!fs) {
      std::cout << "no btrfs on a loop device: " << why << "\n";
      return;
    }
    std::string path = Config();
    workspace::WriteText(path, workspace::ReadText(path) + "apps-dir: " + fs->Root() + "\n");
    auto done = Start(path);
    ASSERT_TRUE(WaitLog("Node ready")) << log_.Text();
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
  });
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace: " << ns.error().message();
}

}  // namespace
}  // namespace vennic::node
