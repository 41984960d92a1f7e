// Moves between nodes over the adapter fakes: what each side asks of btrfs,
// the accounts and the store, and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/confined.h"
#include "base/io.h"
#include "node/move.h"
#include "node/testing/fixture.h"
#include "workspace/fsutil.h"

namespace vennic::node {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kBaseKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::string Msg(const Status& st) { return st.ok() ? "ok" : st.error().message(); }
template <typename T>
std::string Msg(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}

// Reads a text and tells whether it was read to its end.
class TrackingReader final : public Reader {
 public:
  explicit TrackingReader(std::string data) : in_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (n.ok() && *n == 0) ended = true;
    return n;
  }
  bool ended = false;

 private:
  StringReader in_;
};

class MoveTest : public MachineFixture {
 protected:
  void SetUp() override {
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(/*on_disk=*/true);
    Build({});
    apps_ = config_->apps_dir;
  }

  // A new machine over new fakes and an empty apps directory; the store
  // stays.
  void Fresh() {
    machine_.reset();
    fs::remove_all(apps_);
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    users_ = std::make_shared<unixuser::FakeService>();
    ssh_ = std::make_shared<ssh::FakeService>();
    Build({});
  }

  // The btrfs calls so far with the apps directory left out of paths.
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (std::string c : btrfs_->Calls()) {
      for (size_t at; (at = c.find(apps_ + "/")) != std::string::npos;) c.erase(at, apps_.size() + 1);
      for (size_t at; (at = c.find(apps_)) != std::string::npos;) c.replace(at, apps_.size(), "<apps>");
      out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> CallsOf(const std::string& op) const {
    std::vector<std::string> out;
    for (const auto& c : Calls()) {
      if (c.starts_with(op + " ")) out.push_back(c);
    }
    return out;
  }

  api::ProvisionSpec Spec(const std::string& id) {
    api::ProvisionSpec spec;
    spec.name = "web";
    spec.id = id;
    spec.port = 10001;
    spec.ssh_keys = std::vector<std::string>{"ssh-ed25519 AAAA owner"};
    return spec;
  }

  // A stream of the fake btrfs holding the named subvolumes.
  static std::string Stream(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += "fake-btrfs-stream 11111111-2222-3333-4444-555555555555 " + n + "\n";
    return s;
  }

  Status Receive(const api::ProvisionSpec& spec, const std::vector<std::string>& names) {
    StringReader r(Stream(names));
    return machine_->ReceiveApp(Context(), spec, r);
  }

  std::string apps_;
};

// ---- the source side ----

TEST_F(MoveTest, BaseOfAnAppWithoutSubvolumeIsEmpty) {
  auto key = machine_->AppBaseUUID("web", "0123456789ab");
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, "");
}

TEST_F(MoveTest, RecordedBaseMissingFailsTheSendAndLeavesNoBasis) {
  store::App a;
  a.name = "web";
  a.port = 10001;
  a.base_uuid = kBaseKey;
  ASSERT_TRUE(store_->AddApp(&a).ok());
  ASSERT_TRUE(btrfs_->CreateSubvolume(apps_ + "/" + a.id).ok());
  StringWriter out;
  Status st = machine_->SendAppSubvolume(Context(), "web", a.id, out);
  EXPECT_EQ(Msg(st), std::string("cannot send web: base ") + kBaseKey +
                         " recorded for web is not on this node");
  EXPECT_FALSE(btrfs_->Get(apps_ + "/.moves/" + a.id + ".live-basis").has_value());
  EXPECT_FALSE(fs::exists(apps_ + "/.moves/" + a.id + ".live-basis"));
  EXPECT_EQ(Msg(machine_->AppBaseUUID("web", a.id)),
            std::string("base ") + kBaseKey + " recorded for web is not on this node");
}

