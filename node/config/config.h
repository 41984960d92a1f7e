// The node configuration: one YAML file read once at start, validated once
// and then shared read-only by every part of the daemon. Nothing writes it.
//
// Keys are lower kebab case; a key the file does not set keeps its default
// and a key the record does not define is ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vennic::nodeconfig {

inline constexpr const char* kDefaultPath = "/etc/vennic/node/node.yml";

struct Config {
  // "node-id": the node's identity towards control, the name of its
  // firewall table and the status report.
  std::string node_id = "local";
  // "control-url": "unix:" and a socket path, or a host and port for TLS
  // over TCP. LoadConfig reduces it to its dial target.
  std::string control_url;
  // "cluster-cert-file", "cluster-key-file", "cluster-ca-cert-file": PEM
  // files of the node's client certificate, its key and the CAs control's
  // certificate must chain to. All three or none.
  std::string cluster_cert_file;
  std::string cluster_key_file;
  std::string cluster_ca_cert_file;
  // "apps-bind-address": where app ports are published; empty: loopback only.
  std::string apps_bind_address;
  // "ssh-host": the host name app owners use for SSH.
  std::string ssh_host;
  // "listen-metrics": TCP address of the metrics listener; empty: none.
  std::string listen_metrics;
  // "apps-allowed-addresses": sources that may reach a published app port.
  std::vector<std::string> apps_allowed_addresses;
  // "outbound-allow-private-cidrs": private ranges app containers may reach.
  std::vector<std::string> outbound_allow_private_cidrs;
  // "data-dir": the database, previews, the assistant's and the workspace
  // service's data.
  std::string data_dir = "/var/lib/vennic/node";
  // "apps-dir": the btrfs directory holding every app subvolume.
  std::string apps_dir = "/var/lib/vennic/node/apps";
  // "socket-file": the app socket on the host.
  std::string socket_file = "/run/vennic/node/app/vennic.sock";

  // The first failed check, in order:
  //  1. control-url set; 2. node-id set; 3. data-dir, apps-dir and
  //  socket-file set; 4. the three certificate files all set or none;
  //  5. (no check) a bracketed apps-bind-address loses its brackets;
  //  6. apps-bind-address needs apps-allowed-addresses;
  // then the forms of the values that reach the firewall script, host
  // commands and paths: the node id as a firewall table name, the bind
  // address as an IP address, each allowed source as an address or range,
  // each private range in CIDR notation, and every path (and the socket of
  // a "unix:" control address) absolute, without ".." and without control
  // characters.
  Status Validate();

  // The systemd unit of the daemon.
  std::string LogUnitName() const { return "vennic-node"; }

  bool operator==(const Config&) const = default;
};

// Reads the file at path over the defaults and reduces control-url to its
// dial target. Relative paths in the file (the directories, the socket,
// the certificate files, the socket of a "unix:" control address) are
// taken from the file's own directory and come back absolute. A file that
// cannot be read or decoded is an error; nothing is validated here.
Result<Config> LoadConfig(const std::string& path);

// What follows the first "://" (one trailing "/" dropped when something
// remains), or the whole text when it holds no "://".
std::string DialTarget(std::string_view control_url);

}  // namespace vennic::nodeconfig
