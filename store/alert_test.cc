/*
 * Runs the alert part of the store against a database and checks both what the methods return and
 * what the rows hold, the latter through the fixture's number, text, rows and exec helpers. Three
 * builders give valid alerts, events and deliveries, so a test sets just the fields it is about.
 * Times are small fixed Unix seconds, which lets a test place a value exactly on a cutoff or one
 * second beside it. Most store calls write ids back into the objects they are given, and later
 * steps rely on those ids, so the order of calls within a test matters.
 */
#include "store/testing/records.h"

namespace vennic::store {
namespace {

using AlertsTest = RecordsTest;

// The id, status and version are left alone here, which lets a test see what AddAlert fills in.
// One value serves as both first and last sighting, so seen alone decides where the alert falls in
// a listing.
Alert newAlert(std::string fingerprint, int64_t seen = 1000, std::string audience = "u_1") {
  Alert a;
  a.fingerprint = std::move(fingerprint);
  a.audience_kind = "user";
  a.audience_id = std::move(audience);
  a.type = "disk";
  a.title = "Disk almost full";
  a.severity = "warning";
  a.first_seen = Time::FromUnix(seen);
  a.last_seen = Time::FromUnix(seen);
  return a;
}

// The alert id is left for the test to set before AddAlertEvent; RecordAlertTransition sets it by
// itself.
AlertEvent newEvent(std::string kind = "opened") {
  AlertEvent e;
  e.created_at = Time::FromUnix(1000);
  e.kind = std::move(kind);
  return e;
}

// Only the next attempt follows due. The creation time stays at 1000, so a test that varies due
// varies nothing else.
AlertDelivery newDelivery(std::string destination, int64_t due = 1000) {
  AlertDelivery d;
  d.destination_id = std::move(destination);
  d.status = kDeliveryPending;
  d.next_attempt = Time::FromUnix(due);
  d.created_at = Time::FromUnix(1000);
  return d;
}

TEST_F(AlertsTest, NewAlertDefaults) {
  Alert a = newAlert("fp");
  ASSERT_OK(store->AddAlert(&a));
  EXPECT_TRUE(IsID(a.id, "al_")) << a.id;
  EXPECT_EQ(a.status, "open");
  EXPECT_EQ(a.version, 1);
  auto got = store->Alert(a.id);
  ASSERT_OK(got);
  EXPECT_EQ(got->status, "open");
  EXPECT_EQ(got->version, 1);
  EXPECT_TRUE(got->resolved_at.IsZero());
  // A zero time must reach the table as the integer 0, since queries compare these columns with 0.
  EXPECT_EQ(number("SELECT resolved_at FROM alert"), 0);
  Json j = AlertToJSON(*got);
  for (const char* key : {"link", "evidence", "resolve_reason"}) EXPECT_FALSE(j.contains(key)) << key;
  EXPECT_EQ(j["audience_id"], "u_1");
  EXPECT_TRUE(store->Alert("al_none").error().Is(ErrAlertNotFound));
}

TEST_F(AlertsTest, OneOpenAlertPerFingerprint) {
  Alert first = newAlert("fp");
  ASSERT_OK(store->AddAlert(&first));
  // The same fingerprint, audience and open status as the first alert: the insert must be refused.
  // The same fingerprint for u_2 goes through, so the rule holds per audience.
  Alert second = newAlert("fp");
  EXPECT_FALSE(store->AddAlert(&second).ok());
  Alert elsewhere = newAlert("fp", 1000, "u_2");
  ASSERT_OK(store->AddAlert(&elsewhere));

  first.status = kAlertResolved;
  first.resolved_at = Time::FromUnix(2000);
  first.resolve_reason = "freed";
  // UpdateAlert must not store a changed fingerprint. If it did, the count of resolved 'fp' rows
  // further down would be 1, not 2.
  first.fingerprint = "never written";
  ASSERT_OK(store->UpdateAlert(first));
  // Resolving the first alert frees its fingerprint, so a new one can open. Once this one is
  // resolved too, two resolved rows share the fingerprint, which is allowed.
  Alert third = newAlert("fp");
  ASSERT_OK(store->AddAlert(&third));
  third.status = kAlertResolved;
  ASSERT_OK(store->UpdateAlert(third));
  EXPECT_EQ(number("SELECT COUNT(*) FROM alert WHERE fingerprint = 'fp' AND status = 'resolved'"), 2);
  EXPECT_EQ(store->Alert(first.id)->resolved_at, Time::FromUnix(2000));
  // Both alerts of u_1 are resolved by now, so the lookup finds none, while the one of u_2 is
  // still open.
  EXPECT_TRUE(store->OpenAlertByFingerprint("user", "u_1", "fp").error().Is(ErrAlertNotFound));
  EXPECT_EQ(store->OpenAlertByFingerprint("user", "u_2", "fp")->id, elsewhere.id);

  Alert missing = newAlert("x");
  missing.id = "al_missing";
  EXPECT_TRUE(store->UpdateAlert(missing).error().Is(ErrAlertNotFound));
}

TEST_F(AlertsTest, EventsKeepTheNewest100PerAlert) {
  Alert a = newAlert("fp");
  Alert b = newAlert("other");
  ASSERT_OK(store->AddAlert(&a));
  ASSERT_OK(store->AddAlert(&b));
  // This event belongs to another alert and is older than all that follow. It must survive to the
  // end, which shows that the limit counts per alert and not over the whole table.
  AlertEvent other = newEvent();
  other.alert_id = b.id;
  ASSERT_OK(store->AddAlertEvent(&other));

  int64_t oldest = 0;
  for (int i = 0; i < kAlertEventsKept; ++i) {
    AlertEvent e = newEvent("seen");
    e.alert_id = a.id;
    ASSERT_OK(store->AddAlertEvent(&e));
    // The loop adds events for a alone, so their ids follow one another and the later checks can
    // name the survivors as oldest + 1 and oldest + 2.
    if (i == 0) oldest = e.id;
  }
  EXPECT_GT(oldest, 0);
  EXPECT_EQ(store->AlertEvents(a.id)->size(), 100u);

  // The 101st arrives once through each path.
  AlertEvent via_add = newEvent("seen");
  via_add.alert_id = a.id;
  ASSERT_OK(store->AddAlertEvent(&via_add));
  auto events = store->AlertEvents(a.id);
  ASSERT_EQ(events->size(), 100u);
  // With 101 events the first is dropped: the list now starts one id later and ends with the event
  // just added.
  EXPECT_EQ(events->front().id, oldest + 1);
  EXPECT_EQ(events->back().id, via_add.id);

  AlertEvent via_transition = newEvent("escalated");
  std::vector<AlertDelivery> none;
  // The event carries no alert id; the transition takes it from the alert. An empty list of
  // deliveries is valid, and the trimming to 100 must happen on this path as well.
  ASSERT_OK(store->RecordAlertTransition(&a, false, &via_transition, &none));
  events = store->AlertEvents(a.id);
  ASSERT_EQ(events->size(), 100u);
  EXPECT_EQ(events->front().id, oldest + 2);
  EXPECT_EQ(events->back().kind, "escalated");
  EXPECT_EQ(store->AlertEvents(b.id)->size(), 1u);
}

TEST_F(AlertsTest, TransitionRecordsAlertEventAndDeliveries) {
  Alert a = newAlert("fp");
  AlertEvent e = newEvent();
  // The third delivery repeats the destination of the first within one event, so it is a duplicate
  // and just two rows may be stored.
  std::vector<AlertDelivery> deliveries = {newDelivery("ad_1"), newDelivery("ad_2"),
                                           newDelivery("ad_1")};
  // A preset id shows what happens to the skipped duplicate: it still reads 77 afterwards, so no
  // id was written for a row that was never inserted.
  deliveries[2].id = 77;
  ASSERT_OK(store->RecordAlertTransition(&a, true, &e, &deliveries));
  EXPECT_TRUE(IsID(a.id, "al_"));
  EXPECT_EQ(e.alert_id, a.id);
  EXPECT_GT(e.id, 0);
  EXPECT_GT(deliveries[0].id, 0);
  EXPECT_GT(deliveries[1].id, deliveries[0].id);
  EXPECT_EQ(deliveries[2].id, 77);
  // The alert and event ids are filled in for the duplicate too, although it has no row.
  for (const AlertDelivery& d : deliveries) {
    EXPECT_EQ(d.alert_id, a.id);
    EXPECT_EQ(d.event_id, e.id);
  }
  auto stored = store->AlertDeliveries(a.id);
  ASSERT_OK(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].destination_id, "ad_1");
  // A delivery that was only inserted has no update time yet.
  EXPECT_TRUE((*stored)[0].updated_at.IsZero());
}

// A failing transition leaves no alert change, no event and no delivery.
TEST_F(AlertsTest, FailedTransitionRollsBack) {
  Alert open = newAlert("fp");
  ASSERT_OK(store->AddAlert(&open));

  struct Case {
    const char* what;
    Alert alert;
    bool is_new;
    const Error* want;  // nullptr: the database's own error
  };
  Alert unknown = newAlert("fp2");
  unknown.id = "al_unknown";
  Alert changed = open;
  changed.id = "al_unknown";
  // The first case fails on the update path and the second on the insert path, where the open
  // alert "fp" already holds the fingerprint.
  const Case cases[] = {
      {"update of an unknown alert", unknown, false, &ErrAlertNotFound},
      {"second open alert", newAlert("fp"), true, nullptr},
  };
  for (const Case& c : cases) {
    // The transition writes ids into the alert, so each case works on a copy.
    Alert a = c.alert;
    AlertEvent e = newEvent();
    std::vector<AlertDelivery> deliveries = {newDelivery("ad_1")};
    Status st = store->RecordAlertTransition(&a, c.is_new, &e, &deliveries);
    ASSERT_FALSE(st.ok()) << c.what;
    if (c.want) {
      EXPECT_TRUE(st.error().Is(*c.want)) << c.what << ": " << st.error().message();
    }
    // The one row left is the alert added at the start; the failed case must add none.
    EXPECT_EQ(rows("alert"), 1) << c.what;
    EXPECT_EQ(rows("alert_event"), 0) << c.what;
    EXPECT_EQ(rows("alert_delivery"), 0) << c.what;
  }

  // A failure after the event (the delivery table is gone) undoes the alert
  // update and the event as well.
  exec("DROP TABLE alert_delivery");
  Alert a = open;
  a.title = "changed";
  AlertEvent e = newEvent();
  std::vector<AlertDelivery> deliveries = {newDelivery("ad_1")};
  EXPECT_FALSE(store->RecordAlertTransition(&a, false, &e, &deliveries).ok());
  // The title is read back from the store, because the local copy keeps "changed" whatever happens
  // to the transaction.
  EXPECT_EQ(store->Alert(open.id)->title, "Disk almost full");
  EXPECT_EQ(rows("alert_event"), 0);
}

TEST_F(AlertsTest, ListingOrderAndLimits) {
  // This alert has the latest sighting of u_1, 5000, and is resolved below. It must still come
  // after the open ones, which shows that open status sorts before time.
  Alert resolved_late = newAlert("r", 5000);
  Alert open_early = newAlert("o1", 1000);
  Alert open_mid = newAlert("o2", 2000);
  Alert elsewhere = newAlert("e", 9000, "u_2");
  // AddAlert fills in the ids through the pointers, and the update of resolved_late depends on its
  // id.
  for (Alert* a : {&resolved_late, &open_early, &open_mid, &elsewhere}) ASSERT_OK(store->AddAlert(a));
  resolved_late.status = kAlertResolved;
  ASSERT_OK(store->UpdateAlert(resolved_late));

  auto fps = [](const Result<std::vector<Alert>>& r) {
    std::vector<std::string> out;
    if (r.ok()) for (const Alert& a : *r) out.push_back(a.fingerprint);
    return out;
  };
  using V = std::vector<std::string>;
  // A limit of -1 means no limit, while 0 gives an empty list and 2 cuts after sorting, so the
  // resolved alert is the one dropped.
  EXPECT_EQ(fps(store->Alerts("user", "u_1", false, -1)), (V{"o2", "o1", "r"}));
  EXPECT_EQ(fps(store->Alerts("user", "u_1", true, -1)), (V{"o2", "o1"}));
  EXPECT_EQ(fps(store->Alerts("user", "u_1", false, 2)), (V{"o2", "o1"}));
  EXPECT_EQ(fps(store->Alerts("user", "u_1", false, 0)), V{});
  // This list spans audiences and puts the newest sighting first: 9000, 2000, 1000.
  EXPECT_EQ(fps(store->OpenAlerts()), (V{"e", "o2", "o1"}));
}

TEST_F(AlertsTest, DismissalsPausesAndCheckState) {
  EXPECT_TRUE(store->ClearAlertDismissal("al_1").error().Is(ErrAlertNotFound));
  ASSERT_OK(store->SetAlertDismissal({"al_1", "u_1", 1, Time::FromUnix(10)}));
  // A second dismissal by another actor replaces the first. The actor is stored in its own column
  // while user_id stays empty, so the two do not end up as separate rows.
  ASSERT_OK(store->SetAlertDismissal({"al_1", "u_2", 2, Time::FromUnix(20)}));
  auto dismissals = store->AlertDismissals();
  ASSERT_OK(dismissals);
  ASSERT_EQ(dismissals->size(), 1u);
  EXPECT_EQ(dismissals->at("al_1").version, 2);
  EXPECT_EQ(dismissals->at("al_1").actor, "u_2");
  EXPECT_EQ(text("SELECT user_id FROM alert_dismissal"), "");
  ASSERT_OK(store->ClearAlertDismissal("al_1"));

  Status st = store->ClearAlertPause("user", "u_1", "disk");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAlertNotPaused));
  AlertPause p{"user", "u_1", "disk", Time(), "u_1", Time::FromUnix(10)};
  ASSERT_OK(store->SetAlertPause(p));
  // The same pause is set twice, first without an end and then until 500. The list below has two
  // entries, cpu and disk, so the second call replaced the first.
  p.until = Time::FromUnix(500);
  ASSERT_OK(store->SetAlertPause(p));
  ASSERT_OK(store->SetAlertPause({"user", "u_1", "cpu", Time(), "", Time::FromUnix(10)}));
  ASSERT_OK(store->SetAlertPause({"instance", "", "node", Time(), "", Time::FromUnix(10)}));
  auto pauses = store->AlertPauses("user", "u_1");
  ASSERT_OK(pauses);
  ASSERT_EQ(pauses->size(), 2u);
  EXPECT_EQ((*pauses)[0].type, "cpu");
  EXPECT_TRUE((*pauses)[0].until.IsZero());
  EXPECT_EQ((*pauses)[1].until, Time::FromUnix(500));
  // "instance" sorts before "user", so the pause without an audience id comes first, and its JSON
  // can be checked for the keys that are left out.
  EXPECT_EQ(store->AllAlertPauses()->front().audience_kind, "instance");
  Json j = AlertPauseToJSON((*store->AllAlertPauses())[0]);
  EXPECT_FALSE(j.contains("audience_id"));
  EXPECT_FALSE(j.contains("actor"));
  ASSERT_OK(store->ClearAlertPause("user", "u_1", "disk"));

  EXPECT_EQ(*store->AlertCheckState("none"), "");
  // The keys are picked to expose pattern matching. With LIKE, '%' and '_' would act as wildcards,
  // and "disk_" would match "disk:a"; by default SQLite's LIKE would also let "disk:" find
  // "Disk:c".
  for (const char* key : {"disk:a", "disk:b", "disk%x", "Disk:c", "cpu:a"}) {
    ASSERT_OK(store->SetAlertCheckState(key, "1"));
  }
  ASSERT_OK(store->SetAlertCheckState("disk:a", "2"));
  EXPECT_EQ(*store->AlertCheckState("disk:a"), "2");
  using V = std::vector<std::string>;
  EXPECT_EQ(*store->AlertCheckStateKeys("disk:"), (V{"disk:a", "disk:b"}));
  EXPECT_EQ(*store->AlertCheckStateKeys("disk%"), (V{"disk%x"}));
  EXPECT_EQ(*store->AlertCheckStateKeys("disk_"), V{});
  // Setting "disk:a" again overwrote its value, so there are five keys and not six.
  EXPECT_EQ(store->AlertCheckStateKeys("")->size(), 5u);
  ASSERT_OK(store->DeleteAlertCheckState("disk:a"));
  // Deleting the key a second time must succeed as well.
  ASSERT_OK(store->DeleteAlertCheckState("disk:a"));
  EXPECT_EQ(*store->AlertCheckState("disk:a"), "");
}

