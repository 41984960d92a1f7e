// Moves between two nodes, each a machine over real btrfs on a loop device
// of its own, with a pipe between the sending and the receiving machine.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "node/machine.h"
#include "store/store.h"
#include "store/testing/fixture.h"
#include "system/btrfs/btrfs.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/runner.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "system/unixuser/unixuser.h"
#include "testsupport/namespaces.h"
#include "workspace/fsutil.h"
#include "workspace/recipe.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::node {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using workspace::LoopBtrfs;
using workspace::ReadText;
using workspace::WriteText;

constexpr const char* kTag = "localhost/vennic-workspace:0123456789ab";
constexpr const char* kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGq0yT9u1cWc7X2m2ZfGmZV6C1xFQ8l2bqvK5bW8d1cE owner";

// One node: its own btrfs, store, adapters and machine.
struct Node {
  std::unique_ptr<LoopBtrfs> disk;
  testsupport::TempDir tmp;
  std::string apps;
  std::shared_ptr<run::RootRunner> runner = std::make_shared<run::RootRunner>();
  std::shared_ptr<btrfs::Service> btrfs = std::make_shared<btrfs::Service>(*runner);
  std::shared_ptr<unixuser::FakeService> users = std::make_shared<unixuser::FakeService>();
  // The account adapter the machine gets: the fake above unless set.
  std::shared_ptr<unixuser::Interface> accounts;
  std::shared_ptr<ssh::FakeService> ssh = std::make_shared<ssh::FakeService>();
  std::shared_ptr<nftables::FakeService> firewall = std::make_shared<nftables::FakeService>();
  std::unique_ptr<store::Store> db;
  std::unique_ptr<Machine> m;

  // False (with why) when the machine has no btrfs on a loop device.
  bool Start(std::string* why) {
    disk = LoopBtrfs::Make(why);
    if (!disk) return false;
    apps = disk->Root() + "/apps";
    fs::create_directories(apps);
    db = workspace::OpenStore(tmp.path() + "/node.db");
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->data_dir = tmp.path() + "/data";
    cfg->apps_dir = apps;
    cfg->node_id = "local";
    Services s;
    s.Btrfs = btrfs;
    s.Systemd = std::make_shared<systemd::FakeSystemd>();
    s.Container = std::make_shared<podman::FakePodman>();
    s.User = accounts ? accounts : users;
    s.SSH = ssh;
    s.Firewall = firewall;
    s.Runner = runner;
    MachineOptions options;
    options.probe_ipv6 = [] { return false; };
    m = Machine::New(cfg, db.get(), s, std::move(options));
    return true;
  }

  std::string Run(const run::Args& args) {
    auto o = runner->Run(args);
    EXPECT_TRUE(o.ok()) << o.status.error().message();
    return o.text;
  }
  std::string Show(const std::string& path, std::string_view field) {
    return btrfs::ShowFieldValue(Run({"btrfs", "subvolume", "show", path}), field);
  }
  bool ReadOnly(const std::string& path) {
    return Run({"btrfs", "property", "get", path, "ro"}).find("ro=true") != std::string::npos;
  }
};

// Counts what passes into a descriptor.
class CountingWriter final : public Writer {
 public:
  explicit CountingWriter(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override {
    bytes += static_cast<int64_t>(data.size());
    return fd_.Write(data);
  }
  int64_t bytes = 0;

 private:
  FdWriter fd_;
};

struct Transfer {
  Status sent;
  Status received;
  int64_t bytes = 0;
};

// Runs send on one thread into a pipe and receive on this one from it.
// wrap may put a reader of its own between the pipe and receive.
Transfer Pipe(const std::function<Status(Writer&)>& send,
              const std::function<Status(Reader&)>& receive,
              const std::function<std::unique_ptr<Reader>(Reader&)>& wrap = nullptr) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Transfer t;
  std::thread sender([&] {
    CountingWriter w(p[1]);
    t.sent = send(w);
    t.bytes = w.bytes;
    ::close(p[1]);
  });
  FdReader r(p[0]);
  std::unique_ptr<Reader> wrapped = wrap ? wrap(r) : nullptr;
  t.received = receive(wrapped ? *wrapped : r);
  ::close(p[0]);  // a sender still writing fails now instead of blocking
  sender.join();
  return t;
}

