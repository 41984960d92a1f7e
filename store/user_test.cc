/*
 * Checks users, API tokens, keys and id prefixes through the store's public methods, and looks at
 * the tables directly where the methods would hide a detail. Rows that the methods would not
 * produce on their own, such as a token carrying the id of an earlier app, are inserted with raw
 * SQL. The fixture supplies the store and the helpers for seeding, counting and reading single
 * values.
 */
#include "store/testing/records.h"

namespace vennic::store {
namespace {

using UsersTest = RecordsTest;

// Leaves id and created_at empty so that AddUser fills them. The e-mail is a parameter because it
// must be unique within a test.
User newUser(std::string email) {
  User u;
  u.email = std::move(email);
  u.name = "Someone";
  u.role = "member";
  u.status = "active";
  return u;
}

// Follows the limits through their three states: absent, set, and absent again.
TEST_F(UsersTest, LimitsAbsentUntilSetAndBackToNull) {
  User u = newUser("a@example.com");
  ASSERT_OK(store->AddUser(&u));
  EXPECT_TRUE(IsID(u.id, "u_")) << u.id;
  EXPECT_FALSE(u.created_at.IsZero());

  auto got = store->User(u.id);
  ASSERT_OK(got);
  // Unset limits must come back as absent optionals and not as zero.
  EXPECT_FALSE(got->app_limit || got->memory_mb || got->disk_mb || got->memory_pool_mb ||
               got->disk_pool_mb);
  Json j = UserToJSON(*got);
  for (const char* key : {"app_limit", "memory_mb", "disk_mb", "memory_pool_mb", "disk_pool_mb"}) {
    // The key has to exist with a null value; leaving it out would be a different JSON form.
    ASSERT_TRUE(j.contains(key)) << key;
    EXPECT_TRUE(j[key].is_null()) << key;
  }
  EXPECT_FALSE(j.contains("password_hash"));

  got->app_limit = 3;
  // Zero is a real limit and must stay distinct from absent, hence the check below that 0 is read
  // back.
  got->disk_pool_mb = 0;
  ASSERT_OK(store->UpdateUser(*got));
  EXPECT_EQ(store->User(u.id)->app_limit, 3);
  EXPECT_EQ(store->User(u.id)->disk_pool_mb, 0);
  EXPECT_EQ(UserToJSON(*store->User(u.id))["app_limit"], 3);

  got->app_limit.reset();
  ASSERT_OK(store->UpdateUser(*got));
  // Counts in SQL to prove that the column holds NULL and not some number that is read as absent.
  EXPECT_EQ(number("SELECT COUNT(*) FROM user WHERE app_limit IS NULL"), 1);
}

TEST_F(UsersTest, PasswordAndProfile) {
  User u = newUser("a@example.com");
  ASSERT_OK(store->AddUser(&u));
  EXPECT_FALSE(store->User(u.id)->HasPassword());
  // The store keeps the hash as an opaque string, so a made-up value is enough.
  ASSERT_OK(store->SetUserPasswordHash(u.id, "$argon2id$x"));
  EXPECT_TRUE(store->UserByEmail("a@example.com")->HasPassword());

  u.tech_level = "expert";
  u.onboarded = true;
  // Changed in the record only: UpdateUserProfile leaves the name column alone, so "Someone" is
  // still read back below.
  u.name = "not written by a profile update";
  ASSERT_OK(store->UpdateUserProfile(u));
  auto got = store->User(u.id);
  ASSERT_OK(got);
  EXPECT_EQ(got->tech_level, "expert");
  EXPECT_TRUE(got->onboarded);
  EXPECT_EQ(got->name, "Someone");

  User missing = newUser("b@example.com");
  // With an id that no row has, each of the three updates must report ErrUserNotFound instead of
  // succeeding with nothing changed.
  missing.id = "u_missing";
  EXPECT_TRUE(store->UpdateUser(missing).error().Is(ErrUserNotFound));
  EXPECT_TRUE(store->UpdateUserProfile(missing).error().Is(ErrUserNotFound));
  EXPECT_TRUE(store->SetUserPasswordHash("u_missing", "h").error().Is(ErrUserNotFound));
  // Only the first letter's case differs from the stored address, which is enough for no match.
  EXPECT_TRUE(store->UserByEmail("A@example.com").error().Is(ErrUserNotFound));

  // The id will be a fresh one, so it is the repeated e-mail that makes the insert fail.
  User dup = newUser("a@example.com");
  EXPECT_FALSE(store->AddUser(&dup).ok());
}

// An unknown id must end the removal with ErrUserNotFound and leave the existing user in place.
TEST_F(UsersTest, RemoveUnknownUserDeletesNothing) {
  User u = newUser("a@example.com");
  ASSERT_OK(store->AddUser(&u));
  Status st = store->RemoveUser("u_nobody");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrUserNotFound));
  EXPECT_EQ(rows("user"), 1);
}

