// Decoding the YAML file into the records. yaml-cpp gives the document
// tree; this file maps it onto the records key by key:
//
//  - keys that a record does not define are ignored; a key given twice in
//    one mapping is refused (YAML itself forbids it);
//  - a text key takes any scalar exactly as written ("off", "0587", "1.50");
//  - integers are YAML 1.2 integers: decimal (leading zeros stay decimal),
//    "0x" hexadecimal or "0o" octal; booleans are true/false, also
//    yes/no/on/off, in lower, capitalised or upper case; both must be plain
//    (unquoted) scalars;
//  - a null value (nothing, "~" or "null") leaves the key as if absent;
//  - merge keys ("<<: *anchor") bring in the keys of another mapping.
//
// Error texts name the line, the column and the key path, and quote a value
// only for integer and boolean keys: credentials are texts and a text key
// never fails on its value, so no error carries a secret.
#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "base/io.h"
#include "base/path.h"
#include "base/quote.h"
#include "control/config/config.h"

namespace vennic::control::config {

namespace {

// ---- reading the file ----

// Far above any real file; an endless one (a device) stops here.
constexpr size_t kMaxConfigBytes = 1 << 20;

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open " + path, errno);
  FdReader reader(fd);
  auto data = ReadAllMax(reader, kMaxConfigBytes);
  ::close(fd);
  if (!data.ok()) {
    if (auto e = data.error().Errno()) return Error::Sys("read " + path, *e);
    return Wrapf(data.error(), "read {}", path);
  }
  return data;
}

// ---- errors ----

std::string Where(const YAML::Mark& m) {
  if (m.is_null()) return "";
  return fmt::format("line {}, column {}: ", m.line + 1, m.column + 1);
}

Error Fail(const YAML::Node& n, const std::string& path, std::string_view what) {
  return Error::New(Where(n.Mark()) + path + " " + std::string(what));
}

std::string KindOf(const YAML::Node& n) {
  if (n.IsSequence()) return "a list";
  if (n.IsMap()) return "a mapping";
  return "a text";
}

std::string Join(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Parser messages, cut before the offending character where yaml-cpp
// appends one, so that nothing of a value is shown.
std::string ParserMessage(const YAML::Exception& e) {
  std::string msg = e.msg;
  for (const char* prefix : {YAML::ErrorMsg::INVALID_ESCAPE, YAML::ErrorMsg::INVALID_UNICODE,
                             YAML::ErrorMsg::YAML_VERSION}) {
    std::string p = prefix;
    if (msg.rfind(p, 0) == 0) {
      while (!p.empty() && (p.back() == ' ' || p.back() == ':')) p.pop_back();
      msg = p;
    }
  }
  return Where(e.mark) + msg;
}

// ---- scalars ----

bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

bool ParseInt(const std::string& s, int64_t* out) {
  std::string_view v = s;
  bool neg = false;
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'o')) {
    base = v[1] == 'x' ? 16 : 8;
    v.remove_prefix(2);
  } else if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  // Accumulate negatively so that the smallest value fits.
  int64_t acc = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (d >= base) return false;
    if (acc < (std::numeric_limits<int64_t>::min() + d) / base) return false;
    acc = acc * base - d;
  }
  if (!neg) {
    if (acc == std::numeric_limits<int64_t>::min()) return false;
    acc = -acc;
  }
  *out = acc;
  return true;
}

bool ParseBool(const std::string& s, bool* out) {
  static const std::set<std::string> kTrue = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
  static const std::set<std::string> kFalse = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
  if (kTrue.count(s)) {
    *out = true;
    return true;
  }
  if (kFalse.count(s)) {
    *out = false;
    return true;
  }
  return false;
}

Status Decode(const YAML::Node& n, const std::string& path, std::string* out) {
  if (n.IsNull()) return Ok();
  if (!n.IsScalar()) return Fail(n, path, "must be a text, not " + KindOf(n));
  *out = n.Scalar();
  return Ok();
}

