// The exact JSON text of each record family's record, filled and zero:
// control reads these texts, so a byte that moves is a change of protocol.
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/alert.h"
#include "store/alert_delivery.h"
#include "store/connection.h"
#include "store/domain.h"
#include "store/event.h"
#include "store/key.h"
#include "store/move.h"
#include "store/node.h"
#include "store/provider.h"
#include "store/proxy.h"
#include "store/token.h"
#include "store/user.h"

namespace vennic::store {
namespace {

// The three times differ so that a writer that mixes two of them up is caught: had first_seen and
// last_seen the same value, a swap would give the same text. 1000 seconds are 16 minutes 40
// seconds, so this one reads 1970-01-01T00:16:40Z in the wanted texts.
const Time t1 = Time::FromUnix(1000);
// 2000 seconds are 33 minutes 20 seconds, written as 1970-01-01T00:33:20Z.
const Time t2 = Time::FromUnix(2000);
// 3000 seconds are exactly 50 minutes, written as 1970-01-01T00:50:00Z. It serves records with a
// third time, such as resolved_at of Alert and updated_at of AlertDelivery.
const Time t3 = Time::FromUnix(3000);
// The zero time is written as the first second of year 1 and not as the Unix epoch, so a reader
// can tell it from second 0 of 1970. Not every record writes it: an empty Domain leaves active_at
// out, and an empty Token gives last_used as null.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// One row of the table: a record encoded twice, once full and once with its defaults, each beside
// the text it must give. The rows are filled by position, so these fields must stay in the order
// in which the rows below are written.
struct Case {
  // Takes no part in the comparison. It names the row in a failure message, which is needed
  // because one loop serves all the records.
  const char* record;
  // Setting the secrets is what gives the check its force. AlertDestination gets the secret
  // "s3cret" and User the password_hash "h4sh", and neither is in the wanted text, so a writer
  // that began to emit one would fail. A secret left empty might be dropped merely for being empty
  // and would prove nothing.
  Json filled;  // every field set, secrets included: they are never written
  // Compared as a whole, so key order, missing spaces and the case of the keys all count: Alert
  // writes "id" where Event writes "ID". A field holding JSON as text stays text, which is why the
  // config {"c":1} of AlertDestination appears as a quoted string with its inner quotes escaped.
  // Neighbouring raw literals are joined by the language, so the breaks between them add nothing
  // to the text.
  std::string want_filled;
  // Made from empty braces, so each field has its default. This half fixes which fields vanish
  // when empty and which stay: an empty Node omits version while an empty Proxy writes it as "",
  // and an empty User keeps its five limits as null instead of 0 or nothing.
  Json zero;  // the default record
  // Rows whose text holds a zero time pass it through Z first; GrantedAppRef has no time and gives
  // its literal directly. The filled texts do not go through Z, so a "Z0" in one of them would be
  // compared as it stands.
  std::string want_zero;
};

// The table spells the zero time "Z0" to keep its rows short.
std::string Z(std::string text) {
  // Each turn searches from the start again and replaces one "Z0", until none is left. The loop
  // ends because the inserted time holds no "Z0" itself: its only Z is its last character, and in
  // the table a closing quote follows it. "created_at":"Z0" thus becomes
  // "created_at":"0001-01-01T00:00:00Z", 18 characters longer. A default text value containing
  // "Z0" could not be spelled in a text passed through here.
  for (size_t at; (at = text.find("Z0")) != std::string::npos;) text.replace(at, 2, kZeroTime);
  return text;
}

// Checks the writing direction only; no text is read back into a record. A new field of a record
// belongs in its filled value and in the filled text, and in the zero text too unless it is
// omitted when empty. A field left out of the filled value keeps its default, so the row would
// then test that default twice.
TEST(RecordJSON, ExactText) {
  // All records are encoded while this array is built, before the first comparison. The named
  // initialisers must follow the order in which the record declares its fields, as C++ requires,
  // so moving a field in a struct can stop this table from compiling. The order of keys in the
  // text is a separate matter, settled by the wanted strings.
  const Case cases[] = {
      {"Alert",
       AlertToJSON({.id = "al_1", .fingerprint = "fp", .audience_kind = "user", .audience_id = "u_1",
                    .type = "disk", .resource_kind = "app", .resource_id = "a1",
                    .resource_label = "blog", .title = "Full", .message = "90%", .link = "/a",
                    .evidence = "{}", .severity = "warning", .status = "open", .version = 2,
                    .first_seen = t1, .last_seen = t2, .resolved_at = t3,
                    .resolve_reason = "fixed"}),
       R"({"id":"al_1","fingerprint":"fp","audience_kind":"user","audience_id":"u_1","type":"disk",)"
       R"("resource_kind":"app","resource_id":"a1","resource_label":"blog","title":"Full",)"
       R"("message":"90%","link":"/a","evidence":"{}","severity":"warning","status":"open",)"
       R"("version":2,"first_seen":"1970-01-01T00:16:40Z","last_seen":"1970-01-01T00:33:20Z",)"
       R"("resolved_at":"1970-01-01T00:50:00Z","resolve_reason":"fixed"})",
       AlertToJSON({}),
       Z(R"({"id":"","fingerprint":"","audience_kind":"","type":"","resource_kind":"",)"
         R"("resource_id":"","resource_label":"","title":"","message":"","severity":"",)"
         R"("status":"","version":0,"first_seen":"Z0","last_seen":"Z0","resolved_at":"Z0"})")},
      {"AlertPause",
       AlertPauseToJSON({.audience_kind = "user", .audience_id = "u_1", .type = "disk",
                         .until = t1, .actor = "u_2", .created_at = t2}),
       R"({"audience_kind":"user","audience_id":"u_1","type":"disk",)"
       R"("until":"1970-01-01T00:16:40Z","actor":"u_2","created_at":"1970-01-01T00:33:20Z"})",
       AlertPauseToJSON({}), Z(R"({"audience_kind":"","type":"","until":"Z0","created_at":"Z0"})")},
      {"AlertDelivery",
       AlertDeliveryToJSON({.id = 7, .alert_id = "al_1", .event_id = 3, .destination_id = "ad_1",
                            .status = "failed", .attempts = 2, .next_attempt = t1,
                            .last_error = "down", .created_at = t2, .updated_at = t3}),
       R"({"id":7,"alert_id":"al_1","event_id":3,"destination_id":"ad_1","status":"failed",)"
       R"("attempts":2,"next_attempt":"1970-01-01T00:16:40Z","last_error":"down",)"
       R"("created_at":"1970-01-01T00:33:20Z","updated_at":"1970-01-01T00:50:00Z"})",
       AlertDeliveryToJSON({}),
       Z(R"({"id":0,"alert_id":"","event_id":0,"destination_id":"","status":"","attempts":0,)"
         R"("next_attempt":"Z0","created_at":"Z0","updated_at":"Z0"})")},
      {"AlertDestination",
       AlertDestinationToJSON({.id = "ad_1", .audience_kind = "user", .audience_id = "u_1",
                               .provider = "slack", .label = "Ops", .config = R"({"c":1})",
                               .secret = "s3cret", .min_severity = "warning", .enabled = true,
                               .source = "config", .created_at = t1, .last_status = "ok",
                               .last_error = "late", .last_sent_at = t2,
                               .muted_types = {"disk", "cpu"}}),
       R"({"id":"ad_1","audience_kind":"user","audience_id":"u_1","provider":"slack",)"
       R"("label":"Ops","config":"{\"c\":1}","min_severity":"warning","enabled":true,)"
       R"("source":"config","created_at":"1970-01-01T00:16:40Z","last_status":"ok",)"
       R"("last_error":"late","last_sent_at":"1970-01-01T00:33:20Z","muted_types":["disk","cpu"]})",
       AlertDestinationToJSON({}),
       Z(R"({"id":"","audience_kind":"","provider":"","label":"","config":"","min_severity":"",)"
         R"("enabled":false,"source":"","created_at":"Z0","last_sent_at":"Z0"})")},
      {"AlertDefault",
       AlertDefaultToJSON({.user_id = "u_1", .kind = "disk", .state = "off", .updated_at = t1}),
       R"({"UserID":"u_1","Kind":"disk","State":"off","UpdatedAt":"1970-01-01T00:16:40Z"})",
       AlertDefaultToJSON({}), Z(R"({"UserID":"","Kind":"","State":"","UpdatedAt":"Z0"})")},
      {"Connection",
       ConnectionToJSON({.id = "c_1", .user_id = "u_1", .slug = "gh", .provider = "github",
                         .kind = "oauth", .label = "GitHub", .secret = "s3cret", .scopes = "repo",
                         .meta = "{}", .created_at = t1, .status = "ok", .default_grant = true,
                         .icon = "gh.svg", .managed = true}),
       R"({"ID":"c_1","UserID":"u_1","Slug":"gh","Provider":"github","Kind":"oauth",)"
       R"("Label":"GitHub","Scopes":"repo","Meta":"{}","CreatedAt":"1970-01-01T00:16:40Z",)"
       R"("Status":"ok","DefaultGrant":true,"Icon":"gh.svg","Managed":true})",
       ConnectionToJSON({}),
       Z(R"({"ID":"","UserID":"","Slug":"","Provider":"","Kind":"","Label":"","Scopes":"",)"
         R"("Meta":"","CreatedAt":"Z0","Status":"","DefaultGrant":false,"Icon":"","Managed":false})")},
      {"GrantedAppRef",
       GrantedAppRefToJSON({.name = "blog", .title = "Blog", .kind = "chat", .archived = true}),
       R"({"Name":"blog","Title":"Blog","Kind":"chat","Archived":true})", GrantedAppRefToJSON({}),
       R"({"Name":"","Title":"","Kind":"","Archived":false})"},
      {"Domain",
       DomainToJSON({.domain = "a.example", .app_name = "blog", .status = "active",
                     .last_error = "dns", .created_at = t1, .active_at = t2}),
       R"({"domain":"a.example","app_name":"blog","status":"active","last_error":"dns",)"
       R"("created_at":"1970-01-01T00:16:40Z","active_at":"1970-01-01T00:33:20Z"})",
       DomainToJSON({}), Z(R"({"domain":"","app_name":"","status":"","created_at":"Z0"})")},
      {"AllowedDomain", AllowedDomainToJSON({.domain = "a.example", .created_at = t1}),
       R"({"domain":"a.example","created_at":"1970-01-01T00:16:40Z"})", AllowedDomainToJSON({}),
       Z(R"({"domain":"","created_at":"Z0"})")},
      {"Event",
       EventToJSON({.id = 9, .app_name = "blog", .created_at = t1, .actor = "u_1",
                    .level = "info", .action = "deploy", .detail = "ok"}),
       R"({"ID":9,"AppName":"blog","CreatedAt":"1970-01-01T00:16:40Z","Actor":"u_1",)"
       R"("Level":"info","Action":"deploy","Detail":"ok"})",
       EventToJSON({}),
       Z(R"({"ID":0,"AppName":"","CreatedAt":"Z0","Actor":"","Level":"","Action":"","Detail":""})")},
      {"UserKey",
       UserKeyToJSON({.id = "k_1", .user_id = "u_1", .label = "laptop", .key = "ssh-ed25519 AAAA",
                      .created_at = t1}),
       R"({"id":"k_1","user_id":"u_1","label":"laptop","key":"ssh-ed25519 AAAA",)"
       R"("created_at":"1970-01-01T00:16:40Z"})",
       UserKeyToJSON({}), Z(R"({"id":"","user_id":"","label":"","key":"","created_at":"Z0"})")},
      {"Move",
       MoveToJSON({.app_id = "a1", .app_name = "blog", .source = "n1", .target = "n2",
                   .phase = "sending", .base_uuid = "uu", .was_running = true, .streamed = true,
                   .attempts = 2, .error = "boom", .started_at = t1, .updated_at = t2}),
       R"({"app_id":"a1","app_name":"blog","source":"n1","target":"n2","phase":"sending",)"
       R"("base_uuid":"uu","was_running":true,"streamed":true,"attempts":2,"error":"boom",)"
       R"("started_at":"1970-01-01T00:16:40Z","updated_at":"1970-01-01T00:33:20Z"})",
       MoveToJSON({}),
       Z(R"({"app_id":"","app_name":"","source":"","target":"","phase":"","was_running":false,)"
         R"("streamed":false,"attempts":0,"started_at":"Z0","updated_at":"Z0"})")},
      {"Node",
       NodeToJSON({.name = "n1", .address = "10.0.0.1", .stats = "{}", .joined_at = t1,
                   .last_seen = t2, .ssh_host = "n1.example", .host_key = "ssh-ed25519 B",
                   .version = "1.2", .status = "approved"}),
       R"({"name":"n1","address":"10.0.0.1","stats":"{}","joined_at":"1970-01-01T00:16:40Z",)"
       R"("last_seen":"1970-01-01T00:33:20Z","ssh_host":"n1.example","host_key":"ssh-ed25519 B",)"
       R"("version":"1.2","status":"approved"})",
       NodeToJSON({}),
       Z(R"({"name":"","address":"","joined_at":"Z0","last_seen":"Z0","status":""})")},
      {"Provider",
       ProviderToJSON({.id = "p_1", .owner_id = "u_1", .name = "gh", .label = "GitHub",
                       .kind = "oauth", .scopes = "repo", .issuer = "iss", .auth_url = "/auth",
                       .token_url = "/token", .client_id = "cid", .client_secret = "s3cret",
                       .auth_params = "a=1", .long_lived = true, .url = "/u", .help = "h",
                       .name_hint = "nh", .scope_options = "[]", .user_token = true,
                       .short_description = "sd", .long_description = "ld",
                       .allow_multiple = true, .icon = "i", .suggested = true, .created_at = t1}),
       R"({"ID":"p_1","OwnerID":"u_1","Name":"gh","Label":"GitHub","Kind":"oauth",)"
       R"("Scopes":"repo","Issuer":"iss","AuthURL":"/auth","TokenURL":"/token","ClientID":"cid",)"
       R"("AuthParams":"a=1","LongLived":true,"URL":"/u","Help":"h","NameHint":"nh",)"
       R"("ScopeOptions":"[]","UserToken":true,"ShortDescription":"sd","LongDescription":"ld",)"
       R"("AllowMultiple":true,"Icon":"i","Suggested":true,"CreatedAt":"1970-01-01T00:16:40Z"})",
       ProviderToJSON({}),
       Z(R"({"ID":"","OwnerID":"","Name":"","Label":"","Kind":"","Scopes":"","Issuer":"",)"
         R"("AuthURL":"","TokenURL":"","ClientID":"","AuthParams":"","LongLived":false,"URL":"",)"
         R"("Help":"","NameHint":"","ScopeOptions":"","UserToken":false,"ShortDescription":"",)"
         R"("LongDescription":"","AllowMultiple":false,"Icon":"","Suggested":false,"CreatedAt":"Z0"})")},
      {"Proxy",
       ProxyToJSON({.name = "p1", .stats = "{}", .version = "1.2", .routes = 4,
                    .registered_at = t1, .last_seen = t2, .status = "approved",
                    .addresses = {"10.0.0.1", "10.0.0.2"}}),
       R"({"name":"p1","stats":"{}","version":"1.2","routes":4,)"
       R"("registered_at":"1970-01-01T00:16:40Z","last_seen":"1970-01-01T00:33:20Z",)"
       R"("status":"approved","addresses":["10.0.0.1","10.0.0.2"]})",
       ProxyToJSON({}),
       Z(R"({"name":"","version":"","routes":0,"registered_at":"Z0","last_seen":"Z0","status":""})")},
      {"Token",
       TokenToJSON({.id = "tk_1", .user_id = "u_1", .hash = "h4sh", .prefix = "vn_ab",
                    .label = "ci", .app_name = "blog", .secret = "s3cret", .created_at = t1,
                    .last_used = t2}),
       R"({"id":"tk_1","user_id":"u_1","prefix":"vn_ab","label":"ci","app_name":"blog",)"
       R"("created_at":"1970-01-01T00:16:40Z","last_used":"1970-01-01T00:33:20Z"})",
       TokenToJSON({}),
       Z(R"({"id":"","user_id":"","prefix":"","label":"","app_name":"","created_at":"Z0",)"
         R"("last_used":null})")},
      {"User",
       UserToJSON({.id = "u_1", .email = "a@example.com", .name = "Ann", .role = "admin",
                   .status = "active", .app_limit = 3, .memory_mb = 512, .disk_mb = 2048,
                   .memory_pool_mb = 1024, .disk_pool_mb = 4096, .created_at = t1,
                   .password_hash = "h4sh", .tech_level = "expert", .assistant_prompt = "be brief",
                   .default_tabs = "files", .onboarded = true}),
       R"({"id":"u_1","email":"a@example.com","name":"Ann","role":"admin","status":"active",)"
       R"("app_limit":3,"memory_mb":512,"disk_mb":2048,"memory_pool_mb":1024,"disk_pool_mb":4096,)"
       R"("created_at":"1970-01-01T00:16:40Z","tech_level":"expert","assistant_prompt":"be brief",)"
       R"("default_tabs":"files","onboarded":true})",
       UserToJSON({}),
       Z(R"({"id":"","email":"","name":"","role":"","status":"","app_limit":null,"memory_mb":null,)"
         R"("disk_mb":null,"memory_pool_mb":null,"disk_pool_mb":null,"created_at":"Z0",)"
         R"("tech_level":"","assistant_prompt":"","default_tabs":"","onboarded":false})")},
  };
  // Rows are taken by reference, since each holds two JSON values and two strings that need not be
  // copied.
  for (const Case& c : cases) {
    // EXPECT_EQ notes a mismatch and goes on, so one run reports every record whose text has moved
    // and not just the first. The text is made here from the stored value, so the comparison
    // covers DumpJSON's spacing and escaping as well as the record's own writer.
    EXPECT_EQ(DumpJSON(c.filled), c.want_filled) << c.record;
    // Compared apart from the filled text because a change in what is omitted shows up only here:
    // if an empty Alert began to write "link":"", its filled text would stay the same. The suffix
    // tells the two halves of a row apart in the failure message.
    EXPECT_EQ(DumpJSON(c.zero), c.want_zero) << c.record << " (zero)";
  }
}

}  // namespace
}  // namespace vennic::store
