/*
 * Turns a YAML file into a Config and judges the result in two separate steps. LoadConfig reads
 * the text with a size cap, lets Decode write the known keys over a default record, then shortens
 * the control address and makes relative paths absolute. Validate is a second call on the loaded
 * record: its path checks refuse relative paths, so it relies on ResolvePaths having run. It also
 * rewrites the bind address, so it has to run before the record is shared.
 */
#include "node/config/config.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <filesystem>

#include "base/io.h"
#include "base/quote.h"
#include "system/nftables/nftables.h"

namespace vennic::nodeconfig {

namespace {

// Far above any real file; an endless one (a device) stops here.
constexpr size_t kMaxConfigBytes = 1 << 20;

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys(fmt::format("cannot read config file {}", path), errno);
  FdReader r(fd);
  auto text = ReadAllMax(r, kMaxConfigBytes);
  close(fd);
  if (!text.ok()) {
    // An error with an errno, such as EISDIR from reading a directory, is rebuilt from that
    // number, so it reads like a failed open and keeps its errno. Passing the size cap has no
    // errno and is wrapped instead.
    if (auto e = text.error().Errno()) return Error::Sys(fmt::format("cannot read config file {}", path), *e);
    return Wrapf(text.error(), "cannot read config file {}", path);
  }
  return text;
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "a single value";
    default:
      return "nothing";
  }
}

int Line(const YAML::Node& n) { return n.Mark().line + 1; }

// A text value; null keeps what *out holds.
Status DecodeText(const YAML::Node& v, std::string_view key, std::string* out) {
  if (v.IsNull()) return Ok();
  if (!v.IsScalar()) return Errorf("yaml: line {}: {} must be a text, not {}", Line(v), key, KindName(v));
  *out = v.Scalar();
  return Ok();
}

// A list of texts; null keeps what *out holds.
Status DecodeTexts(const YAML::Node& v, std::string_view key, std::vector<std::string>* out) {
  if (v.IsNull()) return Ok();
  if (!v.IsSequence()) {
    return Errorf("yaml: line {}: {} must be a list of texts, not {}", Line(v), key, KindName(v));
  }
  // Collected aside, so an entry of the wrong kind leaves *out as it was. An empty list, unlike
  // null, does replace it.
  std::vector<std::string> items;
  for (const auto& e : v) {
    // A null entry becomes an empty text instead of being dropped: [a, ~] gives "a" and "".
    if (e.IsNull()) {
      items.emplace_back();
      continue;
    }
    if (!e.IsScalar()) {
      return Errorf("yaml: line {}: the entries of {} must be texts, not {}", Line(e), key, KindName(e));
    }
    items.push_back(e.Scalar());
  }
  *out = std::move(items);
  return Ok();
}

// Looks up the keys of the mapping in two tables that pair key names with members of Config; a new
// key needs a row in one of them. A null root, as from an empty file, leaves the defaults. The
// first bad value ends the walk with earlier keys already written, so *c is not to be used after
// an error; LoadConfig drops it.
Status Decode(const YAML::Node& root, Config* c) {
  if (root.IsNull()) return Ok();
  if (!root.IsMap()) {
    return Errorf("yaml: line {}: the file must hold a mapping of keys, not {}", Line(root), KindName(root));
  }
  struct TextKey {
    const char* key;
    std::string Config::*field;
  };
  static const TextKey kTexts[] = {
      {"node-id", &Config::node_id},
      {"control-url", &Config::control_url},
      {"cluster-cert-file", &Config::cluster_cert_file},
      {"cluster-key-file", &Config::cluster_key_file},
      {"cluster-ca-cert-file", &Config::cluster_ca_cert_file},
      {"apps-bind-address", &Config::apps_bind_address},
      {"ssh-host", &Config::ssh_host},
      {"listen-metrics", &Config::listen_metrics},
      {"data-dir", &Config::data_dir},
      {"apps-dir", &Config::apps_dir},
      {"socket-file", &Config::socket_file},
  };
  struct ListKey {
    const char* key;
    std::vector<std::string> Config::*field;
  };
  static const ListKey kLists[] = {
      {"apps-allowed-addresses", &Config::apps_allowed_addresses},
      {"outbound-allow-private-cidrs", &Config::outbound_allow_private_cidrs},
  };
  for (auto it = root.begin(); it != root.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    for (const auto& t : kTexts) {
      if (key == t.key) VN_TRY(DecodeText(it->second, key, &(c->*t.field)));
    }
    for (const auto& l : kLists) {
      if (key == l.key) VN_TRY(DecodeTexts(it->second, key, &(c->*l.field)));
    }
  }
  return Ok();
}

// An absolute path without ".." elements or control characters: what may
// be handed to the host's tools and the file system as it stands.
bool SafePath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  // Read as unsigned, so the bytes of UTF-8 names, 0x80 and up, do not turn negative and fall
  // below 0x20.
  for (unsigned char ch : p) {
    if (ch < 0x20 || ch == 0x7f) return false;
  }
  size_t start = 0;
  // Compares whole elements: "/srv/..data" passes, "/a/.." does not. The last element has no slash
  // after it, so end becomes p.size() and start then moves past it, which ends the loop.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status CheckPath(std::string_view what, const std::string& value) {
  if (SafePath(value)) return Ok();
  return Errorf("{} must be an absolute path without \"..\" or control characters, not {}", what,
                Quote(value));
}

