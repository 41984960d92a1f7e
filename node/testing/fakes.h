// Use in tests and benchmarks that build a Machine over fakes without a fixture.
//
// The machine's host adapters, every one a fake: for tests and benchmarks
// that build a Machine without touching the host.
#pragma once

#include <memory>

#include "node/machine.h"
#include "system/btrfs/testing/fake.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"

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
