// Address ranges in CIDR notation ("10.0.0.0/8", "fd00::/8"): the private
// ranges that outbound traffic of apps may still reach.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vennic::outbound {

// One address range: the network address (host bits cleared) and the
// prefix length.
struct CIDR {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // the first 4 bytes for IPv4
  int bits = 0;

  // Canonical form: "10.0.0.0/8", "2001:db8::/32".
  std::string String() const;
  bool operator==(const CIDR&) const = default;
};

// Parses one range exactly as given (no trimming): an IPv4 or IPv6 address,
// "/" and a decimal prefix length that fits the family. Host bits in the
// address are allowed and cleared. Fails with "not an address range in
// CIDR notation".
Result<CIDR> ParseCIDR(std::string_view text);

// Parses every entry in order, each trimmed of surrounding white space;
// empty entries are skipped. Fails with
// "invalid outbound-allow-private-cidrs entry %q: <parse error>".
Result<std::vector<CIDR>> ParseCIDRs(const std::vector<std::string>& entries);

}  // namespace vennic::outbound
