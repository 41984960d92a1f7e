// The node daemon's life: start-up in a fixed order (any failing step
// before the dial loop, except enabling simple quotas, ends it with its
// error), the background tasks and periodic loops, the loop that dials
// control and redials 2 seconds after every failed dial or lost link,
// SIGINT and SIGTERM, and what is closed on the way out. On every way out
// the loops, the start-up tasks and control's requests end before the
// machine is freed and the store closed, so nothing runs after Serve has
// returned.
//
// The fixed paths and the steps that change the host are gathered in
// DaemonHost, so that the start-up runs in a test against fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "node/config/config.h"
#include "node/machine.h"
#include "system/preflight/preflight.h"
#include "system/stats/stats.h"

namespace vennic::node {

// Where the daemon finds and changes the host. Every member has the real
// default; tests replace some.
struct DaemonHost {
  // The in-container tool that must exist.
  std::string app_tool = kAppToolPath;
  // The status socket's path.
  std::string status_socket = "/run/vennic/node/node.sock";
  // Where the host mounts its cgroups.
  std::string cgroup_root = "/sys/fs/cgroup";
  // The pre-flight checks (default: the real ones).
  std::shared_ptr<preflight::Interface> preflight;
  // The uid of an account, -1 when there is none (default: the passwd database).
  std::function<int64_t(const std::string&)> account_uid;
  // The host services over the root command runner (default: NewSystemServices).
  std::function<Result<Services>(const nodeconfig::Config&, const std::vector<int64_t>& forwarder_uids)>
      services;
  // What the machine is built with beside the configuration, store and
  // services (default: HostEngines and the daemon's timings).
  std::function<MachineOptions()> machine_options;
  // The private bind mount of the apps directory (default: the machine's).
  std::function<Status(Machine&, const std::string& dir)> mount_raw_view;
  // Host measurements for the metrics (default: the real ones).
  std::shared_ptr<stats::Interface> stats;
  // The wait between dials, and the limit of a TCP dial and of the TLS
  // handshake.
  Duration redial = std::chrono::seconds(2);
  Duration dial_timeout = std::chrono::seconds(10);
};

// The real engines: the screenshot engine (scratch directory "previews")
// and the assistant's sandbox runner (the in-container tool, the app
// socket, session logs under the data directory), both over the host's
// runner and the machine's identity lookup. The daemon's default.
Engines HostEngines();

// Runs the daemon with the configuration file at config_path until SIGINT
// or SIGTERM. The error of a failed start-up; none when asked to stop. The
// data directory's "node.lock" is held for the whole run: while another
// daemon holds it, the start-up stops right after the configuration.
Status Serve(const std::string& config_path, const std::string& version, DaemonHost host = {});

// Where the raw apps view is mounted: "apps-raw" in the directory two
// levels above the app socket.
std::string RawAppsViewDir(const std::string& socket_file);

}  // namespace vennic::node
