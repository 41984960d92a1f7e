#include "node/screenshot/screenshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "node/screenshot/testing/server.h"
#include "system/run/testing/captured.h"
#include "system/run/testing/fake.h"
#include "testsupport/namespaces.h"

namespace vennic::screenshot {
namespace {

namespace ip = boost::asio::ip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const run::Args kPull = {"podman", "pull", "-q", "zenika/alpine-chrome:latest"};
const run::Args kRemove = {"podman", "rm", "-f", "-t", "0", "vennic-screenshot"};
const run::Args kInspect = {"podman", "network", "inspect", "vennic-preview"};
const run::Args kCreate = {"podman",   "network", "create",         "--disable-dns",
                           "--subnet", "10.89.0.0/24", "vennic-preview"};

// The container arguments of a shot on this host port, with the isolation
// arguments in the middle.
run::Args RunArgs(int port, const run::Args& isolation = {}) {
  run::Args a = {"podman",
                 "run",
                 "--rm",
                 "--replace",
                 "--detach",
                 "--name",
                 "vennic-screenshot",
                 "--log-driver=none",
                 "--uidmap=0:656360000:2000000",
                 "--gidmap=0:656360000:2000000",
                 "--cap-drop=ALL",
                 "--security-opt=no-new-privileges",
                 "--memory=512m",
                 "--memory-swap=512m",
                 "--pids-limit=256",
                 "--shm-size=128m",
                 "--publish",
                 "127.0.0.1:" + std::to_string(port) + ":9222"};
  a.insert(a.end(), isolation.begin(), isolation.end());
  for (const char* s : {"zenika/alpine-chrome:latest", "--headless", "--no-sandbox", "--disable-gpu",
                        "--hide-scrollbars", "--window-size=1280,800", "--force-device-scale-factor=0.5",
                        "--run-all-compositor-stages-before-draw", "--disable-renderer-backgrounding",
                        "--disable-backgrounding-occluded-windows", "--disable-features=CalculateNativeWinOcclusion",
                        "--remote-debugging-address=0.0.0.0", "--remote-debugging-port=9222", "about:blank"}) {
    a.emplace_back(s);
  }
  return a;
}

// The host port a run command published DevTools on.
int PublishedPort(const run::Args& run) {
  for (size_t i = 0; i + 1 < run.size(); i++) {
    if (run[i] == "--publish") {
      const std::string& v = run[i + 1];
      return std::stoi(v.substr(v.find(':') + 1));
    }
  }
  return -1;
}

struct CaptureCall {
  std::string base;
  std::string page;
  Duration budget{0};
  std::optional<Cookie> cookie;
  bool had_deadline = false;
};

struct Harness {
  run::FakeRunner runner;
  std::string scratch;
  std::vector<std::string> lookups;
  std::vector<CaptureCall> captures;
  std::vector<Result<std::string>> capture_results;  // used in order; "png" when exhausted
  Status ready = Ok();
  std::vector<ip::address> addrs = {ip::make_address("203.0.113.7"), ip::make_address("2001:db8::7")};
  std::unique_ptr<Engine> engine;

  Harness() {
    scratch = run::MakeTempDir("screenshot-test").value_or("/tmp") + "/previews";
    engine = NewEngine(
        runner, scratch,
        [this](const std::string& host) -> Result<std::vector<ip::address>> {
          lookups.push_back(host);
          return addrs;
        },
        [this](const std::string&) { return ready; },
        [this](const Context& ctx, const std::string& base, const std::string& page, Duration budget,
               const std::optional<Cookie>& cookie) -> Result<std::string> {
          captures.push_back({base, page, budget, cookie, ctx.Deadline().has_value()});
          if (captures.size() <= capture_results.size()) return capture_results[captures.size() - 1];
          return std::string("png");
        });
  }
  ~Harness() { std::filesystem::remove_all(std::filesystem::path(scratch).parent_path()); }

