/*
 * Checks the store's rules for connections, their grants to apps, the providers behind them and
 * secret rotation. Small helpers build the records, which are added through the store and read
 * back by id, slug or list to see what was really kept. The add calls take a pointer and write the
 * generated id into the record, so a record must be added before later calls can use its id. Some
 * tests edit the tables with plain SQL to set up a state such as an archived app or a changed
 * owner.
 */
#include "store/testing/records.h"

namespace vennic::store {
namespace {

using ConnectionsTest = RecordsTest;

// The id and status are left for AddConnection to fill in. Two records with the same user and slug
// collide, so callers vary at least one of them unless the collision is the point.
Connection newConnection(std::string user, std::string slug, std::string provider = "github") {
  Connection c;
  c.user_id = std::move(user);
  c.slug = std::move(slug);
  c.provider = std::move(provider);
  c.kind = "oauth";
  c.secret = "sealed-secret";
  c.created_at = Time::FromUnix(1000);
  return c;
}

TEST_F(ConnectionsTest, SlugsAreUniquePerUser) {
  Connection a = newConnection("u_1", "work");
  ASSERT_OK(store->AddConnection(&a));
  EXPECT_EQ(a.status, "ok");
  EXPECT_EQ(store->Connection(a.id)->status, "ok");

  Connection again = newConnection("u_1", "work");
  Status st = store->AddConnection(&again);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrConnectionNameInUse));
  EXPECT_EQ(st.error().message(), "you already have a connection with that name");

  // The slug "work" is taken for u_1 only, so u_2 can use it too.
  Connection other = newConnection("u_2", "work");
  ASSERT_OK(store->AddConnection(&other));
  Connection second = newConnection("u_1", "home");
  // A status set by the caller must survive the insert.
  second.status = "expired";
  ASSERT_OK(store->AddConnection(&second));
  EXPECT_EQ(store->ConnectionBySlug("u_1", "home")->status, "expired");

  // The slug rule holds for renames as well: second is u_1's "home", and "work" belongs to the
  // first record.
  EXPECT_TRUE(store->RenameConnection(second.id, "work", "l", "i").error().Is(ErrConnectionNameInUse));
  // The new slug is a free one, so the unknown id is the only reason left to fail.
  EXPECT_TRUE(store->RenameConnection("cn_unknown", "free", "l", "i").error().Is(ErrConnectionNotFound));
  ASSERT_OK(store->RenameConnection(second.id, "house", "Home", "house.svg"));
  auto renamed = store->ConnectionBySlug("u_1", "house");
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->label, "Home");
  EXPECT_EQ(renamed->icon, "house.svg");
  EXPECT_TRUE(store->ConnectionBySlug("u_1", "home").error().Is(ErrConnectionNotFound));
}

// The records go in unsorted, so the checks of Connections, ConnectionsByKind and AllConnections
// would fail if those lists merely followed insertion.
TEST_F(ConnectionsTest, ListsAndTheirOrder) {
  Connection c1 = newConnection("u_2", "b", "slack");
  c1.managed = true;
  Connection c2 = newConnection("u_1", "z", "github");
  c2.default_grant = true;
  Connection c3 = newConnection("u_1", "a", "slack");
  c3.default_grant = true;
  c3.kind = "token";
  Connection c4 = newConnection("u_1", "m", "github");
  for (Connection* c : {&c1, &c2, &c3, &c4}) ASSERT_OK(store->AddConnection(c));
  // A failed result gives an empty list, which equals none of the expectations below, so an error
  // still fails the test.
  auto slugs = [](const Result<std::vector<Connection>>& r) {
    std::vector<std::string> out;
    if (r.ok()) for (const Connection& c : *r) out.push_back(c.user_id + "/" + c.slug);
    return out;
  };
  using V = std::vector<std::string>;
  // One user's list goes by provider and then slug: m and z are github and a is slack, so a comes
  // last.
  EXPECT_EQ(slugs(store->Connections("u_1")), (V{"u_1/m", "u_1/z", "u_1/a"}));
  EXPECT_EQ(slugs(store->DefaultConnections("u_1")), (V{"u_1/z", "u_1/a"}));
  EXPECT_EQ(slugs(store->ManagedConnections("slack")), (V{"u_2/b"}));
  EXPECT_EQ(slugs(store->ConnectionsByKind("oauth")), (V{"u_1/m", "u_1/z", "u_2/b"}));
  // The full list goes by user and then slug, so a now leads although its provider sorts later.
  EXPECT_EQ(slugs(store->AllConnections()), (V{"u_1/a", "u_1/m", "u_1/z", "u_2/b"}));

  Json j = ConnectionToJSON(*store->Connection(c1.id));
  EXPECT_FALSE(j.contains("Secret"));
  EXPECT_EQ(j["Managed"], true);
  EXPECT_EQ(j["Slug"], "b");
}

