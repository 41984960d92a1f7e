/*
 * Exercises configuration checking and the values derived from a configuration. One group writes
 * YAML text to a scratch file, runs it through LoadConfig and then Validate, and compares the
 * exact message, the acceptance, or the defaults that Validate writes back. The other group sets
 * the members of a Config directly and calls the accessors, so neither the loader nor Validate
 * runs and values that Validate would refuse can reach them. Most cases stand in tables whose rows
 * are independent of each other, while some tests build up one Config step by step, so the order
 * of their lines matters.
 */
#include "control/config/config.h"
#include "testsupport/tempdir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vennic::control::config {
namespace {

using std::chrono::hours;

// A file that passes every check; cases add to it.
const std::string kValid = "base-domain: apps.example.com\nadmin-token: 0123456789abcdef\n";

// Fixture for cases that go through a real file, so that the YAML rules of the loader (quoting,
// text keys, repeated keys) apply before any check does. One scratch directory serves all the
// cases of a test.
class ValidateTest : public ::testing::Test {
 protected:

  // Loads the text as a file and validates it.
  Status LoadAndValidate(const std::string& text, Config* out = nullptr) {
    // The path is the same on each call, so a later case replaces the text of the earlier one; the
    // truncating open leaves no tail behind when the new text is shorter.
    std::string path = dir_ + "/control.yml";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before LoadConfig opens it; a named stream would still hold the text in its buffer
    // at that point.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto c = LoadConfig(path);
    // The "load: " prefix keeps a parsing failure from passing for a validation message, since the
    // cases compare whole texts. On this path the caller's Config stays untouched.
    if (!c.ok()) return Errorf("load: {}", c.error().message());
    Status st = c->Validate();
    // Copied after Validate, because Validate writes defaults into the Config and the caller wants
    // to see them. The copy is made whether or not validation succeeded.
    if (out) *out = *c;
    return st;
  }

