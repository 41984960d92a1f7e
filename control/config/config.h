// The control plane's configuration file ("/etc/vennic/control/control.yml"):
// every key it may hold, the defaults in force before the file is read, the
// loader, the validator and the values derived from the keys.
//
// The host tool's assistant runner loads the file for "data-dir" and
// "claude-code-oauth-token"; every other key is kept for the control plane
// as read. The file holds credentials ("admin-token", "session-key",
// "aws-secret-key", "google-client-secret", "anthropic-api-key",
// "claude-code-oauth-token", and "client-secret", "password" and "token" in
// the nested records): they have no default, stay in memory as read, and no
// error text of this package ever carries them. This package logs and
// prints nothing.
//
// A Config is a plain value: read it from as many threads as you like;
// Validate is the only member that changes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"

namespace vennic::control::config {

// "tls": "letsencrypt" or "off".
using TLSMode = std::string;
inline constexpr std::string_view kTLSLetsEncrypt = "letsencrypt";
inline constexpr std::string_view kTLSOff = "off";

// "app-preview": "live", "screenshot" or "off".
using AppPreviewMode = std::string;
inline constexpr std::string_view kAppPreviewLive = "live";
inline constexpr std::string_view kAppPreviewScreenshot = "screenshot";
inline constexpr std::string_view kAppPreviewOff = "off";

// "app-preview-isolation": "strict" or "off".
using AppPreviewIsolationMode = std::string;
inline constexpr std::string_view kAppPreviewIsolationStrict = "strict";
inline constexpr std::string_view kAppPreviewIsolationOff = "off";

// Delegation settings of a "connections" or "mcp-servers" entry; the keys
// stand at the entry's own level.
struct DelegatedSpec {
  std::string auth;                // "auth": empty or "delegated"
  std::string client_auth;         // "client-auth": empty, "client_secret_jwt" or "client_secret_post"
  std::string subject_token_type;  // "subject-token-type"
  bool auto_connect = false;       // "auto-connect"
  bool auto_grant = false;         // "auto-grant"

  // True when "auth" is exactly "delegated".
  bool Delegated() const;
  // "client-auth", or "client_secret_jwt" when it is empty.
  std::string ClientAuthMethod() const;
};

// One selectable group of scopes; the same names in YAML and JSON.
struct OAuthScopeOption {
  std::string key;
  std::string label;
  std::string help;
  std::vector<std::string> scopes;
  bool is_default = false;  // "default"
};

// JSON form: "key", "label", "help" (left out when empty), "scopes",
// "default" (left out when false).
Json OAuthScopeOptionToJSON(const OAuthScopeOption& o);

// One entry of "connections".
struct OAuthClient : DelegatedSpec {
  std::string client_id;      // "client-id"
  std::string client_secret;  // "client-secret"
  std::string label;
  std::vector<std::string> scopes;
  std::vector<OAuthScopeOption> scope_options;  // "scope-options"
  std::string issuer;
  std::string auth_url;    // "auth-url"
  std::string token_url;   // "token-url"
  std::string revoke_url;  // "revoke-url"
  std::string revoke_auth; // "revoke-auth"
  std::map<std::string, std::string> auth_params;  // "auth-params"
  bool long_lived_token = false;  // "long-lived-token"
  bool hybrid_token = false;      // "hybrid-token"
  std::string probe_url;          // "probe-url"
  bool user_token = false;        // "user-token"
  std::string help;
  std::string name_hint;          // "name-hint"
  std::string short_description;  // "short-description"
  std::string long_description;   // "long-description"
  std::optional<bool> allow_multiple;  // "allow-multiple"; absent is not false
  std::string icon;
  bool suggested = false;