std::string Msg(const Status& st) { return st.ok() ? "ok" : st.error().message(); }

class MoveRealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a closed pipe fails the write instead
    std::string why;
    if (!src.Start(&why) || !dst.Start(&why)) GTEST_SKIP() << "no btrfs on a loop device: " << why;
  }

  // A stamped base on the source holding a file of base_bytes, as an export
  // leaves it; its key.
  std::string MakeBase(size_t base_bytes) {
    const std::string base = src.m->TEST_Workspace().BasePath(kTag);
    fs::create_directories(src.m->TEST_Workspace().BasesDir());
    EXPECT_OK(src.btrfs->CreateSubvolume(base));
    WriteText(base + "/etc/os-release", "debian\n");
    WriteText(base + "/usr/lib/blob", std::string(base_bytes, 'b'));
    fs::create_directories(base + "/home/app");
    EXPECT_OK(src.btrfs->SetReadOnly(base, true));
    EXPECT_OK(src.btrfs->StampReceivedUUID(base));
    return src.Show(base, "UUID");
  }

  // The app's row on the source and its subvolume: a snapshot of the base,
  // or an empty subvolume without one.
  std::string MakeApp(bool on_base) {
    store::App a;
    a.name = "web";
    a.port = 10001;
    EXPECT_OK(src.db->AddApp(&a));
    const std::string live = src.apps + "/" + a.id;
    if (on_base) {
      EXPECT_OK(src.btrfs->Snapshot(src.m->TEST_Workspace().BasePath(kTag), live, false, ""));
    } else {
      EXPECT_OK(src.btrfs->CreateSubvolume(live));
    }
    return a.id;
  }

  void TakeSnapshot(const std::string& id, const std::string& snap) {
    fs::create_directories(src.apps + "/.snapshots/" + id);
    EXPECT_OK(src.btrfs->Snapshot(src.apps + "/" + id, src.apps + "/.snapshots/" + id + "/" + snap,
                                  true, ""));
  }

  api::ProvisionSpec Spec(const std::string& id) {
    api::ProvisionSpec spec;
    spec.name = "web";
    spec.id = id;
    spec.port = 10001;
    spec.ssh_keys = std::vector<std::string>{kKey};
    return spec;
  }

  Transfer MoveApp(const api::ProvisionSpec& spec,
                   const std::function<std::unique_ptr<Reader>(Reader&)>& wrap = nullptr,
                   const Context& ctx = Context()) {
    return Pipe([&](Writer& w) { return src.m->SendAppSubvolume(Context(), "web", spec.id, w); },
                [&](Reader& r) { return dst.m->ReceiveApp(ctx, spec, r); }, wrap);
  }

  // Nothing of the app is on the target: no subvolume, snapshots, staging,
  // account or keys.
  void ExpectNothingPlaced(const std::string& id) {
    EXPECT_FALSE(fs::exists(dst.apps + "/" + id));
    EXPECT_FALSE(fs::exists(dst.apps + "/.snapshots/" + id));
    EXPECT_FALSE(fs::exists(dst.apps + "/.moves/" + id + "-recv"));
    EXPECT_FALSE(dst.users->Exists("web"));
    EXPECT_TRUE(dst.ssh->calls().empty());
  }

  Node src;
  Node dst;
};

