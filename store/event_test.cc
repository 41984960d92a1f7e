/*
 * Tests the event log together with the per-app assistant data: usage totals, the saved session
 * and the mode. Each part is checked for a known app and for the unknown name ghost, which is
 * accepted without an error but may leave no row. Row counts and column sums are read by direct
 * SQL, since the store's own reads leave out rows not tied to an app.
 */
#include "store/testing/records.h"

namespace vennic::store {
namespace {

using EventsTest = RecordsTest;

// The level is left empty on purpose; a later check relies on it staying so.
Event newEvent(std::string app, int64_t at, std::string action = "deploy") {
  Event e;
  e.app_name = std::move(app);
  e.created_at = Time::FromUnix(at);
  e.actor = "u_1";
  e.action = std::move(action);
  return e;
}

TEST_F(EventsTest, LogKeepsTheNewest500PerApp) {
  addApp("app", "a1");
  addApp("other", "a2");
  // This event and the next belong to no pruned log, so both must outlive the 501 inserts for app.
  ASSERT_OK(store->AddEvent(newEvent("other", 1)));
  ASSERT_OK(store->AddEvent(newEvent("ghost", 1)));  // no app: empty identifier
  int64_t first = 0;
  // One insert more than the limit: the 501st pushes out exactly the first event, whose id is
  // saved in the first round.
  for (int i = 0; i < kAppEventsKept + 1; ++i) {
    ASSERT_OK(store->AddEvent(newEvent("app", 100 + i)));
    if (i == 0) first = number("SELECT MAX(id) FROM app_event");
  }
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_event WHERE app_id = 'a1'"), kAppEventsKept);
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_event WHERE id = ?", {first}), 0);
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_event WHERE app_id = 'a2'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM app_event WHERE app_id = ''"), 1);
}

TEST_F(EventsTest, NewestFirstWithTiesByHighestID) {
  addApp("app", "a1");
  ASSERT_OK(store->AddEvent(newEvent("app", 10, "first")));
  // Two events share the time 20, so only the id can decide between them; the later insert must
  // come first.
  ASSERT_OK(store->AddEvent(newEvent("app", 20, "tie-1")));
  ASSERT_OK(store->AddEvent(newEvent("app", 20, "tie-2")));
  auto events = store->AppEvents("app", 10);
  ASSERT_OK(events);
  std::vector<std::string> actions;
  for (const Event& e : *events) actions.push_back(e.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"tie-2", "tie-1", "first"}));
  // The limit cuts the sorted list, leaving the two newest.
  EXPECT_EQ(store->AppEvents("app", 2)->size(), 2u);
  EXPECT_EQ((*events)[0].level, "");  // an empty level stays empty

  renameApp("app", "renamed");
  events = store->AppEvents("renamed", 10);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].app_name, "renamed");
  EXPECT_EQ(EventToJSON((*events)[0])["AppName"], "renamed");
}

TEST_F(EventsTest, EventForUnknownAppIsStoredButNotListed) {
  ASSERT_OK(store->AddEvent(newEvent("ghost", 1)));
  // The row exists with an empty app_id, so the listing, which matches by identifier, does not
  // find it.
  EXPECT_EQ(text("SELECT app_id FROM app_event"), "");
  auto events = store->AppEvents("ghost", 10);
  ASSERT_OK(events);
  EXPECT_TRUE(events->empty());
}

TEST_F(EventsTest, UsageSumsPerAppAndOwner) {
  addApp("app", "a1", "u_1");
  addApp("other", "a2", "u_1");
  addApp("theirs", "a3", "u_2");
  // The values are input, output, cache write and cache read tokens, in that order.
  AssistantUsage u{1, 2, 3, 4};
  ASSERT_OK(store->AddAssistantUsage("app", u));
  ASSERT_OK(store->AddAssistantUsage("app", u));
  // A negative amount is added like any other, lowering the owner's total below.
  ASSERT_OK(store->AddAssistantUsage("other", AssistantUsage{10, 0, 0, -1}));
  ASSERT_OK(store->AddAssistantUsage("theirs", AssistantUsage{5, 5, 5, 5}));
  ASSERT_OK(store->AddAssistantUsage("ghost", u));
  // One row for each of the three apps: the second add for app went into its existing row, and
  // ghost got none.
  EXPECT_EQ(rows("app_usage"), 3);
  // Each total is weighted by its own power of ten, so one number checks all four: two adds of 1,
  // 2, 3, 4 give 2, 4, 6, 8.
  EXPECT_EQ(number("SELECT input_tokens + output_tokens * 10 + cache_write_tokens * 100 + "
                   "cache_read_tokens * 1000 FROM app_usage WHERE app_id = 'a1'"),
            2 + 40 + 600 + 8000);

  dropApp("theirs");  // usage of an app that is gone is left out
  auto by_owner = store->UsageByOwner();
  ASSERT_OK(by_owner);
  // u_2 has no entry, since its only app was dropped.
  ASSERT_EQ(by_owner->size(), 1u);
  // Sums app and other: 2 + 10, 4 + 0, 6 + 0 and 8 - 1.
  EXPECT_EQ(by_owner->at("u_1"), (AssistantUsage{12, 4, 6, 7}));
  EXPECT_EQ(AssistantUsageToJSON(by_owner->at("u_1"))["cache_read_tokens"], 7);
}

TEST_F(EventsTest, AssistantTranscriptAndMode) {
  addApp("app", "a1");
  // Before anything is saved, both reads give an empty string rather than an error.
  EXPECT_EQ(*store->LoadAssistantSession("app"), "");
  EXPECT_EQ(*store->AppAssistantMode("app"), "");

  ASSERT_OK(store->SaveAssistantSession("app", "one"));
  ASSERT_OK(store->SaveAssistantSession("app", "two"));
  // The second save replaced the first instead of adding a row.
  EXPECT_EQ(rows("assistant_session"), 1);
  EXPECT_EQ(*store->LoadAssistantSession("app"), "two");

  ASSERT_OK(store->SetAppAssistantMode("app", "plan"));
  ASSERT_OK(store->SetAppAssistantMode("app", "build"));
  // Setting a mode for an unknown app reports success but stores nothing, so the count stays at
  // one.
  ASSERT_OK(store->SetAppAssistantMode("ghost", "plan"));
  EXPECT_EQ(rows("app_assistant"), 1);
  EXPECT_EQ(*store->AppAssistantMode("app"), "build");

  ASSERT_OK(store->DeleteAssistantSession("app"));
  EXPECT_EQ(*store->LoadAssistantSession("app"), "");
  ASSERT_OK(store->DeleteAssistantSession("ghost"));
}

}  // namespace
}  // namespace vennic::store
