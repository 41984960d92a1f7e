/*
 * Drives a node's chat workspaces against fake btrfs, account, firewall, systemd and container
 * services, checking the host state they hold and the calls they log. A test usually records a
 * chat with AddChat, which makes nothing on the host, and then triggers the first use, either
 * directly or through a file write or PrepareServing. First use goes through budget, subvolume,
 * account and port rules in that order, so the tests fail one step or prepare earlier ones and
 * check what is left. The call logs only grow within a test, so several checks compare counts
 * taken before and after a step.
 */
#include <thread>

#include "app/config.h"
#include "base/log.h"
#include "node/skeleton.h"
#include "node/testing/provision.h"

namespace vennic::node {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Lies inside the accepted app range 1000000-3640541760. The budget group is derived from it,
// which is why the tests look for "1/3000000".
constexpr int64_t kChatUID = 3000000;

class ChatTest : public ProvisionFixture {
 protected:
  // The apps directory joined with the identifier, not the chat's name. The account's home is a
  // level deeper, at /home/app below this path.
  std::string Subvolume(const std::string& id) const { return config_->apps_dir + "/" + id; }
};

TEST_F(ChatTest, FirstUseMakesBudgetSubvolumeAndAccountWithoutKeys) {
  std::string id = AddChat("talk", kChatUID);
  ASSERT_TRUE(machine_->TEST_EnsureChatWorkspace("talk").ok());
  const std::string base = Rel(machine_->TEST_Workspace().BasePath(workspace::ImageTag()));
  // ElementsAre fixes the order as well as the set. The budget group must exist before the
  // snapshot, because the snapshot call names 1/3000000 as the group the new subvolume joins. 2048
  // is the cap when no disk limit has been recorded for the chat.
  EXPECT_THAT(BtrfsCalls(), ElementsAre("EnsureSimpleQuota APPS", "QgroupCreate APPS 1/3000000",
                                        "QgroupLimitExclusive APPS 1/3000000 2048",
                                        "StampReceivedUUID " + base,
                                        "Snapshot " + base + " APPS/" + id + " rw 1/3000000"));
  // The account is looked up before it is created: only when no account of that name exists does
  // first use go on to Create, with the home inside the new subvolume and the uid from the record.
  EXPECT_THAT(UserCalls(), ElementsAre("Home talk", "Create talk APPS/" + id + "/home/app 3000000"));
  EXPECT_TRUE(ssh_->calls().empty());
  ExpectPortRulesAsAReloadGives();

  // Made: later uses do nothing.
  ASSERT_TRUE(machine_->TEST_EnsureChatWorkspace("talk").ok());
  // The count is still the five calls listed above. The chat is now marked ready and its subvolume
  // exists, so the second use returns before it takes the lock or calls a service.
  EXPECT_EQ(BtrfsCalls().size(), 5u);
}

// A chat whose uid is another app's (an ordinary app's port gives it, or
// another chat has it, or an account of another name holds it) is refused
// at its first use before that app's budget or account is touched; a
// provisioning on another app's port likewise.
TEST_F(ChatTest, AnotherAppsUidIsRefusedBeforeItsBudgetIsTouched) {
  store::App web;
  web.id = "0123456789ab";
  web.name = "web";
  // Port 10001 gives uid 1065536, hence budget 1/1065536. The first case below gives a chat that
  // same uid.
  web.port = 10001;
  ASSERT_TRUE(store_->AddApp(&web).ok());
  ASSERT_TRUE(machine_->Provision(Spec("web", web.id, 10001)).ok());
  // A limit of 100 differs from the default 2048, so a refused chat that wrongly reset this
  // budget's cap would show in the last check of the test.
  machine_->SetDiskLimit("web", 100);
  ASSERT_EQ(btrfs_->Limit("1/1065536"), 100);
  AddChat("other", kChatUID);
  // An account that is no app's but whose uid is within the app range. Its name differs from the
  // chat's, so only a search by uid can find the clash.
  users_->Add("stray", {.home = "/home/stray", .uid = 4000000, .gid = 4000000, .app = false});
  struct Case {
    std::string what;
    std::string chat;
    int64_t uid;
    std::string want;
  } cases[] = {
      {"an ordinary app's port", "talk", 1065536, "uid 1065536 of talk is the uid of the app \"web\""},
      {"another chat's", "talk2", kChatUID, "uid 3000000 of talk2 is the uid of the app \"other\""},
      {"an account of another name", "talk3", 4000000, "uid 4000000 of talk3 is the uid of the account \"stray\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AddChat(c.chat, c.uid);
    // Counted after AddChat and before the write, so the comparison covers just what the refused
    // write does.
    const size_t btrfs_before = BtrfsCalls().size(), users_before = UserCalls().size();
    Status st = machine_->WriteFile(c.chat, "note.txt", "hello", 0);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(api::ErrAppExists)) << st.error().message();
    EXPECT_THAT(st.error().message(), HasSubstr(c.want));
    EXPECT_EQ(BtrfsCalls().size(), btrfs_before);
    auto calls = UserCalls();
    // Looking up accounts is allowed, since the clash is found that way; creating one is not.
    for (size_t i = users_before; i < calls.size(); ++i) EXPECT_THAT(calls[i], Not(StartsWith("Create ")));
  }
  const size_t btrfs_before = BtrfsCalls().size();
  // The same clash by way of Provision: a new name and identifier, but port 10001 again gives uid
  // 1065536, which belongs to "web".
  Status st = machine_->Provision(Spec("copy", "0123456789ac", 10001));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("app or user already exists: uid 1065536 of copy is the uid of the app "));
  EXPECT_EQ(BtrfsCalls().size(), btrfs_before);
  EXPECT_EQ(btrfs_->Limit("1/1065536"), 100);
}