TEST_F(MoveTest, SendListsSnapshotsInNameOrderThenTheBasis) {
  const std::string base = apps_ + "/.bases/0123456789ab";
  btrfs_->AddSubvolume(base, {.uuid = kBaseKey, .read_only = true});
  const std::string id = AddApp("web");
  fs::remove(apps_ + "/" + id);
  ASSERT_TRUE(btrfs_->Snapshot(base, apps_ + "/" + id, false, "").ok());
  const std::string snaps = apps_ + "/.snapshots/" + id;
  fs::create_directories(snaps);
  for (const char* s : {"manual-bbbbbb", "auto-aaaaaa"}) {
    ASSERT_TRUE(btrfs_->Snapshot(apps_ + "/" + id, snaps + "/" + s, true, "").ok());
  }
  auto key = machine_->AppBaseUUID("web", id);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(*key, kBaseKey);

  StringWriter out;
  ASSERT_TRUE(machine_->SendAppSubvolume(Context(), "web", id, out).ok());
  const std::string snap_rel = ".snapshots/" + id;
  EXPECT_THAT(CallsOf("SendMove"),
              ElementsAre("SendMove .bases/0123456789ab " + snap_rel + "/auto-aaaaaa " + snap_rel +
                          "/manual-bbbbbb .moves/" + id + ".live-basis"));
  // The basis is a read-only snapshot outside any group, gone after the send.
  EXPECT_THAT(CallsOf("Snapshot"), ::testing::Contains("Snapshot " + id + " .moves/" + id +
                                                       ".live-basis ro "));
  EXPECT_FALSE(btrfs_->Get(apps_ + "/.moves/" + id + ".live-basis").has_value());
  EXPECT_EQ(fs::status(apps_ + "/.moves").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(out.data(), HasSubstr(id + ".live-basis"));
}

TEST_F(MoveTest, AncestryWalkStopsAfterEightParents) {
  struct Case {
    int between;  // subvolumes between the base and the app
    bool found;
  };
  for (const Case& c : {Case{0, true}, Case{7, true}, Case{8, false}}) {
    SCOPED_TRACE(c.between);
    Fresh();
    const std::string base = apps_ + "/.bases/0123456789ab";
    btrfs_->AddSubvolume(base, {.uuid = kBaseKey, .read_only = true});
    std::string parent = kBaseKey;
    for (int i = 1; i <= c.between; ++i) {
      // Ancestors found among the snapshots of another app.
      std::string uuid = fmt::format("00000000-0000-0000-0000-{:012d}", i);
      btrfs_->AddSubvolume(fmt::format("{}/.snapshots/old/s{:02d}", apps_, i),
                           {.uuid = uuid, .parent_uuid = parent, .read_only = true});
      parent = uuid;
    }
    const std::string id = fmt::format("a0000000000{}", c.between);
    btrfs_->AddSubvolume(apps_ + "/" + id, {.parent_uuid = parent});

    workspace::LogCapture log;
    // The UUIDs of the apps and their snapshots, which the walk reads at
    // most once each however many parents it climbs (bases are looked up
    // by the workspace at each step).
    auto app_uuid_reads = [&] {
      size_t n = 0;
      for (const auto& call : CallsOf("SubvolumeUUID")) n += !call.starts_with("SubvolumeUUID .bases/");
      return n;
    };
    const size_t asked = app_uuid_reads();
    auto key = machine_->AppBaseUUID("web", id);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(*key, c.found ? kBaseKey : "");
    EXPECT_EQ(app_uuid_reads() - asked, c.between == 0 ? 0u : c.between + 1u);
    StringWriter out;
    ASSERT_TRUE(machine_->SendAppSubvolume(Context(), "web", id, out).ok());
    ASSERT_EQ(CallsOf("SendMove").size(), 1u);
    EXPECT_THAT(CallsOf("SendMove")[0],
                ::testing::StartsWith(c.found ? "SendMove .bases/0123456789ab .moves/"
                                              : "SendMove  .moves/"));
    EXPECT_EQ(log.Text().find("App has no resolvable base; moving it as a FULL rootfs copy") !=
                  std::string::npos,
              !c.found);
  }
}

TEST_F(MoveTest, SendWithoutSubvolumeFails) {
  StringWriter out;
  EXPECT_EQ(Msg(machine_->SendAppSubvolume(Context(), "web", "0123456789ab", out)),
            "cannot send web: no subvolume on this node: stat " + apps_ +
                "/0123456789ab: no such file or directory");
  EXPECT_THAT(Calls(), IsEmpty());
}

// ---- bases ----

TEST_F(MoveTest, BaseKeysThatAreNotUUIDsAreRefused) {
  for (const std::string key : {"", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "../../etc"}) {
    SCOPED_TRACE(key);
    StringWriter out;
    StringReader in("");
    const std::string q = "\"" + key + "\"";
    EXPECT_EQ(Msg(machine_->BaseExists(key)), "base " + q + ": not a uuid");
    EXPECT_EQ(Msg(machine_->SendBaseSubvolume(Context(), key, out)),
              "cannot send base " + q + ": not a uuid");
    EXPECT_EQ(Msg(machine_->ReceiveBase(Context(), key, in)),
              "cannot receive base " + q + ": not a uuid");
  }
  EXPECT_THAT(Calls(), IsEmpty());
  StringWriter out;
  EXPECT_EQ(Msg(machine_->SendBaseSubvolume(Context(), kBaseKey, out)),
            std::string("cannot send base ") + kBaseKey + ": not on this node");
}

TEST_F(MoveTest, ReceivingABaseThatExistsDrainsTheStream) {
  const std::string dir = apps_ + "/.recvbases/" + kBaseKey;
  btrfs_->AddSubvolume(dir + "/0123456789ab", {.received_uuid = kBaseKey, .read_only = true});
  TrackingReader in(Stream({"0123456789ab"}));
  ASSERT_TRUE(machine_->ReceiveBase(Context(), kBaseKey, in).ok());
  EXPECT_TRUE(in.ended);
  EXPECT_THAT(CallsOf("Receive"), IsEmpty());

  // A new base lands in its own received-base directory.
  const std::string other = "aaaaaaaa-0000-0000-0000-000000000000";
  StringReader r(Stream({"cafe00000000"}));
  ASSERT_TRUE(machine_->ReceiveBase(Context(), other, r).ok());
  EXPECT_THAT(CallsOf("Receive"), ElementsAre("Receive .recvbases/" + other));
}

TEST(CappedReaderTest, CapsTheStream) {
  constexpr int64_t kMiB = 1048576;
  struct Case {
    size_t size;
    std::string want;  // "ok" or the error
  };
  for (const Case& c : {Case{0, "ok"}, Case{kMiB - 1, "ok"}, Case{kMiB, "ok"},
                        Case{kMiB + 1, "the move stream exceeds its cap of 1 MB"},
                        Case{3 * kMiB, "the move stream exceeds its cap of 1 MB"}}) {
    SCOPED_TRACE(c.size);
    StringReader body(std::string(c.size, 's'));
    CappedReader capped(body, kMiB);
    auto all = ReadAll(capped);
    EXPECT_EQ(Msg(all), c.want);
    if (all.ok()) {
      EXPECT_EQ(all->size(), c.size);
    }
  }
}

// ---- the target side ----

TEST_F(MoveTest, ReceivePlacesTheAppInItsBudget) {
  struct Case {
    int64_t uid;
    int64_t disk_mb;
    std::string group;
    std::string cap;
  };
  for (const Case& c : {Case{0, 0, "1/1065536", "2048"}, Case{0, -3, "1/1065536", "2048"},
                        Case{1065536, 500, "1/1065536", "500"},
                        // Too large to count its stream cap in bytes.
                        Case{0, INT64_MAX, "1/1065536", std::to_string(INT64_MAX)}}) {
    SCOPED_TRACE(c.group + " " + c.cap);
    Fresh();
    api::ProvisionSpec spec = Spec("0123456789ab");
    spec.uid = c.uid;
    spec.disk_mb = c.disk_mb;
    ASSERT_EQ(Msg(Receive(spec, {"0123456789ab.live-basis"})), "ok");

    const std::string staging = ".moves/0123456789ab-recv";
    std::vector<std::string> calls = Calls();
    // RootID answers come from the fake's ids; only their use matters here.
    std::erase_if(calls, [](const std::string& s) { return s.starts_with("RootID "); });
    for (auto& s : calls) {
      if (s.starts_with("QgroupAssign ")) s = s.substr(0, s.find(" 0/")) + " 0/<id>" + s.substr(s.rfind(' '));
    }
    EXPECT_THAT(calls, ElementsAre("EnsureSimpleQuota <apps>", "QgroupCreate <apps> " + c.group,
                                   "QgroupLimitExclusive <apps> " + c.group + " " + c.cap,
                                   "Receive " + staging,
                                   "Snapshot " + staging + "/0123456789ab.live-basis 0123456789ab rw ",
                                   "QgroupAssign <apps> 0/<id> " + c.group,
                                   "DeleteSubvolume " + staging + "/0123456789ab.live-basis"));
    auto account = users_->Get("web");
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(std::to_string(account->uid), c.group.substr(2));
    EXPECT_EQ(account->home, apps_ + "/0123456789ab/home/app");
    EXPECT_FALSE(fs::exists(apps_ + "/" + staging));
  }
}

// An account adapter whose deletion of an account hangs until released:
// a teardown held open.
struct HangingDelete : unixuser::FakeService {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> hang = true;
  Status Delete(const std::string& name) override {
    if (hang.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return FakeService::Delete(name);
  }
};

// A receive onto a node still tearing down its old copy of the name must not
// place a copy that the teardown then deletes: it waits for the teardown,
// and when that outlasts the wait it fails before making anything.
TEST_F(MoveTest, ReceiveNeverStartsUnderARunningTeardown) {
  auto users = std::make_shared<HangingDelete>();
  users_ = users;
  Build({});
  Machine::BudgetTiming timing;
  timing.teardown_limit = std::chrono::milliseconds(100);
  timing.teardown_pause = std::chrono::milliseconds(10);
  machine_->TEST_SetBudgetTiming(timing);
  users_->Add("web", {.home = apps_ + "/0123456789ab/home/app", .uid = 1065536, .gid = 1065536});
  api::DeprovisionSpec old;
  old.name = "web";
  old.id = "0123456789ab";
  old.unit = "vennic-app@0123456789ab";
  old.container = "vennic-app-0123456789ab";
  std::thread teardown([&] { machine_->Deprovision(old); });
  users->entered.get_future().wait();

  workspace::LogCapture log;
  Status st = Receive(Spec("0123456789ab"), {"0123456789ab.live-basis"});
  users->release.set_value();
  teardown.join();
  EXPECT_EQ(Msg(st),
            "a teardown of \"web\" is still under way on this node; try again once it has ended");
  EXPECT_THAT(log.Text(), HasSubstr("WARN Timed out waiting for a same-name teardown; "
                                    "not going ahead app=web"));
  EXPECT_THAT(CallsOf("Receive"), IsEmpty());
  EXPECT_THAT(CallsOf("QgroupCreate"), IsEmpty());
  EXPECT_FALSE(fs::exists(apps_ + "/.moves/0123456789ab-recv"));

  // With the teardown over, the same move arrives.
  ASSERT_EQ(Msg(Receive(Spec("0123456789ab"), {"0123456789ab.live-basis"})), "ok");
  EXPECT_TRUE(users_->Exists("web"));
  EXPECT_TRUE(btrfs_->Get(apps_ + "/0123456789ab").has_value());
}

TEST_F(MoveTest, ReceiveWaitsOutASameNameTeardown) {
  PassingTeardown teardown(*machine_, "web");
  ASSERT_EQ(Msg(Receive(Spec("0123456789ab"), {"0123456789ab.live-basis"})), "ok");
  EXPECT_TRUE(teardown.cleared) << "received while the teardown was under way";
}

// A stream that holds its end back until released: a receive in progress.
class HeldStream final : public Reader {
 public:
  explicit HeldStream(std::string data) : in_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    if (n.ok() && *n == 0 && !std::exchange(ended_, true)) {
      reached_end.set_value();
      released.wait();
    }
    return n;
  }
  std::promise<void> reached_end, release;
  std::shared_future<void> released = release.get_future().share();

 private:
  StringReader in_;
  bool ended_ = false;
};

// The budget made for an incoming app is empty until the stream is placed:
// quota sweeps meanwhile leave it, and the app arrives inside its cap.
TEST_F(MoveTest, AnIncomingBudgetOutlastsTheQuotaSweeps) {
  HeldStream stream(Stream({"0123456789ab.live-basis"}));
  Status st;
  std::thread receive([&] { st = machine_->ReceiveApp(Context(), Spec("0123456789ab"), stream); });
  stream.reached_end.get_future().wait();
  for (int i = 0; i < 3; ++i) machine_->TEST_SweepStaleQgroups();
  const bool kept = btrfs_->Groups().count("1/1065536") > 0;
  stream.release.set_value();
  receive.join();
  ASSERT_EQ(Msg(st), "ok");
  EXPECT_TRUE(kept) << "the incoming budget was swept mid-receive";
  EXPECT_TRUE(btrfs_->Groups().count("1/1065536"));
  EXPECT_EQ(btrfs_->Limit("1/1065536"), 2048);
  EXPECT_EQ(btrfs_->Members("1/1065536").size(), 1u);
}

TEST_F(MoveTest, ChatWithoutUIDIsRefusedBeforeStaging) {
  api::ProvisionSpec spec = Spec("0123456789ab");
  spec.name = "chat1";
  spec.kind = "chat";
  EXPECT_EQ(Msg(Receive(spec, {"0123456789ab.live-basis"})),
            "cannot receive chat chat1: its uid is not known");
  EXPECT_FALSE(fs::exists(apps_ + "/.moves"));
  EXPECT_THAT(Calls(), IsEmpty());

  // With its uid it arrives, without keys.
  spec.uid = 3000000;
  ASSERT_EQ(Msg(Receive(spec, {"0123456789ab.live-basis"})), "ok");
  EXPECT_EQ(users_->Get("chat1")->uid, 3000000);
  EXPECT_TRUE(ssh_->calls().empty());
}

TEST_F(MoveTest, SameNameAccounts) {
  struct Case {
    std::string home;
    std::string want;
  };
  const std::string exists =
      "app or user already exists: a unix account named \"web\" already exists on this node";
  for (const Case& c : {Case{"/var/lib/vennic/node/relay-stubs/web", "ok"},
                        Case{"/var/lib/vennic/relay/relay-stubs", "ok"},
                        Case{"/home/web", exists},
                        Case{"/var/lib/vennic/node/web", exists}}) {
    SCOPED_TRACE(c.home);
    Fresh();
    users_->Add("web", {.home = c.home, .uid = 2000, .gid = 2000, .app = false});
    Status st = Receive(Spec("0123456789ab"), {"0123456789ab.live-basis"});
    EXPECT_EQ(Msg(st), c.want);
    if (c.want == "ok") {
      EXPECT_THAT(users_->calls(),
                  ::testing::Contains(unixuser::FakeService::Call{"Delete", {"web"}}));
      EXPECT_EQ(users_->Get("web")->home, apps_ + "/0123456789ab/home/app");
    } else {
      EXPECT_TRUE(st.error().Is(api::ErrAppExists));
      EXPECT_THAT(Calls(), IsEmpty());
      EXPECT_FALSE(fs::exists(apps_ + "/.moves"));
    }
  }
  users_->Add("api", {.home = "/var/lib/vennic/node/relay-stubs/api"});
  users_->FailNext("Delete", Error::New("userdel api failed: exit status 8: busy"));
  api::ProvisionSpec spec = Spec("0123456789ac");
  spec.name = "api";
  EXPECT_EQ(Msg(Receive(spec, {"0123456789ac.live-basis"})),
            "cannot clear the relay stub for api before receiving: userdel api failed: exit "
            "status 8: busy");
}

// Orders whose uid or identifier is not the app's own, against a node with
// a live app (web at 0123456789ab): each is refused before any account,
// group, budget or subvolume is touched, and the live app is unchanged.
TEST_F(MoveTest, HostileReceiveOrdersChangeNothing) {
  const std::string live = "0123456789ab", fresh = "0fedcba98765";
  ASSERT_EQ(Msg(Receive(Spec(live), {live + ".live-basis"})), "ok");
  store::App row;
  row.id = live;
  row.name = "web";
  row.port = 10001;
  ASSERT_TRUE(store_->AddApp(&row).ok());
  WriteFile(apps_ + "/" + live + "/home/app/data.txt", "written after the send");
  // An app account whose app the store no longer lists.
  users_->Add("old", {.home = apps_ + "/0aaaaaaaaaaa/home/app", .uid = 1196608, .gid = 1196608});

  auto order = [](std::string name, std::string id, int64_t port, int64_t uid) {
    api::ProvisionSpec s;
    s.name = std::move(name);
    s.id = std::move(id);
    s.port = port;
    s.uid = uid;
    return s;
  };
  auto chat = [&](int64_t uid) {
    auto s = order("talk", fresh, 0, uid);
    s.kind = "chat";
    return s;
  };
  struct Case {
    std::string what;
    api::ProvisionSpec spec;
    const Error& code;
    std::string want;
  } cases[] = {
      {"a system uid", order("new", fresh, 10002, 103), api::ErrInvalidRequest,
       "cannot receive new: invalid request: uid 103 of new lies outside the app range"},
      {"a uid below the range", order("new", fresh, 10002, 42), api::ErrInvalidRequest,
       "uid 42 of new lies outside the app range"},
      {"a uid above the range", order("new", fresh, 10002, 4294967294), api::ErrInvalidRequest,
       "uid 4294967294 of new lies outside the app range"},
      {"the uid of another port", order("new", fresh, 10002, 1065536), api::ErrInvalidRequest,
       "uid 1065536 of new is not the uid of its port 10002"},
      {"a chat with a system uid", chat(103), api::ErrInvalidRequest,
       "uid 103 of talk lies outside the app range"},
      {"a port below the app ports", order("new", fresh, 80, 0), api::ErrInvalidRequest,
       "lies outside the app range"},
      {"a live app's identifier", order("moved", live, 10003, 0), api::ErrAppExists,
       "cannot receive moved as 0123456789ab: it is the identifier of the app web"},
      {"an app account's identifier", order("moved", "0aaaaaaaaaaa", 10003, 0), api::ErrAppExists,
       "its home is the home of the account old"},
      {"the live app's name under another identifier", order("web", fresh, 10001, 0),
       api::ErrAppExists, "the app web has the identifier 0123456789ab"},
      {"the uid of a stored app's port", order("new", fresh, 10001, 0), api::ErrAppExists,
       "uid 1065536 of new is the uid of the app \"web\""},
      {"a chat with a stored app's uid", chat(1065536), api::ErrAppExists,
       "uid 1065536 of talk is the uid of the app \"web\""},
      {"the uid of an account of another name", order("new", fresh, 10003, 0), api::ErrAppExists,
       "uid 1196608 of new is the uid of the account \"old\""},
  };
  const std::string before = HostState("web");
  const size_t btrfs_before = btrfs_->Calls().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t users_before = users_->calls().size();
    Status st = Receive(c.spec, {c.spec.id + ".live-basis"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(c.code)) << st.error().message();
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    auto calls = users_->calls();
    for (size_t i = users_before; i < calls.size(); ++i) {
      EXPECT_THAT(calls[i].op, ::testing::AnyOf("Exists", "Home", "List", "LookupIDs"));
    }
    EXPECT_FALSE(users_->Exists(c.spec.name) && c.spec.name != "web");
  }
  EXPECT_EQ(btrfs_->Calls().size(), btrfs_before) << "btrfs was asked for something";
  EXPECT_EQ(HostState("web"), before);
  EXPECT_EQ(workspace::ReadText(apps_ + "/" + live + "/home/app/data.txt"), "written after the send");
  EXPECT_FALSE(fs::exists(apps_ + "/.moves/" + fresh + "-recv"));
}

// A receive under a live app's own name and identifier (it has a container
// or a unit that runs, failed or is enabled, which no receive makes) is
// refused and replaces nothing; without either, the copy is a cut-off
// receive's and is replaced.
TEST_F(MoveTest, AReceiveOfALiveAppIsRefused) {
  const std::string id = "0123456789ab";
  ASSERT_EQ(Msg(Receive(Spec(id), {id + ".live-basis"})), "ok");
  const std::string data = apps_ + "/" + id + "/home/app/data.txt";
  WriteFile(data, "written after the send");
  struct Case {
    std::string what;
    bool container;
    std::optional<systemd::FakeSystemd::Unit> unit;
    std::string want;
  } cases[] = {
      {"a container", true, std::nullopt, "its container vennic-app-" + id + " exists"},
      {"a stopped container", true, systemd::FakeSystemd::Unit{}, "its container vennic-app-" + id + " exists"},
      {"an enabled unit", false, systemd::FakeSystemd::Unit{.enabled = true}, "its unit vennic-app@" + id + " is enabled"},
      {"a running unit", false, systemd::FakeSystemd::Unit{.state = "active"}, "its unit vennic-app@" + id + " is active"},
      {"a failed unit", false, systemd::FakeSystemd::Unit{.state = "failed"}, "its unit vennic-app@" + id + " is failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    podman_ = std::make_shared<podman::FakePodman>();
    systemd_ = std::make_shared<systemd::FakeSystemd>();
    Build({});
    if (c.container) podman_->AddContainer("vennic-app-" + id, {});
    if (c.unit) systemd_->SetUnit("vennic-app@" + id, *c.unit);
    const std::string before = HostState("web");
    const size_t btrfs_before = btrfs_->Calls().size();
    Status st = Receive(Spec(id), {id + ".live-basis"});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(api::ErrAppExists)) << st.error().message();
    EXPECT_EQ(st.error().message(), "app or user already exists: cannot receive web: it lives on this node: " + c.want);
    EXPECT_EQ(btrfs_->Calls().size(), btrfs_before) << "btrfs was asked for something";
    EXPECT_EQ(HostState("web"), before);
    EXPECT_EQ(workspace::ReadText(data), "written after the send");
  }
  podman_ = std::make_shared<podman::FakePodman>();
  systemd_ = std::make_shared<systemd::FakeSystemd>();
  Build({});
  ASSERT_EQ(Msg(Receive(Spec(id), {id + ".live-basis"})), "ok");
  EXPECT_FALSE(fs::exists(data)) << "the copy of a cut-off receive is replaced";
}

// A receive cut off after any of its steps leaves that host state; the same
// move sent again ends exactly as a clean run does.
TEST_F(MoveTest, ARetryAfterAKillAtAnyStepEndsAsACleanRun) {
  const std::string id = "0123456789ab";
  store::App row;
  row.id = id;
  row.name = "web";
  row.port = 10001;
  ASSERT_TRUE(store_->AddApp(&row).ok());  // control's mirror
  api::ProvisionSpec spec = Spec(id);
  store::Snapshot snap;
  snap.id = "auto-000001";
  spec.snapshots = {snap};
  const std::vector<std::string> stream = {id + ".live-basis", "auto-000001"};
  auto reset = [&] {
    Fresh();
    firewall_ = std::make_shared<nftables::FakeService>();
    Build({});
    ASSERT_TRUE(store_->ReplaceAppSnapshots("web", {}).ok());
  };
  reset();
  ASSERT_EQ(Msg(Receive(spec, stream)), "ok");
  const std::string clean = HostState("web");
  ASSERT_THAT(clean, HasSubstr("account " + std::string("APPS/") + id + "/home/app 1065536 1065536"));
  ASSERT_THAT(clean, HasSubstr("rule port 10001 uid 1065536"));
  ASSERT_THAT(clean, Not(HasSubstr(".moves/" + id + "-recv")));

  const std::string staging = apps_ + "/.moves/" + id + "-recv";
  const std::string home = apps_ + "/" + id + "/home/app";
  std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"the stream",
       [&] {
         fs::create_directories(staging);
         StringReader r(Stream(stream));
         ASSERT_TRUE(btrfs_->Receive(Context(), staging, r).ok());
       }},
      {"the placement",
       [&] {
         ASSERT_TRUE(btrfs_->Snapshot(staging + "/" + id + ".live-basis", apps_ + "/" + id, false, "").ok());
         fs::create_directories(apps_ + "/.snapshots/" + id);
         ASSERT_TRUE(btrfs_->Snapshot(staging + "/auto-000001", apps_ + "/.snapshots/" + id + "/auto-000001",
                                      true, "").ok());
       }},
      {"the rows", [&] { ASSERT_TRUE(store_->PutMovedSnapshots("web", {snap}).ok()); }},
      {"the account", [&] { ASSERT_TRUE(users_->Create("web", home, 1065536).ok()); }},
      {"the keys",
       [&] {
         fs::create_directories(home);
         auto dir = ConfinedDir::Open(home);
         ASSERT_TRUE(dir.ok());
         ASSERT_TRUE(ssh_->WriteAuthorizedKeys(*dir, "web", spec.Keys()).ok());
       }},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("killed after " + steps[k].first);
    reset();
    for (size_t i = 0; i <= k; ++i) steps[i].second();
    ASSERT_EQ(Msg(Receive(spec, stream)), "ok");
    EXPECT_EQ(HostState("web"), clean);
  }
}

