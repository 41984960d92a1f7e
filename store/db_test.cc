/*
 * Tests the SQLite layer on real databases: binding and reading values, error texts, the statement
 * cache, and how statements affect transactions. Most tests run on an in-memory database from the
 * DbTest fixture; the last one uses a file, since it needs two connections to the same data. The
 * helper column runs a query through the cache and returns its values or its error as text.
 * busyStatements and liveStatements ask SQLite itself which statements exist, so the cache is
 * checked from outside.
 */
#include "store/db.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "store/testing/fixture.h"

namespace vennic::store {
namespace {

// Each test starts with empty tables, since every ":memory:" connection is a database of its own.
// In t, name is unique and not null, which lets tests provoke errors; u has one text column that
// may be NULL.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::Open(":memory:");
    ASSERT_TRUE(c.ok()) << c.error().message();
    conn = std::move(c).value();
    ASSERT_TRUE(conn->ExecScript("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                 " name TEXT NOT NULL UNIQUE, n INTEGER, f REAL, flag INTEGER);"
                                 "CREATE TABLE u (x TEXT);")
                    .ok());
  }
  std::unique_ptr<Conn> conn;
};

TEST_F(DbTest, BindsAndScansTypedValues) {
  auto r = conn->Exec("INSERT INTO t (name, n, f, flag) VALUES (?, ?, ?, ?)",
                      {"a", std::optional<int64_t>(), 1.5, true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->rows_affected, 1);
  EXPECT_EQ(r->last_insert_id, 1);
  r = conn->Exec("INSERT INTO t (name, n, f, flag) VALUES (?, ?, ?, ?)",
                 {std::string("b"), std::optional<int64_t>(7), 0.0, false});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->last_insert_id, 2);

  auto st = conn->Prepare("SELECT id, name, n, f, flag FROM t ORDER BY id");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->Bind({}).ok());
  struct Got {
    int64_t id;
    std::string name;
    std::optional<int64_t> n;
    double f;
    bool flag;
  };
  std::vector<Got> got;
  for (;;) {
    auto have = st->Step();
    ASSERT_TRUE(have.ok());
    if (!*have) break;
    Got g{};
    // The row refers to the statement's current position, so it is scanned before the next Step.
    Row row = st->row();
    ASSERT_TRUE(row.Scan(&g.id, &g.name, &g.n, &g.f, &g.flag).ok());
    got.push_back(g);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_FALSE(got[0].n.has_value());
  EXPECT_EQ(got[0].f, 1.5);
  EXPECT_TRUE(got[0].flag);
  EXPECT_EQ(got[1].n, std::optional<int64_t>(7));
  EXPECT_FALSE(got[1].flag);
}

TEST_F(DbTest, EmptyTextBindsAsTextNotNull) {
  ASSERT_TRUE(conn->Exec("INSERT INTO u (x) VALUES (?)", {std::string()}).ok());
  auto st = conn->Prepare("SELECT x IS NULL, typeof(x) FROM u");
  ASSERT_TRUE(st.ok());
  // The query has no parameters, so it can be stepped without a Bind.
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->row().Int(0), 0);
  EXPECT_EQ(st->row().Text(1), "text");
}

TEST_F(DbTest, ScanRefusesNullIntoTextAndWrongCount) {
  ASSERT_TRUE(conn->Exec("INSERT INTO u (x) VALUES (NULL)").ok());
  auto st = conn->Prepare("SELECT x FROM u");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(*st->Step());
  std::string s;
  // A plain string cannot tell NULL from "", so the read must fail.
  Status bad = st->row().Scan(&s);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("converting NULL to string"), std::string::npos);
  std::optional<std::string> opt = "x";
  // Scan does not move the statement, so the same row can be read again; the old "x" must be
  // cleared.
  EXPECT_TRUE(st->row().Scan(&opt).ok());
  EXPECT_FALSE(opt.has_value());
  int64_t a = 0, b = 0;
  // Two destinations for one column are refused before any is written.
  EXPECT_FALSE(st->row().Scan(&a, &b).ok());
}