Status Decode(const YAML::Node& n, const std::string& path, int64_t* out) {
  if (n.IsNull()) return Ok();
  if (!n.IsScalar()) return Fail(n, path, "must be an integer, not " + KindOf(n));
  if ((!IsPlain(n) && n.Tag() != "tag:yaml.org,2002:int") || !ParseInt(n.Scalar(), out)) {
    return Fail(n, path, "must be an integer, not " + Quote(n.Scalar()));
  }
  return Ok();
}

Status Decode(const YAML::Node& n, const std::string& path, bool* out) {
  if (n.IsNull()) return Ok();
  if (!n.IsScalar()) return Fail(n, path, "must be true or false, not " + KindOf(n));
  if ((!IsPlain(n) && n.Tag() != "tag:yaml.org,2002:bool") || !ParseBool(n.Scalar(), out)) {
    return Fail(n, path, "must be true or false, not " + Quote(n.Scalar()));
  }
  return Ok();
}

Status Decode(const YAML::Node& n, const std::string& path, std::optional<bool>* out) {
  if (n.IsNull()) return Ok();
  bool v = false;
  VN_TRY(Decode(n, path, &v));
  *out = v;
  return Ok();
}

// ---- records ----
//
// Each record lists its keys with the member that holds them; the embedded
// delegation settings stand at the entry's own level.

template <typename F>
void Fields(DelegatedSpec& d, F&& f) {
  f("auth", d.auth);
  f("client-auth", d.client_auth);
  f("subject-token-type", d.subject_token_type);
  f("auto-connect", d.auto_connect);
  f("auto-grant", d.auto_grant);
}

template <typename F>
void Fields(OAuthScopeOption& o, F&& f) {
  f("key", o.key);
  f("label", o.label);
  f("help", o.help);
  f("scopes", o.scopes);
  f("default", o.is_default);
}

template <typename F>
void Fields(OAuthClient& c, F&& f) {
  f("client-id", c.client_id);
  f("client-secret", c.client_secret);
  Fields(static_cast<DelegatedSpec&>(c), f);
  f("label", c.label);
  f("scopes", c.scopes);
  f("scope-options", c.scope_options);
  f("issuer", c.issuer);
  f("auth-url", c.auth_url);
  f("token-url", c.token_url);
  f("revoke-url", c.revoke_url);
  f("revoke-auth", c.revoke_auth);
  f("auth-params", c.auth_params);
  f("long-lived-token", c.long_lived_token);
  f("hybrid-token", c.hybrid_token);
  f("probe-url", c.probe_url);
  f("user-token", c.user_token);
  f("help", c.help);
  f("name-hint", c.name_hint);
  f("short-description", c.short_description);
  f("long-description", c.long_description);
  f("allow-multiple", c.allow_multiple);
  f("icon", c.icon);
  f("suggested", c.suggested);
}

template <typename F>
void Fields(MCPServer& m, F&& f) {
  f("label", m.label);
  f("url", m.url);
  f("help", m.help);
  f("icon", m.icon);
  f("suggested", m.suggested);
  f("client-id", m.client_id);
  f("client-secret", m.client_secret);
  f("scopes", m.scopes);
  Fields(static_cast<DelegatedSpec&>(m), f);
}

template <typename F>
void Fields(SMTPConfig& s, F&& f) {
  f("host", s.host);
  f("port", s.port);
  f("user", s.user);
  f("password", s.password);
  f("from", s.from);
  f("tls", s.tls);
}

template <typename F>
void Fields(AlertDestinationConfig& d, F&& f) {
  f("type", d.type);
  f("server", d.server);
  f("topic", d.topic);
  f("channel", d.channel);
  f("to", d.to);
  f("token", d.token);
  f("min-severity", d.min_severity);
}

template <typename F>
void Fields(AlertSlackConfig& s, F&& f) {
  f("token", s.token);
}

template <typename F>
void Fields(AlertsConfig& a, F&& f) {
  f("destinations", a.destinations);
  f("slack", a.slack);
  f("defaults", a.defaults);
}