// The staging a cut-off receive left goes in two leftover passes, also for
// an app the node keeps; that of a running receive stays.
TEST_F(MoveTest, TheStagingOfAReceiveThatIsNotRunningIsALeftover) {
  const std::string id = AddApp("web");  // kept: the store lists it
  const std::string staging = apps_ + "/.moves/" + id + "-recv";
  fs::create_directories(staging);
  StringReader r(Stream({id + ".live-basis"}));
  ASSERT_TRUE(btrfs_->Receive(Context(), staging, r).ok());
  machine_->TEST_RemoveLeftovers();
  EXPECT_TRUE(fs::exists(staging)) << "removed on first sight";
  machine_->TEST_RemoveLeftovers();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(btrfs_->Get(staging + "/" + id + ".live-basis").has_value());

  // A receive in progress keeps its staging through any number of passes.
  const std::string other = "0123456789ab";
  HeldStream stream(Stream({other + ".live-basis"}));
  Status st;
  api::ProvisionSpec spec = Spec(other);
  spec.name = "api";
  spec.port = 10002;  // web has the first port's uid
  std::thread receive([&] { st = machine_->ReceiveApp(Context(), spec, stream); });
  stream.reached_end.get_future().wait();
  for (int i = 0; i < 3; ++i) machine_->TEST_RemoveLeftovers();
  const bool kept = fs::exists(apps_ + "/.moves/" + other + "-recv");
  stream.release.set_value();
  receive.join();
  ASSERT_EQ(Msg(st), "ok");
  EXPECT_TRUE(kept) << "the staging of a running receive was cleared";
}

