/*
 * Builds an nft script that guards the published app ports and keeps apps away from private
 * networks, and loads it with the nft command. Service::New checks and normalizes the
 * configuration, so Render can put its values into the script as they are. Apply loads the whole
 * table and remembers what it loaded; Add and Remove go through Change, which compares the
 * remembered rules with the edited ones and sends only the set elements that differ. That memory
 * is shared state under a mutex, and it is dropped when a load fails, so a successful Apply must
 * come before any Add or Remove.
 */
#include "system/nftables/nftables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/confined.h"
#include "base/fd.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"

namespace vennic::nftables {

namespace {

// Ranges that apps may not reach unless a rule placed earlier accepts the packet.
constexpr const char* kPrivateV4 = "169.254.0.0/16, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 100.64.0.0/10";
constexpr const char* kPrivateV6 = "fc00::/7, fe80::/10";
constexpr const char* kProxyPorts = "80, 443";

struct Addr {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char b[16] = {};
};

// The colon decides the family. *out is written only on success, so callers can try another form
// after a failure.
bool ParseAddr(std::string_view s, Addr* out) {
  // A NUL must be refused here: inet_pton stops at it and would accept whatever follows.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return false;
  std::string text(s);
  Addr a;
  if (s.find(':') != std::string_view::npos) {
    if (inet_pton(AF_INET6, text.c_str(), a.b) != 1) return false;
    a.family = AF_INET6;
  } else {
    if (inet_pton(AF_INET, text.c_str(), a.b) != 1) return false;
    a.family = AF_INET;
  }
  *out = a;
  return true;
}

// Gives one spelling per address, "2001:DB8:0::1" becoming "2001:db8::1", so that texts can be
// compared. The buffer fits both families.
std::string Format(const Addr& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.family, a.b, buf, sizeof buf);
  return buf;
}

int MaxBits(const Addr& a) { return a.family == AF_INET ? 32 : 128; }

// "address/length" with a decimal length that fits the family.
bool ParsePrefix(std::string_view s, Addr* addr, int* bits) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  // *addr may be set even when the length then proves bad; use it only after true.
  if (!ParseAddr(s.substr(0, slash), addr)) return false;
  std::string_view len = s.substr(slash + 1);
  // Three digits at most, so n stays below 1000 and cannot overflow.
  if (len.empty() || len.size() > 3) return false;
  int n = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // "/08" is refused, while "/0" is fine.
  if (len.size() > 1 && len[0] == '0') return false;
  if (n > MaxBits(*addr)) return false;
  *bits = n;
  return true;
}

// An IPv4 address written in IPv6-mapped form becomes plain IPv4.
Addr Unmap(const Addr& a) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family != AF_INET6 || std::memcmp(a.b, kMapped, 12) != 0) return a;
  Addr v4;
  v4.family = AF_INET;
  std::memcpy(v4.b, a.b + 12, 4);
  return v4;
}

// Loopback, link-local (unicast and multicast), multicast or unspecified.
bool NotRoutable(const Addr& a) {
  if (a.family == AF_INET) {
    bool zero = a.b[0] == 0 && a.b[1] == 0 && a.b[2] == 0 && a.b[3] == 0;
    // The mask leaves the upper four bits, so 224 to 239 count as multicast.
    return zero || a.b[0] == 127 || (a.b[0] == 169 && a.b[1] == 254) || (a.b[0] & 0xf0) == 224;
  }
  static const unsigned char kZero[16] = {};
  bool zero = std::memcmp(a.b, kZero, 16) == 0;
  bool loopback = std::memcmp(a.b, kZero, 15) == 0 && a.b[15] == 1;
  // The top ten bits are compared, which covers fe80 to febf.
  bool link_local = a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;
  bool multicast = a.b[0] == 0xff;
  return zero || loopback || link_local || multicast;
}

