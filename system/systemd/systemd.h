// The systemd adapter: the systemctl commands through which the machine
// drives each app's unit (instances of the template "vennic-app@"). Unit
// names are always the caller's.
//
// Errors are the runner's ("<command> failed: <cause>: <output>"). Where an
// operation gives systemctl's output with its error, run::Output::text is both
// streams as printed and run::Output::out standard output alone: read state
// words and unit lines from `out`, so warnings cannot be taken for them.
//
// The service holds no state; concurrent calls run independent systemctl
// processes.
#pragma once

#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "system/run/runner.h"

namespace vennic::systemd {

// The template unit of app containers; an app's unit is this plus its id.
inline constexpr char kAppUnitPrefix[] = "vennic-app@";

class Interface {
 public:
  virtual ~Interface() = default;

  virtual vennic::Status DisableNow(const std::string& unit) = 0;
  virtual vennic::Status EnableNow(const std::string& unit) = 0;
  // One state word a line, in the order of units. systemctl fails unless
  // every unit is active, so the words come with an error then. A positive
  // limit kills a systemctl that takes longer; otherwise there is none.
  virtual run::Output IsActive(Duration limit, const std::vector<std::string>& units) = 0;
  // False only when systemctl answers exactly "disabled"; never fails.
  virtual bool IsEnabled(const std::string& unit) = 0;
  // One unit a line.
  virtual run::Output ListUnits(const std::string& pattern) = 0;
  virtual vennic::Status ResetFailed(const std::string& unit) = 0;
  virtual vennic::Status Restart(const std::string& unit) = 0;
  virtual vennic::Status Start(const std::string& unit) = 0;
  virtual run::Output Status(const std::string& unit) = 0;
  virtual vennic::Status Stop(const std::string& unit) = 0;
};

class Service final : public Interface {
 public:
  explicit Service(run::Runner& runner) : runner_(runner) {}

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
  vennic::Status Command(const run::Args& args);

  run::Runner& runner_;
};

}  // namespace vennic::systemd