TEST_F(MoveTest, LeftoverCopyOfAnEarlierAttemptIsReplaced) {
  const std::string id = "0123456789ab";
  btrfs_->AddSubvolume(apps_ + "/" + id, {});
  WriteFile(apps_ + "/" + id + "/stale", "x");
  btrfs_->AddSubvolume(apps_ + "/.snapshots/" + id + "/manual-old", {.read_only = true});
  workspace::LogCapture log;
  ASSERT_EQ(Msg(Receive(Spec(id), {id + ".live-basis", "manual-new"})), "ok");
  EXPECT_THAT(log.Text(), HasSubstr("WARN Replacing a leftover copy from a prior move attempt app=web"));
  EXPECT_FALSE(fs::exists(apps_ + "/" + id + "/stale"));
  EXPECT_FALSE(btrfs_->Get(apps_ + "/.snapshots/" + id + "/manual-old").has_value());
  EXPECT_TRUE(btrfs_->Get(apps_ + "/.snapshots/" + id + "/manual-new")->read_only);
  EXPECT_FALSE(btrfs_->Get(apps_ + "/" + id)->read_only);
}

TEST_F(MoveTest, FailedPlacementsAndRecords) {
  const std::string id = "0123456789ab";
  // A stream without the live copy places nothing under the app's name.
  EXPECT_EQ(Msg(Receive(Spec(id), {"manual-000001"})),
            "cannot place web: the move stream had no live subvolume");
  EXPECT_FALSE(users_->Exists("web"));
  EXPECT_FALSE(fs::exists(apps_ + "/.moves/" + id + "-recv"));

  // A snapshot that cannot be placed is a warning and its row is not
  // recorded; the app arrives. (Its name sorts before the live copy's, so
  // the first snapshot taken is that one.)
  const std::string other = "f123456789ab";
  btrfs_->FailNext("Snapshot", Error::New("ERROR: cannot snapshot"));
  api::ProvisionSpec spec = Spec(other);
  spec.name = "api";
  for (const char* snap : {"auto-000001", "auto-000002"}) {
    store::Snapshot row;
    row.id = snap;
    spec.snapshots.push_back(row);
  }
  workspace::LogCapture log;
  ASSERT_EQ(Msg(Receive(spec, {other + ".live-basis", "auto-000001", "auto-000002"})), "ok");
  EXPECT_THAT(log.Text(), HasSubstr("WARN Cannot restore a migrated snapshot; it will not be "
                                    "rollbackable app=api snapshot=auto-000001"));
  EXPECT_THAT(log.Text(), HasSubstr("Received moved app app=api kind=\"\" uid=1065536 snapshots=1"));
  auto rows = store_->AllSnapshots();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "auto-000002");
  EXPECT_EQ((*rows)[0].app_name, "api");
}