// Everything that hangs on a removed user goes in one transaction; the
// other user's rows, the apps the user owned and the sent history stay.
TEST_F(UsersTest, RemoveUserCascade) {
  // Both users get the same set of rows, so a delete that reaches too far shows up as well as one
  // that misses something.
  for (const char* who : {"u_gone", "u_kept"}) {
    std::string id = who;
    // The mixed case matters: the invitation below is stored through lower(), so it is found only
    // if RemoveUser normalises the address it read.
    std::string email = id == "u_gone" ? "Gone@Example.com" : "kept@example.com";
    exec("INSERT INTO user (id, email, name, role, status, created_at) VALUES (?, ?, 'n', 'member', 'active', 1)",
         {id, email});
    exec("INSERT INTO token (id, user_id, hash, prefix, label, created_at) VALUES (?, ?, ?, 'p', 'l', 1)",
         {"tk_" + id, id, "h" + id});
    exec("INSERT INTO user_key (id, user_id, label, key, created_at) VALUES (?, ?, 'l', 'ssh-ed25519 A', 1)",
         {"k_" + id, id});
    exec("INSERT INTO app_collaborator (app_id, user_id, created_at) VALUES ('a1', ?, 1)", {id});
    exec("INSERT INTO app_viewer (app_id, user_id, created_at) VALUES ('a1', ?, 1)", {id});
    exec("INSERT INTO connection (id, user_id, slug, provider, kind, secret, created_at) VALUES (?, ?, 's', 'gh', 'oauth', 'x', 1)",
         {"cn_" + id, id});
    exec("INSERT INTO app_connection (app_id, connection_id, created_at) VALUES ('a1', ?, 1)",
         {"cn_" + id});
    exec("INSERT INTO provider (id, owner_id, name, kind, created_at) VALUES (?, ?, 'gh', 'oauth', 1)",
         {"pv_" + id, id});
    exec("INSERT INTO alert_destination (id, audience_kind, audience_id, provider, created_at) VALUES (?, 'user', ?, 'email', 1)",
         {"ad_" + id, id});
    // Two deliveries per destination make four rows in all, and only the pending one of the
    // removed user may go.
    for (const char* status : {"pending", "sent"}) {
      exec("INSERT INTO alert_delivery (alert_id, event_id, destination_id, status, created_at) VALUES ('al_1', ?, ?, ?, 1)",
           {std::string(status) == "sent" ? 2 : 1, "ad_" + id, status});
    }
    exec("INSERT INTO alert_dismissal (alert_id, user_id, dismissed_at) VALUES ('al_1', ?, 1)", {id});
    exec("INSERT INTO alert_pause (audience_kind, audience_id, type, created_at) VALUES ('user', ?, 'disk', 1)",
         {id});
    exec("INSERT INTO alert_default (user_id, kind, state, updated_at) VALUES (?, 'disk', 'on', 1)", {id});
    exec("INSERT INTO pending_viewer (app_id, email, created_at) VALUES ('a2', lower(?), 1)", {email});
  }
  // An app owned by the removed user, with the id that the viewer, collaborator and connection
  // rows above refer to.
  addApp("owned", "a1", "u_gone");

  ASSERT_OK(store->RemoveUser("u_gone"));

  struct Left {
    const char* table;
    int64_t rows;
  };
  // Tables seeded once per user go from two rows to one. alert_delivery goes from four to three,
  // and the single app row stays.
  const Left want[] = {
      {"user", 1},           {"token", 1},          {"user_key", 1},
      {"app_collaborator", 1}, {"app_viewer", 1},   {"connection", 1},
      {"app_connection", 1}, {"provider", 1},       {"alert_destination", 1},
      {"alert_delivery", 3}, {"alert_dismissal", 1}, {"alert_pause", 1},
      {"alert_default", 1},  {"pending_viewer", 1}, {"app", 1},
  };
  for (const Left& l : want) EXPECT_EQ(rows(l.table), l.rows) << l.table;
  // The sent delivery outlives its destination, so its destination_id now refers to a row that is
  // gone.
  EXPECT_EQ(number("SELECT COUNT(*) FROM alert_delivery WHERE destination_id = 'ad_u_gone'"), 1);
  EXPECT_EQ(text("SELECT status FROM alert_delivery WHERE destination_id = 'ad_u_gone'"), "sent");
  EXPECT_EQ(text("SELECT email FROM pending_viewer"), "kept@example.com");
  // The app still names the removed user as its owner, since RemoveUser does not reassign apps.
  EXPECT_EQ(text("SELECT owner_id FROM app"), "u_gone");
}