constexpr std::string_view kUnixPrefix = "unix:";

// A relative path of the file means one beside the file, whatever the
// daemon's working directory (systemd starts it in "/").
void Resolve(const std::filesystem::path& base, std::string* p) {
  // Empty stays empty, or Validate would see the base directory instead of a missing value. An
  // absolute path is not normalised, so a ".." in it is still there for CheckPath to refuse, while
  // one in a relative path is folded away: "../apps" beside /x/etc/node.yml becomes /x/apps.
  if (p->empty() || (*p)[0] == '/') return;
  *p = (base / *p).lexically_normal().string();
}

void ResolvePaths(const std::string& file, Config* c) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(file, ec).parent_path();
  // Without a base the paths stay as written, and CheckPath later refuses the relative ones.
  if (ec) return;
  for (std::string* p : {&c->data_dir, &c->apps_dir, &c->socket_file, &c->cluster_cert_file,
                         &c->cluster_key_file, &c->cluster_ca_cert_file}) {
    Resolve(base, p);
  }
  if (std::string_view(c->control_url).starts_with(kUnixPrefix)) {
    std::string socket = c->control_url.substr(kUnixPrefix.size());
    Resolve(base, &socket);
    c->control_url = std::string(kUnixPrefix) + socket;
  }
}

}  // namespace

std::string DialTarget(std::string_view control_url) {
  size_t pos = control_url.find("://");
  if (pos == std::string_view::npos) return std::string(control_url);
  std::string_view rest = control_url.substr(pos + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return std::string(rest);
}

Result<Config> LoadConfig(const std::string& path) {
  Config c;
  VN_ASSIGN_OR_RETURN(std::string text, ReadWholeFile(path));
  // YAML::Load throws on bad syntax, while Decode returns its errors; both come out with the same
  // prefix and a line number.
  try {
    YAML::Node root = YAML::Load(text);
    Status s = Decode(root, &c);
    if (!s.ok()) return Wrapf(s.error(), "cannot parse config file {}", path);
  } catch (const YAML::Exception& e) {
    return Errorf("cannot parse config file {}: yaml: line {}: {}", path, e.mark.line + 1, e.msg);
  }
  // Comes first because ResolvePaths looks for the "unix:" prefix in the reduced text.
  c.control_url = DialTarget(c.control_url);
  ResolvePaths(path, &c);
  return c;
}

Status Config::Validate() {
  if (control_url.empty()) {
    return Error::New("control-url is required: where this node dials control, e.g. 127.0.0.1:2930");
  }
  if (node_id.empty()) return Error::New("node-id is required");
  if (data_dir.empty() || apps_dir.empty() || socket_file.empty()) {
    return Error::New("data-dir, apps-dir and socket-file are required");
  }
  int certs = !cluster_cert_file.empty() + !cluster_key_file.empty() + !cluster_ca_cert_file.empty();
  if (certs != 0 && certs != 3) {
    return Error::New("cluster-cert-file, cluster-key-file and cluster-ca-cert-file must be set together");
  }
  // The size test keeps front() off an empty string. "[]" becomes empty and so counts as loopback
  // only, which is why this comes before the check for allowed addresses.
  if (apps_bind_address.size() >= 2 && apps_bind_address.front() == '[' && apps_bind_address.back() == ']') {
    apps_bind_address = apps_bind_address.substr(1, apps_bind_address.size() - 2);
  }
  if (!apps_bind_address.empty() && apps_allowed_addresses.empty()) {
    return Error::New("apps-bind-address requires apps-allowed-addresses: who may reach a published app port");
  }

  // The firewall adapter takes these into its script: check them the way
  // it does, so that a bad value stops the start rather than a later load.
  VN_ASSIGN_OR_RETURN(std::string table, nftables::TableName(node_id));
  nftables::Service::Config fw;
  fw.table = std::move(table);
  fw.bind_addr = apps_bind_address;
  fw.allow_from = apps_allowed_addresses;
  fw.allow_cidrs = outbound_allow_private_cidrs;
  VN_TRY(nftables::Service::New(std::move(fw)));

  VN_TRY(CheckPath("data-dir", data_dir));
  VN_TRY(CheckPath("apps-dir", apps_dir));
  VN_TRY(CheckPath("socket-file", socket_file));
  // CheckPath refuses an empty text, so unset certificate files have to be skipped.
  if (certs == 3) {
    VN_TRY(CheckPath("cluster-cert-file", cluster_cert_file));
    VN_TRY(CheckPath("cluster-key-file", cluster_key_file));
    VN_TRY(CheckPath("cluster-ca-cert-file", cluster_ca_cert_file));
  }
  if (std::string_view(control_url).starts_with(kUnixPrefix)) {
    VN_TRY(CheckPath("the socket of control-url", control_url.substr(kUnixPrefix.size())));
  }
  return Ok();
}

}  // namespace vennic::nodeconfig
