#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "control/config/config.h"
#include "testsupport/tempdir.h"

namespace vennic::control::config {
namespace {

using testsupport::TempDir;

// Writes a configuration file into dir (making its parents); its path.
std::string Write(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string p = dir.Join(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

const std::string kMinimal = "base-domain: apps.example.com\nadmin-token: 0123456789abcdef\n";

TEST(LoadConfig, MinimalFileGetsTheDefaults) {
  TempDir dir;
  auto c = LoadConfig(Write(dir, "control.yml", kMinimal));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->base_domain, "apps.example.com");
  EXPECT_EQ(c->admin_token, "0123456789abcdef");
  EXPECT_EQ(c->listen_http, ":80");
  EXPECT_EQ(c->socket_file, "/run/vennic/node/app/vennic.sock");
  EXPECT_EQ(c->data_dir, "/var/lib/vennic");
  EXPECT_EQ(c->apps_dir, "/var/lib/vennic/apps");
  EXPECT_EQ(c->tls, "letsencrypt");
  EXPECT_EQ(c->app_preview, "live");
  EXPECT_EQ(c->app_preview_isolation, "strict");
  EXPECT_EQ(c->config_dir, dir.path());
  // Every other key is empty.
  EXPECT_EQ(c->listen_api, "");
  EXPECT_EQ(c->chat_limit, 0);
  EXPECT_FALSE(c->password_login);
  EXPECT_TRUE(c->connection_clients.empty());
  EXPECT_TRUE(c->alerts.destinations.empty());
  EXPECT_EQ(c->smtp.port, "");
  EXPECT_EQ(c->smtp.tls, "");  // filled in only by Validate
  EXPECT_TRUE(c->Validate().ok());
}

TEST(LoadConfig, EmptyFileIsAllDefaults) {
  TempDir dir;
  auto c = LoadConfig(Write(dir, "control.yml", "# nothing here\n"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->data_dir, "/var/lib/vennic");
  EXPECT_EQ(c->claude_code_oauth_token, "");
}

TEST(LoadConfig, ReadsEveryKey) {
  auto loaded = LoadConfig("testdata/full.yml");
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const Config& c = *loaded;
  EXPECT_EQ(c.base_domain, "apps.example.com");
  EXPECT_EQ(c.admin_token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(c.listen_http, ":8080");
  EXPECT_EQ(c.listen_api, "127.0.0.1:8081");
  EXPECT_EQ(c.socket_file, "/run/other.sock");
  EXPECT_EQ(c.data_dir, "/srv/vennic");
  EXPECT_EQ(c.listen_metrics, "127.0.0.1:9100");
  EXPECT_EQ(c.apps_dir, "/srv/vennic/apps");
  EXPECT_EQ(c.api_host, "api.example.com");
  EXPECT_EQ(c.ssh_host, "ssh.example.com");
  EXPECT_TRUE(c.ssh_relay_enabled);
  EXPECT_EQ(c.tls, "off");
  EXPECT_EQ(c.letsencrypt_email, "ops@example.com");
  EXPECT_EQ(c.dns_provider, "route53");
  EXPECT_EQ(c.aws_region, "eu-west-1");
  EXPECT_EQ(c.aws_access_key_id, "AKIAEXAMPLE");
  EXPECT_EQ(c.aws_secret_key, "aws-secret");
  EXPECT_EQ(c.aws_hosted_zone_id, "Z123");
  EXPECT_EQ(c.google_client_id, "gid");
  EXPECT_EQ(c.google_client_secret, "gsecret");
  EXPECT_EQ(c.info_prompt, "Be brief.\n");
  EXPECT_EQ(c.default_assistant_model, "sonnet");

  ASSERT_EQ(c.connection_clients.size(), 1u);
  const OAuthClient& gh = c.connection_clients.at("github");
  EXPECT_EQ(gh.client_id, "ghid");
  EXPECT_EQ(gh.client_secret, "ghsecret");
  EXPECT_EQ(gh.auth, "delegated");
  EXPECT_EQ(gh.client_auth, "client_secret_post");
  EXPECT_EQ(gh.subject_token_type, "urn:ietf:params:oauth:token-type:id_token");
  EXPECT_TRUE(gh.auto_connect);
  EXPECT_TRUE(gh.auto_grant);
  EXPECT_EQ(gh.label, "GitHub");
  EXPECT_EQ(gh.scopes, (std::vector<std::string>{"repo", "read:user"}));
  ASSERT_EQ(gh.scope_options.size(), 1u);
  EXPECT_EQ(gh.scope_options[0].key, "write");
  EXPECT_EQ(gh.scope_options[0].label, "Write access");
  EXPECT_EQ(gh.scope_options[0].help, "Lets apps push");
  EXPECT_EQ(gh.scope_options[0].scopes, (std::vector<std::string>{"repo"}));
  EXPECT_TRUE(gh.scope_options[0].is_default);
  EXPECT_EQ(gh.issuer, "https://github.example.com");
  EXPECT_EQ(gh.auth_url, "https://github.example.com/auth");
  EXPECT_EQ(gh.token_url, "https://github.example.com/token");
  EXPECT_EQ(gh.revoke_url, "https://github.example.com/revoke");
  EXPECT_EQ(gh.revoke_auth, "basic");
  EXPECT_EQ(gh.auth_params, (std::map<std::string, std::string>{{"prompt", "consent"}, {"access_type", "offline"}}));
  EXPECT_TRUE(gh.long_lived_token);
  EXPECT_TRUE(gh.hybrid_token);
  EXPECT_EQ(gh.probe_url, "https://api.github.example.com/user");
  EXPECT_TRUE(gh.user_token);
  EXPECT_EQ(gh.help, "Connect your account");
  EXPECT_EQ(gh.name_hint, "work");
  EXPECT_EQ(gh.short_description, "Code hosting");
  EXPECT_EQ(gh.long_description, "Repositories and issues");
  EXPECT_EQ(gh.allow_multiple, std::optional<bool>(false));
  EXPECT_EQ(gh.icon, "github.svg");
  EXPECT_TRUE(gh.suggested);

  EXPECT_EQ(c.outbound_allow_private_cidrs, (std::vector<std::string>{"10.0.0.0/8", "fd00::/8"}));
  ASSERT_EQ(c.mcp_servers.size(), 1u);
  const MCPServer& docs = c.mcp_servers.at("docs");
  EXPECT_EQ(docs.label, "Docs");
  EXPECT_EQ(docs.url, "https://mcp.example.com");
  EXPECT_EQ(docs.help, "Search the docs");
  EXPECT_EQ(docs.icon, "docs.svg");
  EXPECT_TRUE(docs.suggested);
  EXPECT_EQ(docs.client_id, "mcpid");
  EXPECT_EQ(docs.client_secret, "mcpsecret");
  EXPECT_EQ(docs.scopes, (std::vector<std::string>{"read"}));
  EXPECT_EQ(docs.auth, "delegated");
  EXPECT_EQ(docs.client_auth, "client_secret_jwt");
  EXPECT_EQ(docs.subject_token_type, "urn:x");
  EXPECT_TRUE(docs.auto_connect);
  EXPECT_FALSE(docs.auto_grant);

  EXPECT_EQ(c.config_dir, "testdata");
  EXPECT_EQ(c.icons_dir, "/srv/icons");
  EXPECT_EQ(c.welcome_url, "https://www.example.com/welcome");
  EXPECT_EQ(c.session_key, "session-secret");
  EXPECT_EQ(c.admin_emails, (std::vector<std::string>{"root@example.com", "ops@example.com"}));
  EXPECT_EQ(c.listen_cluster, ":7443");
  EXPECT_EQ(c.cluster_cert_file, "/etc/vennic/control/cluster.crt");
  EXPECT_EQ(c.cluster_key_file, "/etc/vennic/control/cluster.key");
  EXPECT_EQ(c.cluster_ca_cert_file, "/etc/vennic/control/ca.crt");
  EXPECT_EQ(c.app_preview, "screenshot");
  EXPECT_EQ(c.app_preview_isolation, "off");
  EXPECT_EQ(c.app_preview_allow_cidrs, (std::vector<std::string>{"192.168.0.0/16"}));
  EXPECT_EQ(c.soft_delete_duration, "7d");
  EXPECT_EQ(c.chat_limit, 5);
  EXPECT_EQ(c.chat_expiry, "720h");
  EXPECT_EQ(c.anthropic_api_key, "sk-ant-secret");
  EXPECT_EQ(c.claude_code_oauth_token, "oauth-secret");
  EXPECT_TRUE(c.password_login);
  EXPECT_EQ(c.smtp.host, "smtp.example.com");
  EXPECT_EQ(c.smtp.port, "465");
  EXPECT_EQ(c.smtp.user, "mailer");
  EXPECT_EQ(c.smtp.password, "smtp-secret");
  EXPECT_EQ(c.smtp.from, "Vennic <alerts@example.com>");
  EXPECT_EQ(c.smtp.tls, "tls");
  ASSERT_EQ(c.alerts.destinations.size(), 1u);
  const AlertDestinationConfig& pager = c.alerts.destinations.at("pager");
  EXPECT_EQ(pager.type, "tuvo");
  EXPECT_EQ(pager.server, "https://tuvo.example.com");
  EXPECT_EQ(pager.topic, "ops");
  EXPECT_EQ(pager.channel, "#ops");
  EXPECT_EQ(pager.to, "ops@example.com");
  EXPECT_EQ(pager.token, "tuvo-secret");
  EXPECT_EQ(pager.min_severity, "critical");
  EXPECT_EQ(c.alerts.slack.token, "slack-secret");
  EXPECT_EQ(c.alerts.defaults, (std::vector<std::string>{"email", "slack"}));
}

TEST(LoadConfig, IgnoresUnknownKeysAndConfigDir) {
  TempDir dir;
  auto c = LoadConfig(Write(dir, "control.yml", kMinimal +
                                                   "ConfigDir: /elsewhere\n"
                                                   "config-dir: /elsewhere\n"
                                                   "future-key: {nested: [1, 2]}\n"
                                                   "[odd, key]: 1\n"
                                                   "smtp: {host: mail.example.com, retries: 3}\n"
                                                   "connections:\n  gmail: {client-id: id, colour: red}\n"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->config_dir, dir.path());
  EXPECT_EQ(c->smtp.host, "mail.example.com");
  EXPECT_EQ(c->connection_clients.at("gmail").client_id, "id");
}

TEST(LoadConfig, ConfigDirIsTheFilesDirectory) {
  TempDir dir;
  Write(dir, "sub/control.yml", kMinimal);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {dir.path() + "/sub/control.yml", dir.path() + "/sub"},
      {dir.path() + "//sub/./control.yml", dir.path() + "/sub"},
      {dir.path() + "/sub/../sub/control.yml", dir.path() + "/sub"},
  };
  for (const auto& c : cases) {
    auto r = LoadConfig(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->config_dir, c.want) << c.path;
  }
  // A bare file name lives in ".".
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir((dir.path() + "/sub").c_str()), 0);
  auto r = LoadConfig("control.yml");
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->config_dir, ".");
}

// How YAML's own rules meet the record's types.
TEST(LoadConfig, ScalarsAsTheFileWritesThem) {
  TempDir dir;
  auto c = LoadConfig(Write(dir, "control.yml",
                                "tls: off\n"                   // a text key keeps the word
                                "app-preview: ~\n"             // null: as if absent
                                "data-dir:\n"                  // null too
                                "listen-http: ''\n"            // an empty text replaces the default
                                "chat-limit: 010\n"            // decimal, not octal
                                "ssh-relay: yes\n"
                                "password-login: Off\n"
                                "admin-emails: ~\n"
                                "smtp: {port: 0587, from: 1.50}\n"
                                "connections: {x: {allow-multiple: true}, y: ~}\n"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->tls, "off");
  EXPECT_EQ(c->app_preview, "live");
  EXPECT_EQ(c->data_dir, "/var/lib/vennic");
  EXPECT_EQ(c->listen_http, "");
  EXPECT_EQ(c->chat_limit, 10);
  EXPECT_TRUE(c->ssh_relay_enabled);
  EXPECT_FALSE(c->password_login);
  EXPECT_TRUE(c->admin_emails.empty());
  EXPECT_EQ(c->smtp.port, "0587");
  EXPECT_EQ(c->smtp.from, "1.50");
  EXPECT_EQ(c->connection_clients.at("x").allow_multiple, std::optional<bool>(true));
  EXPECT_EQ(c->connection_clients.at("y").allow_multiple, std::nullopt);
  EXPECT_EQ(c->connection_clients.at("y").client_id, "");

  struct IntCase {
    std::string text;
    int64_t want;
  };
  const IntCase ints[] = {{"-3", -3}, {"+7", 7}, {"0x1F", 31}, {"0o17", 15}, {"!!int 4", 4},
                          {"9223372036854775807", 9223372036854775807}};
  for (const auto& ic : ints) {
    auto r = LoadConfig(Write(dir, "int.yml", "chat-limit: " + ic.text + "\n"));
    ASSERT_TRUE(r.ok()) << ic.text << ": " << r.error().message();
    EXPECT_EQ(r->chat_limit, ic.want) << ic.text;
  }
}

TEST(LoadConfig, MergeKeysBringInAnchoredMappings) {
  TempDir dir;
  auto c = LoadConfig(Write(dir, "control.yml",
                                "x-google: &google {client-id: shared, client-secret: s1, label: Google}\n"
                                "x-extra: &extra {label: Extra, icon: e.svg, client-id: other}\n"
                                "connections:\n"
                                "  gmail:\n"
                                "    <<: *google\n"
                                "    label: Gmail\n"
                                "  drive:\n"
                                "    <<: [*google, *extra]\n"
                                "smtp: &mail {host: mail.example.com, port: '25'}\n"
                                "alerts: {destinations: {ops: {<<: {type: email, to: a@example.com}, to: b@example.com}}}\n"));
  ASSERT_TRUE(c.ok()) << c.error().message();
  const auto& gmail = c->connection_clients.at("gmail");
  EXPECT_EQ(gmail.client_id, "shared");
  EXPECT_EQ(gmail.label, "Gmail");  // the mapping's own key wins
  const auto& drive = c->connection_clients.at("drive");
  EXPECT_EQ(drive.client_id, "shared");  // the earlier merged mapping wins
  EXPECT_EQ(drive.label, "Google");
  EXPECT_EQ(drive.icon, "e.svg");
  EXPECT_EQ(c->alerts.destinations.at("ops").type, "email");
  EXPECT_EQ(c->alerts.destinations.at("ops").to, "b@example.com");
  EXPECT_EQ(c->connection_clients.size(), 2u);
}

TEST(LoadConfig, Failures) {
  TempDir dir;
  struct Case {
    std::string name, text, error;  // error after "cannot parse config <path>: "
  };
  const Case cases[] = {
      {"syntax", "base-domain: [a,\nadmin-token: x\n", "line 3, column 1: end of sequence flow not found"},
      {"not a mapping", "- a\n- b\n", "line 1, column 1: the file must be a mapping, not a list"},
      {"scalar document", "hello\n", "line 1, column 1: the file must be a mapping, not a text"},
      {"integer text", "chat-limit: lots\n", "line 1, column 13: chat-limit must be an integer, not \"lots\""},
      {"quoted integer", "chat-limit: \"20\"\n", "line 1, column 13: chat-limit must be an integer, not \"20\""},
      {"fraction", "chat-limit: 2.5\n", "line 1, column 13: chat-limit must be an integer, not \"2.5\""},
      {"too big", "chat-limit: 9223372036854775808\n",
       "line 1, column 13: chat-limit must be an integer, not \"9223372036854775808\""},
      {"boolean", "ssh-relay: maybe\n", "line 1, column 12: ssh-relay must be true or false, not \"maybe\""},
      {"quoted boolean", "password-login: 'true'\n",
       "line 1, column 17: password-login must be true or false, not \"true\""},
      {"list for text", "base-domain: [a, b]\n", "line 1, column 14: base-domain must be a text, not a list"},
      {"text for list", "admin-emails: root@example.com\n",
       "line 1, column 15: admin-emails must be a list, not a text"},
      {"text for map", "connections: gmail\n", "line 1, column 14: connections must be a mapping, not a text"},
      {"list for record", "smtp: [a]\n", "line 1, column 7: smtp must be a mapping, not a list"},
      {"nested", "connections:\n  gmail:\n    scopes: {a: b}\n",
       "line 3, column 13: connections.gmail.scopes must be a list, not a mapping"},
      {"list item", "connections:\n  gh:\n    scope-options:\n      - key: a\n      - [x]\n",
       "line 5, column 9: connections.gh.scope-options[1] must be a mapping, not a list"},
      {"optional boolean", "connections: {gh: {allow-multiple: sometimes}}\n",
       "line 1, column 36: connections.gh.allow-multiple must be true or false, not \"sometimes\""},
      {"key twice", "tls: off\ntls: letsencrypt\n", "line 2, column 1: key \"tls\" is given twice"},
      {"nested key twice", "smtp:\n  host: a\n  host: b\n", "line 3, column 3: key \"host\" is given twice in smtp"},
      {"name twice", "mcp-servers:\n  docs: {}\n  docs: {}\n",
       "line 3, column 3: key \"docs\" is given twice in mcp-servers"},
      {"quote never closed", "admin-token: \"0123456789abcdef\nbase-domain: apps.example.com\n",
       "line 2, column 30: illegal EOF in scalar"},
      {"merge of a text", "smtp: {<<: mail}\n",
       "line 1, column 12: \"<<\" in smtp must merge a mapping or a list of mappings"},
      {"merge of a list of texts", "connections: {a: {<<: [x]}}\n",
       "line 1, column 23: \"<<\" in connections.a must merge a mapping or a list of mappings"},
      {"merged value checked", "b: &b {chat-limit: many}\n<<: *b\n",
       "line 1, column 20: chat-limit must be an integer, not \"many\""},
      {"not UTF-8", "base-domain: apps.example.com\ninfo-prompt: caf\xe9 \xEF\xBF\xBD\n",
       "line 2: the file is not valid UTF-8"},
      {"name not a text", "alerts:\n  destinations:\n    [a]: {type: tuvo}\n",
       "line 3, column 5: the names in alerts.destinations must be texts, not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Write(dir, "bad.yml", c.text);
    auto r = LoadConfig(path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "cannot parse config " + path + ": " + c.error) << c.name;
  }
}

TEST(LoadConfig, ReadFailuresComeAsTheFileSystemReportsThem) {
  TempDir dir;
  auto missing = LoadConfig(dir.path() + "/none.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.path() + "/none.yml: no such file or directory");
  EXPECT_EQ(missing.error().Errno(), ENOENT);

  auto directory = LoadConfig(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");

  // An endless file stops at 1 MiB.
  auto endless = LoadConfig("/dev/zero");
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().message(), "read /dev/zero: more than 1048576 bytes");
}

TEST(LoadConfig, ErrorsNeverShowSecrets) {
  TempDir dir;
  const std::string secret = "hunter2-very-secret";
  const std::string files[] = {
      "admin-token: [" + secret + "]\n",
      "session-key: {" + secret + ": 1}\n",
      "claude-code-oauth-token: \"" + secret + "\\q\"\n",  // bad escape inside the value
      "anthropic-api-key: \"" + secret + "\\uZZZZ\"\n",
      "smtp: {password: [" + secret + "]}\n",
      "alerts: {slack: {token: [" + secret + "]}}\n",
      "connections: {gh: {client-secret: {" + secret + ": x}}}\n",
      "aws-secret-key: \"" + secret + "\n",  // never closed
  };
  for (const auto& text : files) {
    auto r = LoadConfig(Write(dir, "secret.yml", text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().message().find("hunter2"), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace vennic::control::config