TEST_F(MoveRealTest, RoundTripOnABaseWithSnapshots) {
  const std::string key = MakeBase(4 << 20);
  const std::string id = MakeApp(true);
  const std::string home = src.apps + "/" + id + "/home/app";
  WriteText(home + "/index.html", "v1");
  TakeSnapshot(id, "manual-000001");
  WriteText(home + "/index.html", "v2");
  WriteText(home + "/data.db", "rows");
  TakeSnapshot(id, "manual-000002");
  WriteText(home + "/index.html", "v3");
  fs::remove(home + "/data.db");

  auto found = src.m->AppBaseUUID("web", id);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, key);
  auto has = dst.m->BaseExists(key);
  ASSERT_TRUE(has.ok()) << has.error().message();
  EXPECT_FALSE(*has);

  Transfer base = Pipe([&](Writer& w) { return src.m->SendBaseSubvolume(Context(), key, w); },
                       [&](Reader& r) { return dst.m->ReceiveBase(Context(), key, r); });
  ASSERT_OK(base.sent);
  ASSERT_OK(base.received);
  has = dst.m->BaseExists(key);
  ASSERT_TRUE(has.ok() && *has);
  // A second copy of a base the target has is read and dropped.
  Transfer again = Pipe([&](Writer& w) { return src.m->SendBaseSubvolume(Context(), key, w); },
                        [&](Reader& r) { return dst.m->ReceiveBase(Context(), key, r); });
  ASSERT_OK(again.sent);
  ASSERT_OK(again.received);
  EXPECT_EQ(workspace::ReadDirNames(dst.apps + "/.recvbases/" + key)->size(), 1u);

  api::ProvisionSpec spec = Spec(id);
  for (const char* snap : {"manual-000001", "manual-000002", "manual-000009"}) {
    store::Snapshot row;
    row.id = snap;
    row.app_name = "web";
    row.label = std::string("label ") + snap;
    spec.snapshots.push_back(row);
  }
  workspace::LogCapture log;
  Transfer app = MoveApp(spec);
  ASSERT_OK(app.sent);
  ASSERT_OK(app.received);
  // Incremental on the base: the app's own changes travel, the base's blob
  // does not.
  EXPECT_LT(app.bytes, base.bytes / 4) << "app stream " << app.bytes << ", base " << base.bytes;

  const std::string live = dst.apps + "/" + id;
  EXPECT_EQ(ReadText(live + "/home/app/index.html"), "v3");
  EXPECT_FALSE(fs::exists(live + "/home/app/data.db"));
  EXPECT_EQ(ReadText(live + "/etc/os-release"), "debian\n");
  EXPECT_FALSE(dst.ReadOnly(live));
  const std::string snaps = dst.apps + "/.snapshots/" + id;
  EXPECT_EQ(ReadText(snaps + "/manual-000001/home/app/index.html"), "v1");
  EXPECT_EQ(ReadText(snaps + "/manual-000002/home/app/index.html"), "v2");
  EXPECT_EQ(ReadText(snaps + "/manual-000002/home/app/data.db"), "rows");
  EXPECT_TRUE(dst.ReadOnly(snaps + "/manual-000001"));
  EXPECT_EQ(*workspace::ReadDirNames(snaps),
            (std::vector<std::string>{"manual-000001", "manual-000002"}));

  // Only the rows of snapshots that arrived are recorded.
  auto rows = dst.db->AllSnapshots();
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id + " " + r.app_name + " " + r.label);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("manual-000001 web label manual-000001",
                                                   "manual-000002 web label manual-000002"));
  EXPECT_THAT(log.Text(), HasSubstr("INFO Received moved app app=web kind=\"\" uid=1065536 snapshots=2"));

  // The account lives in the home found by identifier (the target's store
  // does not know the app yet), and the keys are written there.
  auto account = dst.users->Get("web");
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(account->home, live + "/home/app");
  EXPECT_EQ(account->uid, 1065536);
  ASSERT_EQ(dst.ssh->calls().size(), 1u);
  EXPECT_EQ(dst.ssh->calls()[0].home, live + "/home/app");
  EXPECT_EQ(dst.ssh->calls()[0].keys, std::vector<std::string>{kKey});
  // Nor has it a port rule there yet: a reload from that store gives none.
  EXPECT_TRUE(dst.firewall->rules().empty());
  // The budget group exists, capped at the default.
  auto groups = dst.btrfs->ListBudgetGroups(dst.apps);
  ASSERT_TRUE(groups.ok()) << groups.error().message();
  EXPECT_THAT(*groups, ::testing::Contains("1/1065536"));

  // Staging is gone on both sides; the source keeps its copy.
  EXPECT_FALSE(fs::exists(dst.apps + "/.moves/" + id + "-recv"));
  EXPECT_FALSE(fs::exists(src.apps + "/.moves/" + id + ".live-basis"));
  EXPECT_EQ(ReadText(src.apps + "/" + id + "/home/app/index.html"), "v3");

  // Both sides now hold a copy.
  for (Node* n : {&src, &dst}) {
    auto e = n->m->AppSubvolumeExists("web", id);
    ASSERT_TRUE(e.ok()) << e.error().message();
    EXPECT_TRUE(*e);
  }

  // And back: the source's copy was torn down meanwhile; the target's
  // record names the base, and the stream incremental on it finds the
  // source's own stamped base.
  for (const auto& s : {"manual-000001", "manual-000002"}) {
    ASSERT_OK(src.btrfs->DeleteSubvolume(src.apps + "/.snapshots/" + id + "/" + s));
  }
  ASSERT_OK(src.btrfs->DeleteSubvolume(src.apps + "/" + id));
  store::App row;
  row.id = id;
  row.name = "web";
  row.port = 10001;
  row.base_uuid = key;
  ASSERT_OK(dst.db->AddApp(&row));
  WriteText(live + "/home/app/index.html", "v4");
  auto back_key = dst.m->AppBaseUUID("web", id);
  ASSERT_TRUE(back_key.ok()) << back_key.error().message();
  EXPECT_EQ(*back_key, key);
  has = src.m->BaseExists(key);
  ASSERT_TRUE(has.ok() && *has);
  Transfer back =
      Pipe([&](Writer& w) { return dst.m->SendAppSubvolume(Context(), "web", id, w); },
           [&](Reader& r) { return src.m->ReceiveApp(Context(), spec, r); });
  ASSERT_OK(back.sent);
  ASSERT_OK(back.received);
  EXPECT_LT(back.bytes, base.bytes / 4);
  EXPECT_EQ(ReadText(src.apps + "/" + id + "/home/app/index.html"), "v4");
  EXPECT_EQ(ReadText(src.apps + "/.snapshots/" + id + "/manual-000001/home/app/index.html"), "v1");
}