TEST_F(ChatTest, TheCapFollowsTheDiskLimit) {
  AddChat("talk", kChatUID);
  // Recorded before first use, so no budget exists yet. First use reads the limit when it creates
  // the budget and must cap it at 700 instead of 2048.
  machine_->TEST_RecordDiskLimit("talk", 700);
  ASSERT_TRUE(machine_->TEST_EnsureChatWorkspace("talk").ok());
  EXPECT_EQ(btrfs_->Limit("1/3000000"), 700);
}

TEST_F(ChatTest, ConcurrentFirstUsesMakeTheWorkspaceOnce) {
  std::string id = AddChat("talk", kChatUID);
  // Both callers pass the lock-free check and queue on the app's lock.
  auto release = machine_->TEST_LockApp("talk");
  std::vector<std::thread> users;
  std::vector<Status> results(2, Ok());
  for (int i = 0; i < 2; ++i) {
    users.emplace_back([&, i] { results[i] = machine_->TEST_EnsureChatWorkspace("talk"); });
  }
  // Gives both threads time to reach the lock. If one is late the test still passes, as it then
  // finds the chat made; the pause only makes the contended path likely.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release();
  for (auto& t : users) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
  auto calls = BtrfsCalls();
  // The caller that gets the lock second checks readiness again and returns. Without that second
  // check it would go through the creation steps once more.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("Snapshot "); }),
            1);
  auto accounts = UserCalls();
  EXPECT_EQ(std::count_if(accounts.begin(), accounts.end(),
                          [](const std::string& c) { return c.starts_with("Create "); }),
            1);
  EXPECT_TRUE(Exists(Subvolume(id) + "/home/app"));
}

// Here nothing holds the writers back, so some may meet a half-made chat. Each must wait for the
// workspace and then write its own file, with one account created for all four.
TEST_F(ChatTest, ConcurrentWritesToANewChatBothLand) {
  std::string id = AddChat("talk", kChatUID);
  std::vector<std::thread> writers;
  std::vector<Status> results(4, Ok());
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      results[i] = machine_->WriteFile("talk", fmt::format("note{}.txt", i), "hello", 0);
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
  auto accounts = UserCalls();
  EXPECT_EQ(std::count(accounts.begin(), accounts.end(),
                       "Create talk APPS/" + id + "/home/app 3000000"),
            1);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(workspace::ReadText(Home(id) + fmt::format("/note{}.txt", i)), "hello");
  }
}