// Setting the status of an unknown id is not an error, while the other calls here report
// ErrConnectionNotFound.
TEST_F(ConnectionsTest, UpdatesOfUnknownConnections) {
  ASSERT_OK(store->SetConnectionStatus("cn_unknown", "expired"));
  EXPECT_TRUE(store->SetConnectionDefaultGrant("cn_unknown", true).error().Is(ErrConnectionNotFound));
  EXPECT_TRUE(store->UpdateConnectionSecretOnly("cn_unknown", "s").error().Is(ErrConnectionNotFound));
  EXPECT_TRUE(store->UpdateConnectionSecret("cn_unknown", "s", "", "").error().Is(ErrConnectionNotFound));
  EXPECT_TRUE(store->DeleteConnection("cn_unknown").error().Is(ErrConnectionNotFound));
  EXPECT_TRUE(store->Connection("cn_unknown").error().Is(ErrConnectionNotFound));

  Connection c = newConnection("u_1", "work");
  ASSERT_OK(store->AddConnection(&c));
  // One call replaces secret, scopes and meta together.
  ASSERT_OK(store->UpdateConnectionSecret(c.id, "new", "repo", "{\"login\":\"x\"}"));
  auto got = store->Connection(c.id);
  EXPECT_EQ(got->secret, "new");
  EXPECT_EQ(got->scopes, "repo");
  EXPECT_EQ(got->meta, "{\"login\":\"x\"}");
}

// A grant can link an app to another user's connection; whether the app gets to see it depends on
// who owns the app at the time of reading.
TEST_F(ConnectionsTest, GrantsFollowTheAppsOwner) {
  addApp("web", "a1", "u_1");
  addApp("api", "a2", "u_1");
  exec("UPDATE app SET archived = 1 WHERE id = 'a2'");
  Connection mine = newConnection("u_1", "work");
  Connection theirs = newConnection("u_2", "work");
  ASSERT_OK(store->AddConnection(&mine));
  ASSERT_OK(store->AddConnection(&theirs));
  ASSERT_OK(store->GrantConnection("a1", mine.id));
  // A marker value: if the repeated grant below rewrote the row, created_at would no longer be 5.
  exec("UPDATE app_connection SET created_at = 5");
  ASSERT_OK(store->GrantConnection("a1", mine.id));
  ASSERT_OK(store->GrantConnection("a2", mine.id));
  // Accepted although a1 belongs to u_1, but left out of AppConnections until the owner matches.
  ASSERT_OK(store->GrantConnection("a1", theirs.id));
  EXPECT_EQ(number("SELECT created_at FROM app_connection WHERE app_id = 'a1' AND connection_id = ?",
                   {mine.id}),
            5);
  // One grant for a1 and one for a2; the repeated one added no row.
  EXPECT_EQ(*store->CountGrants(mine.id), 2);

  auto listed = store->AppConnections("a1");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, mine.id);

  // The new owner flips the list with no grant touched: mine drops out and theirs appears.
  exec("UPDATE app SET owner_id = 'u_2' WHERE id = 'a1'");
  listed = store->AppConnections("a1");
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, theirs.id);

  // Seen from the connection, the owner does not matter: a1 now belongs to u_2 and is still
  // listed. The archived app comes after the live one here, while GrantedAppNames gives them in
  // name order.
  auto refs = store->GrantedAppRefs(mine.id);
  ASSERT_OK(refs);
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].name, "web");
  EXPECT_TRUE((*refs)[1].archived);
  EXPECT_EQ(GrantedAppRefToJSON((*refs)[1])["Archived"], true);
  EXPECT_EQ(*store->GrantedAppNames(mine.id), (std::vector<std::string>{"api", "web"}));

  ASSERT_OK(store->RevokeConnection("a2", mine.id));
  // Revoking a grant that is already gone succeeds.
  ASSERT_OK(store->RevokeConnection("a2", mine.id));
  EXPECT_EQ(*store->CountGrants(mine.id), 1);

  // Deleting a connection takes its grants with it. Of the three rows, a2's was revoked and a1's
  // grant of mine goes here, which leaves a1's grant of theirs.
  ASSERT_OK(store->DeleteConnection(mine.id));
  EXPECT_EQ(*store->CountGrants(mine.id), 0);
  EXPECT_EQ(rows("app_connection"), 1);
}