// A real number stored where an integer is read: a whole one within the
// range reads as that integer, any other is an error (never a cast that
// overflows).
TEST_F(DbTest, ScanReadsARealAsAnIntegerOnlyWhenItIsOne) {
  // The lower limit -2^63 is held exactly by a double and is accepted; 2^63 is one above INT64_MAX
  // and is refused. It is about 9.22e18, so 9.3e18 lies just beyond it.
  struct Case {
    const char* value;
    std::optional<int64_t> want;  // nullopt: refused
  } cases[] = {
      {"2.0", 2},
      {"-9223372036854775808.0", INT64_MIN},
      {"3.5", std::nullopt},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"9223372036854775808.0", std::nullopt},
      {"9.3e18", std::nullopt},
  };
  ASSERT_TRUE(conn->ExecScript("CREATE TABLE r (v)").ok());  // no affinity: a real stays one
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The CAST makes each value a REAL, so the read goes through the floating-point branch of
    // Row::column and not the integer one.
    ASSERT_TRUE(conn->ExecScript(fmt::format("DELETE FROM r; INSERT INTO r (v) VALUES (CAST({} AS REAL))",
                                             c.value))
                    .ok());
    auto st = conn->Prepare("SELECT v FROM r");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->Step());
    int64_t got = 0;
    Status scanned = st->row().Scan(&got);
    if (!c.want) {
      ASSERT_FALSE(scanned.ok()) << got;
      EXPECT_NE(scanned.error().message().find("to int64"), std::string::npos) << scanned.error().message();
      continue;
    }
    ASSERT_TRUE(scanned.ok()) << scanned.error().message();
    EXPECT_EQ(got, *c.want);
  }
}

TEST_F(DbTest, ErrorsCarrySqliteText) {
  ASSERT_TRUE(conn->Exec("INSERT INTO t (name) VALUES (?)", {"a"}).ok());
  auto dup = conn->Exec("INSERT INTO t (name) VALUES (?)", {"a"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.name");
  // This one fails while being prepared, the duplicate above while being stepped; both must give
  // SQLite's own text.
  auto bad = conn->Exec("SELECT * FROM nosuch");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no such table: nosuch");
  Status script = conn->ExecScript("INSERT INTO u VALUES ('1'); INSERT INTO nosuch VALUES (1)");
  ASSERT_FALSE(script.ok());
  EXPECT_EQ(script.error().message(), "no such table: nosuch");
  // Two arguments for one parameter: Bind refuses them before the statement runs.
  auto args = conn->Exec("INSERT INTO u (x) VALUES (?)", {"a", "b"});
  EXPECT_FALSE(args.ok());
}

TEST_F(DbTest, ChangesCountsRowsOfLastStatement) {
  ASSERT_TRUE(conn->ExecScript("INSERT INTO u VALUES ('a'); INSERT INTO u VALUES ('a');"
                               "INSERT INTO u VALUES ('b')")
                  .ok());
  auto r = conn->Exec("UPDATE u SET x = ? WHERE x = ?", {"c", "a"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows_affected, 2);
  // Matching nothing is a success with 0 rows, not the 2 left from the update before.
  r = conn->Exec("DELETE FROM u WHERE x = ?", {"zzz"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows_affected, 0);
}


// The connection's statements that have run and not been reset: each holds
// a read (or write) transaction open.
int busyStatements(Conn& c) {
  int n = 0;
  // Starting from null gives the first statement; the walk also passes the idle ones in the cache,
  // which must not count as busy.
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(c.raw(), s)) {
    n += sqlite3_stmt_busy(s) ? 1 : 0;
  }
  return n;
}

// Counts each statement not yet finalized, whether in use or idle in the cache.
int liveStatements(Conn& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.raw(), nullptr); s != nullptr;
       s = sqlite3_next_stmt(c.raw(), s)) {
    ++n;
  }
  return n;
}

// Every value of the one-column query, as text.
std::vector<std::string> column(Conn& c, std::string_view sql, Args args = {}) {
  std::vector<std::string> out;
  auto st = c.Prepare(sql);
  // An error comes back as a single "error: ..." entry, so callers can compare a failure the same
  // way as a result.
  if (!st.ok()) return {"error: " + st.error().message()};
  if (Status b = st->Bind(args); !b.ok()) return {"error: " + b.error().message()};
  for (;;) {
    auto have = st->Step();
    if (!have.ok()) return {"error: " + have.error().message()};
    if (!*have) break;
    // Text would turn NULL into "", so NULL gets a visible word of its own.
    out.push_back(st->row().IsNull(0) ? "NULL" : st->row().Text(0));
  }
  return out;
}

// Two reads of the same query, one inside the other, must not disturb each other's position or
// arguments.
TEST_F(DbTest, SameTextInUseTwiceGetsTwoStatements) {
  ASSERT_TRUE(conn->ExecScript("INSERT INTO u VALUES ('a'); INSERT INTO u VALUES ('b')").ok());
  constexpr std::string_view kSQL = "SELECT x FROM u WHERE x >= ? ORDER BY x";
  // Warm the cache so the first of the two below is the idle one.
  EXPECT_EQ(column(*conn, kSQL, {""}), (std::vector<std::string>{"a", "b"}));
  auto outer = conn->Prepare(kSQL);
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(outer->Bind({"a"}).ok());
  ASSERT_TRUE(*outer->Step());
  {
    // outer has emptied the cache slot, so this prepares a second statement with its own binding
    // and position.
    auto inner = conn->Prepare(kSQL);
    ASSERT_TRUE(inner.ok());
    ASSERT_TRUE(inner->Bind({"b"}).ok());
    ASSERT_TRUE(*inner->Step());
    EXPECT_EQ(inner->row().Text(0), "b");
    EXPECT_EQ(outer->row().Text(0), "a");
    EXPECT_FALSE(*inner->Step());
  }
  // The inner one went back to the cache; the outer one kept its place.
  ASSERT_TRUE(*outer->Step());
  // Goes on from a to b. inner took the slot when it ended, so this statement will be finalized
  // instead of cached.
  EXPECT_EQ(outer->row().Text(0), "b");
  EXPECT_FALSE(*outer->Step());
  // A cached statement comes back with its bindings cleared.
  EXPECT_EQ(column(*conn, "SELECT ?", {7}), (std::vector<std::string>{"7"}));
  auto unbound = conn->Prepare("SELECT ?");
  ASSERT_TRUE(unbound.ok());
  // Stepped without a Bind on purpose: a leftover 7 would show up here instead of NULL.
  ASSERT_TRUE(*unbound->Step());
  EXPECT_TRUE(unbound->row().IsNull(0));
}

TEST_F(DbTest, CacheKeepsABoundedNumberOfTexts) {
  const int texts = static_cast<int>(Conn::kCachedTexts) + 36;
  // With 64 places and 100 texts, 0 to 63 fill the cache in the first round and 64 to 99 are
  // finalized after use. The second round reuses the first group and prepares the others again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < texts; ++i) {
      EXPECT_EQ(column(*conn, fmt::format("SELECT {}", i)),
                (std::vector<std::string>{std::to_string(i)}));
    }
  }
  EXPECT_EQ(liveStatements(*conn), static_cast<int>(Conn::kCachedTexts));
  EXPECT_EQ(busyStatements(*conn), 0);
}

