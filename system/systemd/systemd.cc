/*
 * Turns each operation into one systemctl command line for the runner. Operations that change a
 * unit go through Command, which keeps only the status; queries use RunSplit, which also returns
 * what systemctl printed. IsActive is the one query that passes on a caller's limit.
 */
#include "system/systemd/systemd.h"

#include "base/strings.h"

namespace vennic::systemd {

vennic::Status Service::Command(const run::Args& args) { return runner_.Run(args).status; }

vennic::Status Service::EnableNow(const std::string& unit) {
  return Command({"systemctl", "enable", "--now", unit});
}

vennic::Status Service::DisableNow(const std::string& unit) {
  return Command({"systemctl", "disable", "--now", unit});
}

vennic::Status Service::Start(const std::string& unit) { return Command({"systemctl", "start", unit}); }

vennic::Status Service::Stop(const std::string& unit) { return Command({"systemctl", "stop", unit}); }

vennic::Status Service::Restart(const std::string& unit) {
  return Command({"systemctl", "restart", unit});
}

vennic::Status Service::ResetFailed(const std::string& unit) {
  return Command({"systemctl", "reset-failed", unit});
}

run::Output Service::Status(const std::string& unit) {
  return runner_.RunSplit(Duration::zero(), {"systemctl", "status", "--no-pager", unit});
}

run::Output Service::ListUnits(const std::string& pattern) {
  // The flags include inactive units and drop header, footer and tree marks, leaving lines that
  // can be parsed.
  return runner_.RunSplit(Duration::zero(),
                          {"systemctl", "list-units", pattern, "--all", "--no-legend", "--plain"});
}

run::Output Service::IsActive(Duration limit, const std::vector<std::string>& units) {
  run::Args args = {"systemctl", "is-active"};
  args.insert(args.end(), units.begin(), units.end());
  // RunSplit takes a limit of zero or less as none.
  return runner_.RunSplit(limit, args);
}

bool Service::IsEnabled(const std::string& unit) {
  run::Output o = runner_.RunSplit(Duration::zero(), {"systemctl", "is-enabled", unit});
  // The exit status is ignored, so a failed query counts as enabled. Trimming removes the newline
  // after the word.
  return TrimSpace(o.out) != "disabled";
}

}  // namespace vennic::systemd
