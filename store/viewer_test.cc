/*
 * Checks how the store records who may use an app: collaborators, viewers, invitations by address,
 * and the lists, counts and access sets derived from them. Each test acts through the store's own
 * calls, then compares their answers with the tables themselves, which it reads or alters with raw
 * SQL through exec, number and rows. The exact counts rely on a test starting with empty tables.
 * Grants are often made for ids that were never added as users or apps, so those tests depend on
 * the store accepting them.
 */
#include "store/testing/records.h"

namespace vennic::store {
namespace {

using SharingTest = RecordsTest;

// A failed insert is reported but doesn't stop the calling test, because this uses EXPECT rather
// than ASSERT. The defaults give an active, ordinary member.
void addUser(Store& s, std::string id, std::string email,
             std::string status = "active", std::string role = "member") {
  User u;
  u.id = std::move(id);
  u.email = std::move(email);
  u.name = "n";
  u.role = std::move(role);
  u.status = std::move(status);
  EXPECT_OK(s.AddUser(&u));
}

TEST_F(SharingTest, AddingTwiceKeepsTheFirstRow) {
  ASSERT_OK(store->AddAppCollaborator("a1", "u_1"));
  ASSERT_OK(store->AddAppViewer("a1", "u_1"));
  // The known timestamp marks the first rows. If a repeated add replaced a row instead of leaving
  // it alone, the 7 would be lost and the counts below would drop to 0.
  exec("UPDATE app_collaborator SET created_at = 7");
  exec("UPDATE app_viewer SET created_at = 7");
  ASSERT_OK(store->AddAppCollaborator("a1", "u_1"));
  ASSERT_OK(store->AddAppViewer("a1", "u_1"));
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_collaborator WHERE created_at = 7"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_viewer WHERE created_at = 7"), 1);
  // The sum over both tables rules out a second row beside the marked one.
  EXPECT_EQ(rows("app_collaborator") + rows("app_viewer"), 2);
  EXPECT_TRUE(store->IsAppCollaborator("a1", "u_1"));
  EXPECT_FALSE(store->IsAppCollaborator("a1", "u_2"));

  ASSERT_OK(store->RemoveAppCollaborator("a1", "u_1"));
  ASSERT_OK(store->RemoveAppViewer("a1", "u_1"));
  EXPECT_FALSE(store->IsAppViewer("a1", "u_1"));
}

TEST_F(SharingTest, ListsByEmailAndByAppName) {
  // Users, apps and grants are all inserted in the reverse of the expected order, so a list
  // returned in insertion order fails.
  addUser(*store, "u_b", "b@example.com");
  addUser(*store, "u_a", "a@example.com");
  addApp("zeta", "a2", "u_o");
  addApp("alpha", "a1", "u_o");
  for (const char* app : {"a2", "a1"}) {
    for (const char* user : {"u_b", "u_a"}) {
      ASSERT_OK(store->AddAppCollaborator(app, user));
      ASSERT_OK(store->AddAppViewer(app, user));
    }
  }
  for (auto list : {store->AppCollaborators("a1"), store->AppViewers("a1")}) {
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].email, "a@example.com");
    EXPECT_EQ((*list)[1].email, "b@example.com");
  }
  for (auto list : {store->AppsByCollaborator("u_a"), store->AppsByViewer("u_a")}) {
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "alpha");
    EXPECT_EQ((*list)[1].name, "zeta");
  }
  // Both users view both apps of this owner, which makes four viewer rows, yet each address must
  // come back once.
  EXPECT_EQ(*store->ViewerEmailsForOwner("u_o"),
            (std::vector<std::string>{"a@example.com", "b@example.com"}));
  EXPECT_TRUE(store->ViewerEmailsForOwner("u_nobody")->empty());
}

TEST_F(SharingTest, ViewerCountsOnlyAppsWithViewers) {
  ASSERT_OK(store->AddAppViewer("a1", "u_1"));
  ASSERT_OK(store->AddAppViewer("a1", "u_2"));
  // An app with a collaborator but no viewer must be missing from the map, not present with a
  // count of 0.
  ASSERT_OK(store->AddAppCollaborator("a2", "u_1"));
  auto counts = store->ViewerCounts();
  ASSERT_OK(counts);
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"a1", 2}}));
}