TEST_F(AlertsTest, PauseActivity) {
  Time now = Time::FromUnix(1000);
  struct Case {
    Time until;
    bool active;
  };
  // The end is exclusive: at 1000 a pause until 1000 is over, and one until 1001 still holds. A
  // zero end never runs out.
  const Case cases[] = {
      {Time(), true},
      {Time::FromUnix(1001), true},
      {Time::FromUnix(1000), false},
      {Time::FromUnix(999), false},
  };
  for (const Case& c : cases) {
    AlertPause p;
    p.until = c.until;
    EXPECT_EQ(p.Active(now), c.active) << c.until.Unix();
  }
}

TEST_F(AlertsTest, PruneResolvedAlerts) {
  // Each call leaves one row in each of the four alert tables, so row counts tell whether the
  // dependent rows went with their alert. The checks are EXPECT because a fatal assertion returns
  // without a value, which a lambda returning an id does not allow.
  auto seed = [&](const char* fp, const char* status, int64_t resolved_at) {
    Alert a = newAlert(fp);
    a.status = status;
    a.resolved_at = TimeOrZero(resolved_at);
    EXPECT_OK(store->AddAlert(&a));
    AlertEvent e = newEvent();
    std::vector<AlertDelivery> d = {newDelivery("ad_1")};
    EXPECT_OK(store->RecordAlertTransition(&a, false, &e, &d));
    EXPECT_OK(store->SetAlertDismissal({a.id, "", 1, Time::FromUnix(1)}));
    return a.id;
  };
  std::string open_old = seed("open", "open", 0);
  seed("old1", "resolved", 100);
  seed("old2", "resolved", 200);
  seed("old3", "resolved", 300);
  std::string recent = seed("recent", "resolved", 5000);

  // Three resolved alerts lie before the cutoff of 1000, and the limit of 2 stops short of the
  // third. Of five alerts three remain; the next call removes the last old one, and a further call
  // finds nothing.
  auto n = store->PruneResolvedAlerts(Time::FromUnix(1000), 2);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(rows("alert"), 3);
  n = store->PruneResolvedAlerts(Time::FromUnix(1000), 10);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(*store->PruneResolvedAlerts(Time::FromUnix(1000), 10), 0);

  // The open alert and the one resolved at 5000 are left, with one row each in every table. The
  // open one has a resolved time of 0, which is below the cutoff, so its status must be what
  // protects it.
  for (const char* table : {"alert", "alert_event", "alert_delivery", "alert_dismissal"}) {
    EXPECT_EQ(rows(table), 2) << table;
  }
  EXPECT_OK(store->Alert(open_old));
  EXPECT_OK(store->Alert(recent));
}

