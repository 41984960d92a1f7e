// Use in tests above the systemd adapter that start no units.
//
// A systemd for tests of the layers above: units with an enabled flag and an
// active state, every call recorded, any operation made to fail on demand.
// Starting a unit makes it "active", stopping it "inactive"; a unit never
// seen is "inactive" and not enabled. Safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "system/run/testing/captured.h"
#include "system/systemd/systemd.h"

namespace vennic::systemd {

class FakeSystemd final : public Interface {
 public:
  struct Unit {
    bool enabled = false;
    std::string state = "inactive";  // as is-active prints it
  };

  // Every call as the operation's name and its arguments ("Start vennic-app@x").
  std::vector<std::string> Calls() const { return log_.Calls(); }
  void FailNext(const std::string& op, Error err) { log_.FailNext(op, std::move(err)); }

  void SetUnit(const std::string& name, Unit unit);
  Unit Get(const std::string& name) const;
  void SetStatusText(const std::string& name, std::string text);

  vennic::Status DisableNow(const std::string& unit) override;
  vennic::Status EnableNow(const std::string& unit) override;
  run::Output IsActive(Duration limit, const std::vector<std::string>& units) override;
  bool IsEnabled(const std::string& unit) override;
  run::Output ListUnits(const std::string& pattern) override;
  vennic::Status ResetFailed(const std::string& unit) override;
  vennic::Status Restart(const std::string& unit) override;
  vennic::Status Start(const std::string& unit) override;
  run::Output Status(const std::string& unit) override;
  vennic::Status Stop(const std::string& unit) override;

 private:
  vennic::Status Change(const std::string& op, const std::string& unit, int enabled,
                        const char* state);

  run::CallLog log_;
  mutable Mutex mu_;
  std::map<std::string, Unit> units_ GUARDED_BY(mu_);
  std::map<std::string, std::string> status_ GUARDED_BY(mu_);
};

}  // namespace vennic::systemd
