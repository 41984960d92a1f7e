// The node firewall: one nftables table of the node's own, rewritten whole
// on every Apply.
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
// packet walks, and its cost, do not grow with the apps.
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
// Service holds only its fixed fields and one lock: concurrent Apply calls
// each use their own script file, and load and keep one after the other,
// so the kept script is always the one the table holds.
#pragma once

#include <functional>
#include <memory>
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

  const Config& config() const { return config_; }

 private:
  Service(Config config, Host host)
      : config_(std::move(config)), host_(std::move(host)), load_mu_(std::make_shared<Mutex>()) {}
  Config config_;
  Host host_;
  // Held across one load and its keeping.
  std::shared_ptr<Mutex> load_mu_;
};

}  // namespace vennic::nftables