TEST_F(AlertsTest, DeliveryQueue) {
  AlertDelivery d = newDelivery("ad_1");
  d.alert_id = "al_1";
  d.event_id = 1;
  ASSERT_OK(store->AddAlertDelivery(&d));
  EXPECT_GT(d.id, 0);
  // Same alert, event and destination as the stored delivery. Adding it is no error, but it
  // creates no row, and an id still at 0 tells the caller so.
  AlertDelivery dup = d;
  dup.id = 0;
  ASSERT_OK(store->AddAlertDelivery(&dup));
  EXPECT_EQ(dup.id, 0);
  EXPECT_EQ(rows("alert_delivery"), 1);

  struct Seed {
    const char* alert;
    int64_t event;
    const char* status;
    int64_t due;
  };
  // One delivery is due exactly at the cutoff of 1000 and one a second after it. The sent and
  // suppressed ones have early times and must be kept out by status alone.
  const Seed seeds[] = {
      {"al_1", 2, "pending", 1000}, {"al_1", 3, "pending", 1001}, {"al_1", 4, "sent", 10},
      {"al_1", 5, "suppressed", 10}, {"al_2", 6, "pending", 500},
  };
  for (const Seed& s : seeds) {
    AlertDelivery x = newDelivery("ad_1", s.due);
    x.alert_id = s.alert;
    x.event_id = s.event;
    x.status = s.status;
    ASSERT_OK(store->AddAlertDelivery(&x));
  }
  auto due = store->DueAlertDeliveries(Time::FromUnix(1000), -1);
  ASSERT_OK(due);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const AlertDelivery& x : *due) got.emplace_back(x.alert_id, x.event_id);
  // The earliest due time comes first, so event 6 at 500 leads. Events 1 and 2 share 1000 and come
  // in the order they were added.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"al_2", 6}, {"al_1", 1}, {"al_1", 2}}));
  EXPECT_EQ(store->DueAlertDeliveries(Time::FromUnix(1000), 1)->size(), 1u);

  // Event 4 was sent to this destination for al_1, and one sent delivery is enough. For al_2 there
  // is only a pending one.
  EXPECT_TRUE(*store->AlertDeliverySent("al_1", "ad_1"));
  EXPECT_FALSE(*store->AlertDeliverySent("al_2", "ad_1"));

  ASSERT_OK(store->SuppressPendingAlertDeliveries("al_1", "alert resolved"));
  // Events 1, 2 and 3 were pending, whether already due or not. Event 5 was suppressed before and
  // does not take on the new reason, so the count is 3 and not 4.
  EXPECT_EQ(number("SELECT COUNT(*) FROM alert_delivery WHERE status = 'suppressed' AND "
                   "last_error = 'alert resolved' AND updated_at > 0"),
            3);
  EXPECT_EQ(number("SELECT COUNT(*) FROM alert_delivery WHERE status = 'pending'"), 1);
  EXPECT_EQ(number("SELECT COUNT(*) FROM alert_delivery WHERE status = 'sent'"), 1);
  ASSERT_OK(store->SuppressPendingAlertDeliveries("al_none", "x"));

  // This is event 6 of al_2, which the suppression above did not touch. UpdateAlertDelivery stamps
  // the update time into the object as well as the row, so the two can be compared.
  AlertDelivery update = (*due)[0];
  update.status = kDeliverySent;
  update.attempts = 1;
  ASSERT_OK(store->UpdateAlertDelivery(&update));
  EXPECT_FALSE(update.updated_at.IsZero());
  EXPECT_EQ(number("SELECT updated_at FROM alert_delivery WHERE id = ?", {update.id}),
            update.updated_at.Unix());
  AlertDelivery missing = newDelivery("ad_1");
  missing.id = 9999;
  EXPECT_TRUE(store->UpdateAlertDelivery(&missing).error().Is(ErrAlertNotFound));
  Json j = AlertDeliveryToJSON(update);
  EXPECT_FALSE(j.contains("last_error"));
}

