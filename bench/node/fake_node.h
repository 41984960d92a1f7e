// A node for the benchmarks: the real machine and store, with the recording
// fakes of every host adapter, and n apps in the store whose subvolumes are
// there and whose accounts are not.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "node/machine.h"
#include "store/store.h"
#include "system/btrfs/testing/fake.h"
#include "system/nftables/testing/fake.h"
#include "system/podman/testing/fake.h"
#include "system/run/testing/fake.h"
#include "system/ssh/testing/fake.h"
#include "system/systemd/testing/fake.h"
#include "system/unixuser/testing/fake.h"
#include "workspace/names.h"

namespace vennic::bench {

// Sets up a throwaway node on a directory the caller picks, often one from TempRoot. The
// constructor wires fakes and store into the machine; callers then drive the machine and inspect
// the same fakes through the shared pointers kept here. A failed setup step prints its error and
// exits with status 1, without unwinding the stack, so the directory stays behind.
[[noreturn]] inline void DieNode(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

// A new directory for a node, in memory where the machine has /dev/shm.
inline std::string TempRoot(const std::string& name) {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string tmpl = base + "/" + name + ".XXXXXX";
  // mkdtemp writes the chosen suffix over the X's in tmpl's own buffer, so tmpl then names the new
  // directory.
  if (::mkdtemp(tmpl.data()) == nullptr) DieNode("mkdtemp");
  return tmpl;
}

struct FakeNode {
  std::string dir;
  std::unique_ptr<store::Store> store;
  std::shared_ptr<btrfs::FakeBtrfs> btrfs = std::make_shared<btrfs::FakeBtrfs>(/*on_disk=*/true);
  std::shared_ptr<systemd::FakeSystemd> systemd = std::make_shared<systemd::FakeSystemd>();
  std::shared_ptr<podman::FakePodman> podman = std::make_shared<podman::FakePodman>();
  std::shared_ptr<unixuser::FakeService> users = std::make_shared<unixuser::FakeService>();
  std::shared_ptr<nftables::FakeService> firewall = std::make_shared<nftables::FakeService>();
  std::unique_ptr<node::Machine> machine;
  std::vector<store::App> apps;  // as added, in order

  // Whatever root holds is deleted here and again in the destructor, so it must be a path given
  // over to this node. Nodes built one after another can share a root; two alive at once cannot.
  FakeNode(const std::string& root, int n) : dir(root) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/apps");
    auto s = store::NewStore(dir + "/node.db");
    if (!s.ok()) DieNode(s.error().message());
    store = std::move(*s);
    auto cfg = std::make_shared<nodeconfig::Config>();
    cfg->data_dir = dir + "/data";
    cfg->apps_dir = dir + "/apps";
    cfg->node_id = "local";
    node::Services sv;
    sv.Btrfs = btrfs;
    sv.Systemd = systemd;
    sv.Container = podman;
    sv.User = users;
    sv.SSH = std::make_shared<ssh::FakeService>();
    sv.Firewall = firewall;
    sv.Runner = std::make_shared<run::FakeRunner>();
    node::MachineOptions options;
    options.probe_ipv6 = [] { return false; };
    machine = node::Machine::New(cfg, store.get(), sv, std::move(options));
    for (int i = 0; i < n; ++i) {
      store::App a;
      // Twelve hex digits, distinct for each i: app 10 gets a0000000000a.
      a.id = fmt::format("{:012x}", 0xa00000000000ULL + static_cast<uint64_t>(i));
      a.name = fmt::format("app-{:04d}", i);
      // Ports stay within 65535 up to n = 55535.
      a.port = 10001 + i;
      a.uid = workspace::UIDFor(a.port);
      if (auto st = store->AddApp(&a); !st.ok()) DieNode(st.error().message());
      btrfs->AddSubvolume(cfg->apps_dir + "/" + a.id, {});
      // Copied after AddApp, which got a pointer to a, so the copy includes anything it filled in.
      apps.push_back(a);
    }
  }
  ~FakeNode() {
    // The machine holds a raw pointer to the store, so it goes first; the store goes before the
    // directory its database lies in.
    machine.reset();
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace vennic::bench
