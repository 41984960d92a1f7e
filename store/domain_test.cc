/*
 * Tests app domains and the allowed list through the store's methods, using direct SQL where a
 * test must see or set a column that the methods hide. The cases cover ownership across renames,
 * the life of a status with its active time, and the first-added time of allowed names. Both kinds
 * of missing-name error are told apart by identity.
 */
#include "store/testing/records.h"

namespace vennic::store {
namespace {

using DomainsTest = RecordsTest;

// Builds a pending domain with no error and no active time; tests that depend on order pass their
// own time.
Domain newDomain(std::string name, std::string app, int64_t at = 1000) {
  Domain d;
  d.domain = std::move(name);
  d.app_name = std::move(app);
  d.status = kDomainPending;
  d.created_at = Time::FromUnix(at);
  return d;
}

TEST_F(DomainsTest, OneAppPerDomainFollowingRenames) {
  addApp("app", "a1");
  addApp("other", "a2");
  // The later time is inserted first, so the listing below can only pass if it sorts by
  // created_at.
  ASSERT_OK(store->AddDomain(newDomain("b.example.com", "app", 2000)));
  ASSERT_OK(store->AddDomain(newDomain("a.example.com", "app", 1000)));
  // A name belongs to one app at a time, so the second app's claim fails even though that app
  // exists.
  Status st = store->AddDomain(newDomain("a.example.com", "other"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrDomainInUse));

  renameApp("app", "renamed");
  EXPECT_EQ(store->Domain("a.example.com")->app_name, "renamed");
  auto listed = store->Domains("renamed");
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].domain, "a.example.com");
  EXPECT_EQ((*listed)[1].app_name, "renamed");
  // The old name no longer resolves to an app, so it lists nothing.
  EXPECT_TRUE(store->Domains("app")->empty());
}

TEST_F(DomainsTest, DomainOfUnknownAppKeepsItsStoredName) {
  addApp("app", "a1");
  // No app is called ghost, yet the insert succeeds with an empty app_id. Reads by domain fall
  // back to the stored name, while Domains finds nothing because it matches by identifier.
  ASSERT_OK(store->AddDomain(newDomain("x.example.com", "ghost")));
  EXPECT_EQ(text("SELECT app_id FROM app_domain"), "");
  EXPECT_EQ(store->Domain("x.example.com")->app_name, "ghost");
  EXPECT_TRUE(store->Domains("ghost")->empty());
  auto all = store->AllDomains();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].app_name, "ghost");
}

TEST_F(DomainsTest, StatusAndActiveTime) {
  addApp("app", "a1");
  ASSERT_OK(store->AddDomain(newDomain("late.example.com", "app", 2000)));
  ASSERT_OK(store->AddDomain(newDomain("early.example.com", "app", 1000)));
  // The oldest of the three stays pending, which shows that ActiveDomains filters by status and
  // not just by time.
  ASSERT_OK(store->AddDomain(newDomain("pending.example.com", "app", 500)));
  ASSERT_OK(store->SetDomainStatus("late.example.com", kDomainActive, "", Time::FromUnix(3000)));
  ASSERT_OK(store->SetDomainStatus("early.example.com", kDomainActive, "", Time::FromUnix(3000)));
  ASSERT_OK(store->SetDomainStatus("pending.example.com", kDomainPending, "no DNS record", std::nullopt));

  auto d = store->Domain("late.example.com");
  ASSERT_OK(d);
  EXPECT_EQ(d->active_at, Time::FromUnix(3000));
  EXPECT_EQ(DomainToJSON(*d)["active_at"], Time::FromUnix(3000).RFC3339());
  EXPECT_FALSE(DomainToJSON(*d).contains("last_error"));

  renameApp("app", "renamed");
  auto active = store->ActiveDomains();
  ASSERT_OK(active);
  // Both names share the active time 3000, so their order comes from created_at: 1000 before 2000.
  EXPECT_EQ(*active, (std::map<std::string, std::vector<std::string>>{
                         {"renamed", {"early.example.com", "late.example.com"}}}));

  // Going back to pending without a time must clear the 3000 stored before, in the record and in
  // the JSON.
  ASSERT_OK(store->SetDomainStatus("late.example.com", kDomainPending, "lost", std::nullopt));
  d = store->Domain("late.example.com");
  EXPECT_FALSE(d->active_at.has_value());
  EXPECT_FALSE(DomainToJSON(*d).contains("active_at"));
  EXPECT_EQ(DomainToJSON(*d)["last_error"], "lost");
  // The two are pending.example.com, which never had a time, and late.example.com, whose time was
  // just cleared.
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_domain WHERE active_at IS NULL"), 2);

  EXPECT_TRUE(store->SetDomainStatus("none.example.com", "active", "", std::nullopt)
                  .error()
                  .Is(ErrDomainNotFound));
  EXPECT_TRUE(store->Domain("none.example.com").error().Is(ErrDomainNotFound));
  ASSERT_OK(store->DeleteDomain("none.example.com"));
  ASSERT_OK(store->DeleteDomain("late.example.com"));
  // Three domains were added and one was removed; the delete of the absent name changed nothing.
  EXPECT_EQ(rows("app_domain"), 2);
}

TEST_F(DomainsTest, AllowedDomainsKeepTheirFirstTime) {
  AllowedDomain d{"example.com", Time()};
  ASSERT_OK(store->AddAllowedDomain(&d));
  EXPECT_FALSE(d.created_at.IsZero());
  // Plants a known time, so the second add can be shown to return the stored 1000 rather than its
  // own 5 or the present time.
  exec("UPDATE allowed_domain SET created_at = 1000");
  AllowedDomain again{"example.com", Time::FromUnix(5)};
  ASSERT_OK(store->AddAllowedDomain(&again));
  EXPECT_EQ(again.created_at, Time::FromUnix(1000));
  EXPECT_EQ(rows("allowed_domain"), 1);

  AllowedDomain other{"acme.org", Time()};
  ASSERT_OK(store->AddAllowedDomain(&other));
  auto all = store->AllowedDomains();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  // Sorted by name, so acme.org comes first although it was added last.
  EXPECT_EQ((*all)[0].domain, "acme.org");
  EXPECT_EQ(AllowedDomainToJSON((*all)[1])["created_at"], Time::FromUnix(1000).RFC3339());

  EXPECT_TRUE(*store->DomainAllowed("example.com"));
  // Matching is exact: neither case nor a leading space is normalised.
  EXPECT_FALSE(*store->DomainAllowed("Example.com"));
  EXPECT_FALSE(*store->DomainAllowed(" example.com"));

  Status st = store->RemoveAllowedDomain("absent.com");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAllowedDomainNotFound));
  // The two errors have the same text, so only Is can separate them.
  EXPECT_FALSE(st.error().Is(ErrDomainNotFound));
  EXPECT_EQ(st.error().message(), "domain not found");
  ASSERT_OK(store->RemoveAllowedDomain("example.com"));
  EXPECT_FALSE(*store->DomainAllowed("example.com"));
}

}  // namespace
}  // namespace vennic::store