TEST_F(AlertsTest, Destinations) {
  AlertDestination d;
  d.audience_kind = "user";
  d.audience_id = "u_1";
  d.provider = "email";
  d.config = "{\"to\":\"a@example.com\"}";
  d.secret = "sealed";
  d.min_severity = "warning";
  d.enabled = true;
  d.source = "ui";
  d.created_at = Time::FromUnix(100);
  d.muted_types = {"a", "b"};
  ASSERT_OK(store->AddAlertDestination(&d));
  // The copy is made after d was added, so its id must be cleared to get one of its own. It is
  // added second but created earlier, at 50 against 100, and so must be listed first.
  AlertDestination plain = d;
  plain.id.clear();
  plain.muted_types.clear();
  plain.created_at = Time::FromUnix(50);
  ASSERT_OK(store->AddAlertDestination(&plain));

  auto got = store->AlertDestination(d.id);
  ASSERT_OK(got);
  EXPECT_EQ(got->muted_types, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(got->last_sent_at.IsZero());
  EXPECT_TRUE(store->AlertDestination(plain.id)->muted_types.empty());
  Json j = AlertDestinationToJSON(*store->AlertDestination(plain.id));
  // The copied secret is not empty, so its absence shows that it is kept out of the JSON
  // altogether. The other two keys are missing because their values are empty.
  EXPECT_FALSE(j.contains("secret"));
  EXPECT_FALSE(j.contains("muted_types"));
  EXPECT_FALSE(j.contains("last_status"));
  auto listed = store->AlertDestinations("user", "u_1");
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, plain.id);

  ASSERT_OK(store->SetAlertDestinationHealth(d.id, "ok", "", Time::FromUnix(700)));
  // A zero time leaves the last successful sending as it was: the status and error change, and 700
  // stays.
  ASSERT_OK(store->SetAlertDestinationHealth(d.id, "failed", "smtp: refused", Time()));
  got = store->AlertDestination(d.id);
  EXPECT_EQ(got->last_status, "failed");
  EXPECT_EQ(got->last_error, "smtp: refused");
  EXPECT_EQ(got->last_sent_at, Time::FromUnix(700));

  AlertDestination changed = *got;
  changed.label = "Mail";
  changed.enabled = false;
  // The provider and the health fields do not belong to UpdateAlertDestination; the values set
  // here must not reach the row.
  changed.provider = "never written";
  changed.last_status = "never written";
  ASSERT_OK(store->UpdateAlertDestination(changed));
  got = store->AlertDestination(d.id);
  EXPECT_EQ(got->label, "Mail");
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->provider, "email");
  EXPECT_EQ(got->last_status, "failed");

  AlertDestination missing = d;
  missing.id = "ad_missing";
  EXPECT_TRUE(store->UpdateAlertDestination(missing).error().Is(ErrAlertDestinationNotFound));
  EXPECT_TRUE(store->SetAlertDestinationHealth("ad_missing", "ok", "", Time())
                  .error()
                  .Is(ErrAlertDestinationNotFound));
}