TEST_F(MoveTest, FailureAfterPlacementRemovesAccountAndLiveCopy) {
  struct Case {
    std::string what;
    bool account;  // the account fails, else the keys
    std::string want;
  };
  const std::vector<Case> cases = {
      {"account", true, "cannot create user web: useradd failed"},
      {"keys", false, "cannot write authorized keys for web: disk full"},
  };
  const std::string id = "f123456789ab";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    if (c.account) {
      users_->FailNext("Create", Error::New("useradd failed"));
    } else {
      ssh_->FailWith(Error::New("disk full"));
    }
    api::ProvisionSpec spec = Spec(id);
    store::Snapshot row;
    row.id = "auto-000001";
    spec.snapshots = {row};
    EXPECT_EQ(Msg(Receive(spec, {id + ".live-basis", "auto-000001"})), c.want);
    EXPECT_FALSE(users_->Exists("web"));
    EXPECT_FALSE(btrfs_->Get(apps_ + "/" + id).has_value());
    EXPECT_FALSE(fs::exists(apps_ + "/.moves/" + id + "-recv"));
    // Placed snapshots stay for the next attempt.
    EXPECT_TRUE(btrfs_->Get(apps_ + "/.snapshots/" + id + "/auto-000001").has_value());
  }
}

TEST_F(MoveTest, StagingThatCannotBeDeletedIsKept) {
  const std::string id = "0123456789ab";
  btrfs_->FailNext("DeleteSubvolume", Error::New("ERROR: Device or resource busy"));
  workspace::LogCapture log;
  ASSERT_EQ(Msg(Receive(Spec(id), {id + ".live-basis"})), "ok");
  const std::string staging = apps_ + "/.moves/" + id + "-recv";
  EXPECT_TRUE(fs::exists(staging + "/" + id + ".live-basis"));
  EXPECT_THAT(log.Text(), HasSubstr("WARN Cannot delete move-staging subvolume; leaving it rather "
                                    "than orphaning its extents path=" + staging));
  // The next receive of the same identifier clears it first.
  ASSERT_TRUE(users_->Delete("web").ok());
  ASSERT_EQ(Msg(Receive(Spec(id), {id + ".live-basis"})), "ok");
  EXPECT_FALSE(fs::exists(staging));
}

