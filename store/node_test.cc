/*
 * Exercises the node, proxy and move methods of the store against a database, through the
 * fixture's store member. Where a test needs a state that the store methods would not produce,
 * such as a fixed join time or an unreadable column, it writes it with raw SQL, then checks the
 * result through the store, the JSON or a direct query. Each test sets up the rows it needs,
 * except the one for unknown names, which relies on there being none.
 */
#include <functional>

#include "store/testing/records.h"

namespace vennic::store {
namespace {

using NodesTest = RecordsTest;

// Walks one node through pending, approved and pending again, with a new address each time. The
// address follows every call, while the status only moves up.
TEST_F(NodesTest, EnsureKeepsJoinTimeAndPendingNeverDemotes) {
  ASSERT_OK(store->EnsurePendingNode("n1", "10.0.0.1"));
  // A fixed join time far from the present makes it visible if a later registration were to
  // overwrite it with the current time.
  exec("UPDATE node SET joined_at = 1000 WHERE name = 'n1'");
  ASSERT_OK(store->EnsureNode("n1", "10.0.0.2"));
  auto n = store->Node("n1");
  ASSERT_OK(n);
  EXPECT_EQ(n->status, "approved");
  EXPECT_EQ(n->address, "10.0.0.2");
  EXPECT_EQ(n->joined_at, Time::FromUnix(1000));
  EXPECT_TRUE(n->last_seen.IsZero());

  ASSERT_OK(store->EnsurePendingNode("n1", "10.0.0.3"));
  n = store->Node("n1");
  ASSERT_OK(n);
  EXPECT_EQ(n->status, "approved");
  EXPECT_EQ(n->address, "10.0.0.3");
  EXPECT_EQ(text("SELECT token_hash FROM node"), "");
}

// Unlike a node, a proxy has no address to refresh at registration, so a pending call on an
// existing one leaves the row as it was. The second half goes the other way: p2 starts as pending
// and is then approved.
TEST_F(NodesTest, EnsurePendingProxyOnExistingChangesNothing) {
  ASSERT_OK(store->EnsureProxy("p1"));
  exec("UPDATE proxy SET registered_at = 1000");
  ASSERT_OK(store->EnsurePendingProxy("p1"));
  auto p = store->Proxy("p1");
  ASSERT_OK(p);
  EXPECT_EQ(p->status, "approved");
  EXPECT_EQ(p->registered_at, Time::FromUnix(1000));

  ASSERT_OK(store->EnsurePendingProxy("p2"));
  ASSERT_OK(store->EnsureProxy("p2"));
  EXPECT_EQ(store->Proxy("p2")->status, "approved");
}

// What each method does with a name that has no row.
TEST_F(NodesTest, UnknownNames) {
  // One row per method, so the contract for missing names can be read as a table. Methods that
  // report a missing row name their error; those that ignore it have a null pointer.
  struct Case {
    const char* what;
    std::function<Status(Store&)> call;
    const Error* want;  // nullptr: no error
  };
  // The getters return a Result rather than a Status, so their lambdas call twice: once to test
  // for success and once to fetch the error.
  const Case cases[] = {
      {"Node", [](Store& s) -> Status { return s.Node("x").ok() ? Ok() : s.Node("x").error(); },
       &ErrNodeNotFound},
      {"SetNodeApproval", [](Store& s) { return s.SetNodeApproval("x", "approved"); },
       &ErrNodeNotFound},
      {"SetNodeSeen", [](Store& s) { return s.SetNodeSeen("x", Time::Now()); }, nullptr},
      {"SetNodeStats", [](Store& s) { return s.SetNodeStats("x", "{}"); }, nullptr},
      {"SetNodeHostKey", [](Store& s) { return s.SetNodeHostKey("x", "k"); }, nullptr},
      {"RemoveNode", [](Store& s) { return s.RemoveNode("x"); }, nullptr},
      {"Proxy", [](Store& s) -> Status { return s.Proxy("x").ok() ? Ok() : s.Proxy("x").error(); },
       &ErrProxyNotFound},
      {"SetProxyApproval", [](Store& s) { return s.SetProxyApproval("x", "pending"); },
       &ErrProxyNotFound},
      {"SetProxyStatus", [](Store& s) { return s.SetProxyStatus("x", Time::Now(), "1", 3, ""); },
       nullptr},
      {"DeleteProxy", [](Store& s) { return s.DeleteProxy("x"); }, &ErrProxyNotFound},
      {"Move", [](Store& s) -> Status { return s.Move("x").ok() ? Ok() : s.Move("x").error(); },
       &ErrMoveNotFound},
      {"SaveMove", [](Store& s) { Move m; m.app_id = "x"; return s.SaveMove(&m); },
       &ErrMoveNotFound},
      {"DeleteMove", [](Store& s) { return s.DeleteMove("x"); }, &ErrMoveNotFound},
      {"SetAppBaseUUID", [](Store& s) { return s.SetAppBaseUUID("x", "u"); }, &ErrAppNotFound},
  };
  for (const Case& c : cases) {
    Status st = c.call(*store);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().message();
    } else {
      // Stops the test here if the call succeeded, because the next line reads an error that would
      // not exist.
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_TRUE(st.error().Is(*c.want)) << c.what << ": " << st.error().message();
    }
  }
}

// Shows that a damaged row and a missing one give the same error, both for a single node and for
// the list.
TEST_F(NodesTest, UnreadableRowReadsAsNotFound) {
  ASSERT_OK(store->EnsureNode("n1", "a"));
  // SQLite keeps text that does not look like a number as text even in an integer column, so this
  // write succeeds and it is the later read as an integer that fails.
  exec("UPDATE node SET last_seen = 'soon'");
  auto one = store->Node("n1");
  ASSERT_FALSE(one.ok());
  EXPECT_TRUE(one.error().Is(ErrNodeNotFound));
  auto all = store->Nodes();
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(all.error().Is(ErrNodeNotFound));
}

// Uses an IPv4 and an IPv6 address, so the stored form has to cope with colons inside an entry.
TEST_F(NodesTest, ProxyAddressesRoundTrip) {
  ASSERT_OK(store->EnsureProxy("p1"));
  ASSERT_OK(store->SetProxyAddresses("p1", {"10.0.0.1", "fd00::1"}));
  EXPECT_EQ(store->Proxy("p1")->addresses, (std::vector<std::string>{"10.0.0.1", "fd00::1"}));

  // An empty list is stored as empty text and must read back as no addresses, not as a list
  // holding one empty string.
  ASSERT_OK(store->SetProxyAddresses("p1", {}));
  EXPECT_EQ(text("SELECT addresses FROM proxy"), "");
  auto p = store->Proxy("p1");
  ASSERT_OK(p);
  EXPECT_TRUE(p->addresses.empty());
  Json j = ProxyToJSON(*p);
  EXPECT_FALSE(j.contains("addresses"));
  EXPECT_FALSE(j.contains("stats"));
  EXPECT_EQ(j["last_seen"], "0001-01-01T00:00:00Z");
}

// The proxies are added as b, then a, so finding a first shows that the list is sorted by name and
// not by insertion.
TEST_F(NodesTest, ProxyStatusAndListOrder) {
  ASSERT_OK(store->EnsureProxy("b"));
  ASSERT_OK(store->EnsurePendingProxy("a"));
  ASSERT_OK(store->SetProxyStatus("b", Time::FromUnix(5000), "0.48.1", 12, "{\"load\":1}"));
  auto all = store->Proxies();
  ASSERT_OK(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "a");
  EXPECT_EQ((*all)[0].status, "pending");
  EXPECT_EQ((*all)[1].routes, 12);
  EXPECT_EQ((*all)[1].version, "0.48.1");
  EXPECT_EQ((*all)[1].last_seen, Time::FromUnix(5000));
  ASSERT_OK(store->DeleteProxy("a"));
  EXPECT_EQ(rows("proxy"), 1);
}

// Builds a move from n1 to n2 in phase "sending". The start time stays zero, so AddMove fills it
// in unless a test sets its own.
Move newMove(std::string app_id, std::string app_name) {
  Move m;
  m.app_id = std::move(app_id);
  m.app_name = std::move(app_name);
  m.source = "n1";
  m.target = "n2";
  m.phase = "sending";
  return m;
}

TEST_F(NodesTest, MovesListByStartThenIdentifier) {
  for (const char* id : {"ccc", "aaa", "bbb"}) {
    Move m = newMove(id, id);
    // ccc starts at 100 and the other two at 200. So ccc comes first despite its name, and the tie
    // between aaa and bbb is settled by identifier.
    m.started_at = Time::FromUnix(id[0] == 'c' ? 100 : 200);
    ASSERT_OK(store->AddMove(&m));
    EXPECT_FALSE(m.updated_at.IsZero());
  }
  auto all = store->Moves();
  ASSERT_OK(all);
  std::vector<std::string> ids;
  for (const Move& m : *all) ids.push_back(m.app_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ccc", "aaa", "bbb"}));

  // aaa already has a move, so a second one must be refused rather than replace the first.
  Move dup = newMove("aaa", "aaa");
  EXPECT_FALSE(store->AddMove(&dup).ok());
}

TEST_F(NodesTest, SaveMoveKeepsWhatAddMoveSet) {
  Move m = newMove("a1", "app");
  m.was_running = true;
  ASSERT_OK(store->AddMove(&m));
  // The copy differs from the stored row both in fields that SaveMove writes and in two that it
  // does not, source and was_running. After the save, the first group must have changed, while
  // those two still read n1 and true.
  Move changed = m;
  changed.source = "elsewhere";
  changed.was_running = false;
  changed.phase = "sent";
  changed.streamed = true;
  changed.attempts = 2;
  changed.error = "boom";
  ASSERT_OK(store->SaveMove(&changed));
  auto got = store->Move("a1");
  ASSERT_OK(got);
  EXPECT_EQ(got->phase, "sent");
  EXPECT_TRUE(got->streamed);
  EXPECT_EQ(got->attempts, 2);
  EXPECT_EQ(got->error, "boom");
  EXPECT_EQ(got->source, "n1");
  EXPECT_TRUE(got->was_running);
  EXPECT_EQ(MoveToJSON(*got)["error"], "boom");
}

// No app with id a1 is added, so the phase update succeeds and the host update then finds nothing.
// Both the record in memory and the stored row must still say "sending", which shows that the
// first update was undone.
TEST_F(NodesTest, CommitMoveOfMissingAppRollsBack) {
  Move m = newMove("a1", "app");
  ASSERT_OK(store->AddMove(&m));
  Status st = store->CommitMove(&m);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrAppNotFound));
  EXPECT_EQ(m.phase, "sending");
  EXPECT_EQ(store->Move("a1")->phase, "sending");
}

