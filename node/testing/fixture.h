// Use in tests of the machine that need no host: every adapter a fake.
//
// A machine over the adapter fakes, a store and an apps directory in a
// temporary directory.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "node/machine.h"
#include "store/store.h"
#include "system/btrfs/testing/fake.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::node {

// Marks name as tearing down, with the daemon's wait for it (its pause
// shortened), and clears the mark 50 milliseconds later from a thread of
// its own: long before the wait would run out.
class PassingTeardown {
 public:
  PassingTeardown(Machine& m, std::string name) : m_(m), name_(std::move(name)) {
    Machine::BudgetTiming timing;
    timing.teardown_pause = std::chrono::milliseconds(10);
    m_.TEST_SetBudgetTiming(timing);
    m_.TEST_SetTearingDown(name_, true);
    clearer_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      cleared = true;
      m_.TEST_SetTearingDown(name_, false);
    });
  }
  ~PassingTeardown() { clearer_.join(); }
  PassingTeardown(const PassingTeardown&) = delete;
  PassingTeardown& operator=(const PassingTeardown&) = delete;

  std::atomic<bool> cleared = false;

 private:
  Machine& m_;
  std::string name_;
  std::thread clearer_;
};

class MachineFixture : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }

  void Build(MachineOptions options) {
    machine_.reset();
    if (!store_) store_ = workspace::OpenStore(tmp_.path() + "/node.db");
    ASSERT_NE(store_, nullptr);
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->data_dir = tmp_.path() + "/data";
    cfg->apps_dir = tmp_.path() + "/apps";
    cfg->node_id = "local";
    std::filesystem::create_directories(cfg->apps_dir);
    config_ = cfg;
    Services s;
    s.Btrfs = btrfs_;
    s.Systemd = systemd_;
    s.Container = podman_;
    s.User = users_;
    s.SSH = ssh_;
    s.Firewall = firewall_;
    s.Runner = runner_;
    if (!options.probe_ipv6) options.probe_ipv6 = [] { return false; };
    machine_ = Machine::New(cfg, store_.get(), s, std::move(options));
  }

  // Adds an app row and gives its identifier.
  std::string AddApp(const std::string& name, bool powered_off = false) {
    store::App a;
    a.name = name;
    a.port = 10000 + static_cast<int64_t>(++ports_);
    EXPECT_TRUE(store_->AddApp(&a).ok());
    if (powered_off) {
      EXPECT_TRUE(store_->SetAppPoweredOff(name, true).ok());
    }
    std::filesystem::create_directories(config_->apps_dir + "/" + a.id);  // its subvolume
    return a.id;
  }

  std::string Home(const std::string& id) const {
    return config_->apps_dir + "/" + id + "/home/app";
  }

  // The port rules the firewall holds are those a whole reload from the
  // store and the accounts gives now (in any order: the table's sets have
  // none). Reloads them.
  void ExpectPortRulesAsAReloadGives() {
    auto sorted = [](std::vector<nftables::Rule> rules) {
      std::sort(rules.begin(), rules.end(),
                [](const auto& a, const auto& b) { return std::pair(a.port, a.uid) < std::pair(b.port, b.uid); });
      std::vector<std::string> out;
      for (const auto& r : rules) out.push_back(fmt::format("{} {}", r.port, r.uid));
      return out;
    };
    const auto held = sorted(firewall_->rules());
    const size_t loads = firewall_->calls().size();
    machine_->TEST_ReconcilePortRules();
    ASSERT_EQ(firewall_->calls().size(), loads + 1);
    EXPECT_EQ(held, sorted(firewall_->calls().back().rules));
  }

  void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

  // What the fakes and the apps directory hold of the app name, one fact a
  // line with the apps directory written as "APPS": its account, the
  // subvolumes and files under apps-dir, the budget groups with their caps
  // and members, the skeleton and keys asked for, the last port rules and
  // the store's snapshot rows. Two runs that end alike give the same text.
  std::string HostState(const std::string& name) const {
    const std::string& apps = config_->apps_dir;
    auto rel = [&](std::string text) {
      for (size_t at; (at = text.find(apps)) != std::string::npos;) text.replace(at, apps.size(), "APPS");
      return text;
    };
    std::string out;
    if (auto a = users_->Get(name)) out += fmt::format("account {} {} {}\n", rel(a->home), a->uid, a->gid);
    for (const auto& s : btrfs_->Subvolumes()) {
      auto sv = btrfs_->Get(s);
      out += fmt::format("subvolume {}{}\n", rel(s), sv && sv->read_only ? " ro" : "");
    }
    for (const auto& g : btrfs_->Groups()) {
      if (!g.starts_with("1/")) continue;  // a subvolume's own group is named by its id
      out += fmt::format("group {} cap {} members {}\n", g, btrfs_->Limit(g).value_or(-1),
                         btrfs_->Members(g).size());
    }
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(apps, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      paths.push_back(rel(it->path().string()));
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) out += "path " + p + "\n";
    for (const auto& [home, files] : users_->skeletons()) {
      for (const auto& [path, content] : files) out += "skeleton " + rel(home) + " " + path + "\n";
    }
    std::map<std::string, std::vector<std::string>> keys;  // the last written, by home
    for (const auto& c : ssh_->calls()) keys[rel(c.home)] = c.keys;
    for (const auto& [home, k] : keys) out += fmt::format("keys {} {}\n", home, fmt::join(k, " "));
    for (const auto& r : firewall_->rules()) out += fmt::format("rule port {} uid {}\n", r.port, r.uid);
    if (auto rows = store_->AllSnapshots(); rows.ok()) {
      for (const auto& r : *rows) out += "snapshot row " + r.app_name + " " + r.id + "\n";
    }
    return out;
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<const nodeconfig::Config> config_;
  std::shared_ptr<btrfs::FakeBtrfs> btrfs_ = std::make_shared<btrfs::FakeBtrfs>();
  std::shared_ptr<systemd::FakeSystemd> systemd_ = std::make_shared<systemd::FakeSystemd>();
  std::shared_ptr<podman::FakePodman> podman_ = std::make_shared<podman::FakePodman>();
  std::shared_ptr<unixuser::FakeService> users_ = std::make_shared<unixuser::FakeService>();
  std::shared_ptr<ssh::FakeService> ssh_ = std::make_shared<ssh::FakeService>();
  std::shared_ptr<nftables::FakeService> firewall_ = std::make_shared<nftables::FakeService>();
  std::shared_ptr<run::FakeRunner> runner_ = std::make_shared<run::FakeRunner>();
  std::unique_ptr<Machine> machine_;
  int ports_ = 0;
};

}  // namespace vennic::node
