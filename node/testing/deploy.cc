// Use in tests of deploys and what follows them on a machine over the fakes.

#include "node/testing/deploy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "workspace/names.h"

namespace vennic::node {

std::string DeployFixture::Ready(const std::string& name, const std::string& kind,
                                 bool powered_off) {
  store::App a;
  a.name = name;
  a.kind = kind;
  a.port = Listen();
  // Keeps the apps' uids 65536 apart: if ports_ is 0 before the call, this one gets 1065536.
  a.uid = 1000000 + static_cast<int64_t>(++ports_) * 65536;
  EXPECT_TRUE(store_->AddApp(&a).ok());
  if (powered_off) {
    EXPECT_TRUE(store_->SetAppPoweredOff(name, true).ok());
  }
  // The identifier is known only after AddApp has filled it in, so the steps that use it must
  // follow that call.
  std::filesystem::create_directories(config_->apps_dir + "/" + a.id);  // its subvolume
  btrfs_->AddSubvolume(config_->apps_dir + "/" + a.id, {.id = "256", .uuid = a.id});
  int64_t uid = a.uid;
  users_->Add(name, {.home = Home(a.id), .uid = uid, .gid = uid});
  WriteFile(Home(a.id) + "/vennic.yml", "mode: static\n");
  return a.id;
}

DeployFixture::~DeployFixture() {
  for (int fd : listeners_) ::close(fd);
}

// The port stays 0 in sa, so the kernel picks a free one, which getsockname then reads back. The
// socket stays open until the fixture goes, so the port keeps taking connections and is not handed
// out twice.
int64_t DeployFixture::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  listeners_.push_back(fd);
  return ntohs(sa.sin_port);
}

std::unique_ptr<Machine> DeployFixture::MachineWith(const std::function<void(Services&)>& change) {
  Services s{.Btrfs = btrfs_, .Systemd = systemd_, .Container = podman_, .User = users_,
             .SSH = ssh_, .Firewall = firewall_, .Runner = runner_};
  // Runs after the fakes are filled in, so a test can replace a single service.
  change(s);
  MachineOptions o = Options();
  o.probe_ipv6 = [] { return false; };
  return Machine::New(config_, store_.get(), std::move(s), std::move(o));
}

// The container must have been created already. Its label is taken from the recorded arguments and
// planted as the answer to the inspect template, with a newline at the end.
void DeployFixture::Settle(const std::string& id) {
  auto c = podman_->Get(Container(id));
  ASSERT_TRUE(c.has_value());
  std::string label;
  for (const auto& a : c->args) {
    if (a.starts_with("vennic.config=")) label = a.substr(a.find('=') + 1);
  }
  ASSERT_EQ(label.size(), 16u);
  podman_->SetInspect(Container(id), R"({{index .Config.Labels "vennic.config"}})", label + "\n");
}

std::vector<std::string> DeployFixture::UnitCalls() {
  auto all = systemd_->Calls();
  // Starts at the mark Forget set; the min keeps the start within the list.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(unit_seen_, all.size())), all.end()};
}

std::vector<std::string> DeployFixture::EngineCalls() {
  auto all = podman_->Calls();
  std::vector<std::string> out;
  for (size_t i = std::min(engine_seen_, all.size()); i < all.size(); ++i) {
    std::string c = all[i];
    // Cuts a long create call down to its container: one holding "--name web --rm" becomes "Create
    // web". Seven is the length of "--name " with its space.
    if (c.starts_with("Create create ")) {
      auto at = c.find("--name ");
      c = "Create " + c.substr(at + 7, c.find(' ', at + 7) - at - 7);
    }
    out.push_back(c);
  }
  return out;
}

// Only moves the marks; the fakes' own lists are not cleared.
void DeployFixture::Forget() {
  unit_seen_ = systemd_->Calls().size();
  engine_seen_ = podman_->Calls().size();
}

}  // namespace vennic::node