template <typename F>
void Fields(Config& c, F&& f) {
  f("base-domain", c.base_domain);
  f("admin-token", c.admin_token);
  f("listen-http", c.listen_http);
  f("listen-api", c.listen_api);
  f("socket-file", c.socket_file);
  f("data-dir", c.data_dir);
  f("listen-metrics", c.listen_metrics);
  f("apps-dir", c.apps_dir);
  f("api-host", c.api_host);
  f("ssh-host", c.ssh_host);
  f("ssh-relay", c.ssh_relay_enabled);
  f("tls", c.tls);
  f("letsencrypt-email", c.letsencrypt_email);
  f("dns-provider", c.dns_provider);
  f("aws-region", c.aws_region);
  f("aws-access-key-id", c.aws_access_key_id);
  f("aws-secret-key", c.aws_secret_key);
  f("aws-hosted-zone-id", c.aws_hosted_zone_id);
  f("google-client-id", c.google_client_id);
  f("google-client-secret", c.google_client_secret);
  f("info-prompt", c.info_prompt);
  f("default-assistant-model", c.default_assistant_model);
  f("connections", c.connection_clients);
  f("outbound-allow-private-cidrs", c.outbound_allow_private_cidrs);
  f("mcp-servers", c.mcp_servers);
  // config_dir is never read from the file.
  f("icons-dir", c.icons_dir);
  f("welcome-url", c.welcome_url);
  f("session-key", c.session_key);
  f("admin-emails", c.admin_emails);
  f("listen-cluster", c.listen_cluster);
  f("cluster-cert-file", c.cluster_cert_file);
  f("cluster-key-file", c.cluster_key_file);
  f("cluster-ca-cert-file", c.cluster_ca_cert_file);
  f("app-preview", c.app_preview);
  f("app-preview-isolation", c.app_preview_isolation);
  f("app-preview-allow-cidrs", c.app_preview_allow_cidrs);
  f("soft-delete-duration", c.soft_delete_duration);
  f("chat-limit", c.chat_limit);
  f("chat-expiry", c.chat_expiry);
  f("anthropic-api-key", c.anthropic_api_key);
  f("claude-code-oauth-token", c.claude_code_oauth_token);
  f("password-login", c.password_login);
  f("smtp", c.smtp);
  f("alerts", c.alerts);
}

template <typename T>
concept Record = requires(T& t) { Fields(t, [](std::string_view, auto&) {}); };

template <Record R>
Status Decode(const YAML::Node& n, const std::string& path, R* out);
template <typename T>
Status Decode(const YAML::Node& n, const std::string& path, std::vector<T>* out);
template <typename T>
Status Decode(const YAML::Node& n, const std::string& path, std::map<std::string, T>* out);

struct Entry {
  std::string key;
  YAML::Node value;
};

bool IsMergeKey(const YAML::Node& k) { return k.IsScalar() && k.Tag() == "?" && k.Scalar() == "<<"; }

// The entries of a mapping with scalar keys, none given twice; a null key
// reads as "". Keys that no record could match (lists, mappings) are left
// out, or refused where the keys are names. A merge key ("<<: *base" or
// "<<: [*a, *b]") brings in the keys of the mappings it names that the
// mapping does not give itself; of several, the earlier one wins.
Result<std::vector<Entry>> Entries(const YAML::Node& n, const std::string& path, bool names, int depth = 0) {
  const std::string where = path.empty() ? "the file" : path;
  if (!n.IsMap()) return Error::New(Where(n.Mark()) + where + " must be a mapping, not " + KindOf(n));
  if (depth > 16) return Error::New(Where(n.Mark()) + "merges nest too deep in " + where);
  std::vector<Entry> out;
  std::set<std::string> seen;
  std::vector<YAML::Node> merges;
  bool merge_given = false;
  for (auto it = n.begin(); it != n.end(); ++it) {
    // The iterator hands out a proxy: take copies of its nodes.
    const YAML::Node k = it->first;
    const YAML::Node v = it->second;
    if (IsMergeKey(k)) {
      if (merge_given) return Error::New(Where(k.Mark()) + "key \"<<\" is given twice in " + where);
      merge_given = true;
      bool ok = v.IsMap() || v.IsSequence();
      if (v.IsMap()) merges.push_back(v);
      for (size_t i = 0; v.IsSequence() && i < v.size(); ++i) {
        ok = ok && v[i].IsMap();
        merges.push_back(v[i]);
      }
      if (!ok) return Error::New(Where(v.Mark()) + "\"<<\" in " + where + " must merge a mapping or a list of mappings");
      continue;
    }
    if (!k.IsScalar() && !k.IsNull()) {
      if (!names) continue;
      return Error::New(Where(k.Mark()) + "the names in " + path + " must be texts, not " + KindOf(k));
    }
    std::string key = k.IsNull() ? "" : k.Scalar();
    if (!seen.insert(key).second) {
      return Error::New(Where(k.Mark()) + "key " + Quote(key) + " is given twice" +
                        (path.empty() ? "" : " in " + path));
    }
    out.push_back({std::move(key), v});
  }
  for (const auto& m : merges) {
    VN_ASSIGN_OR_RETURN(std::vector<Entry> merged, Entries(m, path, names, depth + 1));
    for (auto& e : merged) {
      if (seen.insert(e.key).second) out.push_back(std::move(e));
    }
  }
  return out;
}

