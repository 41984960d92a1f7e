// Use in tests of budgets, provisioning and chat workspaces.
//
// Test support for budgets, provisioning and chat workspaces: a machine
// over the fakes whose btrfs makes subvolumes as directories, with the base
// of the current workspace image in place, short waits, and the fakes' call
// logs with the apps directory written as "APPS".
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/testing/fixture.h"
#include "workspace/recipe.h"

namespace vennic::node {

class ProvisionFixture : public MachineFixture {
 protected:
  void SetUp() override {
    btrfs_ = std::make_shared<btrfs::FakeBtrfs>(/*on_disk=*/true);
    Build({});
    machine_->TEST_SetBudgetTiming(Machine::BudgetTiming{
        .usage_interval = std::chrono::milliseconds(50),
        .destroy_limit = std::chrono::milliseconds(300),
        .destroy_pause = std::chrono::milliseconds(20),
        .teardown_limit = std::chrono::milliseconds(300),
        .teardown_pause = std::chrono::milliseconds(10),
        .now = nullptr,
    });
    const std::string base = machine_->TEST_Workspace().BasePath(workspace::ImageTag());
    std::filesystem::create_directories(base + "/usr");
    btrfs_->AddSubvolume(base, {});
  }

  // The text with every occurrence of the apps directory made "APPS".
  std::string Rel(std::string text) const {
    const std::string& dir = config_->apps_dir;
    for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "APPS");
    return text;
  }
  std::vector<std::string> BtrfsCalls() const {
    std::vector<std::string> out;
    for (auto& c : btrfs_->Calls()) out.push_back(Rel(c));
    return out;
  }
  // The account adapter's calls as "Op arg arg".
  std::vector<std::string> UserCalls() const {
    std::vector<std::string> out;
    for (const auto& c : users_->calls()) {
      std::string line = c.op;
      for (const auto& a : c.args) line += " " + a;
      out.push_back(Rel(line));
    }
    return out;
  }

  // A chat record with the uid control assigned; gives its identifier.
  std::string AddChat(const std::string& name, int64_t uid) {
    store::App a;
    a.name = name;
    a.kind = "chat";
    a.uid = uid;
    EXPECT_TRUE(store_->AddApp(&a).ok());
    return a.id;
  }

  api::ProvisionSpec Spec(const std::string& name, const std::string& id, int64_t port) const {
    api::ProvisionSpec s;
    s.id = id;
    s.name = name;
    s.port = port;
    s.url = "https://" + name + ".example.test";
    return s;
  }

  bool Exists(const std::string& path) const {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  }
};

}  // namespace vennic::node