// A cached statement follows schema changes, and fails with SQLite's own
// text once its table is gone.
TEST_F(DbTest, CachedStatementFollowsSchemaChanges) {
  constexpr std::string_view kSQL = "SELECT * FROM u";
  // Reads the count without stepping. A cached statement takes up a schema change only when it is
  // stepped, so a query must have run since the last change for the count to be current.
  auto columns = [&]() -> int {
    auto st = conn->Prepare(kSQL);
    if (!st.ok()) return -1;
    return st->row().ColumnCount();
  };
  ASSERT_TRUE(conn->ExecScript("INSERT INTO u VALUES ('a')").ok());
  EXPECT_EQ(column(*conn, kSQL), (std::vector<std::string>{"a"}));
  EXPECT_EQ(columns(), 1);
  ASSERT_TRUE(conn->ExecScript("ALTER TABLE u ADD COLUMN y TEXT NOT NULL DEFAULT 'd'").ok());
  {
    auto st = conn->Prepare(kSQL);
    ASSERT_TRUE(st.ok());
    // The step makes SQLite prepare the old statement again for the changed table, so the added
    // column shows up only after it.
    ASSERT_TRUE(*st->Step());
    EXPECT_EQ(st->row().ColumnCount(), 2);
    EXPECT_EQ(st->row().Text(1), "d");
  }
  ASSERT_TRUE(conn->ExecScript("DROP TABLE u").ok());
  // The cached statement is handed out without an error and fails in Step, with the text a fresh
  // one would give.
  EXPECT_EQ(column(*conn, kSQL), (std::vector<std::string>{"error: no such table: u"}));
  ASSERT_TRUE(conn->ExecScript("CREATE TABLE u (z INTEGER, w INTEGER, v INTEGER);"
                               "INSERT INTO u VALUES (1, 2, 3)")
                  .ok());
  // A new table of the same name makes the cached statement work again, now with three columns, of
  // which the helper returns the first.
  EXPECT_EQ(column(*conn, kSQL), (std::vector<std::string>{"1"}));
  EXPECT_EQ(columns(), 3);
}