  // True when the label, trimmed, is not empty.
  bool DescribesProvider() const;
};

// One entry of "mcp-servers".
struct MCPServer : DelegatedSpec {
  std::string label;
  std::string url;
  std::string help;
  std::string icon;
  bool suggested = false;
  std::string client_id;      // "client-id"
  std::string client_secret;  // "client-secret"
  std::vector<std::string> scopes;
};

// "smtp". The port is a text, not a number.
struct SMTPConfig {
  std::string host;
  std::string port;
  std::string user;
  std::string password;
  std::string from;
  std::string tls;
};

// One entry of "alerts"/"destinations".
struct AlertDestinationConfig {
  std::string type;  // "tuvo", "email" or "slack"
  std::string server;
  std::string topic;
  std::string channel;
  std::string to;
  std::string token;
  std::string min_severity;  // "min-severity"
};

// "alerts"/"slack".
struct AlertSlackConfig {
  std::string token;
};

// "alerts".
struct AlertsConfig {
  std::map<std::string, AlertDestinationConfig> destinations;
  AlertSlackConfig slack;
  std::vector<std::string> defaults;  // "email" or "slack"
};

// The resolved form of one alert destination; the file never holds it.
struct AlertDestinationSpec {
  std::string name;
  std::string provider;
  std::map<std::string, std::string> config;
  std::string secret;
  std::string min_severity;

  bool operator==(const AlertDestinationSpec&) const = default;
};

// The whole file. The member initialisers are the defaults set before the
// file is read; every other key starts empty, zero or false.
struct Config {
  std::string base_domain;                                  // "base-domain"
  std::string admin_token;                                  // "admin-token"
  std::string listen_http = ":80";                          // "listen-http"
  std::string listen_api;                                   // "listen-api"
  std::string socket_file = "/run/vennic/node/app/vennic.sock";  // "socket-file"
  std::string data_dir = "/var/lib/vennic";                 // "data-dir"
  std::string listen_metrics;                               // "listen-metrics"
  std::string apps_dir = "/var/lib/vennic/apps";            // "apps-dir"
  std::string api_host;                                     // "api-host"
  std::string ssh_host;                                     // "ssh-host"
  bool ssh_relay_enabled = false;                           // "ssh-relay"
  TLSMode tls = std::string(kTLSLetsEncrypt);               // "tls"
  std::string letsencrypt_email;                            // "letsencrypt-email"
  std::string dns_provider;                                 // "dns-provider": empty or "route53"
  std::string aws_region;                                   // "aws-region"
  std::string aws_access_key_id;                            // "aws-access-key-id"
  std::string aws_secret_key;                               // "aws-secret-key"
  std::string aws_hosted_zone_id;                           // "aws-hosted-zone-id"
  std::string google_client_id;                             // "google-client-id"
  std::string google_client_secret;                         // "google-client-secret"
  std::string info_prompt;                                  // "info-prompt"
  std::string default_assistant_model;                      // "default-assistant-model"
  std::map<std::string, OAuthClient> connection_clients;    // "connections"
  std::vector<std::string> outbound_allow_private_cidrs;    // "outbound-allow-private-cidrs"
  std::map<std::string, MCPServer> mcp_servers;             // "mcp-servers"
  std::string config_dir;                                   // never read from the file: the file's directory
  std::string icons_dir;                                    // "icons-dir"
  std::string welcome_url;                                  // "welcome-url"
  std::string session_key;                                  // "session-key"
  std::vector<std::string> admin_emails;                    // "admin-emails"
  std::string listen_cluster;                               // "listen-cluster"
  std::string cluster_cert_file;                            // "cluster-cert-file"
  std::string cluster_key_file;                             // "cluster-key-file"
  std::string cluster_ca_cert_file;                         // "cluster-ca-cert-file"
  AppPreviewMode app_preview = std::string(kAppPreviewLive);  // "app-preview"
  AppPreviewIsolationMode app_preview_isolation = std::string(kAppPreviewIsolationStrict);  // "app-preview-isolation"
  std::vector<std::string> app_preview_allow_cidrs;         // "app-preview-allow-cidrs"
  std::string soft_delete_duration;                         // "soft-delete-duration"
  int64_t chat_limit = 0;                                   // "chat-limit"
  std::string chat_expiry;                                  // "chat-expiry"
  std::string anthropic_api_key;                            // "anthropic-api-key"
  std::string claude_code_oauth_token;                      // "claude-code-oauth-token"
  bool password_login = false;                              // "password-login"
  SMTPConfig smtp;                                          // "smtp"
  AlertsConfig alerts;                                      // "alerts"