template <Record R>
Status Decode(const YAML::Node& n, const std::string& path, R* out) {
  if (n.IsNull()) return Ok();
  VN_ASSIGN_OR_RETURN(std::vector<Entry> entries, Entries(n, path, false));
  for (const auto& e : entries) {
    Status st;
    Fields(*out, [&](std::string_view key, auto& member) {
      if (key == e.key && st.ok()) st = Decode(e.value, Join(path, e.key), &member);
    });
    VN_TRY(st);
  }
  return Ok();
}

template <typename T>
Status Decode(const YAML::Node& n, const std::string& path, std::vector<T>* out) {
  if (n.IsNull()) {
    out->clear();
    return Ok();
  }
  if (!n.IsSequence()) return Fail(n, path, "must be a list, not " + KindOf(n));
  std::vector<T> items;
  for (size_t i = 0; i < n.size(); ++i) {
    T item{};
    VN_TRY(Decode(n[i], fmt::format("{}[{}]", path, i), &item));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Ok();
}

template <typename T>
Status Decode(const YAML::Node& n, const std::string& path, std::map<std::string, T>* out) {
  if (n.IsNull()) {
    out->clear();
    return Ok();
  }
  VN_ASSIGN_OR_RETURN(std::vector<Entry> entries, Entries(n, path, true));
  std::map<std::string, T> items;
  for (const auto& e : entries) {
    T item{};
    VN_TRY(Decode(e.value, Join(path, e.key), &item));
    items.emplace(e.key, std::move(item));
  }
  *out = std::move(items);
  return Ok();
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  VN_ASSIGN_OR_RETURN(std::string data, ReadWholeFile(path));
  // Texts are UTF-8; yaml-cpp would pass other bytes through.
  if (ValidUTF8(data) != data) {
    size_t bad = 0;
    for (size_t len = 1; bad < data.size(); bad += len) {
      if (DecodeRune(data, bad, &len) == 0xFFFD && len == 1) break;  // a real U+FFFD takes 3 bytes
    }
    int64_t line = 1 + std::count(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(bad), '\n');
    return Errorf("cannot parse config {}: line {}: the file is not valid UTF-8", path, line);
  }
  Config c;
  try {
    YAML::Node doc = YAML::Load(data);
    // yaml-cpp takes a quoted scalar that is never closed, when line ends
    // follow it to the end of the file, as running to the end: the rest of
    // the file would silently become its value. Without the trailing line
    // ends it reports the missing quote; a sound document parses the same.
    size_t end = data.find_last_not_of(" \r\n");
    if (end != std::string::npos && end + 1 < data.size()) YAML::Load(data.substr(0, end + 1));
    if (Status st = Decode(doc, "", &c); !st.ok()) return Wrapf(st.error(), "cannot parse config {}", path);
  } catch (const YAML::Exception& e) {
    return Wrapf(Error::New(ParserMessage(e)), "cannot parse config {}", path);
  } catch (const std::exception& e) {
    return Errorf("cannot parse config {}: {}", path, e.what());
  }
  c.config_dir = DirOf(path);
  return c;
}

}  // namespace vennic::control::config
