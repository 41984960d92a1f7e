/*
 * Drives the machine's key writing, port rules and port wait against the fixture's fake services.
 * The SSH and firewall fakes record their calls, so a test acts on the machine and then reads what
 * those services were handed. The wait is tried on a real loopback socket.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/log.h"
#include "node/machine.h"
#include "node/testing/fixture.h"

namespace vennic::node {
namespace {

// A key that parses, in authorized_keys form.
constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOBu+UKOy0o7E1BNRPI2dUhjymN30DylsBKWHRmdi91E ed25519";

TEST(AppDialAddressTest, DialsLoopbackForWildcardsAndBracketsIPv6) {
  // "[::]" is turned into a bare ::1 before the brackets go on, so it is not bracketed twice.
  struct Case {
    std::string bind, want;
  } cases[] = {
      {"", "127.0.0.1:10001"},
      {"0.0.0.0", "127.0.0.1:10001"},
      {"::", "[::1]:10001"},
      {"[::]", "[::1]:10001"},
      {"10.0.0.5", "10.0.0.5:10001"},
      {"fd00::5", "[fd00::5]:10001"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppDialAddress(c.bind, 10001), c.want) << c.bind;
}

class CoreTest : public MachineFixture {};

TEST_F(CoreTest, SetKeysWritesAppKeysThenProfileKeys) {
  AddApp("shop");
  // Only the app's own keys are validated. Profile keys are appended unparsed, so text that is no
  // key is still written, after them.
  auto st = machine_->SetKeys("shop", {kKey}, {"not a key at all"});
  ASSERT_TRUE(st.ok()) << st.error().message();
  auto calls = ssh_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].account, "shop");
  EXPECT_THAT(calls[0].keys, ::testing::ElementsAre(kKey, "not a key at all"));
  EXPECT_EQ(calls[0].home, machine_->TEST_AppFiles("shop")->Path());
}

TEST_F(CoreTest, SetKeysRefusesABadAppKeyAndWritesNothing) {
  AddApp("shop");
  // The whole list is validated before any write, so one bad key also holds back the good one
  // beside it.
  auto st = machine_->SetKeys("shop", {kKey, "ssh-rsa nonsense"}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(api::ErrInvalidRequest));
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("invalid request: invalid ssh key "));
  EXPECT_TRUE(ssh_->calls().empty());
}

TEST_F(CoreTest, SetKeysForAnUnknownAppIsNotFound) {
  auto st = machine_->SetKeys("ghost", {}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(store::ErrAppNotFound)) << st.error().message();
}

TEST_F(CoreTest, SetKeysRefusesALinkInPlaceOfTheHome) {
  std::string id = AddApp("shop");
  std::filesystem::create_directories(config_->apps_dir + "/" + id + "/home");
  std::filesystem::create_directories(tmp_.path() + "/elsewhere");
  // The link's target is an existing directory, so following the link would work; the refusal has
  // to come from the link itself.
  std::filesystem::create_directory_symlink(tmp_.path() + "/elsewhere", Home(id));
  EXPECT_FALSE(machine_->SetKeys("shop", {kKey}, {}).ok());
  EXPECT_TRUE(ssh_->calls().empty());
}

TEST_F(CoreTest, PortRulesCoverAppsWithAPortAndAnAccount) {
  AddApp("alpha");  // port 10001
  AddApp("beta");   // port 10002, no account
  // Port 0 means no rule. This app gets an account below, so only its port can keep it out.
  store::App zero;
  zero.name = "zero";
  ASSERT_TRUE(store_->AddApp(&zero).ok());
  users_->Add("alpha", {.home = "/h", .uid = 1065536, .gid = 1065536});
  users_->Add("zero", {.home = "/h", .uid = 7, .gid = 7});
  machine_->TEST_SetProxyAddrs({"192.0.2.7"});
  workspace::LogCapture logs;
  log::SetLevel(log::Level::kDebug);
  machine_->TEST_ReconcilePortRules();
  // The level goes back before the assertions, since a failing ASSERT leaves the test at once and
  // would skip it.
  log::SetLevel(log::Level::kInfo);
  auto calls = firewall_->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].rules.size(), 1u);
  EXPECT_EQ(calls[0].rules[0].port, 10001);
  EXPECT_EQ(calls[0].rules[0].uid, 1065536);
  EXPECT_THAT(calls[0].proxy_addrs, ::testing::ElementsAre("192.0.2.7"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr(
                               "DEBUG Skipping port rule for an app with no account on this node app=beta"));
}

TEST_F(CoreTest, AFailedApplyIsOnlyLogged) {
  firewall_->FailWith(Error::New("nft -f failed: exit status 1: oops"));
  workspace::LogCapture logs;
  // Reconciling returns nothing, so the log is the one place the failure shows. With no apps,
  // Apply is still called, with an empty rule list.
  machine_->TEST_ReconcilePortRules();
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("WARN Cannot apply port rules"));
}

TEST_F(CoreTest, WaitForAppSeesAListeningPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port, and getsockname reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // Nobody calls accept: the kernel completes the handshake for a listening socket, which is
  // enough for the dial.
  EXPECT_TRUE(machine_->TEST_WaitForApp(ntohs(a.sin_port)));  // bind address "" dials 127.0.0.1
  ::close(fd);
  // Port 0 is answered at once, without the twenty-second wait.
  EXPECT_FALSE(machine_->TEST_WaitForApp(0));
}

}  // namespace
}  // namespace vennic::node