TEST_F(MoveTest, IdentifiersThatAreNotAppIDsAreRefused) {
  for (const std::string id : {"", ".snapshots", "..", "../etc/passwd", "0123456789AB",
                               "0123456789ab/..", "0123456789a"}) {
    SCOPED_TRACE(id);
    StringWriter out;
    const std::string want = "invalid request: app identifier \"" + id + "\" is not 12 lowercase hexadecimal digits";
    EXPECT_EQ(Msg(Receive(Spec(id), {"x.live-basis"})), want);
    EXPECT_EQ(Msg(machine_->SendAppSubvolume(Context(), "web", id, out)), want);
    EXPECT_EQ(Msg(machine_->AppSubvolumeExists("web", id)), want);
    EXPECT_EQ(Msg(machine_->AppBaseUUID("web", id)), want);
  }
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_FALSE(users_->Exists("web"));
}

TEST_F(MoveTest, AppSubvolumeExistsByIdentifier) {
  const std::string id = AddApp("web");
  auto yes = machine_->AppSubvolumeExists("other-name", id);
  ASSERT_TRUE(yes.ok());
  EXPECT_TRUE(*yes);
  auto no = machine_->AppSubvolumeExists("web", "0123456789ab");
  ASSERT_TRUE(no.ok());
  EXPECT_FALSE(*no);
  ASSERT_EQ(::symlink("0000000000ff", (apps_ + "/0000000000ff").c_str()), 0);
  EXPECT_EQ(Msg(machine_->AppSubvolumeExists("web", "0000000000ff")),
            "stat " + apps_ + "/0000000000ff: too many levels of symbolic links");
}

}  // namespace
}  // namespace vennic::node