// Shows that deletes already carried out are undone when a later one fails.
TEST_F(UsersTest, RemoveUserRollsBackOnFailure) {
  User u = newUser("a@example.com");
  ASSERT_OK(store->AddUser(&u));
  Token t;
  t.user_id = u.id;
  t.hash = "h";
  ASSERT_OK(store->AddToken(&t));
  // alert_default is the last table of the cascade, so the user and token rows have been deleted
  // by the time the missing table raises the error.
  exec("DROP TABLE alert_default");
  EXPECT_FALSE(store->RemoveUser(u.id).ok());
  EXPECT_EQ(rows("user"), 1);
  EXPECT_EQ(rows("token"), 1);
}

// Takes one token through its life: added, found by hash, touched, seen through an app rename, and
// removed.
TEST_F(UsersTest, TokensFindAndRemove) {
  addApp("app", "a1");
  Token t;
  t.user_id = "u_1";
  t.hash = "hash1";
  t.prefix = "vn_ab";
  t.label = "ci";
  t.app_name = "app";
  t.secret = "sealed";
  ASSERT_OK(store->AddToken(&t));
  EXPECT_TRUE(IsID(t.id, "tk_")) << t.id;

  auto got = store->TokenByHash("hash1");
  ASSERT_OK(got);
  EXPECT_EQ(got->app_name, "app");
  EXPECT_FALSE(got->last_used.has_value());
  Json j = TokenToJSON(*got);
  // Before the first use the JSON has null here; after TouchToken it has the time as a string.
  EXPECT_TRUE(j["last_used"].is_null());
  EXPECT_FALSE(j.contains("hash"));
  EXPECT_FALSE(j.contains("secret"));

  ASSERT_OK(store->TouchToken(t.id));
  got = store->TokenByHash("hash1");
  ASSERT_TRUE(got->last_used.has_value());
  EXPECT_TRUE(TokenToJSON(*got)["last_used"].is_string());

  // The token was added under the old name. Finding it under the new one shows that the link is
  // the app's id and that app_name is read from the app.
  renameApp("app", "renamed");
  auto by_app = store->TokensByApp("renamed");
  ASSERT_OK(by_app);
  ASSERT_EQ(by_app->size(), 1u);
  EXPECT_EQ((*by_app)[0].app_name, "renamed");
  EXPECT_TRUE(store->TokensByApp("app")->empty());

  EXPECT_TRUE(store->TokenByHash("nope").error().Is(ErrTokenNotFound));
  // The token exists but belongs to u_1. For another user it counts as not found, and the row
  // count confirms it was kept.
  EXPECT_TRUE(store->RemoveToken("u_2", t.id).error().Is(ErrTokenNotFound));
  EXPECT_EQ(rows("token"), 1);
  ASSERT_OK(store->RemoveToken("u_1", t.id));
  EXPECT_EQ(rows("token"), 0);

  Token dup1, dup2;
  // Both tokens get different ids from AddToken, so the shared hash alone causes the second insert
  // to fail.
  dup1.hash = dup2.hash = "same";
  ASSERT_OK(store->AddToken(&dup1));
  EXPECT_FALSE(store->AddToken(&dup2).ok());
}