TEST_F(ChatTest, OtherKindsAndMadeChatsAreLeftAlone) {
  AddApp("shop");
  ASSERT_TRUE(machine_->TEST_EnsureChatWorkspace("shop").ok());
  std::string id = AddChat("talk", kChatUID);
  // A plain directory is enough, because first use asks only whether the path exists. Together
  // with the matching account below, it looks like a chat made by an earlier process.
  std::filesystem::create_directories(Subvolume(id));
  users_->Add("talk", {.home = Home(id), .uid = kChatUID, .gid = kChatUID});
  // Made before this process began: its port rules are written once.
  ASSERT_TRUE(machine_->TEST_EnsureChatWorkspace("talk").ok());
  ASSERT_TRUE(machine_->TEST_EnsureChatWorkspace("talk").ok());
  EXPECT_THAT(BtrfsCalls(), Not(Contains(StartsWith("Snapshot "))));
  EXPECT_THAT(UserCalls(), Not(Contains(StartsWith("Create "))));
  // Both firewall logs are added up, so the two uses together may touch the firewall once at most.
  // The first use marks the chat ready and the second returns before the port rules.
  EXPECT_LE(firewall_->calls().size() + firewall_->adds().size(), 1u);
  ExpectPortRulesAsAReloadGives();

  auto missing = machine_->TEST_EnsureChatWorkspace("ghost");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(store::ErrAppNotFound));
}

// A uid of 0 means none was recorded. It is checked before any budget or account call, since both
// the group name and the account would be built from it.
TEST_F(ChatTest, AChatWithoutAUidIsRefusedAndNothingIsMade) {
  std::string id = AddChat("talk", 0);
  auto st = machine_->TEST_EnsureChatWorkspace("talk");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "app \"talk\" has no uid recorded");
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(UserCalls(), IsEmpty());
  EXPECT_FALSE(Exists(Subvolume(id)));
}

// The identifier names the subvolume: one that would leave the apps
// directory, or name the apps directory itself (which exists), makes
// nothing and does not pass for a made chat.
// A first use cut off after any of its steps leaves that host state; the
// next use (a file write here) finishes the workspace and ends exactly as a
// clean first use does.
TEST_F(ChatTest, AFirstUseCutOffIsFinishedByTheNextUse) {
  // The identifier is left unset here; the steps below read chat.id after AddApp. The record is
  // added once and is not added again after a reset.
  store::App chat;
  chat.name = "talk";
  chat.kind = "chat";
  chat.uid = kChatUID;
  chat.port = 10007;
  ASSERT_TRUE(store_->AddApp(&chat).ok());
  const std::string group = "1/" + std::to_string(kChatUID);
  // Replaces the host side with empty fakes and an empty apps directory, then runs SetUp again so
  // that the machine uses them. Each round must start this way, or leftovers of the previous one
  // would hide a step that was not finished.
  auto reset = [&] {
    users_ = std::make_shared<unixuser::FakeService>();
    firewall_ = std::make_shared<nftables::FakeService>();
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(true);
    std::filesystem::remove_all(config_->apps_dir);
    SetUp();
  };
  auto use = [&] { return machine_->WriteFile("talk", "note.txt", "hello", 0); };
  ASSERT_TRUE(use().ok());
  const std::string clean = HostState("talk");
  // Makes sure the reference state includes the port rule, the last thing first use writes.
  // Otherwise the comparisons below could match while the rule was missing from both sides.
  ASSERT_THAT(clean, HasSubstr("rule port 10007 uid 3000000"));

  // In the order first use performs them. Round k runs steps 0 to k: for k = 1 the budget and
  // subvolume exist but the account does not, and for k = 2 the port rules are still missing.
  std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"the budget", [&] { ASSERT_TRUE(btrfs_->QgroupCreate(config_->apps_dir, group).ok()); }},
      {"the subvolume",
       [&] {
         store::App rec = chat;
         rec.image_tag = workspace::ImageTag();
         ASSERT_TRUE(machine_->TEST_Workspace().EnsureAppSubvolume(rec, group).ok());
       }},
      {"the account", [&] { ASSERT_TRUE(users_->Create("talk", Home(chat.id), kChatUID).ok()); }},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE("cut off after " + steps[k].first);
    reset();
    for (size_t i = 0; i <= k; ++i) steps[i].second();
    auto st = use();
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(HostState("talk"), clean);
  }
}