// An empty owner makes an instance provider, which users find by name without owning it.
Provider newProvider(std::string owner, std::string name, std::string kind = "oauth") {
  Provider p;
  p.owner_id = std::move(owner);
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.client_secret = "sealed";
  p.created_at = Time::FromUnix(1000);
  return p;
}

TEST_F(ConnectionsTest, ProviderByNamePrefersTheInstance) {
  Provider user_first = newProvider("u_1", "github");
  user_first.label = "mine";
  ASSERT_OK(store->AddProvider(&user_first));  // inserted before the instance one
  Provider instance = newProvider("", "github");
  instance.label = "instance";
  instance.suggested = true;
  ASSERT_OK(store->AddProvider(&instance));
  Provider own = newProvider("u_1", "gitlab");
  ASSERT_OK(store->AddProvider(&own));
  Provider other = newProvider("u_2", "jira");
  ASSERT_OK(store->AddProvider(&other));

  struct Case {
    const char* owner;
    const char* name;
    const char* want_id_of;  // "" = not found
  };
  // u_1 has a github provider too, yet gets the instance's. Another user's provider is not found:
  // gitlab fails for u_2 and jira for u_1.
  const Case cases[] = {
      {"u_1", "github", "instance"}, {"u_2", "github", "instance"}, {"", "github", "instance"},
      {"u_1", "gitlab", "own"},      {"u_2", "gitlab", ""},         {"u_1", "jira", ""},
      {"u_2", "jira", "other"},
  };
  // The ids are made when the records are added, so the cases use labels and this map resolves
  // them.
  std::map<std::string, std::string> ids = {
      {"instance", instance.id}, {"own", own.id}, {"other", other.id}};
  for (const Case& c : cases) {
    auto p = store->ProviderByName(c.owner, c.name);
    if (std::string(c.want_id_of).empty()) {
      ASSERT_FALSE(p.ok()) << c.owner << " " << c.name;
      EXPECT_TRUE(p.error().Is(ErrProviderNotFound));
    } else {
      ASSERT_OK(p);
      EXPECT_EQ(p->id, ids[c.want_id_of]) << c.owner << " " << c.name;
    }
  }
  EXPECT_TRUE(store->Provider(instance.id)->InstanceSuggested());
  EXPECT_FALSE(store->Provider(own.id)->InstanceSuggested());

  // Names are unique per owner, not overall: github exists twice above, but a second gitlab of u_1
  // is refused.
  Provider dup = newProvider("u_1", "gitlab");
  EXPECT_TRUE(store->AddProvider(&dup).error().Is(ErrProviderNameInUse));
  // u_1's github and gitlab plus the instance's github: the one that ProviderByName passes over is
  // still listed.
  EXPECT_EQ(store->ProvidersFor("u_1")->size(), 3u);
  EXPECT_EQ(store->InstanceProviders()->size(), 1u);
  EXPECT_EQ(store->AllProviders()->size(), 4u);
}