TEST_F(UsersTest, RemoveTokensByAppKeepsOtherAppsOfTheName) {
  addApp("app", "a1");
  struct Row {
    const char* id;
    const char* app_name;
    const char* app_id;
    bool removed;
  };
  // For app a1, now named "app": tk_mine matches by id although its name is old, and tk_noid has
  // no id and so matches by name. tk_prev has the right name but the id a0, and an id that is
  // present overrides the name. tk_other matches neither way.
  const Row rows_[] = {
      {"tk_mine", "old-name", "a1", true},   // written before a rename
      {"tk_noid", "app", "", true},          // written when no app had the name
      {"tk_prev", "app", "a0", false},       // an earlier app of the same name
      {"tk_other", "other", "", false},
  };
  for (const Row& r : rows_) {
    exec("INSERT INTO token (id, user_id, hash, prefix, label, created_at, app_name, app_id) VALUES (?, 'u', ?, '', '', 1, ?, ?)",
         {r.id, r.id, r.app_name, r.app_id});
  }
  ASSERT_OK(store->RemoveTokensByApp("a1", "app"));
  for (const Row& r : rows_) {
    EXPECT_EQ(number("SELECT COUNT(*) FROM token WHERE id = ?", {r.id}), r.removed ? 0 : 1) << r.id;
  }
}