// The app is found by its identifier: a rename during the move does not
// lose it, and an app that took the old name is not moved.
TEST_F(NodesTest, CommitMoveFollowsTheIdentifier) {
  addApp("app", "a1");
  Move m = newMove("a1", "app");
  // A leftover error lets the test see that a commit clears it, both in the record and in the row.
  m.error = "earlier failure";
  ASSERT_OK(store->AddMove(&m));
  // The rename frees the name "app" for a second app with id a2. A lookup by the move's app_name
  // would now hit a2; the lookup by id still reaches a1.
  renameApp("app", "renamed");
  addApp("app", "a2");
  ASSERT_OK(store->CommitMove(&m));
  EXPECT_EQ(m.phase, "committed");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(text("SELECT host FROM app WHERE id = 'a1'"), "n2");
  // a2 stays on n1, the host it was created with.
  EXPECT_EQ(text("SELECT host FROM app WHERE id = 'a2'"), "n1");
  auto got = store->Move("a1");
  ASSERT_OK(got);
  EXPECT_EQ(got->phase, "committed");
  EXPECT_FALSE(MoveToJSON(*got).contains("error"));
}

// Only the version is set after registration, so it is the one optional field that appears in the
// JSON.
TEST_F(NodesTest, NodeJSONLeavesOutEmptyFields) {
  ASSERT_OK(store->EnsureNode("n1", "10.0.0.1"));
  ASSERT_OK(store->SetNodeVersion("n1", "0.48.1"));
  auto n = store->Node("n1");
  ASSERT_OK(n);
  Json j = NodeToJSON(*n);
  EXPECT_EQ(j["version"], "0.48.1");
  for (const char* key : {"stats", "ssh_host", "host_key"}) EXPECT_FALSE(j.contains(key)) << key;
  // last_seen was never set, yet its key is present and holds the zero time.
  EXPECT_EQ(j["last_seen"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace vennic::store