// An account of the chat's name that is not the one its first use makes,
// and a uid no app may have, are refused; nothing is made.
TEST_F(ChatTest, AForeignAccountOrAUidOutsideTheRangeIsRefused) {
  std::string id = AddChat("talk", kChatUID);
  // Same name as the chat, but another home and uid, so it counts as foreign. Adopting it would
  // run the chat under somebody else's account.
  users_->Add("talk", {.home = "/home/talk", .uid = 1001, .gid = 1001, .app = false});
  auto st = machine_->TEST_EnsureChatWorkspace("talk");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(api::ErrAppExists)) << st.error().message();
  // The range check comes before the account lookup and the budget, so uid 42 never becomes a
  // group name.
  AddChat("sys", 42);
  st = machine_->TEST_EnsureChatWorkspace("sys");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "invalid request: uid 42 of sys lies outside the app range 1000000-3640541760");
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(UserCalls(), Not(Contains(StartsWith("Create "))));
  EXPECT_FALSE(Exists(Subvolume(id)));
  EXPECT_TRUE(firewall_->calls().empty());
}

TEST_F(ChatTest, AnIdentifierThatIsNotOneIsRefused) {
  // Appended to the apps directory, "." gives a path that exists and "../outside" one beyond it.
  // The format is therefore checked before the path. The names come from the lengths, talk-1 and
  // talk-10, which keeps the two records apart.
  for (std::string id : {"../outside", "."}) {
    store::App a;
    a.id = id;
    a.name = "talk-" + std::to_string(id.size());
    a.kind = "chat";
    a.uid = kChatUID;
    ASSERT_TRUE(store_->AddApp(&a).ok());
    auto st = machine_->TEST_EnsureChatWorkspace(a.name);
    ASSERT_FALSE(st.ok()) << id;
    EXPECT_TRUE(st.error().Is(api::ErrInvalidRequest)) << st.error().message();
  }
  EXPECT_THAT(BtrfsCalls(), IsEmpty());
  EXPECT_THAT(UserCalls(), IsEmpty());
}

TEST_F(ChatTest, FailedStepsLeaveOnlyTheBudget) {
  std::string id = AddChat("talk", kChatUID);
  workspace::LogCapture logs;
  // Three failures for one call. The first two are only logged, because a chat may run without an
  // enforced cap; the third ends the use, because there is no workspace without a subvolume.
  btrfs_->FailNext("EnsureSimpleQuota", Error::New("quota ioctl refused"));
  btrfs_->FailNext("QgroupLimitExclusive", Error::New("no quotas"));
  btrfs_->FailNext("Snapshot", Error::New("no space"));
  auto st = machine_->TEST_EnsureChatWorkspace("talk");
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), StartsWith("cannot create chat subvolume for talk: "));
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot enable simple quota for the chat pool app=talk"));
  EXPECT_THAT(logs.Text(), HasSubstr("Cannot cap the chat's disk budget app=talk"));
  EXPECT_THAT(UserCalls(), Not(Contains(StartsWith("Create "))));

  // The queued failures are used up, so this attempt gets as far as the account. The subvolume was
  // made by this same call and is deleted again; one that existed beforehand would be kept. The
  // budget stays for the next attempt to reuse.
  users_->FailNext("Create", Error::New("useradd failed"));
  st = machine_->TEST_EnsureChatWorkspace("talk");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot create user talk: useradd failed");
  EXPECT_FALSE(Exists(Subvolume(id)));
  EXPECT_FALSE(btrfs_->Get(Subvolume(id)).has_value());
  EXPECT_TRUE(btrfs_->Groups().count("1/3000000"));
  // Port rules are written after the account exists, so neither failed attempt reached them.
  EXPECT_TRUE(firewall_->calls().empty());
}

// Each file is checked for on its own: two are already there and keep their content, and only the
// missing page is written.
TEST_F(ChatTest, PrepareServingWritesOnlyTheMissingFiles) {
  std::string id = AddChat("talk", kChatUID);
  ASSERT_TRUE(machine_->TEST_EnsureChatWorkspace("talk").ok());
  WriteFile(Home(id) + "/vennic.yml", "mode: app\n");
  WriteFile(Home(id) + "/README.md", "# mine\n");
  ASSERT_TRUE(machine_->PrepareServing("talk").ok());
  EXPECT_EQ(workspace::ReadText(Home(id) + "/vennic.yml"), "mode: app\n");
  EXPECT_EQ(workspace::ReadText(Home(id) + "/README.md"), "# mine\n");
  EXPECT_EQ(workspace::ReadText(Home(id) + "/public/index.html"), PlaceholderPage());
}