  testsupport::TempDir tmp_;
  // Must stay below tmp_: members are initialised in the order of their declaration, and this one
  // reads the path from tmp_.
  std::string dir_ = tmp_.path();
};

// Every check with its message, in the order the checks run. Where a case
// breaks two checks, the earlier one is reported.
TEST_F(ValidateTest, EveryMessageInOrder) {
  // The text is a complete file, and the error is the whole message, compared byte for byte.
  struct Case {
    std::string name, text, error;
  };
  // Many rows also break a check that comes later, which pins the order: "tls: on" with
  // "app-preview: never" must report tls, and the next row sets app-preview against
  // soft-delete-duration. Rows about a missing or short token spell out the file, as the loader
  // refuses a key given twice and kValid already holds both. Token length counts bytes: seven "é"
  // of two bytes each give 14. Connections are checked before MCP servers even where the file
  // lists them the other way round.
  const Case cases[] = {
      {"no base domain, short token, bad tls", "admin-token: short\ntls: ssl\n",
       "base-domain is required (e.g. apps.example.com)"},
      {"no admin token", "base-domain: apps.example.com\ntls: ssl\n",
       "admin-token is required; generate one with e.g. openssl rand -hex 24"},
      {"15-byte token", "base-domain: apps.example.com\nadmin-token: 0123456789abcde\ntls: ssl\n",
       "admin-token is too short (15 chars, minimum 16); generate one with e.g. openssl rand -hex 24"},
      {"token length in bytes", "base-domain: apps.example.com\nadmin-token: ééééééé\n",
       "admin-token is too short (14 chars, minimum 16); generate one with e.g. openssl rand -hex 24"},
      {"tls", kValid + "tls: on\napp-preview: never\n", "invalid tls mode \"on\", must be \"letsencrypt\" or \"off\""},
      {"tls letter case", kValid + "tls: Off\n", "invalid tls mode \"Off\", must be \"letsencrypt\" or \"off\""},
      {"tls empty", kValid + "tls: ''\n", "invalid tls mode \"\", must be \"letsencrypt\" or \"off\""},
      {"app-preview", kValid + "app-preview: never\nsoft-delete-duration: 7\n",
       "invalid app-preview mode \"never\", must be \"live\", \"screenshot\" or \"off\""},
      {"soft-delete bare number", kValid + "soft-delete-duration: 7\nchat-expiry: 30\n",
       "invalid soft-delete-duration \"7\": use a duration like 168h, a day count like 7d, or 0"},
      {"soft-delete fraction of days", kValid + "soft-delete-duration: 1.5d\n",
       "invalid soft-delete-duration \"1.5d\": use a duration like 168h, a day count like 7d, or 0"},
      {"soft-delete as written", kValid + "soft-delete-duration: ' 5x '\n",
       "invalid soft-delete-duration \" 5x \": use a duration like 168h, a day count like 7d, or 0"},
      {"chat-expiry", kValid + "chat-expiry: 30\nwelcome-url: http://example.com\n",
       "invalid chat-expiry \"30\": use a duration like 720h, a day count like 30d, or 0"},
      {"welcome-url http", kValid + "welcome-url: http://example.com\nconnections: {x: {auth: oauth}}\n",
       "invalid welcome-url \"http://example.com\": must be an https:// URL"},
      {"welcome-url user info", kValid + "welcome-url: https://me@example.com/\n",
       "invalid welcome-url \"https://me@example.com/\": must be an https:// URL"},
      {"welcome-url IPv6", kValid + "welcome-url: https://[2001:db8::1]/\n",
       "invalid welcome-url \"https://[2001:db8::1]/\": must be an https:// URL"},
      {"welcome-url no host", kValid + "welcome-url: https:///path\n",
       "invalid welcome-url \"https:///path\": must be an https:// URL"},
      {"connection auth", kValid + "connections: {x: {auth: oauth}}\nchat-limit: -1\n",
       "x: auth must be \"delegated\" or absent"},
      {"client-auth", kValid + "connections: {x: {auth: delegated, client-auth: basic}}\n",
       "x: client-auth must be \"client_secret_jwt\" or \"client_secret_post\""},
      {"label", kValid + "connections: {x: {auth: delegated, label: '  ', client-id: i, client-secret: s}}\n",
       "x: a delegated entry needs a label"},
      {"client secret", kValid + "connections: {x: {auth: delegated, label: X, client-id: i}}\n",
       "x: a delegated entry needs a client-id and a client-secret"},
      {"subject token type", kValid + "connections: {x: {auth: delegated, label: X, client-id: i, client-secret: s}}\n",
       "x: a delegated entry needs a subject-token-type"},
      {"auto-grant without auto-connect",
       kValid + "connections: {x: {auth: delegated, label: X, client-id: i, client-secret: s, "
                "subject-token-type: t, auto-grant: true}}\n",
       "x: auto-grant needs auto-connect"},
      {"issuer or token-url",
       kValid + "connections: {x: {auth: delegated, label: X, client-id: i, client-secret: s, subject-token-type: t}}\n",
       "x: a delegated entry needs an issuer (or a token-url)"},
      {"issuer and auth-url",
       kValid + "connections: {x: {auth: delegated, label: X, client-id: i, client-secret: s, subject-token-type: t, "
                "issuer: 'https://id.example.com', auth-url: 'https://id.example.com/auth'}}\n",
       "x: give an issuer or a token-url, not both"},
      {"issuer and token-url",
       kValid + "connections: {x: {auth: delegated, label: X, client-id: i, client-secret: s, subject-token-type: t, "
                "issuer: 'https://id.example.com', token-url: 'https://id.example.com/token'}}\n",
       "x: give an issuer or a token-url, not both"},
      {"settings without auth", kValid + "connections: {x: {auto-grant: true}}\n",
       "x: auto-connect, auto-grant, subject-token-type and client-auth need auth: delegated"},
      {"client-auth without auth", kValid + "mcp-servers: {docs: {client-auth: client_secret_jwt}}\n",
       "docs: auto-connect, auto-grant, subject-token-type and client-auth need auth: delegated"},
      {"auth letter case", kValid + "mcp-servers: {docs: {auth: Delegated}}\n",
       "docs: auth must be \"delegated\" or absent"},
      {"connections before mcp servers",
       kValid + "mcp-servers: {a: {auth: x}}\nconnections: {z: {auto-connect: true}}\n",
       "z: auto-connect, auto-grant, subject-token-type and client-auth need auth: delegated"},
      {"mcp url",
       kValid + "mcp-servers: {docs: {auth: delegated, label: Docs, client-id: i, client-secret: s, "
                "subject-token-type: t}}\n",
       "docs: a delegated MCP server needs its url"},
      {"chat-limit", kValid + "chat-limit: -1\napp-preview-isolation: loose\n",
       "invalid chat-limit -1: must be 0 (default) or a positive number"},
      {"isolation", kValid + "app-preview-isolation: loose\napp-preview-allow-cidrs: [x]\n",
       "invalid app-preview-isolation \"loose\", must be \"strict\" or \"off\""},
      {"preview range with spaces", kValid + "app-preview-allow-cidrs: [10.0.0.0/8, ' 10.1.0.0/16']\n",
       "invalid app-preview-allow-cidrs entry \" 10.1.0.0/16\": not an address range in CIDR notation"},
      {"preview range empty", kValid + "app-preview-allow-cidrs: ['']\noutbound-allow-private-cidrs: [x]\n",
       "invalid app-preview-allow-cidrs entry \"\": not an address range in CIDR notation"},
      {"outbound range", kValid + "outbound-allow-private-cidrs: ['', 10.0.0.1]\ndns-provider: cloudflare\n",
       "invalid outbound-allow-private-cidrs entry \"10.0.0.1\": not an address range in CIDR notation"},
      {"dns provider", kValid + "dns-provider: cloudflare\nalerts: {defaults: [pager]}\n",
       "invalid dns-provider \"cloudflare\", only \"route53\" is supported"},
      {"smtp tls", kValid + "smtp: {host: mail.example.com, tls: ssl, from: nobody}\n",
       "invalid smtp tls mode \"ssl\", must be \"tls\", \"starttls\" or \"none\""},
      {"smtp from", kValid + "smtp: {host: mail.example.com, from: 'Vennic alerts'}\nalerts: {defaults: [x]}\n",
       "smtp from must be an email address, e.g. \"Vennic <alerts@example.com>\""},
      {"smtp from missing", kValid + "smtp: {host: mail.example.com}\n",
       "smtp from must be an email address, e.g. \"Vennic <alerts@example.com>\""},
      {"destination type", kValid + "alerts: {destinations: {ops: {type: pager}}, defaults: [x]}\n",
       "alerts destination \"ops\" has unknown type \"pager\", must be tuvo, slack or email"},
      {"email destination", kValid + "alerts: {destinations: {ops: {type: email, to: ops@example.com}}}\n",
       "alerts destination \"ops\" is an email destination but no smtp: relay is configured"},
      {"email destination blank host", kValid + "smtp: {host: '  '}\nalerts: {destinations: {ops: {type: email}}}\n",
       "alerts destination \"ops\" is an email destination but no smtp: relay is configured"},
      {"slack destination", kValid + "alerts: {destinations: {ops: {type: slack, channel: '#ops'}}}\n",
       "alerts destination \"ops\" is a Slack destination but no alerts slack token is configured"},
      {"destination name", kValid + "alerts: {destinations: {' ': {type: tuvo}}}\n",
       "alerts destinations need a name"},
      {"destinations before defaults", kValid + "alerts: {destinations: {'': {type: tuvo}}, defaults: [x]}\n",
       "alerts destinations need a name"},
      {"slack default", kValid + "alerts: {slack: {token: ' '}, defaults: [slack]}\n",
       "alerts defaults include slack but no alerts slack token is configured"},
      {"email default", kValid + "alerts: {slack: {token: xoxb}, defaults: [slack, email]}\n",
       "alerts defaults include email but no smtp: relay is configured"},
      {"default letter case", kValid + "smtp: {host: m, from: a@example.com}\nalerts: {defaults: [Email]}\n",
       "alerts defaults has unknown kind \"Email\", must be slack or email"},
  };
  for (const auto& c : cases) {
    Status st = LoadAndValidate(c.text);
    // Stops the whole test at the first text that is wrongly accepted, because the next line reads
    // the error and an accepted text has none to compare.
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
  }
}

// The accepting side of the same checks, with values close to the refused ones. Outbound ranges
// may be blank or padded with spaces, while the preview ranges in the test above are refused for
// either. Negative durations pass, and a blank one counts as not given.
TEST_F(ValidateTest, AcceptsWhatTheChecksAllow) {
  // Each text is a fragment to be put after kValid, except the first, which brings its own domain
  // and token in reverse order.
  const std::string cases[] = {
      "admin-token: 0123456789abcdef0123\nbase-domain: apps.example.com\n",
      "tls: 'off'\napp-preview: screenshot\napp-preview-isolation: 'off'\n",
      "app-preview: 'off'\n",
      "soft-delete-duration: 7d\nchat-expiry: 30d\n",
      "soft-delete-duration: 168h\nchat-expiry: 1h30m\n",
      "soft-delete-duration: 0\nchat-expiry: '  '\n",
      "soft-delete-duration: -1d\nchat-expiry: ' 720h '\n",
      "chat-limit: 0\n",
      "chat-limit: 50\n",
      "welcome-url: https://www.example.com/hello\n",
      "outbound-allow-private-cidrs: [' 10.0.0.0/8 ', '', 'fd00::/8']\napp-preview-allow-cidrs: [192.168.0.0/16]\n",
      "dns-provider: route53\n",
      "connections: {x: {auth: delegated, label: X, client-id: i, client-secret: s, subject-token-type: t, "
      "token-url: 'https://id.example.com/token', auto-connect: true, auto-grant: true}}\n",
      "connections: {x: {auth: delegated, label: X, client-id: i, client-secret: s, subject-token-type: t, "
      "issuer: 'https://id.example.com', client-auth: client_secret_post}}\n",
      "connections: {gmail: {client-id: i, label: Gmail}}\n",
      "mcp-servers: {docs: {auth: delegated, label: Docs, client-id: i, client-secret: s, subject-token-type: t, "
      "url: 'https://mcp.example.com'}}\n",
      "alerts: {destinations: {pager: {type: tuvo}}}\n",
      "smtp: {host: mail.example.com, from: 'Vennic Alerts <alerts@example.com>', tls: none}\n"
      "alerts: {slack: {token: xoxb}, destinations: {ops: {type: email}, chat: {type: slack}}, "
      "defaults: [email, slack]}\n",
      "smtp: {port: '25', tls: bogus}\n",  // nothing of smtp is checked without a host
  };
  for (const auto& text : cases) {
    // A text with its own admin-token is used alone. Appended to kValid it would give base-domain
    // and admin-token twice, and the loader would refuse the file before any check ran.
    std::string file = text.find("admin-token") == std::string::npos ? kValid + text : text;
    Status st = LoadAndValidate(file);
    // The message after the macro is only evaluated when the expectation fails, so the error is
    // read only when there is one.
    EXPECT_TRUE(st.ok()) << text << ": " << st.error().message();
  }
}

TEST_F(ValidateTest, FillsInSmtpPortAndTLSModeOnlyWithAHost) {
  // One Config serves all three steps. Each successful call assigns it as a whole, so nothing
  // filled in by an earlier step can show up in a later one.
  Config c;
  ASSERT_TRUE(LoadAndValidate(kValid + "smtp: {host: mail.example.com, from: a@example.com}\n", &c).ok());
  EXPECT_EQ(c.smtp.port, "587");
  EXPECT_EQ(c.smtp.tls, "starttls");

  // Values that the file gives are kept. The port is a text, not a number, so it is compared as a
  // string.
  ASSERT_TRUE(LoadAndValidate(kValid + "smtp: {host: m, port: '2525', tls: tls, from: a@example.com}\n", &c).ok());
  EXPECT_EQ(c.smtp.port, "2525");
  EXPECT_EQ(c.smtp.tls, "tls");

  // A sender alone does not switch the relay on: without a host the port and the mode stay empty
  // instead of becoming 587 and starttls.
  ASSERT_TRUE(LoadAndValidate(kValid + "smtp: {from: a@example.com}\n", &c).ok());
  EXPECT_EQ(c.smtp.port, "");
  EXPECT_EQ(c.smtp.tls, "");
}

// Starts with only the base domain set, where the API and SSH names fall back to it, then sets
// both hosts on the same Config. The table at the end reuses that Config too, which is why its
// fallback address is the API host.
TEST(Derived, HostNamesAndURLs) {
  Config c;
  c.base_domain = "apps.example.com";
  EXPECT_EQ(c.APIHostname(), "apps.example.com");
  EXPECT_EQ(c.SSHHostname(), "apps.example.com");
  // The API name equals the base domain here and is listed once, not twice.
  EXPECT_EQ(c.WebHostnames(), (std::vector<std::string>{"apps.example.com"}));
  // Both names are needed, as a wildcard certificate matches one label below the domain but not
  // the bare domain itself.
  EXPECT_EQ(c.CertNames(), (std::vector<std::string>{"*.apps.example.com", "apps.example.com"}));
  // A host that is not one of the web host names is replaced, here by the only one there is.
  EXPECT_EQ(c.WebURL("elsewhere.example.com"), "https://apps.example.com");

  c.api_host = "api.example.com";
  c.ssh_host = "ssh.example.com";
  EXPECT_EQ(c.APIHostname(), "api.example.com");
  EXPECT_EQ(c.SSHHostname(), "ssh.example.com");
  // The API host comes first, then the base domain. Both serve the web pages.
  EXPECT_EQ(c.WebHostnames(), (std::vector<std::string>{"api.example.com", "apps.example.com"}));
  EXPECT_TRUE(c.IsWebHostname("apps.example.com"));
  EXPECT_TRUE(c.IsWebHostname("api.example.com"));
  // The match is exact: a different letter case does not count, and neither does a name below the
  // base domain, since those are not web host names.
  EXPECT_FALSE(c.IsWebHostname("API.example.com"));
  EXPECT_FALSE(c.IsWebHostname("app.apps.example.com"));

  struct Case {
    std::string tls, host, url;
  };
  const Case cases[] = {
      {"letsencrypt", "apps.example.com", "https://apps.example.com"},
      {"letsencrypt", "api.example.com", "https://api.example.com"},
      {"letsencrypt", "evil.example.net", "https://api.example.com"},
      {"letsencrypt", "Apps.example.com", "https://api.example.com"},
      {"off", "apps.example.com", "http://apps.example.com"},
      {"off", "", "http://api.example.com"},
      {"OFF", "apps.example.com", "https://apps.example.com"},  // only "off" turns TLS off
  };
  for (const auto& k : cases) {
    c.tls = k.tls;
    EXPECT_EQ(c.WebURL(k.host), k.url) << k.tls << " " << k.host;
    // The redirect address must follow the same choice of scheme and host as WebURL, with the
    // callback path added.
    EXPECT_EQ(c.RedirectURL(k.host), k.url + "/auth/callback") << k.tls << " " << k.host;
  }
}

TEST(Derived, WildcardTLS) {
  Config c;
  EXPECT_FALSE(c.WildcardTLS());
  // A provider is enough here because an untouched Config has TLS on. Both conditions must hold,
  // as the next step shows by turning TLS off with the provider still set.
  c.dns_provider = "route53";
  EXPECT_TRUE(c.WildcardTLS());
  c.tls = "off";
  EXPECT_FALSE(c.WildcardTLS());
}

// Both durations are read from the same text but fall back to different defaults, 72 hours and 336
// hours (14 days), so a mix-up of the two would show.
TEST(Derived, GracePeriodsAndChatLimit) {
  struct Case {
    std::string text;
    Duration soft, chat;
  };
  // A day count is multiplied by 24 hours: "7d" gives 168h and "-1d" gives -24h, which is passed
  // on and not raised to zero. "0" is a real value and not a request for the default. Texts that
  // cannot be read, such as a bare "7", quietly yield the default here, though Validate reports
  // them.
  const Case cases[] = {
      {"", hours(72), hours(336)},
      {"   ", hours(72), hours(336)},
      {"0", Duration(0), Duration(0)},
      {"7d", hours(168), hours(168)},
      {" 30d ", hours(720), hours(720)},
      {"-1d", hours(-24), hours(-24)},
      {"1h30m", std::chrono::minutes(90), std::chrono::minutes(90)},
      {"7", hours(72), hours(336)},
      {"1.5d", hours(72), hours(336)},
      {"soon", hours(72), hours(336)},
      {"99999999d", hours(72), hours(336)},  // too long for a span of time
  };
  for (const auto& k : cases) {
    Config c;
    c.soft_delete_duration = k.text;
    c.chat_expiry = k.text;
    EXPECT_EQ(c.SoftDeleteGrace(), k.soft) << k.text;
    EXPECT_EQ(c.ChatExpiryGrace(), k.chat) << k.text;
  }
  Config c;
  EXPECT_EQ(c.ChatLimitDefault(), 20);
  // Validate refuses a negative limit, but the accessor still has to answer for one: it gives the
  // default of 20, as it does for an unset limit.
  c.chat_limit = -5;
  EXPECT_EQ(c.ChatLimitDefault(), 20);
  c.chat_limit = 3;
  EXPECT_EQ(c.ChatLimitDefault(), 3);
}

TEST(Derived, WelcomeOrigin) {
  struct Case {
    std::string url, origin;
  };
  // The scheme comes out in lower case while the host keeps its letter case. A port is kept, an
  // empty one (":/") is dropped, and an escape in the host is decoded, so "w%77w" becomes "www".
  // Path, query and fragment are cut off, yet a space in the path still spoils the whole URL. Each
  // unusable URL gives an empty origin, not an error.
  const Case cases[] = {
      {"https://Www.Example.COM:8443/welcome?x=1#top", "https://Www.Example.COM:8443"},
      {"https://www.example.com/", "https://www.example.com"},
      {"HTTPS://www.example.com", "https://www.example.com"},
      {"https://203.0.113.7/hi", "https://203.0.113.7"},
      {"https://www.example.com:/", "https://www.example.com"},
      {"https://w%77w.example.com/", "https://www.example.com"},
      {"http://www.example.com/", ""},
      {"https://me@www.example.com/", ""},
      {"https://me:pw@www.example.com/", ""},
      {"https://[::1]:8443/", ""},
      {"https://under_score.example.com/", ""},
      {"https://-dash.example.com/", ""},
      {"https://www..example.com/", ""},
      {"https:www.example.com", ""},
      {"www.example.com", ""},
      {"", ""},
      {"https://www.example.com/a b", ""},
  };
  for (const auto& k : cases) {
    Config c;
    c.welcome_url = k.url;
    EXPECT_EQ(c.WelcomeOrigin(), k.origin) << k.url;
  }
}

// Steps through one Config, adding and clearing credentials, so each expectation depends on the
// assignments above it.
TEST(Derived, Switches) {
  Config c;
  EXPECT_FALSE(c.AssistantAvailable());
  EXPECT_FALSE(c.AssistantEnabled());
  EXPECT_FALSE(c.ClaudeBackendEnabled());
  EXPECT_FALSE(c.WebEnabled());
  EXPECT_FALSE(c.LoginEnabled());
  EXPECT_FALSE(c.SMTPEnabled());
  EXPECT_FALSE(c.SlackEnabled());
  EXPECT_EQ(c.IconDir(), "/etc/vennic/control/icons.d");
  EXPECT_EQ(c.LogUnitName(), "vennic-control");

  c.claude_code_oauth_token = "t";
  EXPECT_TRUE(c.AssistantAvailable());
  EXPECT_TRUE(c.ClaudeBackendEnabled());
  EXPECT_FALSE(c.AssistantEnabled());
  // Cleared first so that the API key is tested alone. Either credential makes the assistant
  // available, but only the key enables it and only the token enables the Claude backend.
  c.claude_code_oauth_token = "";
  c.anthropic_api_key = "k";
  EXPECT_TRUE(c.AssistantAvailable());
  EXPECT_TRUE(c.AssistantEnabled());
  EXPECT_FALSE(c.ClaudeBackendEnabled());

  c.password_login = true;
  EXPECT_TRUE(c.LoginEnabled());
  // Switched off again so that the login found enabled below can only come from the Google client,
  // which needs both its id and its secret.
  c.password_login = false;
  c.google_client_id = "id";
  EXPECT_FALSE(c.WebEnabled());
  c.google_client_secret = "secret";
  EXPECT_TRUE(c.WebEnabled());
  EXPECT_TRUE(c.LoginEnabled());

  // Blanks count as not set, both for the relay host and for the Slack token; text with blanks
  // around it does count.
  c.smtp.host = " \t";
  c.alerts.slack.token = "  ";
  EXPECT_FALSE(c.SMTPEnabled());
  EXPECT_FALSE(c.SlackEnabled());
  c.smtp.host = " mail ";
  c.alerts.slack.token = " xoxb ";
  EXPECT_TRUE(c.SMTPEnabled());
  EXPECT_TRUE(c.SlackEnabled());
  c.icons_dir = "/srv/icons";
  EXPECT_EQ(c.IconDir(), "/srv/icons");
}

TEST(Derived, ConnectionClientAndAutoGrant) {
  Config c;
  c.google_client_id = "gid";
  c.google_client_secret = "gsecret";
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(c.ConnectionClient("gmail"), Pair("gid", "gsecret"));
  EXPECT_EQ(c.ConnectionClient("google-calendar"), Pair("gid", "gsecret"));
  EXPECT_EQ(c.ConnectionClient("google-drive"), Pair("gid", "gsecret"));
  // Only the Google connections borrow the web login's client. Other names, including "Gmail" in
  // another letter case, get an empty pair.
  EXPECT_EQ(c.ConnectionClient("github"), Pair());
  EXPECT_EQ(c.ConnectionClient("Gmail"), Pair());

  // An entry without a client id is passed over as a whole: its secret is not combined with the
  // borrowed id.
  OAuthClient no_id;
  no_id.client_secret = "ignored";
  c.connection_clients["gmail"] = no_id;
  EXPECT_EQ(c.ConnectionClient("gmail"), Pair("gid", "gsecret"));
  OAuthClient own;
  own.client_id = "mine";
  own.client_secret = "mysecret";
  c.connection_clients["gmail"] = own;
  c.connection_clients["github"] = own;
  EXPECT_EQ(c.ConnectionClient("gmail"), Pair("mine", "mysecret"));
  EXPECT_EQ(c.ConnectionClient("github"), Pair("mine", "mysecret"));

  // Sets up names that exist as a connection, as an MCP server, or as both, to show which entry
  // decides.
  OAuthClient plain;
  plain.auto_grant = true;
  OAuthClient delegated;
  delegated.auth = "delegated";
  delegated.auto_grant = true;
  MCPServer server;
  server.auth = "delegated";
  server.auto_grant = true;
  c.connection_clients["plain"] = plain;
  c.connection_clients["both"] = delegated;
  // Changes only the copy held in the map; the local object keeps auto_grant and is stored again
  // under "conn" below.
  c.connection_clients["both"].auto_grant = false;
  c.mcp_servers["both"] = server;
  c.mcp_servers["plain"] = server;
  c.mcp_servers["mcp"] = server;
  c.connection_clients["conn"] = delegated;
  EXPECT_TRUE(c.DelegatedAutoGrant("conn"));
  EXPECT_FALSE(c.DelegatedAutoGrant("both"));  // the delegated connection answers first
  EXPECT_TRUE(c.DelegatedAutoGrant("plain"));  // not delegated: the server answers
  EXPECT_TRUE(c.DelegatedAutoGrant("mcp"));
  // A name in neither map is not granted.
  EXPECT_FALSE(c.DelegatedAutoGrant("none"));
}

TEST(Derived, DelegatedSpecAndProvider) {
  DelegatedSpec d;
  EXPECT_FALSE(d.Delegated());
  EXPECT_EQ(d.ClientAuthMethod(), "client_secret_jwt");
  // The value must match exactly; a trailing space is enough to make the entry not delegated.
  d.auth = "delegated ";
  EXPECT_FALSE(d.Delegated());
  d.auth = "delegated";
  d.client_auth = "client_secret_post";
  EXPECT_TRUE(d.Delegated());
  EXPECT_EQ(d.ClientAuthMethod(), "client_secret_post");

  OAuthClient o;
  EXPECT_FALSE(o.DescribesProvider());
  // A label of blanks is the same as none, and any other label marks the entry as describing a
  // provider.
  o.label = "  ";
  EXPECT_FALSE(o.DescribesProvider());
  o.label = " GitHub ";
  EXPECT_TRUE(o.DescribesProvider());
}

TEST(Derived, IsAdminEmail) {
  Config c;
  // Entries are compared without their surrounding blanks and without regard to the case of ASCII
  // letters, so the stored padding does not matter. The "ß" is the same in the entry and in the
  // address below, and only the letters around it change case.
  c.admin_emails = {"  root@example.com ", "ops@straße.example"};
  EXPECT_TRUE(c.IsAdminEmail("  ROOT@Example.COM\t"));
  EXPECT_TRUE(c.IsAdminEmail("root@example.com"));
  EXPECT_TRUE(c.IsAdminEmail("OPS@STRAßE.EXAMPLE"));
  EXPECT_FALSE(c.IsAdminEmail("rot@example.com"));
  EXPECT_FALSE(c.IsAdminEmail(""));
  // Once trimmed, this entry would equal an empty address, so blank addresses have to be turned
  // down before or during the comparison.
  c.admin_emails.push_back(" ");
  EXPECT_FALSE(c.IsAdminEmail(""));  // a blank entry makes no blank address an admin
  EXPECT_FALSE(c.IsAdminEmail("  "));
}

TEST(Derived, AlertDestinationsSortedWithTheirSettings) {
  Config c;
  EXPECT_TRUE(c.AlertDestinations().empty());
  // Filled by position: type, server, topic, channel, to, token, minimum severity. All are
  // strings, so reordering the members would still compile and silently shift the values.
  c.alerts.destinations["zulu"] = {"slack", "s", "t", "#ops", "to@example.com", " xoxb-1 ", ""};
  c.alerts.destinations["alpha"] = {"email", "s", "t", "#c", "ops@example.com", "", "critical"};
  c.alerts.destinations["Mike"] = {"tuvo", "https://tuvo.example.com", "ops", "#c", "x", "tok", ""};
  c.alerts.destinations["kilo"] = {"fax", "s", "t", "c", "x", "", ""};
  auto specs = c.AlertDestinations();
  // Names sort by byte, which puts "Mike" before "alpha". Each type carries only its own settings,
  // so the slack entry loses its server, topic and address, and an unknown type carries none.
  // Tokens are trimmed, and an empty severity becomes "warning".
  const std::vector<AlertDestinationSpec> want = {
      {"Mike", "tuvo", {{"server", "https://tuvo.example.com"}, {"topic", "ops"}}, "tok", "warning"},
      {"alpha", "email", {{"to", "ops@example.com"}}, "", "critical"},
      {"kilo", "fax", {}, "", "warning"},
      {"zulu", "slack", {{"channel", "#ops"}}, "xoxb-1", "warning"},
  };
  EXPECT_EQ(specs, want);
}

TEST(Derived, ScopeOptionJSON) {
  // An empty help text and a false default are left out of the JSON altogether. The result is
  // compared as text, so the order of the keys is fixed as well.
  OAuthScopeOption o{"read", "Read", "", {"a", "b"}, false};
  EXPECT_EQ(DumpJSON(OAuthScopeOptionToJSON(o)), R"({"key":"read","label":"Read","scopes":["a","b"]})");
  o.help = "Reads";
  o.is_default = true;
  EXPECT_EQ(DumpJSON(OAuthScopeOptionToJSON(o)),
            R"({"key":"read","label":"Read","help":"Reads","scopes":["a","b"],"default":true})");
}

}  // namespace
}  // namespace vennic::control::config