TEST_F(MoveRealTest, DeviceNodeIsRefusedAndNothingPlaced) {
  const std::string id = MakeApp(false);
  const std::string home = src.apps + "/" + id + "/home/app";
  WriteText(home + "/index.html", "hello");
  ASSERT_EQ(::mknod((home + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  TakeSnapshot(id, "manual-000001");

  workspace::LogCapture log;
  Transfer t = MoveApp(Spec(id));
  ASSERT_OK(t.sent);
  // The first one in name order is named.
  EXPECT_EQ(Msg(t.received), "cannot place web: the received tree carries a device node at " + id +
                                 ".live-basis/home/app/null");
  ExpectNothingPlaced(id);
  // Without a base the app travels whole, and says so.
  EXPECT_THAT(log.Text(),
              HasSubstr("WARN App has no resolvable base; moving it as a FULL rootfs copy app=web"));
}

// Passes the first `after` bytes, then runs `then` and fails or goes on.
class CutReader final : public Reader {
 public:
  CutReader(Reader& in, int64_t after, std::function<bool()> then)
      : in_(in), left_(after), then_(std::move(then)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) {
      if (then_()) return Error::New("connection reset by control");
      return in_.Read(buf);
    }
    auto n = in_.Read(buf.first(std::min<size_t>(buf.size(), static_cast<size_t>(left_))));
    if (n.ok()) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  Reader& in_;
  int64_t left_;
  std::function<bool()> then_;
};

TEST_F(MoveRealTest, ReceiveFailingMidwayLeavesNoHalfMadeApp) {
  MakeBase(1 << 20);
  const std::string id = MakeApp(true);
  const std::string home = src.apps + "/" + id + "/home/app";
  TakeSnapshot(id, "manual-000001");
  WriteText(home + "/big", std::string(2 << 20, 'x'));
  const std::string key = *src.m->AppBaseUUID("web", id);
  auto send_base = [&](Writer& w) { return src.m->SendBaseSubvolume(Context(), key, w); };
  auto receive_base = [&](Reader& r) { return dst.m->ReceiveBase(Context(), key, r); };
  // A base whose stream breaks is not taken for one; the next copy replaces
  // what the broken one left.
  Transfer cut = Pipe(send_base, receive_base, [](Reader& r) {
    return std::make_unique<CutReader>(r, 256 << 10, [] { return true; });
  });
  EXPECT_THAT(Msg(cut.received), ::testing::StartsWith("cannot receive base " + key + ": "));
  auto has = dst.m->BaseExists(key);
  ASSERT_TRUE(has.ok());
  EXPECT_FALSE(*has);
  Transfer base = Pipe(send_base, receive_base);
  ASSERT_OK(base.received);
  has = dst.m->BaseExists(key);
  ASSERT_TRUE(has.ok());
  EXPECT_TRUE(*has);
  EXPECT_EQ(workspace::ReadDirNames(dst.apps + "/.recvbases/" + key)->size(), 1u);

  struct Case {
    std::string what;
    bool cancel;  // control abandons the request, else its stream breaks
  };
  for (const Case& c : {Case{"stream breaks", false}, Case{"request abandoned", true}}) {
    SCOPED_TRACE(c.what);
    Context ctx = Context().WithCancel();
    Transfer t = MoveApp(
        Spec(id),
        [&](Reader& r) {
          return std::make_unique<CutReader>(r, 1 << 20, [&] {
            if (!c.cancel) return true;
            ctx.Cancel();
            return false;
          });
        },
        ctx);
    EXPECT_THAT(Msg(t.received), ::testing::StartsWith("cannot receive web: "));
    ExpectNothingPlaced(id);
    EXPECT_FALSE(fs::exists(src.apps + "/.moves/" + id + ".live-basis"));
  }

  // A later attempt of the same move goes through.
  Transfer t = MoveApp(Spec(id));
  ASSERT_OK(t.received);
  EXPECT_EQ(ReadText(dst.apps + "/" + id + "/home/app/big").size(), size_t{2 << 20});
  EXPECT_TRUE(fs::exists(dst.apps + "/.snapshots/" + id + "/manual-000001"));
}

// The target's accounts are real, made by the shadow tools over a copy of
// /etc in a private mount namespace.
TEST(MoveAccountsTest, RelayStubIsReplacedAndOtherAccountsRefused) {
  ::signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir tmp;
  const std::string scratch = tmp.path();
  bool ran = false;
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    ASSERT_TRUE(testsupport::OverlayCopy("/etc", scratch).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/log", 1 << 20).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/mail", 1 << 20).ok());
    ASSERT_EQ(std::system("groupadd vennic-apps"), 0);
    auto accounts = std::make_shared<unixuser::Service>("/bin/sh", unixuser::kAppsGroup);
    Node src, dst;
    dst.accounts = accounts;
    std::string why;
    if (!src.Start(&why) || !dst.Start(&why)) return;  // skipped below
    ran = true;

    ASSERT_OK(accounts->CreateStub("web", "/var/lib/vennic/node/relay-stubs/web"));
    ASSERT_OK(accounts->CreateStub("api", scratch + "/api"));
    auto make = [&](const std::string& name, int64_t port) {
      store::App a;
      a.name = name;
      a.port = port;
      EXPECT_OK(src.db->AddApp(&a));
      EXPECT_OK(src.btrfs->CreateSubvolume(src.apps + "/" + a.id));
      WriteText(src.apps + "/" + a.id + "/home/app/index.html", name);
      api::ProvisionSpec spec;
      spec.name = name;
      spec.id = a.id;
      spec.port = port;
      return spec;
    };
    auto move = [&](const api::ProvisionSpec& spec) {
      return Pipe(
          [&](Writer& w) { return src.m->SendAppSubvolume(Context(), spec.name, spec.id, w); },
          [&](Reader& r) { return dst.m->ReceiveApp(Context(), spec, r); });
    };

    api::ProvisionSpec web = make("web", 10001);
    Transfer t = move(web);
    ASSERT_OK(t.received);
    EXPECT_EQ(accounts->Home("web"), dst.apps + "/" + web.id + "/home/app");
    auto uid = accounts->LookupUID("web");
    ASSERT_TRUE(uid.ok()) << uid.error().message();
    EXPECT_EQ(*uid, 1065536);
    EXPECT_EQ(ReadText(dst.apps + "/" + web.id + "/home/app/index.html"), "web");

    // An account that is not a relay stub stays, and nothing is received.
    api::ProvisionSpec api_spec = make("api", 10002);
    t = move(api_spec);
    EXPECT_EQ(Msg(t.received),
              "app or user already exists: a unix account named \"api\" already exists on this node");
    EXPECT_EQ(accounts->Home("api"), scratch + "/api");
    EXPECT_FALSE(fs::exists(dst.apps + "/" + api_spec.id));
    EXPECT_FALSE(fs::exists(dst.apps + "/.moves/" + api_spec.id + "-recv"));
  });
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace here: " << ns.error().message();
  if (!ran) GTEST_SKIP() << "no btrfs on a loop device here";
}

}  // namespace
}  // namespace vennic::node
