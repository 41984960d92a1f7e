// Use in tests of deploys and what follows them on a machine over the fakes.
//
// A machine over the adapter fakes with apps ready to deploy: an account,
// a subvolume and a valid "vennic.yml" each, and no follow-up refreshes
// (which would add calls to the fakes' logs behind the test's back).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "node/testing/fixture.h"

namespace vennic::node {

class DeployFixture : public MachineFixture {
 protected:
  void SetUp() override {
    MachineFixture::SetUp();
    Build(Options());
  }

  static MachineOptions Options() {
    MachineOptions o;
    o.timing.followup_rounds = 0;
    return o;
  }

  ~DeployFixture() override;

  // An app with an account, a subvolume, a valid configuration and a port
  // that accepts connections (so a deploy's port wait ends at once); its
  // identifier.
  std::string Ready(const std::string& name, const std::string& kind = "",
                    bool powered_off = false);

  // Another machine over the same fakes, store and configuration, with the
  // services that change replaces.
  std::unique_ptr<Machine> MachineWith(const std::function<void(Services&)>& change);

  // Makes the engine answer, for the app's container, the configuration
  // label it was created with: from now on it matches the recipe.
  void Settle(const std::string& id);

  // The calls recorded by the fake systemd and by the fake podman since the
  // last Forget (a Create shortened to "Create <container>").
  std::vector<std::string> UnitCalls();
  std::vector<std::string> EngineCalls();
  void Forget();

  std::string Unit(const std::string& id) const { return "vennic-app@" + id; }
  std::string Container(const std::string& id) const { return "vennic-app-" + id; }

 private:
  int64_t Listen();

  std::vector<int> listeners_;
  size_t unit_seen_ = 0;
  size_t engine_seen_ = 0;
};

}  // namespace vennic::node