// The tokens of a transferred app go with it by the app's identifier
// (rows without one by name).
TEST_F(UsersTest, TransferAppsMovesTokensByIdentifier) {
  // Added in reverse alphabetical order, so the expected result below proves that the names come
  // back sorted.
  addApp("b-app", "a2", "u_from");
  addApp("a-app", "a1", "u_from");
  addApp("theirs", "a3", "u_else");
  struct Row {
    const char* id;
    const char* app_name;
    const char* app_id;
    const char* owner_after;
  };
  // tk_renamed moves by id and tk_noid by name. tk_earlier shares a name with a moved app but
  // carries another id, so it stays, as does tk_loose, which is bound to no app.
  const Row tokens[] = {
      {"tk_renamed", "before-rename", "a1", "u_to"},
      {"tk_noid", "b-app", "", "u_to"},
      {"tk_earlier", "a-app", "a0", "u_from"},  // an earlier app named a-app
      {"tk_theirs", "theirs", "a3", "u_else"},
      {"tk_loose", "", "", "u_from"},
  };
  for (const Row& r : tokens) {
    // Every token starts with u_from, except the one of the third user, which must not be touched.
    std::string owner = r.owner_after == std::string("u_else") ? "u_else" : "u_from";
    exec("INSERT INTO token (id, user_id, hash, prefix, label, created_at, app_name, app_id) VALUES (?, ?, ?, '', '', 1, ?, ?)",
         {r.id, owner, r.id, r.app_name, r.app_id});
  }
  // One link for a transferred app and one for an app of somebody else; only the second may
  // survive.
  exec("INSERT INTO app_connection (app_id, connection_id, created_at) VALUES ('a1', 'cn_1', 1), ('a3', 'cn_2', 1)");

  auto names = store->TransferApps("u_from", "u_to");
  ASSERT_OK(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a-app", "b-app"}));
  for (const Row& r : tokens) {
    EXPECT_EQ(text("SELECT user_id FROM token WHERE id = ?", {r.id}), r.owner_after) << r.id;
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM app WHERE owner_id = 'u_to'"), 2);
  EXPECT_EQ(text("SELECT app_id FROM app_connection"), "a3");

  // A user who owns nothing is no error: the list is empty and u_to keeps the two apps it already
  // has.
  auto none = store->TransferApps("u_nobody", "u_to");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(number("SELECT COUNT(*) FROM app WHERE owner_id = 'u_to'"), 2);
}

TEST_F(UsersTest, UserKeysAndAppKeys) {
  UserKey k;
  k.user_id = "u_1";
  k.label = "laptop";
  k.key = "ssh-ed25519 AAAA me";
  ASSERT_OK(store->AddUserKey(&k));
  EXPECT_TRUE(IsID(k.id, "k_")) << k.id;
  // Renaming and removing both need the owner's id along with the key's, so u_2 gets
  // ErrKeyNotFound for a key that exists.
  EXPECT_TRUE(store->RenameUserKey("u_2", k.id, "x").error().Is(ErrKeyNotFound));
  ASSERT_OK(store->RenameUserKey("u_1", k.id, "desk"));
  auto keys = store->UserKeys("u_1");
  ASSERT_OK(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].label, "desk");
  EXPECT_EQ(UserKeyToJSON((*keys)[0])["key"], "ssh-ed25519 AAAA me");
  EXPECT_TRUE(store->RemoveUserKey("u_2", k.id).error().Is(ErrKeyNotFound));
  ASSERT_OK(store->RemoveUserKey("u_1", k.id));

  addApp("app", "a1");
  // Each call replaces the whole list: A and B give way to C, and an empty list then clears it. A
  // and B were set under the old name, so their disappearance also shows that keys follow the app
  // through a rename.
  ASSERT_OK(store->SetAppKeys("app", {"ssh-ed25519 A", "ssh-ed25519 B"}));
  renameApp("app", "renamed");
  ASSERT_OK(store->SetAppKeys("renamed", {"ssh-ed25519 C"}));
  EXPECT_EQ(*store->AppKeys("renamed"), std::vector<std::string>{"ssh-ed25519 C"});
  ASSERT_OK(store->SetAppKeys("renamed", {}));
  auto none = store->AppKeys("renamed");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Every record kind that arrives without an identifier gets its prefix.
TEST_F(UsersTest, IdentifierPrefixes) {
  User u = newUser("a@example.com");
  ASSERT_OK(store->AddUser(&u));
  Token t;
  t.hash = "h";
  ASSERT_OK(store->AddToken(&t));
  UserKey k;
  ASSERT_OK(store->AddUserKey(&k));
  // The records here carry little more than the fields that tell rows apart, as only the generated
  // ids matter.
  Connection c;
  c.slug = "s";
  ASSERT_OK(store->AddConnection(&c));
  Provider p;
  p.name = "n";
  ASSERT_OK(store->AddProvider(&p));
  Alert a;
  a.fingerprint = "f";
  ASSERT_OK(store->AddAlert(&a));
  AlertDestination d;
  ASSERT_OK(store->AddAlertDestination(&d));
  const std::pair<std::string, const char*> ids[] = {
      {u.id, "u_"}, {t.id, "tk_"}, {k.id, "k_"}, {c.id, "cn_"},
      {p.id, "pv_"}, {a.id, "al_"}, {d.id, "ad_"},
  };
  for (const auto& [id, prefix] : ids) EXPECT_TRUE(IsID(id, prefix)) << prefix << " " << id;

  // An id chosen by the caller must be kept, since AddUser generates one only for an empty id.
  User mine = newUser("b@example.com");
  mine.id = "u_chosen";
  ASSERT_OK(store->AddUser(&mine));
  EXPECT_EQ(mine.id, "u_chosen");
}

}  // namespace
}  // namespace vennic::store