// The name stands unquoted in each script line, so nothing that nft reads as syntax, such as a
// space, brace or semicolon, may pass.
bool ValidTable(std::string_view t) {
  if (t.empty() || t.size() > 255) return false;
  if (!std::isalpha(static_cast<unsigned char>(t[0]))) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

// Enough for texts that were parsed before, with or without a prefix length.
bool IsV6(const std::string& s) { return s.find(':') != std::string::npos; }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

void SplitFamilies(const std::vector<std::string>& in, std::vector<std::string>* v4, std::vector<std::string>* v6) {
  for (const auto& s : in) (IsV6(s) ? v6 : v4)->push_back(s);
}

// Run on each rule before any text is made, so a bad rule fails the call and not the nft load.
Status CheckRule(const Rule& r) {
  if (r.port < 1 || r.port > 65535) return Errorf("invalid port rule: port {} is not between 1 and 65535", r.port);
  if (r.uid < 0) return Errorf("invalid port rule for port {}: uid {} is negative", r.port, r.uid);
  return Ok();
}

// The elements of the named sets for these rules, each once, in list order.
struct Elements {
  std::vector<std::string> ports;   // kPortsSet
  std::vector<std::string> owners;  // kOwnersSet: "port . uid"
  std::vector<std::string> uids;    // kUidsSet
};

// A port whose entries name different uids has no owner: it admits none of
// them, as one drop line per entry would.
Elements ElementsOf(const std::vector<Rule>& rules) {
  // For 8080 with uid 1001, 8080 with 1002 and 9090 with 1001, the ports are 8080 and 9090, the
  // only owner is "9090 . 1001" and the uids are 1001 and 1002.
  Elements e;
  std::vector<int> ports;
  std::map<int, std::optional<int64_t>> owner;
  for (const auto& r : rules) {
    auto [it, fresh] = owner.try_emplace(r.port, r.uid);
    if (fresh) {
      ports.push_back(r.port);
    } else if (it->second != r.uid) {
      // An emptied owner differs from every later uid, so a port once in conflict stays without an
      // owner for the whole list.
      it->second.reset();
    }
    std::string u = std::to_string(r.uid);
    if (std::find(e.uids.begin(), e.uids.end(), u) == e.uids.end()) e.uids.push_back(std::move(u));
  }
  for (int p : ports) {
    e.ports.push_back(std::to_string(p));
    const auto& uid = owner[p];
    // Uid 0 needs no pair, because Render admits root at every port.
    if (uid && *uid > 0) e.owners.push_back(fmt::format("{} . {}", p, *uid));
  }
  return e;
}

// The items of a that b lacks, in a's order.
std::vector<std::string> Missing(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::set<std::string_view> in_b(b.begin(), b.end());
  std::vector<std::string> out;
  for (const auto& x : a) {
    if (!in_b.contains(x)) out.push_back(x);
  }
  return out;
}

}  // namespace

// Maps "node-1" to "vennic_node_1", since ValidTable takes no dash. The limit of 200 plus the
// prefix of 7 stays within its 255.
Result<std::string> TableName(std::string_view node_id) {
  if (node_id.empty() || node_id == "local") return std::string("vennic");
  bool ok = node_id.size() <= 200 && std::all_of(node_id.begin(), node_id.end(), [](char c) {
              return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
            });
  if (!ok) {
    return Errorf("invalid node-id {} for the firewall table: use letters, digits, \"-\", \"_\" and \".\" only",
                  Quote(node_id));
  }
  std::string table = "vennic_" + std::string(node_id);
  std::replace(table.begin(), table.end(), '-', '_');
  return table;
}