TEST_F(ConnectionsTest, ProviderUpdatesAndJSON) {
  Provider p = newProvider("u_1", "github");
  p.allow_multiple = true;
  ASSERT_OK(store->AddProvider(&p));
  Provider changed = p;
  // UpdateProvider must succeed and yet leave the name and kind as they were.
  changed.name = "renamed";
  changed.kind = "token";
  changed.label = "GitHub";
  changed.auth_url = "https://github.example/authorize";
  ASSERT_OK(store->UpdateProvider(changed));
  auto got = store->Provider(p.id);
  ASSERT_OK(got);
  EXPECT_EQ(got->name, "github");
  EXPECT_EQ(got->kind, "oauth");
  EXPECT_EQ(got->label, "GitHub");
  EXPECT_EQ(got->auth_url, "https://github.example/authorize");
  EXPECT_TRUE(got->allow_multiple);
  Json j = ProviderToJSON(*got);
  EXPECT_FALSE(j.contains("ClientSecret"));
  EXPECT_EQ(j["AuthURL"], "https://github.example/authorize");

  Provider missing = newProvider("u_1", "x");
  missing.id = "pv_missing";
  EXPECT_TRUE(store->UpdateProvider(missing).error().Is(ErrProviderNotFound));
  EXPECT_TRUE(store->UpdateProviderSecretOnly("pv_missing", "s").error().Is(ErrProviderNotFound));
  EXPECT_TRUE(store->DeleteProvider("pv_missing").error().Is(ErrProviderNotFound));

  // The connection refers to its provider by name and must outlive the provider's deletion.
  Connection c = newConnection("u_1", "work", "github");
  ASSERT_OK(store->AddConnection(&c));
  ASSERT_OK(store->DeleteProvider(p.id));
  EXPECT_OK(store->Connection(c.id));
}

TEST_F(ConnectionsTest, SecretRotationIsAllOrNothing) {
  Connection c1 = newConnection("u_1", "a");
  Connection c2 = newConnection("u_1", "b");
  ASSERT_OK(store->AddConnection(&c1));
  ASSERT_OK(store->AddConnection(&c2));
  Provider p = newProvider("", "github");
  ASSERT_OK(store->AddProvider(&p));
  AlertDestination d;
  d.audience_kind = "user";
  d.secret = "old";
  ASSERT_OK(store->AddAlertDestination(&d));

  struct Case {
    const char* what;
    std::vector<SecretUpdate> conns, provs, dests;
    const Error* want;
  };
  // Each case mixes valid updates with one unknown id, in a different list each time. A rotation
  // that stopped halfway would leave an "x" behind.
  const Case failing[] = {
      {"second provider unknown", {{c1.id, "x"}, {c2.id, "x"}}, {{p.id, "x"}, {"pv_no", "x"}}, {},
       &ErrProviderNotFound},
      {"connection unknown", {{c1.id, "x"}, {"cn_no", "x"}}, {}, {}, &ErrConnectionNotFound},
      {"destination unknown", {{c1.id, "x"}}, {{p.id, "x"}}, {{"ad_no", "x"}},
       &ErrAlertDestinationNotFound},
  };
  // The cases share the same records, so all four secrets must still have their old values before
  // the next case runs.
  for (const Case& c : failing) {
    Status st = store->ApplySecretRotation(c.conns, c.provs, c.dests);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_TRUE(st.error().Is(*c.want)) << c.what << ": " << st.error().message();
    EXPECT_EQ(store->Connection(c1.id)->secret, "sealed-secret") << c.what;
    EXPECT_EQ(store->Connection(c2.id)->secret, "sealed-secret") << c.what;
    EXPECT_EQ(store->Provider(p.id)->client_secret, "sealed") << c.what;
    EXPECT_EQ(store->AlertDestination(d.id)->secret, "old") << c.what;
  }

  // Nothing to rotate counts as a success.
  ASSERT_OK(store->ApplySecretRotation({}, {}, {}));
  ASSERT_OK(store->ApplySecretRotation({{c1.id, "c1"}, {c2.id, "c2"}}, {{p.id, "p"}}, {{d.id, "d"}}));
  EXPECT_EQ(store->Connection(c1.id)->secret, "c1");
  EXPECT_EQ(store->Connection(c2.id)->secret, "c2");
  EXPECT_EQ(store->Provider(p.id)->client_secret, "p");
  EXPECT_EQ(store->AlertDestination(d.id)->secret, "d");
}

}  // namespace
}  // namespace vennic::store
