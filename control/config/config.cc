/*
 * Checks a loaded control plane configuration and works out the values derived from its keys.
 * Config::Validate runs its checks in a fixed order, stops at the first failure, and hands the
 * delegated entries and the alert settings to helpers in the unnamed namespace. The accessors
 * recompute their answer from the fields at each call and store nothing, so they follow any change
 * of the record. Fallbacks live in the accessors, not in the fields, so they also work on a record
 * that was not validated. Several build on one another: RedirectURL uses WebURL, which uses
 * WebHostnames and APIHostname, while Validate uses WelcomeOrigin and the SMTP and Slack switches.
 */
#include "control/config/config.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "base/fields.h"
#include "base/quote.h"
#include "base/url.h"
#include "control/config/text.h"
#include "http/outbound/cidr.h"

namespace vennic::control::config {

namespace {

constexpr int64_t kMinAdminTokenBytes = 16;
constexpr int64_t kDefaultChatLimit = 20;
constexpr Duration kDefaultSoftDeleteGrace = std::chrono::hours(72);
constexpr Duration kDefaultChatExpiryGrace = std::chrono::hours(14 * 24);

const RE2& HostnamePattern() {
  // Compiled once, on the first call, and never deleted, so it stays usable while other static
  // objects are destroyed at exit. Each label must begin and end with a letter or digit, so
  // "a-.com", "a..b" and a trailing dot are refused, as are ":" and "_".
  static const RE2* re = new RE2(
      "^[a-zA-Z0-9]([a-zA-Z0-9-]{0,62}[a-zA-Z0-9])?(\\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,62}[a-zA-Z0-9])?)*$");
  return *re;
}

bool NotBlank(std::string_view s) { return !TrimSpace(s).empty(); }

// The grace period of a key, or the fallback when it is blank or unusable.
Duration GraceOr(std::string_view text, Duration fallback) {
  std::string_view t = TrimSpace(text);
  if (t.empty()) return fallback;
  // Only a text that fails to parse gives way to the fallback; a period that parses to zero is
  // kept as zero.
  return ParseGracePeriod(t).value_or(fallback);
}

bool IsGoogleProvider(std::string_view name) {
  return name == "google-calendar" || name == "gmail" || name == "google-drive";
}

// The checks every delegated-capable entry shares.
Status CheckDelegatedSpec(const std::string& name, const DelegatedSpec& d, const std::string& client_id,
                          const std::string& client_secret, const std::string& label) {
  // Past this line a spec that is not delegated has an empty auth, so the last check below need
  // not look at auth again.
  if (!d.auth.empty() && !d.Delegated()) return Errorf("{}: auth must be {} or absent", name, Quote("delegated"));
  if (d.Delegated()) {
    if (!d.client_auth.empty() && d.client_auth != "client_secret_jwt" && d.client_auth != "client_secret_post") {
      return Errorf("{}: client-auth must be {} or {}", name, Quote("client_secret_jwt"), Quote("client_secret_post"));
    }
    if (TrimSpace(label).empty()) return Errorf("{}: a delegated entry needs a label", name);
    // The message names the entry and the missing keys but no value, which keeps the secret out of
    // error texts.
    if (client_id.empty() || client_secret.empty()) {
      return Errorf("{}: a delegated entry needs a client-id and a client-secret", name);
    }
    if (d.subject_token_type.empty()) return Errorf("{}: a delegated entry needs a subject-token-type", name);
    if (d.auto_grant && !d.auto_connect) return Errorf("{}: auto-grant needs auto-connect", name);
    return Ok();
  }
  // Without auth these keys would have no effect, so an entry with, say, auto-connect but no auth
  // is refused instead of being read as an ordinary one.
  if (d.auto_connect || d.auto_grant || !d.subject_token_type.empty() || !d.client_auth.empty()) {
    return Errorf("{}: auto-connect, auto-grant, subject-token-type and client-auth need auth: {}", name, "delegated");
  }
  return Ok();
}

Status CheckDelegatedEntries(const Config& c) {
  for (const auto& [name, e] : c.connection_clients) {
    VN_TRY(CheckDelegatedSpec(name, e, e.client_id, e.client_secret, e.label));
    // The endpoint rules below bind delegated entries only; an ordinary entry may leave out both
    // issuer and token-url.
    if (!e.Delegated()) continue;
    if (e.issuer.empty() && e.token_url.empty()) {
      return Errorf("{}: a delegated entry needs an issuer (or a token-url)", name);
    }
    // An issuer excludes both explicit endpoints. An auth-url beside a token-url passes, while an
    // auth-url alone has already failed the check above.
    if (!e.issuer.empty() && (!e.token_url.empty() || !e.auth_url.empty())) {
      return Errorf("{}: give an issuer or a token-url, not both", name);
    }
  }
  for (const auto& [name, e] : c.mcp_servers) {
    VN_TRY(CheckDelegatedSpec(name, e, e.client_id, e.client_secret, e.label));
    if (e.Delegated() && e.url.empty()) return Errorf("{}: a delegated MCP server needs its url", name);
  }
  return Ok();
}

// Takes the record by mutable reference because it fills in smtp defaults. Without an smtp host,
// the port, TLS mode and sender are neither filled in nor checked.
Status CheckAlerting(Config& c) {
  const bool smtp = c.SMTPEnabled();
  const bool slack = c.SlackEnabled();
  if (smtp) {
    if (c.smtp.port.empty()) c.smtp.port = "587";
    // Must come before the mode check below, which would refuse an empty mode.
    if (c.smtp.tls.empty()) c.smtp.tls = "starttls";
    if (c.smtp.tls != "tls" && c.smtp.tls != "starttls" && c.smtp.tls != "none") {
      return Errorf("invalid smtp tls mode {}, must be {}, {} or {}", Quote(c.smtp.tls), Quote("tls"),
                    Quote("starttls"), Quote("none"));
    }
    // Only the check trims the sender; the field keeps its spaces, so a reader of smtp.from has to
    // trim it again.
    if (!IsMailbox(TrimSpace(c.smtp.from))) {
      return Error::New("smtp from must be an email address, e.g. \"Vennic <alerts@example.com>\"");
    }
  }
  for (const auto& [name, d] : c.alerts.destinations) {
    if (d.type != "tuvo" && d.type != "email" && d.type != "slack") {
      return Errorf("alerts destination {} has unknown type {}, must be {}, {} or {}", Quote(name), Quote(d.type),
                    "tuvo", "slack", "email");
    }
    // A destination of type email or slack depends on a shared setting outside its own entry: the
    // smtp host or the alerts slack token. A "tuvo" destination needs neither.
    if (d.type == "email" && !smtp) {
      return Errorf("alerts destination {} is an email destination but no smtp: relay is configured", Quote(name));
    }
    if (d.type == "slack" && !slack) {
      return Errorf("alerts destination {} is a Slack destination but no alerts slack token is configured",
                    Quote(name));
    }
    if (TrimSpace(name).empty()) return Error::New("alerts destinations need a name");
  }
  // Defaults name kinds, not destinations: "email" passes as soon as a relay is configured, even
  // with no email destination listed, and "tuvo" is refused here.
  for (const auto& kind : c.alerts.defaults) {
    if (kind == "slack") {
      if (!slack) return Error::New("alerts defaults include slack but no alerts slack token is configured");
    } else if (kind == "email") {
      if (!smtp) return Error::New("alerts defaults include email but no smtp: relay is configured");
    } else {
      return Errorf("alerts defaults has unknown kind {}, must be {} or {}", Quote(kind), "slack", "email");
    }
  }
  return Ok();
}

}  // namespace

bool DelegatedSpec::Delegated() const { return auth == "delegated"; }

std::string DelegatedSpec::ClientAuthMethod() const { return client_auth.empty() ? "client_secret_jwt" : client_auth; }

bool OAuthClient::DescribesProvider() const { return NotBlank(label); }

namespace {

// R is deduced, so the same field list binds to a const or a mutable record, and io decides what
// happens to each field.
template <typename IO, typename R>
Status ScopeOptionFields(IO& io, R& o) {
  VN_TRY(io("key", o.key));
  VN_TRY(io("label", o.label));
  VN_TRY(io.Omit("help", o.help));
  VN_TRY(io("scopes", o.scopes));
  VN_TRY(io.Omit("default", o.is_default));
  return Ok();
}

}  // namespace

Json OAuthScopeOptionToJSON(const OAuthScopeOption& o) {
  return fields::Encode(o, [](auto& io, auto& r) { return ScopeOptionFields(io, r); });
}

Status Config::Validate() {
  if (base_domain.empty()) return Error::New("base-domain is required (e.g. apps.example.com)");
  if (admin_token.empty()) return Error::New("admin-token is required; generate one with e.g. openssl rand -hex 24");
  // The size is cast because the minimum is signed. The token is measured in bytes and untrimmed:
  // 15 bytes fail, 16 pass. The error gives the length, never the token.
  if (static_cast<int64_t>(admin_token.size()) < kMinAdminTokenBytes) {
    return Errorf("admin-token is too short ({} chars, minimum {}); generate one with e.g. openssl rand -hex 24",
                  admin_token.size(), kMinAdminTokenBytes);
  }
  if (tls != kTLSLetsEncrypt && tls != kTLSOff) {
    return Errorf("invalid tls mode {}, must be {} or {}", Quote(tls), Quote(kTLSLetsEncrypt), Quote(kTLSOff));
  }
  if (app_preview != kAppPreviewLive && app_preview != kAppPreviewScreenshot && app_preview != kAppPreviewOff) {
    return Errorf("invalid app-preview mode {}, must be {}, {} or {}", Quote(app_preview), Quote(kAppPreviewLive),
                  Quote(kAppPreviewScreenshot), Quote(kAppPreviewOff));
  }
  // A blank text passes, since SoftDeleteGrace then gives its default. Once this check has passed,
  // that fallback can only stand for a blank key, not for a mistyped one; chat-expiry below works
  // alike.
  if (std::string_view t = TrimSpace(soft_delete_duration); !t.empty() && !ParseGracePeriod(t)) {
    return Errorf("invalid soft-delete-duration {}: use a duration like 168h, a day count like 7d, or 0",
                  Quote(soft_delete_duration));
  }
  if (std::string_view t = TrimSpace(chat_expiry); !t.empty() && !ParseGracePeriod(t)) {
    return Errorf("invalid chat-expiry {}: use a duration like 720h, a day count like 30d, or 0", Quote(chat_expiry));
  }
  // WelcomeOrigin answers the empty text both for a missing and for an unusable URL, so the key
  // itself is tested first to tell the two apart.
  if (!welcome_url.empty() && WelcomeOrigin().empty()) {
    return Errorf("invalid welcome-url {}: must be an https:// URL", Quote(welcome_url));
  }
  VN_TRY(CheckDelegatedEntries(*this));
  if (chat_limit < 0) return Errorf("invalid chat-limit {}: must be 0 (default) or a positive number", chat_limit);
  if (app_preview_isolation != kAppPreviewIsolationStrict && app_preview_isolation != kAppPreviewIsolationOff) {
    return Errorf("invalid app-preview-isolation {}, must be {} or {}", Quote(app_preview_isolation),
                  Quote(kAppPreviewIsolationStrict), Quote(kAppPreviewIsolationOff));
  }
  // Parsed one by one so that the error can quote the entry at fault; the parsed ranges are not
  // kept.
  for (const auto& entry : app_preview_allow_cidrs) {
    auto r = outbound::ParseCIDR(entry);
    if (!r.ok()) return Wrapf(r.error(), "invalid app-preview-allow-cidrs entry {}", Quote(entry));
  }
  VN_TRY(outbound::ParseCIDRs(outbound_allow_private_cidrs));
  if (!dns_provider.empty() && dns_provider != "route53") {
    return Errorf("invalid dns-provider {}, only {} is supported", Quote(dns_provider), Quote("route53"));
  }
  // Runs last, so the smtp defaults are filled in only after the checks above have passed. A
  // failure inside it can still leave port and TLS mode filled in.
  return CheckAlerting(*this);
}

std::string Config::APIHostname() const { return api_host.empty() ? base_domain : api_host; }

std::vector<AlertDestinationSpec> Config::AlertDestinations() const {
  // std::map keeps its names in byte order.
  std::vector<AlertDestinationSpec> out;
  for (const auto& [name, d] : alerts.destinations) {
    AlertDestinationSpec s;
    s.name = name;
    s.provider = d.type;
    // Only the keys that belong to the type are copied, and they are set even when empty; a "to"
    // in a Slack entry is dropped. An unknown type, which Validate refuses, would give an empty
    // config.
    if (d.type == "tuvo") {
      s.config["server"] = d.server;
      s.config["topic"] = d.topic;
    } else if (d.type == "email") {
      s.config["to"] = d.to;
    } else if (d.type == "slack") {
      s.config["channel"] = d.channel;
    }
    s.min_severity = d.min_severity.empty() ? "warning" : d.min_severity;
    s.secret = std::string(TrimSpace(d.token));
    out.push_back(std::move(s));
  }
  return out;
}

bool Config::AssistantAvailable() const { return !anthropic_api_key.empty() || !claude_code_oauth_token.empty(); }

bool Config::AssistantEnabled() const { return !anthropic_api_key.empty(); }

std::vector<std::string> Config::CertNames() const { return {"*." + base_domain, base_domain}; }

Duration Config::ChatExpiryGrace() const { return GraceOr(chat_expiry, kDefaultChatExpiryGrace); }

// Zero means "use the default"; the comparison also covers a negative number in a record that was
// not validated.
int64_t Config::ChatLimitDefault() const { return chat_limit <= 0 ? kDefaultChatLimit : chat_limit; }

bool Config::ClaudeBackendEnabled() const { return !claude_code_oauth_token.empty(); }

std::pair<std::string, std::string> Config::ConnectionClient(std::string_view name) const {
  // The map's find takes a std::string, hence the copy of the name. Id and secret come from the
  // same source: an entry with an id but no secret returns the empty secret and is not completed
  // from the Google pair.
  if (auto it = connection_clients.find(std::string(name));
      it != connection_clients.end() && !it->second.client_id.empty()) {
    return {it->second.client_id, it->second.client_secret};
  }
  if (IsGoogleProvider(name)) return {google_client_id, google_client_secret};
  return {};
}

bool Config::DelegatedAutoGrant(std::string_view name) const {
  // A delegated connection settles the answer even when its flag is false. One that is not
  // delegated is passed over, so an MCP server of the same name can still decide.
  if (auto it = connection_clients.find(std::string(name)); it != connection_clients.end() && it->second.Delegated()) {
    return it->second.auto_grant;
  }
  if (auto it = mcp_servers.find(std::string(name)); it != mcp_servers.end() && it->second.Delegated()) {
    return it->second.auto_grant;
  }
  return false;
}

std::string Config::IconDir() const { return icons_dir.empty() ? "/etc/vennic/control/icons.d" : icons_dir; }

bool Config::IsAdminEmail(std::string_view address) const {
  std::string_view want = TrimSpace(address);
  // A blank address is nobody's, even when the list holds a blank entry.
  if (want.empty()) return false;
  return std::any_of(admin_emails.begin(), admin_emails.end(),
                     [&](const std::string& e) { return EqualFold(TrimSpace(e), want); });
}

bool Config::IsWebHostname(std::string_view host) const {
  auto names = WebHostnames();
  return std::find(names.begin(), names.end(), host) != names.end();
}

std::string Config::LogUnitName() const { return "vennic-control"; }

bool Config::LoginEnabled() const { return WebEnabled() || password_login; }

std::string Config::RedirectURL(std::string_view host) const { return WebURL(host) + "/auth/callback"; }

bool Config::SMTPEnabled() const { return NotBlank(smtp.host); }

std::string Config::SSHHostname() const { return ssh_host.empty() ? base_domain : ssh_host; }

bool Config::SlackEnabled() const { return NotBlank(alerts.slack.token); }

Duration Config::SoftDeleteGrace() const { return GraceOr(soft_delete_duration, kDefaultSoftDeleteGrace); }

bool Config::WebEnabled() const { return !google_client_id.empty() && !google_client_secret.empty(); }

std::vector<std::string> Config::WebHostnames() const {
  std::vector<std::string> names{APIHostname()};
  if (names[0] != base_domain) names.push_back(base_domain);
  return names;
}

std::string Config::WebURL(std::string_view host) const {
  const std::string scheme = tls == kTLSOff ? "http" : "https";
  return scheme + "://" + (IsWebHostname(host) ? std::string(host) : APIHostname());
}

std::string Config::WelcomeOrigin() const {
  auto parsed = boost::urls::parse_uri(welcome_url);
  if (!parsed) return "";
  const boost::urls::url_view& u = *parsed;
  std::string scheme = u.scheme();
  // The parser keeps the scheme's letter case, so it is lowered before the comparison. The
  // unsigned char parameter matters because std::tolower is undefined for negative values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "https" || !u.has_authority() || u.has_userinfo()) return "";
  // The host without brackets or port, percent-escapes decoded; an IPv6
  // literal fails the pattern.
  std::string host = u.host_address();
  if (!RE2::FullMatch(host, HostnamePattern())) return "";
  std::string origin = "https://" + host;
  if (u.has_port() && !u.port().empty()) origin += ":" + std::string(u.port());
  return origin;
}

// Let's Encrypt issues wildcard certificates only through a DNS challenge, which is why a DNS
// provider is required as well.
bool Config::WildcardTLS() const { return tls == kTLSLetsEncrypt && !dns_provider.empty(); }

}  // namespace vennic::control::config
