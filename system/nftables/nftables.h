// The node firewall: one nftables table of the node's own, rewritten whole
// on every Apply; between two Applies one app's entries can be added or
// taken out (Add, Remove) without reloading it.
//
//  - Only root, the app's own account and the local forwarders (the front
//    proxy's and control's accounts) may open connections to an app's port
//    over loopback.
//  - Traffic from app processes may reach the proxies on ports 80 and 443
//    and the configured private ranges, but no other private, link-local or
//    shared range; the public internet stays open.
//  - When apps are bound to a specific address, only the configured sources
//    may reach an app's port on it.
//
// The rules decide in set lookups (the published ports, the port . uid
// pairs of their owners, the app uids, the allowed sources), so the rules a
// packet walks, and its cost, do not grow with the apps. The sets that hold
// the apps are named sets of the table (kPortsSet, kOwnersSet, kUidsSet):
// an element update changes them in place, and leaves the table as a whole
// load of the same rules would.
//
// Everything written into the script is checked first: the table name, the
// bind address, the allowed sources and ranges when the service is made
// (New refuses anything that is not what it must be, with a message naming
// the configuration key), the port rules on every Apply. Proxy addresses
// from control are cleaned: entries that are not single, routable addresses
// are left out.
//
// The table does not outlive a reboot. With a kept path, every script that
// loaded is also kept there (replaced atomically, mode 0600): the one a
// boot loads before any app can start, whoever else is up by then.
//
// Service holds its fixed fields and, under one lock, the rules the table
// holds now: concurrent calls each use their own script file, and load and
// keep one after the other, so the kept script is always the one a whole
// load of the table's rules would write.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "system/run/process.h"

namespace vennic::nftables {

// The cgroup systemd makes for the units of the template "vennic-app@".
inline constexpr const char* kAppSliceDir = "/sys/fs/cgroup/system.slice/system-vennic\\x2dapp.slice";
// The same slice as the cgroupv2 matcher names it.
inline constexpr const char* kAppSlicePath = "system.slice/system-vennic\\x2dapp.slice";
// The table's named sets: the published ports, the port . uid pairs of their
// owners, the uids of the apps' accounts.
inline constexpr const char* kPortsSet = "app_ports";
inline constexpr const char* kOwnersSet = "port_owners";
inline constexpr const char* kUidsSet = "app_uids";

struct Rule {
  int port = 0;  // the app's port on the node
  int64_t uid = 0;  // the uid of the app's account
};

// The table's name for a node id: "vennic" for "" or "local", otherwise
// "vennic_" and the id with every "-" made "_". An id holding anything but
// letters, digits, "-", "_" and "." is refused.
Result<std::string> TableName(std::string_view node_id);

// The proxy addresses that can go into the script, in canonical form, in
// their order, without duplicates: single addresses (a /32 or /128 prefix
// counts as one), not loopback, link-local, multicast or unspecified.
std::vector<std::string> CleanProxyAddrs(const std::vector<std::string>& addrs);

class Interface {
 public:
  virtual ~Interface() = default;
  // Replaces the table's rules with those for these published ports
  // (in the caller's order) and proxy addresses.
  virtual Status Apply(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs) = 0;
  // Adds one published port to the rules the last Apply loaded, changing
  // only the table's set elements. Fails, leaving the table as it was or as
  // a whole load of the new rules would, when no Apply of this process has
  // loaded the table or nft refuses: the caller then Applies all the rules.
  virtual Status Add(const Rule& rule) = 0;
  // Takes every entry of this port out of the rules the table holds, the
  // same way; a port it does not hold changes nothing.
  virtual Status Remove(int port) = 0;
};

class Service : public Interface {
 public:
  struct Config {
    std::string table;                       // see TableName
    std::string bind_addr;                   // "apps-bind-address"; may be empty
    std::vector<std::string> allow_from;     // "apps-allowed-addresses"
    std::vector<int64_t> forwarder_uids;       // vennic-proxy's, vennic-control's; -1 when missing
    std::vector<std::string> allow_cidrs;    // "outbound-allow-private-cidrs"
  };
  // Where Apply looks, writes and what it runs; replaceable for tests.
  struct Host {
    std::string slice_dir = kAppSliceDir;
    std::string temp_dir;  // empty: $TMPDIR, else /tmp
    std::string kept;      // where a loaded script is kept; empty: nowhere
    std::function<run::Outcome(const run::Command&)> execute = run::Execute;
  };

  // Checks the configuration and keeps it in canonical form.
  static Result<Service> New(Config config);
  static Result<Service> New(Config config, Host host);

  // The script for these rules and proxies; with_slice adds the app slice's
  // cgroup matcher.
  Result<std::string> Render(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs,
                             bool with_slice) const;

  // Renders (with the slice matcher when the slice directory exists), writes
  // the script to a temporary "vennic-nft-*.conf" and loads it with
  // "nft -f"; the file is removed afterwards. A failed load reads
  // "nft -f failed: <cause>: <output>" and keeps nothing; a loaded script
  // that cannot be kept fails with why, the table loaded.
  Status Apply(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs) override;
  // Load only the elements that change (with "nft -f", as Apply does), and
  // keep the whole script of the new rules. When the slice directory came
  // or went since the last load, the table is loaded whole instead.
  Status Add(const Rule& rule) override;
  Status Remove(int port) override;

  const Config& config() const { return config_; }

 private:
  // What the table holds after a load of this service.
  struct Loaded {
    std::vector<Rule> rules;
    std::vector<std::string> proxy_addrs;
    bool with_slice = false;
  };
  struct State {
    // Held across one load and its keeping.
    Mutex mu;
    std::optional<Loaded> loaded GUARDED_BY(mu);  // nullopt: unknown
  };

  Service(Config config, Host host)
      : config_(std::move(config)), host_(std::move(host)), state_(std::make_shared<State>()) {}
  bool SliceExists() const;
  // Edits the rules the table holds and moves it to them, by elements
  // where it can.
  Status Change(const std::function<void(std::vector<Rule>*)>& edit) EXCLUDES(state_->mu);
  // Writes script to a temporary file, loads it, and keeps whole (the
  // script of the rules the table now holds).
  Status Load(const std::string& script, const std::string& whole) REQUIRES(state_->mu);

  Config config_;
  Host host_;
  std::shared_ptr<State> state_;
};

}  // namespace vennic::nftables
