// Use in tests of the machine that need a real btrfs under the apps directory.
//
// A machine whose apps directory lies on a real btrfs file system on a loop
// device (a private mount namespace of the test); every other adapter is a
// fake. Skips where the machine has no loop btrfs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "node/machine.h"
#include "store/store.h"
#include "system/btrfs/btrfs.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/runner.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "workspace/testing/btrfs.h"
#include "testsupport/tempdir.h"

namespace vennic::node {

class RealBtrfsMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    loop_ = workspace::LoopBtrfs::Make(&why);
    if (!loop_) GTEST_SKIP() << "no btrfs on a loop device: " << why;
    apps_ = loop_->Root() + "/apps";
    std::filesystem::create_directories(apps_);
    store_ = workspace::OpenStore(tmp_.path() + "/node.db");
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->data_dir = tmp_.path() + "/data";
    cfg->apps_dir = apps_;
    cfg->node_id = "local";
    Services s{btrfs_, std::make_shared<systemd::FakeSystemd>(), std::make_shared<podman::FakePodman>(),
               users_, std::make_shared<ssh::FakeService>(), std::make_shared<nftables::FakeService>(),
               std::make_shared<run::FakeRunner>()};
    MachineOptions options;
    options.probe_ipv6 = [] { return false; };
    machine_ = Machine::New(cfg, store_.get(), s, std::move(options));
  }

  void TearDown() override {
    machine_.reset();
    loop_.reset();
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<workspace::LoopBtrfs> loop_;
  std::string apps_;
  run::RootRunner runner_;
  std::shared_ptr<btrfs::Service> btrfs_ = std::make_shared<btrfs::Service>(runner_);
  std::shared_ptr<unixuser::FakeService> users_ = std::make_shared<unixuser::FakeService>();
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Machine> machine_;
};

}  // namespace vennic::node