TEST_F(ChatTest, PrepareServingMakesTheChatAndItsFiles) {
  std::string id = AddChat("talk", kChatUID);
  ASSERT_TRUE(machine_->PrepareServing("talk").ok());
  EXPECT_EQ(workspace::ReadText(Home(id) + "/vennic.yml"), app::ConfigStub());
  std::string readme = workspace::ReadText(Home(id) + "/README.md");
  // Pins the exact length of the README text, so an accidental edit or a lost line break fails
  // here.
  EXPECT_EQ(readme.size(), 209u);
  EXPECT_THAT(readme, StartsWith("# About this app\n"));
  EXPECT_THAT(readme, HasSubstr("conversation"));
  EXPECT_THAT(UserCalls(), Contains(StartsWith("Create talk ")));
}

TEST_F(ChatTest, ReleaseStopsAChatAndLeavesOtherAppsAlone) {
  std::string id = AddChat("talk", kChatUID);
  AddApp("shop");
  ASSERT_TRUE(machine_->ReleaseChatRuntime("shop").ok());
  EXPECT_THAT(systemd_->Calls(), IsEmpty());
  EXPECT_THAT(podman_->Calls(), IsEmpty());

  // Both failures are ignored and the release still succeeds: a unit that is not loaded or a
  // container that is gone is already released. The failed stop must not keep the container from
  // being removed either.
  systemd_->FailNext("DisableNow", Error::New("Unit not loaded."));
  podman_->FailNext("RemoveForce", Error::New("no such container"));
  ASSERT_TRUE(machine_->ReleaseChatRuntime("talk").ok());
  EXPECT_THAT(systemd_->Calls(), ElementsAre("DisableNow vennic-app@" + id));
  EXPECT_THAT(podman_->Calls(), ElementsAre("RemoveForce vennic-app-" + id));
  EXPECT_TRUE(machine_->ReleaseChatRuntime("ghost").error().Is(store::ErrAppNotFound));
}

TEST_F(ChatTest, StartUpReleasesOnlyRunningChats) {
  std::string running = AddChat("chat-a", kChatUID);
  // Its own uid, 3065536, so that the two chats do not clash. It gets no unit state and stands for
  // a chat that is not running.
  std::string idle = AddChat("chat-b", kChatUID + 65536);
  std::string app = AddApp("shop");
  for (const auto& id : {running, app}) {
    systemd_->SetUnit("vennic-app@" + id, {.enabled = true, .state = "active"});
  }
  workspace::LogCapture logs;
  auto released = machine_->ReleaseLeakedChatRuntimes();
  ASSERT_TRUE(released.ok()) << released.error().message();
  EXPECT_THAT(*released, ElementsAre("chat-a"));
  EXPECT_THAT(systemd_->Calls(), Contains("DisableNow vennic-app@" + running));
  EXPECT_THAT(systemd_->Calls(), Not(Contains("DisableNow vennic-app@" + idle)));
  EXPECT_THAT(systemd_->Calls(), Not(Contains("DisableNow vennic-app@" + app)));
  EXPECT_THAT(logs.Text(),
              HasSubstr("Releasing leaked chat container left running at startup app=chat-a"));
}

// The chat has never been used, so no account exists and the uid can only come from the store's
// record. The gid equals the uid.
TEST_F(ChatTest, TheIdentityLookupGivesTheRecordsUidAndIdentifier) {
  std::string id = AddChat("talk", 1065536);
  auto got = machine_->TEST_Identity("talk");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->uid, 1065536);
  EXPECT_EQ(got->gid, 1065536);
  EXPECT_EQ(got->id, id);

  AddApp("shop");  // no uid recorded
  auto none = machine_->TEST_Identity("shop");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "app \"shop\" has no uid recorded");
  EXPECT_TRUE(machine_->TEST_Identity("ghost").error().Is(store::ErrAppNotFound));
}

}  // namespace
}  // namespace vennic::node
