/*
 * Turns CIDR text into a fixed-size address plus prefix length, and back into canonical text.
 * Parsing splits at the slash, lets inet_pton judge the address, checks the length by hand and
 * clears the host bits. Because of that clearing, equal ranges compare equal however their host
 * bits were written.
 */
#include "http/outbound/cidr.h"

#include <arpa/inet.h>

#include "base/quote.h"
#include "base/strings.h"

namespace vennic::outbound {

namespace {

const Error& NotCIDR() {
  static const Error err = Error::New("not an address range in CIDR notation");
  return err;
}

}  // namespace

std::string CIDR::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf) == nullptr) return "";
  return std::string(buf) + "/" + std::to_string(bits);
}

Result<CIDR> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return NotCIDR();
  std::string_view address = text.substr(0, slash);
  std::string_view length = text.substr(slash + 1);
  // inet_pton wants a C string; an embedded NUL would cut it short.
  if (address.empty() || address.size() >= INET6_ADDRSTRLEN || address.find('\0') != std::string_view::npos) {
    return NotCIDR();
  }
  CIDR c;
  c.v6 = address.find(':') != std::string_view::npos;
  if (inet_pton(c.v6 ? AF_INET6 : AF_INET, std::string(address).c_str(), c.addr.data()) != 1) return NotCIDR();
  // Decimal digits only, no sign, no leading zero ("08" is not a length).
  if (length.empty() || length.size() > 3 || (length.size() > 1 && length[0] == '0')) return NotCIDR();
  int bits = 0;
  for (char ch : length) {
    if (ch < '0' || ch > '9') return NotCIDR();
    // At most three digits get here, so the value stays below 1000 and cannot overflow.
    bits = bits * 10 + (ch - '0');
  }
  const int max_bits = c.v6 ? 128 : 32;
  if (bits > max_bits) return NotCIDR();
  c.bits = bits;
  for (int i = 0; i < max_bits / 8; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    c.addr[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return c;
}

Result<std::vector<CIDR>> ParseCIDRs(const std::vector<std::string>& entries) {
  std::vector<CIDR> out;
  for (const auto& entry : entries) {
    std::string_view e = TrimSpace(entry);
    if (e.empty()) continue;
    auto c = ParseCIDR(e);
    // The first bad entry ends the parse, and the ranges collected so far are dropped.
    if (!c.ok()) return Wrapf(c.error(), "invalid outbound-allow-private-cidrs entry {}", Quote(e));
    out.push_back(*c);
  }
  return out;
}

}  // namespace vennic::outbound
