/*
 * Tests the account adapter in two ways: with the real shadow tools over a private copy of /etc,
 * and with scripted outcomes where no tool runs. In both, a shared Script can record the argument
 * lists, so a test compares the exact commands and their order, and then what the user and group
 * database says afterwards. The tests of the home skeleton need neither: they work on a temporary
 * directory and look at the files, modes and links left there.
 */
#include "base/confined.h"
#include "base/strings.h"
#include "system/unixuser/unixuser.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include "system/users/users.h"
#include "testsupport/namespaces.h"
#include "testsupport/tempdir.h"

extern char** environ;

namespace vennic::unixuser {
namespace {

// A file that cannot be opened reads as "", so comparing with "" does not prove that the file
// exists. The testdata paths are relative to the working directory.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The same text goes into combined and out, so a caller sees it whichever of the two it reads.
// Status 0 leaves o.status at its default; any other status becomes an error that carries the
// number.
run::Outcome Exited(int status, std::string output) {
  run::Outcome o;
  o.combined = output;
  o.out = output;
  if (status != 0) o.status = Error::New("exit status " + std::to_string(status)).WithExitStatus(status);
  return o;
}

// Records every command; answers from reply, or runs the real program when
// reply gives nothing and real is set.
struct Script {
  // In call order. A command is recorded before its outcome is chosen, so failed ones are here
  // too.
  std::vector<run::Args> seen;
  // nullopt passes the command on: to the real program when real is set, otherwise to a silent
  // success.
  std::function<std::optional<run::Outcome>(const run::Args&)> reply;
  bool real = false;
  // Waits are counted here and not slept, so a test of retries takes no time.
  int sleeps = 0;
};

// The callbacks hold the Script by shared pointer: it lives as long as the service does, and a
// test can clear seen between two calls of the same service.
Service::Host HostOf(const std::shared_ptr<Script>& s) {
  Service::Host h;
  h.execute = [s](const run::Command& c) {
    s->seen.push_back(c.args);
    if (s->reply) {
      // The scripted answer comes before real, so a test can fake one tool while the others run.
      if (auto o = s->reply(c.args)) return *o;
    }
    if (s->real) return run::Execute(c);
    return Exited(0, "");
  };
  h.sleep = [s](Duration) { s->sleeps++; };
  return h;
}

// Matches whole argument lists: one more or one different argument does not count.
int Count(const std::vector<run::Args>& seen, const run::Args& args) {
  int n = 0;
  for (const auto& a : seen) n += (a == args);
  return n;
}

// Runs body in a private mount namespace over a copy of /etc (with fresh,
// empty /var/log and /var/mail, which useradd and userdel touch), where the
// apps group exists. scratch is a directory for homes.
void InEtcCopy(const std::function<void(const std::string& scratch)>& body) {
  // Made outside the namespace, so the directory is still there while body runs and goes away only
  // after RunInNamespaces has returned.
  testsupport::TempDir tmp;
  std::string scratch = tmp.path();
  auto ns = testsupport::RunInNamespaces(CLONE_NEWNS, [&] {
    // A failed ASSERT leaves this lambda at once. The mounts therefore have to come before
    // groupadd and body: when one of them fails, no tool gets to run against the host's own files.
    ASSERT_TRUE(testsupport::OverlayCopy("/etc", scratch).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/log", 1 << 20).ok());
    ASSERT_TRUE(testsupport::MountTmpfs("/var/mail", 1 << 20).ok());
    ASSERT_EQ(std::system("groupadd vennic-apps"), 0);
    body(scratch);
  });
  // Where the namespace cannot be made, the test counts as skipped and not as failed.
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace here: " << ns.error().message();
}

// Takes one account through create, rename, a new home and delete. Each step builds on the state
// the last one left, and seen is cleared before a step whose commands are compared.
TEST(Accounts, LifecycleWithTheRealTools) {
  InEtcCopy([](const std::string& scratch) {
    auto s = std::make_shared<Script>();
    s->real = true;
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    std::string home = scratch + "/alpha";

    ASSERT_TRUE(svc.Create("alpha", home, 3999001).ok());
    // useradd gets the gid as a number, so the group has to exist before it runs.
    EXPECT_EQ(s->seen, (std::vector<run::Args>{
                           {"groupadd", "--gid", "3999001", "alpha"},
                           {"useradd", "--no-create-home", "--home-dir", home, "--shell", "/bin/sh", "--uid",
                            "3999001", "--gid", "3999001", "--groups", "vennic-apps", "--comment", "vennic app",
                            "alpha"},
                       }));
    EXPECT_TRUE(svc.Exists("alpha"));
    EXPECT_EQ(svc.Home("alpha"), home);
    EXPECT_EQ(*svc.LookupIDs("alpha"), (IDs{3999001, 3999001}));
    EXPECT_EQ(*svc.LookupUID("alpha"), 3999001);
    // users::UID asks the database directly, which checks the result without going through the
    // adapter.
    EXPECT_EQ(users::UID("alpha"), 3999001);
    EXPECT_EQ(*svc.List(), (std::vector<Account>{{"alpha", home}}));
    EXPECT_EQ(access(home.c_str(), F_OK), -1) << "no home is created";

    // A second Create fails with the tool's own words.
    auto again = svc.Create("alpha", home, 3999001);
    ASSERT_FALSE(again.ok());
    // The message is the command, the exit status and the trimmed output. That it names groupadd
    // shows that Create stops at the first tool that fails.
    EXPECT_EQ(again.error().message(),
              "groupadd --gid 3999001 alpha failed: exit status 9: groupadd: group 'alpha' already exists");
    // The tool's exit status survives in the error, so a caller can tell causes apart without
    // reading the text.
    EXPECT_EQ(again.error().ExitStatus(), 9);

    s->seen.clear();
    ASSERT_TRUE(svc.Rename("alpha", "beta").ok());
    EXPECT_EQ(s->seen, (std::vector<run::Args>{{"usermod", "--login", "beta", "alpha"},
                                               {"groupmod", "--new-name", "beta", "alpha"}}));
    EXPECT_FALSE(svc.Exists("alpha"));
    // Looked up by gid: the group kept its number and only its name changed.
    EXPECT_EQ(users::LookupGroupID(3999001)->name, "beta");

    s->seen.clear();
    ASSERT_TRUE(svc.SetHome("beta", scratch + "/elsewhere").ok());
    EXPECT_EQ(s->seen, (std::vector<run::Args>{{"usermod", "--home", scratch + "/elsewhere", "beta"}}));
    EXPECT_EQ(svc.Home("beta"), scratch + "/elsewhere");

    // pkill exits with 1 when no process matches, which is the case here since nothing runs as
    // beta.
    EXPECT_TRUE(svc.KillProcesses("beta").ok()) << "no process is not a failure";

    // An argument with a NUL byte never reaches a tool.
    auto nul = svc.SetHome("beta", std::string("/x\0y", 4));
    // The explicit length 4 keeps the NUL and the y in the argument; built from the plain literal,
    // the string would end after "/x".
    ASSERT_FALSE(nul.ok());
    EXPECT_NE(nul.error().message().find("contains a NUL byte"), std::string::npos) << nul.error().message();
    EXPECT_EQ(svc.Home("beta"), scratch + "/elsewhere");

    s->seen.clear();
    ASSERT_TRUE(svc.Delete("beta").ok());
    // The order matters: processes go first because userdel can refuse an account in use, and
    // groupdel goes last because it refuses a group that is still some account's primary group.
    EXPECT_EQ(s->seen, (std::vector<run::Args>{{"pkill", "--signal", "TERM", "--uid", "beta"},
                                               {"userdel", "--remove", "beta"},
                                               {"groupdel", "beta"}}));
    EXPECT_FALSE(svc.Exists("beta"));
    EXPECT_FALSE(svc.Home("beta"));
    EXPECT_FALSE(users::LookupGroupID(3999001));
    EXPECT_EQ(users::UID("beta"), -1);
    EXPECT_TRUE(users::LookupGroup("vennic-apps"));
    EXPECT_EQ(svc.LookupIDs("beta").error().message(), "unknown user beta");
  });
}

// Apps on high ports get ids past 2^31 (port 65535 gives 3640655360); they
// must reach the tools and come back unchanged.
TEST(Accounts, IdsPastTheSignedRange) {
  InEtcCopy([](const std::string& scratch) {
    auto s = std::make_shared<Script>();
    s->real = true;
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    // Cut to a signed 32-bit number this would be 3640655360 - 4294967296 = -654311936, so a
    // narrow type anywhere on the way shows up as a wrong or refused id.
    const int64_t id = 3640655360;
    ASSERT_TRUE(svc.Create("high", scratch + "/high", id).ok());
    EXPECT_EQ(*svc.LookupIDs("high"), (IDs{id, id}));
    EXPECT_EQ(*svc.LookupUID("high"), id);
    EXPECT_EQ(users::UID("high"), id);
    // The way back from id to name has to hold as well; the lookup refuses negative ids, so a cut
    // value would find nothing.
    ASSERT_TRUE(users::LookupUserID(id));
    EXPECT_EQ(users::LookupUserID(id)->name, "high");
    ASSERT_TRUE(users::LookupGroupID(id));
    EXPECT_EQ(users::LookupGroupID(id)->name, "high");
  });
}

TEST(Accounts, CreateReplacesAStaleGroupButNeverTheAppsGroup) {
  InEtcCopy([](const std::string& scratch) {
    auto s = std::make_shared<Script>();
    s->real = true;
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    // A group without an account that already holds the gid the new account needs.
    ASSERT_EQ(std::system("groupadd --gid 3999005 stale"), 0);
    ASSERT_TRUE(svc.Create("delta", scratch + "/d", 3999005).ok());
    // The stale group has to go before groupadd, which refuses a gid in use.
    EXPECT_EQ(s->seen.front(), (run::Args{"groupdel", "stale"}));
    EXPECT_FALSE(users::LookupGroup("stale"));
    EXPECT_EQ(users::LookupGroup("delta")->gid, 3999005);

    int apps_gid = users::LookupGroup("vennic-apps")->gid;
    s->seen.clear();
    // Asks for the gid of the apps group itself. Clearing it away like a stale group would take
    // the membership list of every app with it, so Create has to fail instead.
    auto st = svc.Create("eps", scratch + "/e", apps_gid);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(Count(s->seen, {"groupdel", "vennic-apps"}), 0);
    EXPECT_EQ(users::LookupGroup("vennic-apps")->gid, apps_gid);
  });
}

TEST(Accounts, DeleteEndsTheAccountsProcessesFirst) {
  InEtcCopy([](const std::string& scratch) {
    // Without a Host the service starts the real programs and really waits.
    Service svc("/bin/sh", kAppsGroup);
    ASSERT_TRUE(svc.Create("busy", scratch + "/b", 3999011).ok());
    pid_t pid;
    // setpriv takes the ids as numbers and then becomes sleep, so the process spawned here is
    // itself the one that runs under the account's uid.
    const char* argv[] = {"setpriv", "--reuid=3999011", "--regid=3999011", "--clear-groups", "sleep", "60", nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "setpriv", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Gives setpriv time to change its ids; before that, a pkill by uid would not find the
    // process.
    usleep(200000);
    ASSERT_TRUE(svc.Delete("busy").ok());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by a signal tells the kill apart from a sleep that ran out its 60 seconds and exited
    // normally.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_FALSE(svc.Exists("busy"));
  });
}

TEST(Accounts, DeleteOfAnAccountGoneAfterAFailedAttemptSucceeds) {
  InEtcCopy([](const std::string& scratch) {
    // A service of its own for the preparation, so that its commands do not show up in the
    // script's counts.
    Service setup("/bin/sh", kAppsGroup);
    ASSERT_TRUE(setup.Create("gone", scratch + "/g", 3999021).ok());
    auto s = std::make_shared<Script>();
    s->real = true;
    // The first userdel removes the account but reports a failure.
    s->reply = [](const run::Args& a) -> std::optional<run::Outcome> {
      // Only userdel is faked; pkill and groupdel fall through to the real programs.
      if (a[0] != "userdel") return std::nullopt;
      run::Command c;
      c.args = a;
      run::Execute(c);
      return Exited(8, ReadFile("testdata/userdel-currently-used.txt"));
    };
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    ASSERT_TRUE(svc.Delete("gone").ok());
    // One attempt is enough: after the failure the account is found to be gone, so there is
    // neither a retry nor a wait. The group still has to be deleted.
    EXPECT_EQ(Count(s->seen, {"userdel", "--remove", "gone"}), 1);
    EXPECT_EQ(Count(s->seen, {"groupdel", "gone"}), 1);
    EXPECT_EQ(s->sleeps, 0);
    EXPECT_FALSE(users::LookupGroup("gone"));
  });
}

TEST(Accounts, DeleteThatKeepsFailing) {
  // Scripted only: nothing real runs. root exists, so every failure retries.
  auto s = std::make_shared<Script>();
  std::string used = ReadFile("testdata/userdel-currently-used.txt");
  s->reply = [&](const run::Args& a) -> std::optional<run::Outcome> {
    // The refusal never ends, while both pkill commands report success.
    if (a[0] == "userdel") return Exited(8, used);
    return Exited(0, "");
  };
  Service svc("/bin/sh", kAppsGroup, HostOf(s));
  auto st = svc.Delete("root");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "userdel --remove root failed: exit status 8: " + std::string(TrimSpace(used)));
  // The limits of the retry: ten attempts at userdel, a single forced kill among them, and ten
  // waits. Changing the loop in Delete means changing these numbers.
  EXPECT_EQ(Count(s->seen, {"userdel", "--remove", "root"}), 10);
  EXPECT_EQ(Count(s->seen, {"pkill", "--signal", "KILL", "--uid", "root"}), 1);
  EXPECT_EQ(s->sleeps, 10);
  // The forced kill comes right after the third failure.
  std::vector<run::Args> head(s->seen.begin(), s->seen.begin() + 5);
  // Compares the first five commands: the polite signal, three refused attempts, then KILL. The
  // remaining seven attempts follow without another kill.
  EXPECT_EQ(head, (std::vector<run::Args>{{"pkill", "--signal", "TERM", "--uid", "root"},
                                          {"userdel", "--remove", "root"},
                                          {"userdel", "--remove", "root"},
                                          {"userdel", "--remove", "root"},
                                          {"pkill", "--signal", "KILL", "--uid", "root"}}));
  // While the account remains, its group is left alone.
  EXPECT_EQ(Count(s->seen, {"groupdel", "root"}), 0);
}

// A rename killed between usermod and groupmod, sent again: only the group
// is left to rename, and a third time nothing is.
TEST(Accounts, RenameCutShortAfterUsermodFinishesTheGroup) {
  InEtcCopy([](const std::string& scratch) {
    auto s = std::make_shared<Script>();
    s->real = true;
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    ASSERT_TRUE(svc.Create("alpha", scratch + "/alpha", 3999001).ok());
    // Does by hand what the first half of Rename does: the login is beta while the group is still
    // alpha.
    ASSERT_EQ(std::system("usermod --login beta alpha"), 0);
    ASSERT_EQ(users::LookupGroupID(3999001)->name, "alpha");

    s->seen.clear();
    ASSERT_TRUE(svc.Rename("alpha", "beta").ok());
    // There is no usermod, since alpha is no longer an account and beta is one.
    EXPECT_EQ(s->seen, (std::vector<run::Args>{{"groupmod", "--new-name", "beta", "alpha"}}));
    EXPECT_EQ(users::LookupGroupID(3999001)->name, "beta");
    EXPECT_EQ(users::UID("beta"), 3999001);

    s->seen.clear();
    ASSERT_TRUE(svc.Rename("alpha", "beta").ok());
    // Neither an account nor a group named alpha is left, so repeating a finished rename succeeds
    // without running a tool.
    EXPECT_TRUE(s->seen.empty());
    // Neither name an account: usermod's own refusal.
    auto none = svc.Rename("gamma", "delta");
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().message().find("does not exist"), std::string::npos) << none.error().message();
  });
}

// Every group of the database with its members; groupdel refuses the
// primary group of an account.
TEST(Accounts, GroupsAndDeleteGroupWithTheRealTools) {
  InEtcCopy([](const std::string& scratch) {
    auto s = std::make_shared<Script>();
    s->real = true;
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    ASSERT_TRUE(svc.Create("alpha", scratch + "/alpha", 3999001).ok());
    // Started past the script, so this command is not recorded.
    ASSERT_EQ(std::system("groupadd --gid 3999002 stray"), 0);
    auto groups = svc.Groups();
    ASSERT_TRUE(groups.ok()) << groups.error().message();
    std::map<std::string, users::Group> by_name;
    for (const auto& g : *groups) by_name[g.name] = g;
    EXPECT_EQ(by_name["alpha"].gid, 3999001);
    EXPECT_EQ(by_name["stray"].gid, 3999002);
    // The members are those with the group as a supplementary one, which Create sets through
    // --groups.
    EXPECT_EQ(by_name["vennic-apps"].members, std::vector<std::string>{"alpha"});
    // root comes from the copied /etc: the answer covers the whole database and not just the
    // groups of apps.
    EXPECT_EQ(by_name["root"].gid, 0);

    auto refused = svc.DeleteGroup("alpha");
    ASSERT_FALSE(refused.ok());
    // The refusal has to keep groupdel's own words, because they are what tells a group in use
    // from other failures.
    EXPECT_NE(refused.error().message().find("primary group"), std::string::npos) << refused.error().message();
    ASSERT_TRUE(svc.DeleteGroup("stray").ok());
    EXPECT_FALSE(users::LookupGroup("stray"));
    EXPECT_TRUE(users::LookupGroup("alpha"));
  });
}

TEST(Accounts, RenameLeavesTheAppsGroupAlone) {
  InEtcCopy([](const std::string& scratch) {
    // The primary group of this account is the apps group and not one of its own.
    ASSERT_EQ(std::system(("useradd --no-create-home --home-dir " + scratch + "/s --gid vennic-apps shared").c_str()), 0);
    auto s = std::make_shared<Script>();
    s->real = true;
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    ASSERT_TRUE(svc.Rename("shared", "shared2").ok());
    // Had Rename followed the primary group without looking at its name, a groupmod here would
    // have renamed the group that all apps share.
    EXPECT_EQ(s->seen, (std::vector<run::Args>{{"usermod", "--login", "shared2", "shared"}}));
    EXPECT_TRUE(users::LookupGroup("vennic-apps"));
  });
}

TEST(Accounts, List) {
  struct Case {
    std::string name;
    // What the faked getent prints; status is its exit status.
    std::string getent;
    int status;
    std::vector<Account> want;
    std::string error;
  };
  // The lines say vennic-apps although the service asks for root: only the member field counts,
  // not the name in the line. From "ghost-one,root,ghost-two" just root stays, as the other two
  // have no account, and its home /root comes from the user database.
  std::vector<Case> cases = {
      {"no members", ReadFile("testdata/getent-group-empty.txt"), 0, {}, ""},
      {"too few fields", "vennic-apps:x\n", 0, {}, ""},
      {"blank member field", "vennic-apps:x:1001:  \n", 0, {}, ""},
      {"members as getent prints them", ReadFile("testdata/getent-group-two.txt"), 0, {}, ""},
      {"unknown members are skipped", "vennic-apps:x:1001:ghost-one,root,ghost-two\n", 0, {{"root", "/root"}}, ""},
      {"getent fails", "", 2, {}, "getent group root failed: exit status 2"},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Script>();
    s->reply = [&](const run::Args&) -> std::optional<run::Outcome> { return Exited(c.status, c.getent); };
    // The group must exist in the database: use root's.
    Service svc("/bin/sh", "root", HostOf(s));
    auto got = svc.List();
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    // One getent per call, however many members it prints.
    EXPECT_EQ(s->seen, (std::vector<run::Args>{{"getent", "group", "root"}}));
  }
  // A group the database does not have gets a message of its own, not that of a failed getent.
  Service missing("/bin/sh", "no-such-group-vennic");
  EXPECT_EQ(missing.List().error().message(), "unknown group no-such-group-vennic");
}

TEST(Accounts, ListsTheRealGroup) {
  InEtcCopy([](const std::string& scratch) {
    Service svc("/bin/sh", kAppsGroup);
    // A group without members is an empty list and not an error.
    EXPECT_TRUE(svc.List()->empty());
    ASSERT_TRUE(svc.Create("one", scratch + "/1", 3999031).ok());
    ASSERT_TRUE(svc.CreateStub("two", scratch + "/2").ok());
    EXPECT_EQ(*svc.List(), (std::vector<Account>{{"one", scratch + "/1"}, {"two", scratch + "/2"}}));
    // One read of the database answers the same, and sees what the tools
    // wrote since the last one.
    auto snap = svc.ReadAll();
    ASSERT_TRUE(snap.ok()) << snap.error().message();
    // List goes through getent and AppAccounts through the snapshot; both have to give the same
    // accounts in the same order.
    EXPECT_EQ(AppAccounts(*snap), *svc.List());
    EXPECT_EQ(snap->FindUser("one")->uid, 3999031);
    // A stub's uid is chosen by useradd, so the test can only compare it with another lookup.
    EXPECT_EQ(snap->FindUser("two")->uid, *svc.LookupUID("two"));
    EXPECT_EQ(snap->FindGroupID(3999031)->name, "one");
    ASSERT_TRUE(svc.Delete("two").ok());
    // A snapshot does not follow later changes, so the deletion shows only after a new read.
    snap = svc.ReadAll();
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->FindUser("two"), nullptr);
    EXPECT_EQ(AppAccounts(*snap), (std::vector<Account>{{"one", scratch + "/1"}}));
    // Here an unknown group gives an empty list, whereas List reports an error for it.
    EXPECT_TRUE(AppAccounts(*snap, "no-such-group-vennic").empty());
  });
}

TEST(Accounts, KillProcesses) {
  struct Case {
    int status;
    bool ok;
  };
  // pkill exits with 0 when it signalled something and with 1 when nothing matched; both leave no
  // process to end. From 2 on the tool itself failed.
  for (const auto& c : std::vector<Case>{{0, true}, {1, true}, {2, false}, {3, false}}) {
    auto s = std::make_shared<Script>();
    s->reply = [&](const run::Args&) -> std::optional<run::Outcome> { return Exited(c.status, "pkill: oops\n"); };
    Service svc("/bin/sh", kAppsGroup, HostOf(s));
    auto st = svc.KillProcesses("app1");
    EXPECT_EQ(st.ok(), c.ok) << c.status;
    if (!st.ok()) {
      EXPECT_EQ(st.error().message(),
                "pkill -KILL -u app1 failed: exit status " + std::to_string(c.status) + ": pkill: oops");
    }
    EXPECT_EQ(s->seen, (std::vector<run::Args>{{"pkill", "-KILL", "-u", "app1"}}));
  }
}

TEST(Accounts, StubArguments) {
  auto s = std::make_shared<Script>();
  Service svc(kAppShell, kAppsGroup, HostOf(s));
  ASSERT_TRUE(svc.CreateStub("relay", "/var/lib/vennic/relay/relay-stubs/relay").ok());
  // Unlike Create, there is no groupadd and no --uid or --gid: useradd picks the ids. The comment
  // field differs as well.
  EXPECT_EQ(s->seen, (std::vector<run::Args>{{"useradd", "--no-create-home", "--home-dir",
                                              "/var/lib/vennic/relay/relay-stubs/relay", "--shell",
                                              "/usr/lib/vennic/bin/vennic-shell", "--groups", "vennic-apps",
                                              "--comment", "vennic relay stub", "relay"}}));
}

TEST(Accounts, NamesOutsideThePatternNeverReachATool) {
  auto s = std::make_shared<Script>();
  Service svc("/bin/sh", kAppsGroup, HostOf(s));
  // Each name breaks the pattern in its own way: empty, leading dash, capital letter, underscore,
  // trailing dash, leading digit, space, 33 characters, and a NUL, which needs the explicit length
  // to stay in the string.
  for (std::string bad : std::vector<std::string>{"", "-r", "--root=/x", "Alpha", "a_b", "a-", "1abc", "a b", std::string(33, 'a'),
                          std::string("ab\0c", 4)}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
    EXPECT_FALSE(svc.Create(bad, "/h", 3999000).ok());
    EXPECT_FALSE(svc.CreateStub(bad, "/h").ok());
    EXPECT_FALSE(svc.Delete(bad).ok());
    EXPECT_FALSE(svc.KillProcesses(bad).ok());
    // Rename checks both names, so each position is tried with a valid name in the other.
    EXPECT_FALSE(svc.Rename(bad, "ok").ok());
    EXPECT_FALSE(svc.Rename("ok", bad).ok());
    EXPECT_FALSE(svc.SetHome(bad, "/h").ok());
  }
  EXPECT_TRUE(s->seen.empty());
  EXPECT_EQ(svc.Delete("-r").error().message(), "invalid account name \"-r\"");
  // 32 characters is the longest name accepted, one less than the refused one above.
  for (std::string good : std::vector<std::string>{"a", "app1", "my-app", std::string(32, 'a')}) EXPECT_TRUE(ValidName(good)) << good;
}

class SkeletonTest : public ::testing::Test {
 protected:
  // The directory beside the home is not inside tmp_, so it has to be removed separately. With -f
  // it does not matter that most tests never make it.
  void TearDown() override { std::system(("rm -rf '" + home_ + "-out'").c_str()); }
  mode_t Mode(const std::string& rel) {
    // lstat looks at the entry itself, so a link is not mistaken for its target. The mask drops
    // the file type and keeps the permission bits.
    struct stat st;
    EXPECT_EQ(lstat((home_ + "/" + rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // Has to stay above home_, whose initial value is taken from it.
  testsupport::TempDir tmp_;
  std::string home_ = tmp_.path();
};

TEST_F(SkeletonTest, WritesMissingFilesOnly) {
  Service svc("/bin/sh", kAppsGroup);
  std::map<std::string, std::string> files = {{".hushlogin", ""}, {"public/index.html", "<h1>hi</h1>\n"}};
  // Under this umask a plain create would give 0700 and 0600. The modes expected below show that
  // WriteSkeleton does not depend on the umask of its process.
  mode_t old = umask(077);
  ASSERT_TRUE(svc.WriteSkeleton(home_, files).ok());
  umask(old);
  EXPECT_EQ(Mode("public"), 0755u);
  EXPECT_EQ(Mode(".hushlogin"), 0644u);
  EXPECT_EQ(Mode("public/index.html"), 0644u);
  EXPECT_EQ(ReadFile(home_ + "/public/index.html"), "<h1>hi</h1>\n");
  EXPECT_EQ(ReadFile(home_ + "/.hushlogin"), "");

  { std::ofstream(home_ + "/public/index.html") << "edited"; }
  // The second run finds the file in place and has to keep the tenant's edit.
  ASSERT_TRUE(svc.WriteSkeleton(home_, files).ok());
  EXPECT_EQ(ReadFile(home_ + "/public/index.html"), "edited");
  // A dangling link counts as being there.
  ASSERT_EQ(symlink("nowhere", (home_ + "/link").c_str()), 0);
  ASSERT_TRUE(svc.WriteSkeleton(home_, {{"link", "x"}}).ok());
  // Writing through the link would have created its target.
  EXPECT_EQ(access((home_ + "/nowhere").c_str(), F_OK), -1);
}

// A skeleton write cut off by a kill leaves its temporary file, marked as
// the writer's; the next run takes it away in every directory it writes,
// and nothing else: a tenant's file of the same name has no mark.
TEST_F(SkeletonTest, TheNextRunRemovesTheTemporaryFilesOfAKilledOne) {
  Service svc("/bin/sh", kAppsGroup);
  ASSERT_EQ(mkdir((home_ + "/public").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((home_ + "/other").c_str(), 0755), 0);
  // Both names are the prefix with 16 hex digits, and both lie in directories that the run below
  // writes into.
  const std::vector<std::string> left = {".vennic-upload-00112233445566aa",
                                         "public/.vennic-upload-ffeeddccbbaa9988"};
  // In turn: a suffix that is not hex, a file in a directory the run does not write into, an
  // ordinary name, and a name of the right form but without the mark.
  const std::vector<std::string> kept = {".vennic-upload-not-a-temp-name", "other/.vennic-upload-0011223344556677",
                                         "notes.txt", ".vennic-upload-0123456789abcdef"};
  // The mark's value is the file's own base name, stored without a closing NUL.
  auto mark = [&](const std::string& rel, const std::string& name) {
    ASSERT_EQ(::setxattr((home_ + "/" + rel).c_str(), kTempMark, name.data(), name.size(), 0), 0) << rel;
  };
  for (const auto& rel : left) {
    std::ofstream(home_ + "/" + rel) << "partial";
    // For a name without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is
    // taken.
    mark(rel, rel.substr(rel.rfind('/') + 1));
  }
  for (const auto& rel : kept) std::ofstream(home_ + "/" + rel) << "mine";
  // A file the writer renamed into place and the tenant renamed back.
  mark("other/.vennic-upload-0011223344556677", ".vennic-upload-aaaaaaaaaaaaaaaa");
  // Writes one file in the home and one in public, which makes these the two directories to be
  // tidied.
  ASSERT_TRUE(svc.WriteSkeleton(home_, {{".hushlogin", ""}, {"public/index.html", "<h1>hi</h1>\n"}}).ok());
  for (const auto& rel : left) EXPECT_EQ(access((home_ + "/" + rel).c_str(), F_OK), -1) << rel;
  for (const auto& rel : kept) EXPECT_EQ(ReadFile(home_ + "/" + rel), "mine") << rel;
  EXPECT_EQ(ReadFile(home_ + "/public/index.html"), "<h1>hi</h1>\n");
}

TEST_F(SkeletonTest, NeverWritesOutsideTheHome) {
  Service svc("/bin/sh", kAppsGroup);
  std::string out = home_ + "-out";
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  // public exists already but leads out of the home, as a tenant could arrange it.
  ASSERT_EQ(symlink(out.c_str(), (home_ + "/public").c_str()), 0);
  // Three ways out: a link as the parent, a path with "..", and a directory that would have to be
  // made behind the link.
  for (const char* rel : {"public/index.html", "../escape.txt", "public/deep/x.txt"}) {
    EXPECT_FALSE(svc.WriteSkeleton(home_, {{rel, "x"}}).ok()) << rel;
  }
  // ls -A lists dot files too, so a leftover temporary file would also be noticed.
  EXPECT_EQ(std::system(("test -z \"$(ls -A '" + out + "')\"").c_str()), 0);
  EXPECT_EQ(access((home_ + "/../escape.txt").c_str(), F_OK), -1);
  // The home itself is not created: when it is missing, the call fails.
  EXPECT_FALSE(svc.WriteSkeleton(home_ + "/missing", {{"a", "b"}}).ok());
}

}  // namespace
}  // namespace vennic::unixuser
