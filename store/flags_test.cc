/*
 * Checks how flag columns are read when they hold a number other than 0 or 1. One record of each
 * kind is added, then a table of cases sets a column by SQL and reads it back through the store.
 * Finally a record is written back to show which number the store itself writes.
 */
#include <functional>

#include "store/testing/records.h"

namespace vennic::store {
namespace {

using FlagsTest = RecordsTest;

// A flag column holding 2 (written by other means) reads as true, except a
// destination's "enabled", which is true only for 1.
TEST_F(FlagsTest, FlagsStoredAsTwo) {
  User u;
  u.id = "u_1";
  u.email = "a@example.com";
  ASSERT_OK(store->AddUser(&u));
  Move m;
  m.app_id = "a1";
  ASSERT_OK(store->AddMove(&m));
  Connection c;
  c.id = "cn_1";
  ASSERT_OK(store->AddConnection(&c));
  Provider p;
  p.id = "pv_1";
  ASSERT_OK(store->AddProvider(&p));
  AlertDestination d;
  d.id = "ad_1";
  ASSERT_OK(store->AddAlertDestination(&d));
  addApp("app", "a1");
  // GrantedAppRefs lists apps through their grants, so without this one the archived case would
  // have no element to read.
  ASSERT_OK(store->GrantConnection("a1", "cn_1"));

  // Pairs an update with a read that runs after it; read is a function so that the record is
  // fetched anew for each case.
  struct Case {
    const char* update;
    std::function<bool()> read;
    bool want;
  };
  Store& s = *store;
  const Case cases[] = {
      {"UPDATE user SET onboarded = 2", [&] { return s.User("u_1")->onboarded; }, true},
      {"UPDATE app_move SET was_running = 2", [&] { return s.Move("a1")->was_running; }, true},
      {"UPDATE app_move SET streamed = 2", [&] { return s.Move("a1")->streamed; }, true},
      {"UPDATE connection SET default_grant = 2",
       [&] { return s.Connection("cn_1")->default_grant; }, true},
      {"UPDATE connection SET managed = 2", [&] { return s.Connection("cn_1")->managed; }, true},
      {"UPDATE provider SET long_lived = 2", [&] { return s.Provider("pv_1")->long_lived; }, true},
      {"UPDATE provider SET user_token = 2", [&] { return s.Provider("pv_1")->user_token; }, true},
      {"UPDATE provider SET allow_multiple = 2",
       [&] { return s.Provider("pv_1")->allow_multiple; }, true},
      {"UPDATE provider SET suggested = 2", [&] { return s.Provider("pv_1")->suggested; }, true},
      {"UPDATE app SET archived = 2",
       [&] { return s.GrantedAppRefs("cn_1")->at(0).archived; }, true},
      {"UPDATE alert_destination SET enabled = 2",
       [&] { return s.AlertDestination("ad_1")->enabled; }, false},
      {"UPDATE alert_destination SET enabled = 1",
       [&] { return s.AlertDestination("ad_1")->enabled; }, true},
  };
  // The updates have no WHERE clause, which is enough because the test adds one record of each
  // kind. On failure the SQL text names the case.
  for (const Case& c : cases) {
    exec(c.update);
    EXPECT_EQ(c.read(), c.want) << c.update;
  }
  // Written back, a flag is 1 again.
  ASSERT_OK(store->UpdateUserProfile(*store->User("u_1")));
  // The first case left 2 in this column; it was read as true, and writing the profile stored 1.
  EXPECT_EQ(number("SELECT onboarded FROM user"), 1);
}

}  // namespace
}  // namespace vennic::store