// Deleting a destination takes its pending deliveries with it, in one
// transaction: when the destination is not there, nothing is deleted.
TEST_F(AlertsTest, DeleteDestination) {
  AlertDestination d;
  d.audience_kind = "user";
  ASSERT_OK(store->AddAlertDestination(&d));
  int64_t event = 0;
  // Deliveries are stored even for a destination that does not exist. They make the rollback
  // visible: if its pending row were deleted and not restored, the count below would be 5 instead
  // of 6.
  for (const char* dest : {d.id.c_str(), "ad_missing"}) {
    for (const char* status : {"pending", "sent", "suppressed"}) {
      AlertDelivery x = newDelivery(dest);
      x.alert_id = "al_1";
      // Each delivery gets its own event, because a repeated alert, event and destination would be
      // dropped as a duplicate.
      x.event_id = ++event;
      x.status = status;
      ASSERT_OK(store->AddAlertDelivery(&x));
    }
  }
  Status st = store->DeleteAlertDestination("ad_missing");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAlertDestinationNotFound));
  EXPECT_EQ(rows("alert_delivery"), 6);

  ASSERT_OK(store->DeleteAlertDestination(d.id));
  EXPECT_EQ(rows("alert_destination"), 0);
  // Of the three deliveries, the sent and the suppressed one stay as a record, and just the
  // pending one goes.
  EXPECT_EQ(number("SELECT COUNT(*) FROM alert_delivery WHERE destination_id = ?", {d.id}), 2);
  EXPECT_EQ(number("SELECT COUNT(*) FROM alert_delivery WHERE destination_id = ? AND status = 'pending'",
                   {d.id}),
            0);
}

TEST_F(AlertsTest, Defaults) {
  Status st = store->AlertDefault("u_1", "disk").ok() ? Ok() : store->AlertDefault("u_1", "disk").error();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrNoAlertDefault));
  ASSERT_OK(store->SetAlertDefault({"u_1", "disk", "on", Time::FromUnix(10)}));
  // User and type together form the key, so the second call replaces the state and time, and one
  // row remains.
  ASSERT_OK(store->SetAlertDefault({"u_1", "disk", "off", Time::FromUnix(20)}));
  auto got = store->AlertDefault("u_1", "disk");
  ASSERT_OK(got);
  EXPECT_EQ(got->state, "off");
  EXPECT_EQ(got->updated_at, Time::FromUnix(20));
  EXPECT_EQ(rows("alert_default"), 1);
  EXPECT_EQ(AlertDefaultToJSON(*got)["State"], "off");
}

}  // namespace
}  // namespace vennic::store
