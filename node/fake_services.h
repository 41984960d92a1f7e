// The machine's host adapters, every one a fake: for tests and benchmarks
// that build a Machine without touching the host.
#pragma once

#include <memory>

#include "node/machine.h"
#include "system/btrfs/fake_btrfs.h"
#include "system/nftables/nftables_fake.h"
#include "system/podman/fake_podman.h"
#include "system/run/fake_runner.h"
#include "system/ssh/ssh_fake.h"
#include "system/systemd/fake_systemd.h"
#include "system/unixuser/unixuser_fake.h"

namespace vennic::node::testing {

inline Services FakeServices() {
  Services s;
  s.Btrfs = std::make_shared<btrfs::FakeBtrfs>();
  s.Systemd = std::make_shared<systemd::FakeSystemd>();
  s.Container = std::make_shared<podman::FakePodman>();
  s.User = std::make_shared<unixuser::FakeService>();
  s.SSH = std::make_shared<ssh::FakeService>();
  s.Firewall = std::make_shared<nftables::FakeService>();
  s.Runner = std::make_shared<run::FakeRunner>();
  return s;
}

}  // namespace vennic::node::testing