  // Checks the record; the first failing check is returned. With an smtp
  // host it also fills in an empty smtp port ("587") and TLS mode
  // ("starttls").
  Status Validate();

  // Derived values; none of them fails or changes the record.

  // "api-host", or "base-domain" when it is empty.
  std::string APIHostname() const;
  // The alert destinations sorted by name.
  std::vector<AlertDestinationSpec> AlertDestinations() const;
  // An Anthropic API key or a Claude Code OAuth token is set.
  bool AssistantAvailable() const;
  // An Anthropic API key is set.
  bool AssistantEnabled() const;
  // "*.<base-domain>" and "<base-domain>".
  std::vector<std::string> CertNames() const;
  // "chat-expiry"; 14 days when it is empty or does not parse.
  Duration ChatExpiryGrace() const;
  // "chat-limit", or 20 when it is 0 or less.
  int64_t ChatLimitDefault() const;
  // A Claude Code OAuth token is set.
  bool ClaudeBackendEnabled() const;
  // Client id and secret for a connection provider: its "connections" entry
  // when that has a client id, else the Google pair for "google-calendar",
  // "gmail" and "google-drive", else two empty texts.
  std::pair<std::string, std::string> ConnectionClient(std::string_view name) const;
  // The auto-grant flag of the delegated "connections" entry of that name,
  // else of the delegated "mcp-servers" entry, else false.
  bool DelegatedAutoGrant(std::string_view name) const;
  // "icons-dir", or "/etc/vennic/control/icons.d" when it is empty.
  std::string IconDir() const;
  // Some "admin-emails" entry equals the address, both trimmed, letter case
  // ignored (Unicode simple case folding). A blank address never matches.
  bool IsAdminEmail(std::string_view address) const;
  // The host is one of WebHostnames(), byte for byte.
  bool IsWebHostname(std::string_view host) const;
  // "vennic-control".
  std::string LogUnitName() const;
  // WebEnabled(), or else "password-login".
  bool LoginEnabled() const;
  // WebURL(host) followed by "/auth/callback".
  std::string RedirectURL(std::string_view host) const;
  // The smtp host, trimmed, is not empty.
  bool SMTPEnabled() const;
  // "ssh-host", or "base-domain" when it is empty.
  std::string SSHHostname() const;
  // The alerts slack token, trimmed, is not empty.
  bool SlackEnabled() const;
  // "soft-delete-duration"; 72 hours when it is empty or does not parse.
  Duration SoftDeleteGrace() const;
  // Both Google client id and secret are set.
  bool WebEnabled() const;
  // APIHostname(), then "base-domain" when the two differ.
  std::vector<std::string> WebHostnames() const;
  // "https://" (or "http://" when "tls" is "off") and the host when it is
  // one of WebHostnames(), else APIHostname(); no path, no trailing "/".
  std::string WebURL(std::string_view host) const;
  // "https://host[:port]" of "welcome-url", or the empty text when that is
  // not an https URL with a plain host name and no user information.
  std::string WelcomeOrigin() const;
  // "tls" is "letsencrypt" and a DNS provider is set.
  bool WildcardTLS() const;
};

// Reads and decodes the file at path into a new Config that starts from the
// defaults; keys the record does not define are ignored. A read failure is
// returned as the file system reports it ("open <path>: ..."); a decoding
// failure as "cannot parse config <path>: <where and why>". Never validates.
Result<Config> LoadConfig(const std::string& path);

}  // namespace vennic::control::config