  run::Args RunCommand() const {
    for (const auto& c : runner.Commands()) {
      if (c.size() > 1 && c[1] == "run") return c;
    }
    return {};
  }
};

api::ScreenshotSpec Spec(std::string url = "http://app.example.com:8080/page?x=1") {
  api::ScreenshotSpec s;
  s.name = "shop";
  s.url = std::move(url);
  return s;
}

TEST(EngineTest, PlainShotRunsTheContainerAndRemovesIt) {
  Harness h;
  auto png = h.engine->Shoot(Spec());
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_EQ(*png, "png");
  int port = PublishedPort(h.RunCommand());
  ASSERT_GT(port, 0);
  EXPECT_THAT(h.runner.Commands(), ElementsAre(kPull, kRemove, RunArgs(port), kRemove));
  auto calls = h.runner.Calls();
  EXPECT_EQ(calls[0].op, "RunTimeout");
  EXPECT_EQ(calls[0].limit, std::chrono::seconds(600));
  EXPECT_EQ(calls[2].op, "RunTimeout");
  EXPECT_EQ(calls[2].limit, std::chrono::seconds(120));
  EXPECT_EQ(calls[3].op, "Run");
  ASSERT_EQ(h.captures.size(), 1u);
  EXPECT_EQ(h.captures[0].base, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(h.captures[0].page, "http://app.example.com:8080/page?x=1");
  EXPECT_EQ(h.captures[0].budget, std::chrono::seconds(45));
  EXPECT_FALSE(h.captures[0].cookie.has_value());
  EXPECT_TRUE(h.captures[0].had_deadline);
  EXPECT_TRUE(h.lookups.empty());

  // The preparation belongs to the first shot only.
  h.runner.Clear();
  ASSERT_TRUE(h.engine->Shoot(Spec()).ok());
  port = PublishedPort(h.RunCommand());
  EXPECT_THAT(h.runner.Commands(), ElementsAre(RunArgs(port), kRemove));
}

TEST(EngineTest, FailedPullIsOnlyAWarning) {
  Harness h;
  h.runner.On(kPull, run::Failed(125, "Error: initializing source docker://zenika/alpine-chrome:latest"));
  ASSERT_TRUE(h.engine->Shoot(Spec()).ok());
  EXPECT_EQ(h.runner.Commands().size(), 4u);
}

TEST(EngineTest, CookieIsHandedToTheCapture) {
  Harness h;
  auto spec = Spec("https://app.example.com/");
  spec.cookie_name = "vennic_preview";
  spec.cookie_value = "\"abc.DEF-123\"";
  spec.cookie_secure = true;
  ASSERT_TRUE(h.engine->Shoot(spec).ok());
  ASSERT_EQ(h.captures.size(), 1u);
  ASSERT_TRUE(h.captures[0].cookie.has_value());
  EXPECT_EQ(h.captures[0].cookie->name, "vennic_preview");
  EXPECT_EQ(h.captures[0].cookie->value, "\"abc.DEF-123\"");
  EXPECT_TRUE(h.captures[0].cookie->secure);
}

TEST(EngineTest, IsolatedShotLoadsEgressRulesAndPinsTheHost) {
  Harness h;
  h.runner.On(kInspect, run::Failed(125, "Error: network not found"));
  auto spec = Spec();
  spec.isolate = true;
  auto png = h.engine->Shoot(spec);
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_THAT(h.lookups, ElementsAre("app.example.com"));

  const std::string nft_file = h.scratch + "/.work/egress.nft";
  run::Args isolation = {"--network", "vennic-preview",     "--dns", "1.1.1.1", "--dns", "8.8.8.8",
                         "--add-host", "app.example.com:203.0.113.7"};
  int port = PublishedPort(h.RunCommand());
  EXPECT_THAT(h.runner.Commands(), ElementsAre(kPull, kRemove, kInspect, kCreate, run::Args{"nft", "-f", nft_file},
                                               RunArgs(port, isolation), kRemove));
  EXPECT_EQ(run::ReadFile(nft_file),
            "add table inet vennic_preview\n"
            "delete table inet vennic_preview\n"
            "add table inet vennic_preview\n"
            "add chain inet vennic_preview forward { type filter hook forward priority -10 ; policy accept ; }\n"
            "add rule inet vennic_preview forward ip saddr 10.89.0.0/24 ip daddr { 203.0.113.7 } tcp dport { 80, 443 } "
            "accept\n"
            "add rule inet vennic_preview forward ip saddr 10.89.0.0/24 ip daddr { 169.254.0.0/16, 10.0.0.0/8, "
            "172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10 } drop\n");
  struct stat st {};
  ASSERT_EQ(::stat(nft_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((h.scratch + "/.work").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second isolated shot leaves the network alone and writes its own
  // target and ranges; mapped addresses count as IPv4, repeats once.
  h.runner.Clear();
  h.addrs = {ip::make_address("::ffff:198.51.100.4"), ip::make_address("198.51.100.4"),
             ip::make_address("198.51.100.5")};
  spec.url = "http://other.example.net/";
  spec.allow_cidrs = {"192.168.10.0/24", "10.1.2.3", "172.16.9.9/12"};
  ASSERT_TRUE(h.engine->Shoot(spec).ok());
  isolation = {"--network",  "vennic-preview",              "--dns",      "1.1.1.1",
               "--dns",      "8.8.8.8",                     "--add-host", "other.example.net:198.51.100.4",
               "--add-host", "other.example.net:198.51.100.5"};
  port = PublishedPort(h.RunCommand());
  EXPECT_THAT(h.runner.Commands(),
              ElementsAre(run::Args{"nft", "-f", nft_file}, RunArgs(port, isolation), kRemove));
  std::string script = run::ReadFile(nft_file);
  EXPECT_THAT(script, HasSubstr("ip daddr { 198.51.100.4, 198.51.100.5 } tcp dport { 80, 443 } accept\n"));
  EXPECT_THAT(script, HasSubstr("add rule inet vennic_preview forward ip saddr 10.89.0.0/24 ip daddr { "
                                "192.168.10.0/24, 10.1.2.3, 172.16.0.0/12 } accept\n"));
}

TEST(EngineTest, IsolatedShotFailures) {
  {
    Harness h;
    h.addrs = {ip::make_address("2001:db8::7")};
    auto spec = Spec();
    spec.isolate = true;
    auto png = h.engine->Shoot(spec);
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().message(), "no IPv4 address for app.example.com");
  }
  {
    Harness h;
    h.runner.On({"nft"}, run::Failed(1, "Error: Could not process rule: Operation not permitted"));
    auto spec = Spec();
    spec.isolate = true;
    auto png = h.engine->Shoot(spec);
    ASSERT_FALSE(png.ok());
    EXPECT_THAT(png.error().message(), StartsWith("preview egress firewall: nft -f "));
    EXPECT_THAT(png.error().message(), HasSubstr("Operation not permitted"));
    EXPECT_TRUE(h.RunCommand().empty());
    EXPECT_TRUE(h.captures.empty());
  }
}

TEST(EngineTest, CaptureIsRetriedOnceAndTheContainerAlwaysRemoved) {
  {
    Harness h;
    h.capture_results = {Error::New("Page.enable: timed out")};
    auto png = h.engine->Shoot(Spec());
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(h.captures.size(), 2u);
    EXPECT_EQ(h.captures[0].base, h.captures[1].base);
  }
  {
    Harness h;
    h.capture_results = {Error::New("first"), Error::New("page was still blank after 45s; not storing an empty preview")};
    auto png = h.engine->Shoot(Spec());
    ASSERT_FALSE(png.ok());
    EXPECT_EQ(png.error().message(), "page was still blank after 45s; not storing an empty preview");
    EXPECT_EQ(h.captures.size(), 2u);
    EXPECT_EQ(h.runner.Commands().back(), kRemove);
  }
  {
    Harness h;
    h.runner.On({"podman", "run"}, run::Failed(125, "Error: short-name resolution"));
    auto png = h.engine->Shoot(Spec());
    ASSERT_FALSE(png.ok());
    EXPECT_THAT(png.error().message(), StartsWith("podman run --rm --replace"));
    EXPECT_THAT(png.error().message(), HasSubstr("exit status 125: Error: short-name resolution"));
    EXPECT_EQ(h.runner.Commands().back(), kRemove);
    EXPECT_TRUE(h.captures.empty());
  }
}

// Shots sent together take turns: each one's container is started, used
// and removed before the next one's is started.
TEST(EngineTest, ConcurrentShotsTakeTurns) {
  run::FakeRunner runner;
  Mutex mu;
  std::vector<std::string> events;  // guarded by mu
  auto note = [&](const std::string& e) {
    MutexLock lock(mu);
    events.push_back(e);
  };
  runner.Always({"podman", "run"}, run::Reply{.effect = [&](const run::Call&) { note("run"); }});
  runner.Always(kRemove, run::Reply{.effect = [&](const run::Call&) { note("rm"); }});
  auto scratch = run::MakeTempDir("screenshot-turns");
  ASSERT_TRUE(scratch.has_value());
  auto engine = NewEngine(
      runner, *scratch + "/previews", nullptr, [](const std::string&) { return Ok(); },
      [&](const Context&, const std::string&, const std::string&, Duration,
          const std::optional<Cookie>&) -> Result<std::string> {
        note("capture");
        // Room for a shot that does not wait to start its container.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return std::string("png");
      });
  constexpr int kShots = 4;
  std::vector<std::thread> shots;
  std::atomic<int> ok{0};
  for (int i = 0; i < kShots; ++i) {
    shots.emplace_back([&] {
      if (engine->Shoot(Spec()).ok()) ++ok;
    });
  }
  for (auto& t : shots) t.join();
  EXPECT_EQ(ok.load(), kShots);
  std::vector<std::string> want = {"rm"};  // the preparation's clean-up
  for (int i = 0; i < kShots; ++i) want.insert(want.end(), {"run", "capture", "rm"});
  MutexLock lock(mu);
  EXPECT_EQ(events, want);
  std::filesystem::remove_all(*scratch);
}

// A shot whose wait ends while another one runs fails with a clear error
// and runs nothing; the running shot is left alone.
TEST(EngineTest, WaiterWhoseWaitEndsFailsClearly) {
  run::FakeRunner runner;
  auto scratch = run::MakeTempDir("screenshot-wait");
  ASSERT_TRUE(scratch.has_value());
  std::promise<void> capturing;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto engine = NewEngine(
      runner, *scratch + "/previews", nullptr, [](const std::string&) { return Ok(); },
      [&](const Context&, const std::string&, const std::string&, Duration,
          const std::optional<Cookie>&) -> Result<std::string> {
        capturing.set_value();
        released.wait();
        return std::string("png");
      });
  auto first = std::async(std::launch::async, [&] { return engine->Shoot(Spec()); });
  capturing.get_future().wait();
  size_t before = runner.Commands().size();

  struct Case {
    std::string what;
    Context wait;
    std::string cause;
  };
  Context cancelled;
  cancelled.Cancel();
  std::vector<Case> cases = {
      {"deadline", Context().WithTimeout(std::chrono::milliseconds(20)), "context deadline exceeded"},
      {"cancelled", cancelled, "context canceled"},
  };
  for (const auto& c : cases) {
    auto second = engine->Shoot(Spec(), c.wait);
    ASSERT_FALSE(second.ok()) << c.what;
    EXPECT_EQ(second.error().message(),
              "another screenshot is still running on this node; gave up waiting: " + c.cause)
        << c.what;
  }
  EXPECT_EQ(runner.Commands().size(), before);

  release.set_value();
  auto png = first.get();
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_EQ(runner.Commands().back(), kRemove);
  std::filesystem::remove_all(*scratch);
}

TEST(EngineTest, RequestsAreCheckedBeforeAnythingRuns) {
  struct Case {
    std::string what;
    api::ScreenshotSpec spec;
  };
  auto with = [](auto change) {
    api::ScreenshotSpec s = Spec();
    change(s);
    return s;
  };
  std::vector<Case> cases = {
      {"file URL", with([](auto& s) { s.url = "file:///etc/passwd"; })},
      {"no scheme", with([](auto& s) { s.url = "app.example.com/"; })},
      {"not a URL", with([](auto& s) { s.url = "http://exa mple.com/"; })},
      {"no host", with([](auto& s) { s.url = "http:///x"; })},
      {"option-like host", with([](auto& s) { s.url = "http://-x/"; })},
      {"encoded host", with([](auto& s) { s.url = "http://a%3A1.2.3.4/"; })},
      {"cookie name with space", with([](auto& s) { s.cookie_name = "a b"; })},
      {"cookie name with semicolon", with([](auto& s) { s.cookie_name = "a;b"; })},
      {"cookie value with semicolon", with([](auto& s) {
         s.cookie_name = "sid";
         s.cookie_value = "x; Domain=evil";
       })},
      {"cookie value with control byte", with([](auto& s) {
         s.cookie_name = "sid";
         s.cookie_value = "x\ny";
       })},
      {"range with prefix too long", with([](auto& s) {
         s.isolate = true;
         s.allow_cidrs = {"10.0.0.0/33"};
       })},
      {"IPv6 range", with([](auto& s) {
         s.isolate = true;
         s.allow_cidrs = {"fd00::/8"};
       })},
      {"range with more script", with([](auto& s) {
         s.isolate = true;
         s.allow_cidrs = {"10.0.0.0/8 } accept; add rule inet x y { 1.2.3.4"};
       })},
  };
  for (const auto& c : cases) {
    Harness h;
    auto png = h.engine->Shoot(c.spec);
    ASSERT_FALSE(png.ok()) << c.what;
    EXPECT_TRUE(png.error().Is(api::ErrInvalidRequest)) << c.what << ": " << png.error().message();
    EXPECT_TRUE(h.runner.Commands().empty()) << c.what;
    EXPECT_TRUE(h.captures.empty()) << c.what;
  }
  // Allowed ranges only matter to isolated shots.
  Harness h;
  auto spec = Spec();
  spec.allow_cidrs = {"not a range"};
  EXPECT_TRUE(h.engine->Shoot(spec).ok());
}

TEST(EngineTest, ProbeAcceptsAnyAnswerAndRefusesSilence) {
  testing::TestServer server([](const testing::TestRequest&) { return testing::TestResponse{.status = 500}; });
  ASSERT_GT(server.port(), 0);
  run::FakeRunner runner;
  int captured = 0;
  auto engine = NewEngine(runner, "/nonexistent", nullptr, nullptr,
                          [&](const Context&, const std::string&, const std::string&, Duration,
                              const std::optional<Cookie>&) -> Result<std::string> {
                            captured++;
                            return std::string("png");
                          });
  EXPECT_TRUE(engine->Shoot(Spec(server.URL("/broken"))).ok());
  EXPECT_EQ(captured, 1);

  int closed_port = server.port();
  server.Stop();
  runner.Clear();
  auto png = engine->Shoot(Spec("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(png.ok());
  EXPECT_THAT(png.error().message(), StartsWith("app is not serving yet: "));
  EXPECT_THAT(png.error().message(),
              HasSubstr("dial tcp 127.0.0.1:" + std::to_string(closed_port) + ": connect: connection refused"));
  EXPECT_TRUE(runner.Commands().empty());
  EXPECT_EQ(captured, 1);
}

}  // namespace
}  // namespace vennic::screenshot

namespace vennic::screenshot {
namespace {

// Hands nft to the host's real tool and everything else to the fake.
class RealNftRunner final : public run::Runner {
 public:
  run::FakeRunner fake;
  run::Output Run(const run::Args& args) override { return args[0] == "nft" ? real_.Run(args) : fake.Run(args); }
  run::Output RunTimeout(Duration limit, const run::Args& args) override { return fake.RunTimeout(limit, args); }
  Status Stream(const Context& ctx, Reader* in, Writer* out, const run::Args& args) override {
    return fake.Stream(ctx, in, out, args);
  }
  run::Output RunSplit(Duration limit, const run::Args& args) override { return fake.RunSplit(limit, args); }

 private:
  run::RootRunner real_;
};

// The egress table loaded by the real nft in a network namespace of the
// test's own; a second shot makes it anew for its own target.
TEST(EngineTest, EgressTableLoadsIntoRealNft) {
  if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed";
  bool ran = false;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNET, [&] {
    ran = true;
    RealNftRunner runner;
    auto dir = run::MakeTempDir("screenshot-nft");
    ASSERT_TRUE(dir.has_value());
    std::vector<ip::address> addrs = {ip::make_address("203.0.113.7")};
    auto engine = NewEngine(
        runner, *dir + "/previews", [&](const std::string&) -> Result<std::vector<ip::address>> { return addrs; },
        [](const std::string&) { return Ok(); },
        [](const Context&, const std::string&, const std::string&, Duration, const std::optional<Cookie>&)
            -> Result<std::string> { return std::string("png"); });
    auto spec = Spec("https://app.example.com/");
    spec.isolate = true;
    spec.allow_cidrs = {"192.168.10.0/24", "10.1.2.3"};
    auto png = engine->Shoot(spec);
    ASSERT_TRUE(png.ok()) << png.error().message();

    addrs = {ip::make_address("198.51.100.4")};
    spec.allow_cidrs.clear();
    png = engine->Shoot(spec);
    ASSERT_TRUE(png.ok()) << png.error().message();

    run::Command list;
    list.args = {"nft", "list", "table", "inet", "vennic_preview"};
    run::Outcome listed = run::Execute(list);
    ASSERT_TRUE(listed.status.ok()) << listed.combined;
    EXPECT_EQ(listed.combined,
              "table inet vennic_preview {\n"
              "\tchain forward {\n"
              "\t\ttype filter hook forward priority filter - 10; policy accept;\n"
              "\t\tip saddr 10.89.0.0/24 ip daddr 198.51.100.4 tcp dport { 80, 443 } accept\n"
              "\t\tip saddr 10.89.0.0/24 ip daddr { 10.0.0.0/8, 100.64.0.0/10, 169.254.0.0/16, 172.16.0.0/12, "
              "192.168.0.0/16 } drop\n"
              "\t}\n"
              "}\n");
    std::filesystem::remove_all(*dir);
  });
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns.error().message();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vennic::screenshot