TEST_F(DbTest, CachedStatementsInsideTransactions) {
  constexpr std::string_view kInsert = "INSERT INTO u (x) VALUES (?)";
  constexpr std::string_view kCount = "SELECT COUNT(*) FROM u";
  ASSERT_TRUE(conn->Exec(kInsert, {"kept"}).ok());
  ASSERT_TRUE(conn->ExecScript("BEGIN").ok());
  ASSERT_TRUE(conn->Exec(kInsert, {"gone"}).ok());
  // The connection sees its own uncommitted row, so the count is 2 until the rollback.
  EXPECT_EQ(column(*conn, kCount), (std::vector<std::string>{"2"}));
  ASSERT_TRUE(conn->ExecScript("ROLLBACK").ok());
  EXPECT_TRUE(conn->InAutocommit());
  EXPECT_EQ(column(*conn, kCount), (std::vector<std::string>{"1"}));
  ASSERT_TRUE(conn->ExecScript("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(conn->Exec(kInsert, {"new"}).ok());
  // A read that stops after its first row leaves nothing running at COMMIT.
  {
    auto st = conn->Prepare("SELECT x FROM u ORDER BY x");
    ASSERT_TRUE(st.ok());
    // Only one of the two rows is read, so the end of the Stmt has to reset the statement.
    ASSERT_TRUE(*st->Step());
  }
  ASSERT_TRUE(conn->ExecScript("COMMIT").ok());
  EXPECT_TRUE(conn->InAutocommit());
  EXPECT_EQ(column(*conn, "SELECT x FROM u ORDER BY x"),
            (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(busyStatements(*conn), 0);
}

// A read left after its first row must not keep its read transaction once
// its Stmt is gone: another connection can then checkpoint the whole log
// and write.
TEST(DbFileTest, StatementBackInCacheHoldsNoReadTransaction) {
  // A real file, because two plain in-memory connections would not share their data.
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("db");
  auto a = Conn::Open(path);
  auto b = Conn::Open(path);
  ASSERT_TRUE(a.ok() && b.ok());
  Conn& reader = **a;
  Conn& other = **b;
  // In WAL mode a writer can go on while another connection reads, so an open read shows up at the
  // checkpoint and not as a failed insert.
  ASSERT_TRUE(reader.ExecScript("PRAGMA journal_mode=WAL; CREATE TABLE u (x TEXT);"
                                "INSERT INTO u VALUES ('a'); INSERT INTO u VALUES ('b')")
                  .ok());
  auto checkpointBusy = [&] {
    auto st = other.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    // EXPECT and not ASSERT, because the ASSERT macros return without a value, which a lambda
    // returning an int does not allow.
    EXPECT_TRUE(st.ok());
    auto have = st->Step();
    EXPECT_TRUE(have.ok() && *have);
    return st->row().Int(0);
  };
  constexpr std::string_view kSQL = "SELECT x FROM u ORDER BY x";
  for (int round = 0; round < 2; ++round) {  // the second one uses the cached statement
    {
      auto st = reader.Prepare(kSQL);
      ASSERT_TRUE(st.ok());
      ASSERT_TRUE(*st->Step());
      EXPECT_EQ(st->row().Text(0), "a");
      // While it is in use, its read transaction pins the log.
      EXPECT_EQ(busyStatements(reader), 1);
      // Adds to the log past the point the reader sees, so the checkpoint cannot truncate it.
      ASSERT_TRUE(other.Exec("INSERT INTO u VALUES ('c')").ok());
      EXPECT_EQ(checkpointBusy(), 1) << round;
    }
    EXPECT_EQ(busyStatements(reader), 0);
    EXPECT_EQ(checkpointBusy(), 0) << round;
    // Puts the table back to a and b, so the second round starts like the first.
    ASSERT_TRUE(other.Exec("DELETE FROM u WHERE x = 'c'").ok());
  }
}

}  // namespace
}  // namespace vennic::store