// Entries that cannot serve are left out silently instead of failing the load. Private addresses
// stay, as those are the ones that need an accept ahead of the drops.
std::vector<std::string> CleanProxyAddrs(const std::vector<std::string>& addrs) {
  std::vector<std::string> out;
  for (const auto& entry : addrs) {
    Addr a;
    int bits = 0;
    bool single = ParseAddr(entry, &a) || (ParsePrefix(entry, &a, &bits) && bits == MaxBits(a));
    if (!single) continue;
    a = Unmap(a);
    if (NotRoutable(a)) continue;
    std::string text = Format(a);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

Result<Service> Service::New(Config config) { return New(std::move(config), Host{}); }

// Rewrites each address in the form Format gives. This both checks it and ensures that only
// address characters reach the script.
Result<Service> Service::New(Config config, Host host) {
  if (!ValidTable(config.table)) return Errorf("invalid firewall table name {}", Quote(config.table));
  if (!config.bind_addr.empty()) {
    Addr a;
    if (!ParseAddr(config.bind_addr, &a)) {
      return Errorf("invalid apps-bind-address {}: not an IP address", Quote(config.bind_addr));
    }
    config.bind_addr = Format(a);
  }
  for (auto& entry : config.allow_from) {
    std::string_view e = TrimSpace(entry, " \t");
    Addr a;
    int bits = 0;
    if (ParseAddr(e, &a)) {
      entry = Format(a);
    } else if (ParsePrefix(e, &a, &bits)) {
      entry = Format(a) + "/" + std::to_string(bits);
    } else {
      return Errorf("invalid apps-allowed-addresses entry {}: not an IP address or an address range", Quote(entry));
    }
  }
  for (auto& entry : config.allow_cidrs) {
    std::string_view e = TrimSpace(entry, " \t");
    Addr a;
    int bits = 0;
    if (!ParsePrefix(e, &a, &bits)) {
      return Errorf("invalid outbound-allow-private-cidrs entry {}: not an address range in CIDR notation",
                    Quote(entry));
    }
    entry = Format(a) + "/" + std::to_string(bits);
  }
  // Without a function from the host, commands are really run.
  if (!host.execute) host.execute = run::Execute;
  return Service(std::move(config), std::move(host));
}

// Makes the script for a whole load. The order of the rules is their meaning: nft takes them from
// the top, and the first accept or drop ends the chain. The same input gives the same text, and
// nothing on the system is touched.
Result<std::string> Service::Render(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs,
                                    bool with_slice) const {
  for (const auto& r : rules) VN_TRY(CheckRule(r));
  const std::string& t = config_.table;
  std::string s;
  auto line = [&s](const std::string& text) {
    s += text;
    s += '\n';
  };
  // Adding a table that exists is no error, and it lets the flush succeed on the first load too.
  // nft applies a file as one transaction, so there is no moment without rules.
  line(fmt::format("add table inet {}", t));
  line(fmt::format("flush table inet {}", t));
  line(fmt::format("add chain inet {} output {{ type filter hook output priority filter ; policy accept ; }}", t));
  // The apps live in named sets, so one app's entries can be added or taken
  // out without reloading the table; a whole load empties them first.
  const Elements e = ElementsOf(rules);
  const std::pair<const char*, const char*> sets[] = {
      {kPortsSet, "inet_service"}, {kOwnersSet, "inet_service . uid"}, {kUidsSet, "uid"}};
  // The sets must be declared before the rules that name them. Flushing a table removes its rules
  // but not the elements of its sets, hence the second loop.
  for (const auto& [name, type] : sets) line(fmt::format("add set inet {} {} {{ type {} ; }}", t, name, type));
  for (const auto& [name, type] : sets) line(fmt::format("flush set inet {} {}", t, name));
  const std::pair<const char*, const std::vector<std::string>*> elements[] = {
      {kPortsSet, &e.ports}, {kOwnersSet, &e.owners}, {kUidsSet, &e.uids}};
  for (const auto& [name, items] : elements) {
    // nft does not accept an empty pair of braces, so an empty list gets no line.
    if (!items->empty()) line(fmt::format("add element inet {} {} {{ {} }}", t, name, Join(*items)));
  }
  // The loopback guard decides in set lookups, so a packet costs the same
  // whatever the number of apps: the published ports, the uids every port
  // admits (root, the forwarders) and the port . uid pairs of the owners.
  // It stays ahead of the established accept, as it holds for established
  // connections too. With no ports its set matches nothing.
  std::vector<std::string> anyone{"0"};
  // Root is already in the list, and zero, negative or repeated uids are skipped.
  for (int64_t f : config_.forwarder_uids) {
    std::string u = std::to_string(f);
    if (f > 0 && std::find(anyone.begin(), anyone.end(), u) == anyone.end()) anyone.push_back(u);
  }
  const std::string port_set = fmt::format("@{}", kPortsSet);
  // Both tests must hold for a drop. With port 8080 owned by 1001 and forwarder 990, uid 1001
  // passes by its pair and 0 and 990 by the list, while 1002 is dropped.
  const std::string admitted =
      fmt::format("meta skuid != {{ {} }} tcp dport . meta skuid != @{}", Join(anyone), kOwnersSet);
  line(fmt::format("add rule inet {} output ip daddr 127.0.0.0/8 tcp dport {} {} counter drop", t, port_set,
                   admitted));
  line(fmt::format("add rule inet {} output ip6 daddr ::1 tcp dport {} {} counter drop", t, port_set, admitted));
  // Lets an app answer a client in a private range; the drops below would otherwise stop the
  // reply.
  line(fmt::format("add rule inet {} output ct state established,related counter accept", t));

  std::vector<std::string> matchers;
  // nft looks up the cgroup path while it loads the script, so this line may appear only when the
  // slice exists.
  if (with_slice) matchers.push_back(fmt::format("socket cgroupv2 level 2 \"{}\"", kAppSlicePath));
  // An empty set matches no socket, as no matcher did.
  matchers.push_back(fmt::format("meta skuid @{}", kUidsSet));
  std::vector<std::string> proxy4, proxy6, allow4, allow6;
  SplitFamilies(CleanProxyAddrs(proxy_addrs), &proxy4, &proxy6);
  SplitFamilies(config_.allow_cidrs, &allow4, &allow6);
  // Each matcher gets the full series, accepts before drops: proxies on their ports, then the
  // allowed ranges, then the private ranges dropped. Other destinations fall through to the
  // chain's accept policy.
  for (const auto& m : matchers) {
    if (!proxy4.empty()) {
      line(fmt::format("add rule inet {} output {} ip daddr {{ {} }} tcp dport {{ {} }} counter accept", t, m,
                       Join(proxy4), kProxyPorts));
    }
    if (!proxy6.empty()) {
      line(fmt::format("add rule inet {} output {} ip6 daddr {{ {} }} tcp dport {{ {} }} counter accept", t, m,
                       Join(proxy6), kProxyPorts));
    }
    if (!allow4.empty()) line(fmt::format("add rule inet {} output {} ip daddr {{ {} }} counter accept", t, m, Join(allow4)));
    if (!allow6.empty()) line(fmt::format("add rule inet {} output {} ip6 daddr {{ {} }} counter accept", t, m, Join(allow6)));
    line(fmt::format("add rule inet {} output {} ip daddr {{ {} }} counter drop", t, m, kPrivateV4));
    line(fmt::format("add rule inet {} output {} ip6 daddr {{ {} }} counter drop", t, m, kPrivateV6));
  }

  // The input chain guards the published ports on the bind address. Allowed sources are accepted
  // first and the last line drops the rest, so an empty allow_from shuts out everyone.
  if (!config_.bind_addr.empty()) {
    line(fmt::format("add chain inet {} input {{ type filter hook input priority filter ; policy accept ; }}", t));
    std::vector<std::string> from4, from6;
    SplitFamilies(config_.allow_from, &from4, &from6);
    if (!from4.empty()) {
      line(fmt::format("add rule inet {} input ip saddr {{ {} }} tcp dport {} counter accept", t, Join(from4),
                       port_set));
    }
    if (!from6.empty()) {
      line(fmt::format("add rule inet {} input ip6 saddr {{ {} }} tcp dport {} counter accept", t, Join(from6),
                       port_set));
    }
    // The address follows the keyword of its own family, as nft would refuse a mix.
    line(fmt::format("add rule inet {} input {} daddr {} tcp dport {} counter drop", t,
                     IsV6(config_.bind_addr) ? "ip6" : "ip", config_.bind_addr, port_set));
  }
  return s;
}

// Any stat error counts as no slice, which leaves the uid matcher to do the work.
bool Service::SliceExists() const {
  struct stat st;
  return ::stat(host_.slice_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Loads the table from nothing but its arguments and the configuration. The slice is looked at
// once, so the script and the remembered flag agree.
Status Service::Apply(const std::vector<Rule>& rules, const std::vector<std::string>& proxy_addrs) {
  const bool with_slice = SliceExists();
  VN_ASSIGN_OR_RETURN(std::string script, Render(rules, proxy_addrs, with_slice));
  // Held during the nft run, so loads happen one at a time and state_->loaded matches the last of
  // them.
  MutexLock lock(state_->mu);
  Status st = Load(script, script);
  if (st.ok()) {
    state_->loaded = Loaded{rules, proxy_addrs, with_slice};
  } else {
    // After a failure Add and Remove refuse to work until an Apply succeeds.
    state_->loaded.reset();
  }
  return st;
}

// Adding a rule that is already there changes no set; it only joins the remembered list.
Status Service::Add(const Rule& rule) {
  VN_TRY(CheckRule(rule));
  return Change([&rule](std::vector<Rule>* rules) { rules->push_back(rule); });
}

// Takes out every rule of the port. A port without rules is not an error.
Status Service::Remove(int port) {
  return Change(
      [port](std::vector<Rule>* rules) { std::erase_if(*rules, [port](const Rule& r) { return r.port == port; }); });
}

// Edits a copy of the remembered rules, so a failure before the load leaves the memory as it was.
Status Service::Change(const std::function<void(std::vector<Rule>*)>& edit) {
  const bool with_slice = SliceExists();
  MutexLock lock(state_->mu);
  // Without a known state there is nothing to compare with, so the caller must use Apply first.
  if (!state_->loaded) return Error::New("the firewall table has no whole load of this process to change");
  Loaded& now = *state_->loaded;
  std::vector<Rule> rules = now.rules;
  edit(&rules);
  // Rendered even when a few elements will do, because Load keeps the whole script for the next
  // boot.
  VN_ASSIGN_OR_RETURN(std::string whole, Render(rules, now.proxy_addrs, with_slice));
  std::string script;
  if (with_slice != now.with_slice) {
    script = whole;  // the matchers change: only a whole load has them
  } else {
    // Comparing elements and not rules handles shared values: if two ports belong to uid 1001,
    // removing one leaves the uid in its set. Adding 8080 for 1002 beside 8080 for 1001 deletes
    // the pair "8080 . 1001" and adds only the uid 1002.
    const Elements before = ElementsOf(now.rules), after = ElementsOf(rules);
    const std::string& t = config_.table;
    const std::tuple<const char*, const std::vector<std::string>*, const std::vector<std::string>*> sets[] = {
        {kPortsSet, &before.ports, &after.ports},
        {kOwnersSet, &before.owners, &after.owners},
        {kUidsSet, &before.uids, &after.uids}};
    // One script, so nft changes every set or none.
    for (const auto& [name, old_items, new_items] : sets) {
      if (auto gone = Missing(*old_items, *new_items); !gone.empty()) {
        script += fmt::format("delete element inet {} {} {{ {} }}\n", t, name, Join(gone));
      }
    }
    for (const auto& [name, old_items, new_items] : sets) {
      if (auto fresh = Missing(*new_items, *old_items); !fresh.empty()) {
        script += fmt::format("add element inet {} {} {{ {} }}\n", t, name, Join(fresh));
      }
    }
  }
  // The sets already hold what the rules ask for, so nft is not run and the kept script still
  // fits.
  if (script.empty()) {
    now.rules = std::move(rules);
    return Ok();
  }
  Status st = Load(script, whole);
  if (st.ok()) {
    now.rules = std::move(rules);
    now.with_slice = with_slice;
  } else {
    // What the table holds is no longer known: the next change loads it whole.
    state_->loaded.reset();
  }
  return st;
}

// Runs `script` and, once nft has accepted it, keeps `whole`. The two differ for a small change,
// whose few lines could not rebuild the table at boot.
Status Service::Load(const std::string& script, const std::string& whole) {
  std::string dir = host_.temp_dir;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    dir = env && *env ? env : "/tmp";
  }
  std::string path = dir + "/vennic-nft-XXXXXX.conf";
  // The 5 is the length of ".conf", which follows the six X that the call replaces within path
  // itself. O_CLOEXEC keeps the descriptor out of the nft process.
  int fd = ::mkostemps(path.data(), 5, O_CLOEXEC);
  if (fd < 0) return Error::Sys("cannot create the firewall script in " + dir, errno);
  // Declared once the file exists, so each return below removes it.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};

  if (int err = WriteAll(fd, script)) {
    ::close(fd);
    return Error::Sys("cannot write the firewall script " + path, err);
  }
  // Closed before nft reads the file, and checked because a write error can show up only here.
  if (::close(fd) != 0) return Error::Sys("cannot write the firewall script " + path, errno);

  run::Command cmd;
  cmd.args = {"nft", "-f", path};
  // Both output streams are captured, so nft's own message gets into the error.
  cmd.capture = run::Capture::kCombined;
  run::Outcome out = host_.execute(cmd);
  if (!out.status.ok()) {
    return Error::WithCause(
        fmt::format("nft -f failed: {}: {}", out.status.error().message(), TrimSpace(out.combined)),
        out.status.error());
  }
  // No path to keep means no copy.
  if (host_.kept.empty()) return Ok();
  Status kept = [&]() -> Status {
    VN_ASSIGN_OR_RETURN(ConfinedDir dir, ConfinedDir::Open(DirOf(host_.kept)));
    // Replaced in one step, so a crash leaves the old script or the new one, not a part. Only the
    // owner may read it.
    return dir.WriteFileAtomic(BaseOf(host_.kept), whole, {.mode = 0600});
  }();
  // The rules are active, yet the answer is an error, so Apply and Change forget their state as
  // after a failed load.
  if (!kept.ok()) return Error::Wrap(kept.error(), "the rules are loaded, but not kept for the next boot");
  return Ok();
}

}  // namespace vennic::nftables