// Invitations are kept trimmed and lower-cased, and found by any spelling.
TEST_F(SharingTest, PendingViewerAddressesAreNormalised) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // The cases cover ASCII and Unicode white space and non-ASCII capitals. The last sigma becomes
  // σ, not the word-final ς, so lower-casing goes letter by letter without regard to position.
  const Case cases[] = {
      {"  Bob@Example.COM ", "bob@example.com"},
      {"\tÉLISE@Exemple.fr\n", "élise@exemple.fr"},
      {"\u00a0ΣΊΣΥΦΟΣ@example.gr\u2003", "σίσυφοσ@example.gr"},
      {"plain@example.com", "plain@example.com"},
  };
  for (const Case& c : cases) {
    ASSERT_OK(store->AddPendingViewer("a1", c.given));
    auto listed = store->PendingViewers("a1");
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u) << c.given;
    EXPECT_EQ((*listed)[0], c.stored) << c.given;
    // Adding the stored spelling again must land on the same row. The removal then empties the
    // table for the next case.
    ASSERT_OK(store->AddPendingViewer("a1", c.stored));
    EXPECT_EQ(rows("pending_viewer"), 1) << c.given;
    ASSERT_OK(store->RemovePendingViewer("a1", c.given));
    EXPECT_EQ(rows("pending_viewer"), 0) << c.given;
  }
  ASSERT_OK(store->AddPendingViewer("a1", "Carol@Example.com"));
  ASSERT_OK(store->RemovePendingViewer("a1", "carol@example.com "));
  EXPECT_EQ(rows("pending_viewer"), 0);
}

TEST_F(SharingTest, ResolvingInvitations) {
  ASSERT_OK(store->AddPendingViewer("a1", "dan@example.com"));
  ASSERT_OK(store->AddPendingViewer("a2", "dan@example.com"));
  ASSERT_OK(store->AddPendingViewer("a2", "erin@example.com"));
  // The user already views a1, so resolving that invitation meets an existing viewer row.
  ASSERT_OK(store->AddAppViewer("a1", "u_dan"));

  auto n = store->ResolvePendingViewers(" Dan@Example.com", "u_dan");
  ASSERT_OK(n);
  // The result counts matched invitations, not new viewers: two are resolved, but only the a2 row
  // is added, giving two viewer rows in total.
  EXPECT_EQ(*n, 2);
  EXPECT_TRUE(store->IsAppViewer("a1", "u_dan"));
  EXPECT_TRUE(store->IsAppViewer("a2", "u_dan"));
  EXPECT_EQ(rows("app_viewer"), 2);
  EXPECT_EQ(*store->PendingViewers("a2"), std::vector<std::string>{"erin@example.com"});

  auto none = store->ResolvePendingViewers("nobody@example.com", "u_x");
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(rows("app_viewer"), 2);
  EXPECT_EQ(rows("pending_viewer"), 1);
}

TEST_F(SharingTest, AccessSetsCountActiveUsersOnly) {
  addUser(*store, "u_owner", "o@example.com", "suspended");
  addUser(*store, "u_collab", "c@example.com");
  addUser(*store, "u_view", "v@example.com");
  addUser(*store, "u_off", "off@example.com", "disabled");
  addUser(*store, "u_boss", "boss@example.com", "active", "admin");
  addUser(*store, "u_exboss", "exboss@example.com", "disabled", "admin");
  addApp("app", "a1", "u_owner");
  addApp("solo", "a2", "u_boss");
  addApp("lonely", "a3", "u_off");
  ASSERT_OK(store->AddAppCollaborator("a1", "u_collab"));
  ASSERT_OK(store->AddAppViewer("a1", "u_view"));
  // This user is now both collaborator and viewer of a1, and the expected set below lists the id
  // twice: the roles are not merged.
  ASSERT_OK(store->AddAppViewer("a1", "u_collab"));
  ASSERT_OK(store->AddAppViewer("a1", "u_off"));

  auto sets = store->AccessSets();
  ASSERT_OK(sets);
  // The suspended owner and the disabled viewer drop out of a1. The only user of a3 is disabled,
  // so that app has no entry at all.
  EXPECT_EQ(*sets, (std::map<std::string, std::vector<std::string>>{
                       {"a1", {"u_collab", "u_collab", "u_view"}},
                       {"a2", {"u_boss"}},
                   }));
  EXPECT_EQ(*store->ActiveAdmins(), std::vector<std::string>{"u_boss"});
}

TEST_F(SharingTest, MembershipIsFalseWhenTheDatabaseCannotAnswer) {
  ASSERT_OK(store->AddAppViewer("a1", "u_1"));
  ASSERT_OK(store->AddAppCollaborator("a1", "u_1"));
  // The grants were made first, so the false answers below can only come from the failing queries.
  // The list call, unlike the membership checks, reports the error.
  exec("DROP TABLE app_viewer");
  exec("DROP TABLE app_collaborator");
  EXPECT_FALSE(store->IsAppViewer("a1", "u_1"));
  EXPECT_FALSE(store->IsAppCollaborator("a1", "u_1"));
  EXPECT_FALSE(store->AppViewers("a1").ok());
}

}  // namespace
}  // namespace vennic::store
