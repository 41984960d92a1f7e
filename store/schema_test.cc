/*
 * Checks the store's migrations on database files in temporary directories. The helpers turn a
 * schema into text, so two files, or a file and the expected text under testdata, compare as
 * strings. Most tests bring a file to a chosen version, many alter it by hand, then open it with
 * NewStore, which runs the remaining migrations, and read the result over a new connection. The
 * last version, 64, is written out in the tests, so adding a migration means changing it here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "store/db.h"
#include "store/internal.h"
#include "store/migrate.h"
#include "store/store.h"
#include "store/testing/fixture.h"

namespace vennic::store {
namespace {

// A file that cannot be opened gives an empty text, which then shows up as a failed comparison.
// The path is relative, so the test must run in the directory that holds testdata.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a query and returns its cells as text, with NULL as "none". Failures are recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the rows read so far
// are returned. Callers that index [0][0] rely on a query that gives a row, such as a COUNT.
std::vector<std::vector<std::string>> rows(Conn& c, std::string_view sql, Args args = {}) {
  std::vector<std::vector<std::string>> out;
  auto st = c.Prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  if (!st.ok()) return out;
  EXPECT_TRUE(st->Bind(args).ok());
  for (;;) {
    auto have = st->Step();
    EXPECT_TRUE(have.ok());
    if (!have.ok() || !*have) break;
    Row r = st->row();
    std::vector<std::string> row;
    for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.IsNull(i) ? "none" : r.Text(i));
    out.push_back(row);
  }
  return out;
}

// For example, {"a", "b"} gives "(a, b)" and an empty list gives "()".
std::string joinCols(const std::vector<std::string>& cols) {
  std::string s = "(";
  for (size_t i = 0; i < cols.size(); ++i) s += (i ? ", " : "") + cols[i];
  return s + ")";
}

// Every table with its columns (type, NOT NULL, default, key position), its
// implicit keys and its indexes, in a stable text form.
std::string dumpSchema(Conn& c) {
  std::string out;
  for (const auto& t : rows(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    const std::string& table = t[0];
    out += "table " + table + "\n";
    // Ordering by cid makes column order part of the dump, so two tables with the same columns in
    // another order differ. The word notnull is quoted because it is an SQLite keyword.
    for (const auto& col : rows(c, "SELECT name, type, \"notnull\", dflt_value, pk "
                                   "FROM pragma_table_info(?) ORDER BY cid",
                                {table})) {
      // A column declared without a type prints "-", and one without a default prints "none",
      // which comes from rows().
      out += "  column " + col[0] + " " + (col[1].empty() ? "-" : col[1]) + " notnull=" + col[2] +
             " default=" + col[3] + " pk=" + col[4] + "\n";
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> keys;
    std::vector<std::string> indexes;
    for (const auto& idx :
         rows(c, "SELECT name, \"unique\", origin FROM pragma_index_list(?)", {table})) {
      std::vector<std::string> cols;
      for (const auto& ic :
           rows(c, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", {idx[0]})) {
        cols.push_back(ic[0]);
      }
      // Origins pk and u mark the indexes SQLite makes itself for PRIMARY KEY and UNIQUE
      // constraints. Their names are generated, so just the kind and the columns are kept. Indexes
      // from CREATE INDEX go on below and are listed by name.
      if (idx[2] == "pk" || idx[2] == "u") {
        keys.emplace_back(idx[2] == "pk" ? "pk" : "unique", cols);
        continue;
      }
      std::string line = "  index " + idx[0] + " unique=" + idx[1] + " " + joinCols(cols);
      auto sql = rows(c, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                      {idx[0]});
      size_t where = sql.empty() ? std::string::npos : sql[0][0].find(" WHERE ");
      if (where != std::string::npos) {
        // 7 is the length of " WHERE " with both spaces.
        std::string cond = sql[0][0].substr(where + 7);
        std::string norm;
        for (char ch : cond) {
          // Line breaks become spaces and runs of spaces shrink to one, so "a = 1\n  AND b = 2"
          // reads "a = 1 AND b = 2" and the layout of a migration's SQL does not matter.
          if (ch == '\n') ch = ' ';
          if (ch == ' ' && !norm.empty() && norm.back() == ' ') continue;
          norm += ch;
        }
        line += " where " + norm;
      }
      indexes.push_back(line);
    }
    // Sorting keeps the order in which keys and indexes were created out of the dump.
    std::sort(keys.begin(), keys.end());
    std::sort(indexes.begin(), indexes.end());
    for (const auto& k : keys) out += "  key " + k.first + " " + joinCols(k.second) + "\n";
    for (const auto& i : indexes) out += i + "\n";
  }
  return out;
}

// Stricter than dumpSchema: it holds the stored SQL word for word, so even a difference in spacing
// shows. Indexes that SQLite made itself have no SQL and print "none".
std::string catalogue(Conn& c) {
  std::string out;
  for (const auto& r : rows(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name")) {
    out += r[0] + "|" + r[1] + "|" + r[2] + "|" + r[3] + "\n";
  }
  return out;
}

// Gives null when opening fails, after recording the failure.
std::unique_ptr<Conn> openConn(const std::string& path) {
  auto c = Conn::Open(path);
  EXPECT_TRUE(c.ok());
  return c.ok() ? std::move(c).value() : nullptr;
}

// A file at version `version`, closed again.
void buildAt(const std::string& path, int64_t version) {
  auto c = openConn(path);
  // A fatal assertion here leaves just this helper; the calling test runs on.
  ASSERT_TRUE(c);
  ASSERT_OK(MigrateTo(*c, version));
}

int64_t versionOf(const std::string& path) {
  auto c = openConn(path);
  auto v = CurrentVersion(*c);
  EXPECT_TRUE(v.ok());
  // -1 stands for a failed read and equals no version the tests expect.
  return v.ok() ? *v : -1;
}

// The version is kept in a single row that is replaced as migrations run, so a migrated file is
// expected to give 1 here, not one row per migration.
int64_t versionRows(const std::string& path) {
  auto c = openConn(path);
  return std::stoll(rows(*c, "SELECT COUNT(*) FROM schema_version")[0][0]);
}

TEST(SchemaTest, ThereAreSixtyFourMigrations) { EXPECT_EQ(Migrations().size(), 64u); }

TEST(SchemaTest, FreshFileHasTheFullSchemaAtVersion64) {
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("node.db");
  {
    // The store lives in this block so that it is closed before the file is opened again below.
    auto s = NewStore(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }
  EXPECT_EQ(versionOf(path), 64);
  EXPECT_EQ(versionRows(path), 1);
  auto c = openConn(path);
  // An intended schema change has to be written into the expected text too, in the form dumpSchema
  // prints.
  EXPECT_EQ(dumpSchema(*c), readFile("testdata/schema.txt"));
}

TEST(SchemaTest, UpgradeFromEveryVersionEndsAtTheSameSchema) {
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string fresh = dir.Join("fresh.db");
  { ASSERT_TRUE(NewStore(fresh).ok()); }
  auto fc = openConn(fresh);
  // The file created in one go is the reference for each upgraded file below.
  const std::string want_schema = dumpSchema(*fc);
  const std::string want_catalogue = catalogue(*fc);
  // Each start from 0 to 63 gets its own file, so each migration is also run as the first one
  // after a reopen.
  for (int64_t from = 0; from < 64; ++from) {
    std::string path = dir.Join("v" + std::to_string(from) + ".db");
    buildAt(path, from);
    EXPECT_EQ(versionOf(path), from);
    auto s = NewStore(path);
    ASSERT_TRUE(s.ok()) << "from " << from << ": " << s.error().message();
    // Releases the store, and with it the file, before the checks open their own connections.
    s->reset();
    EXPECT_EQ(versionOf(path), 64) << "from " << from;
    EXPECT_EQ(versionRows(path), 1) << "from " << from;
    auto c = openConn(path);
    EXPECT_EQ(dumpSchema(*c), want_schema) << "from " << from;
    // Equal SQL text shows that the starting version leaves no trace even in the stored
    // statements.
    EXPECT_EQ(catalogue(*c), want_catalogue) << "from " << from;
  }
}

TEST(SchemaTest, VersionGuessAndVersionsPastTheEnd) {
  struct Case {
    const char* name;
    const char* setup;  // run on a file at version 0 (schema_version exists, empty)
    int64_t want_start;
  } cases[] = {
      {"empty file", "", 0},
      {"old file with an app table", "CREATE TABLE app (name TEXT PRIMARY KEY, port INTEGER "
                                     "NOT NULL UNIQUE, host TEXT NOT NULL, created_at INTEGER "
                                     "NOT NULL)",
       1},
      {"recorded version past the end", "INSERT INTO schema_version VALUES (70)", 70},
  };
  for (const auto& tc : cases) {
    testsupport::TempDir dir{testsupport::MemoryParent()};
    std::string path = dir.Join("node.db");
    buildAt(path, 0);
    {
      auto c = openConn(path);
      ASSERT_OK(c->ExecScript(tc.setup));
      auto v = CurrentVersion(*c);
      ASSERT_TRUE(v.ok());
      // Checked before NewStore runs, while the version is still a guess: with schema_version
      // empty, an app table means 1 and no app table means 0. A recorded number is taken as it is.
      EXPECT_EQ(*v, tc.want_start) << tc.name;
    }
    auto s = NewStore(path);
    ASSERT_TRUE(s.ok()) << tc.name << ": " << s.error().message();
    s->reset();
    auto c = openConn(path);
    // A file past the last migration opens without error and is left as it was, 70 included.
    if (tc.want_start > 64) {
      // Nothing ran: still only schema_version.
      EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM sqlite_master")[0][0], "1") << tc.name;
      EXPECT_EQ(versionOf(path), 70);
    } else {
      EXPECT_EQ(versionOf(path), 64) << tc.name;
      // Migration 1 was not run again over the old table, which kept its
      // port constraint until migration 52 rebuilt it.
      EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM pragma_table_info('app')")[0][0], "24");
    }
  }
}

TEST(SchemaTest, FailingMigrationKeepsTheVersionBeforeItAndFailsAgain) {
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("node.db");
  // At version 4 the next migration is 5, which creates allowed_domain; the table made by hand
  // below stands in its way.
  buildAt(path, 4);
  {
    auto c = openConn(path);
    ASSERT_OK(c->ExecScript("CREATE TABLE allowed_domain (x TEXT)"));
  }
  // The second attempt must meet the same error at the same version, which shows that the first
  // one did not record migration 5 as done.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = NewStore(path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "cannot migrate database: migration 5 failed: table allowed_domain already exists");
    EXPECT_EQ(versionOf(path), 4);
    EXPECT_EQ(versionRows(path), 1);
  }
}

TEST(SchemaTest, DuplicateColumnStopsTheMigrationButRecordsIt) {
  // A file at 45 whose provider table already has user_token: migration 46
  // adds scope_options, stops at user_token, and 47 adds allow_multiple.
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("node.db");
  buildAt(path, 45);
  {
    auto c = openConn(path);
    ASSERT_OK(c->ExecScript("ALTER TABLE provider ADD COLUMN user_token INTEGER NOT NULL DEFAULT 0"));
  }
  ASSERT_TRUE(NewStore(path).ok());
  auto c = openConn(path);
  std::vector<std::string> cols;
  // cid counts from 0, and created_at sits at 16, so this lists it and the columns added after it.
  for (const auto& r : rows(*c, "SELECT name FROM pragma_table_info('provider') WHERE cid >= 16")) {
    cols.push_back(r[0]);
  }
  // The order tells what ran: user_token was added by hand, scope_options by migration 46 before
  // it stopped, and the rest by later ones. The work done before the duplicate is kept.
  EXPECT_EQ(cols, (std::vector<std::string>{"created_at", "user_token", "scope_options",
                                            "allow_multiple", "icon", "suggested"}));
}

// Data carried through the migrations that change rows.
TEST(SchemaTest, MigrationsThatRewriteRows) {
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path = dir.Join("node.db");
  buildAt(path, 25);
  {
    auto c = openConn(path);
    // The users mix NULL and set limits, and the apps cover an owner with limits, an unknown owner
    // and an own memory limit (99), so each fallback in the expected rows below is reached.
    ASSERT_OK(c->ExecScript(
        "INSERT INTO user (id, email, name, role, status, app_limit, memory_mb, disk_mb, "
        "created_at) VALUES ('u1', 'a@x', 'A', 'user', 'active', NULL, NULL, 100, 1),"
        " ('u2', 'b@x', 'B', 'user', 'active', 2, 256, NULL, 1),"
        " ('u3', 'c@x', 'C', 'user', 'active', 5, 64, 64, 1);"
        "INSERT INTO app (name, port, host, created_at, owner_id, disk_mb, memory_limit_mb) VALUES"
        " ('a', 10001, 'n', 1, 'u1', 3, 0), ('b', 10002, 'n', 1, 'u2', 0, 0),"
        " ('c', 10003, 'n', 1, 'nobody', 0, 0), ('d', 10004, 'n', 1, 'u2', 0, 99);"));
    // No two apps share a port before migration 52, 0 included.
    ASSERT_OK(c->ExecScript("INSERT INTO app (name, port, host, created_at) VALUES ('z1', 0, 'n', 1)"));
    EXPECT_FALSE(
        c->ExecScript("INSERT INTO app (name, port, host, created_at) VALUES ('z2', 0, 'n', 1)").ok());
    // The connections go in at version 33, while the provider name slack has yet to be rewritten.
    ASSERT_OK(MigrateTo(*c, 33));
    ASSERT_OK(c->ExecScript(
        "INSERT INTO connection (id, user_id, slug, provider, kind, secret, created_at) VALUES"
        " ('c1', 'u1', 's1', 'slack', 'oauth', 'x', 1), ('c2', 'u1', 's2', 'github', 'oauth', 'x', 1)"));
  }
  ASSERT_TRUE(NewStore(path).ok());
  auto c = openConn(path);
  // App a has memory 0 and an owner without a memory limit, so it gets 512; its disk limit is the
  // owner's 100, and 3 MB become 3 * 1024 = 3072 KB. App b takes 256 from u2, d keeps its own 99,
  // and c and z1, without a known owner, get 512 and 2048.
  EXPECT_EQ(rows(*c, "SELECT name, memory_limit_mb, disk_limit_mb, disk_kb FROM app ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"a", "512", "100", "3072"},
                                                  {"b", "256", "2048", "0"},
                                                  {"c", "512", "2048", "0"},
                                                  {"d", "99", "2048", "0"},
                                                  {"z1", "512", "2048", "0"}}));
  // The pools match app_limit times the limit per app, with 3, 512 and 2048 in place of NULL: u1
  // has 3 * 512 = 1536 and 3 * 100 = 300, u2 has 2 * 256 = 512 and 2 * 2048 = 4096. u3, who owns
  // no app here, ends without pools.
  EXPECT_EQ(rows(*c, "SELECT id, memory_pool_mb, disk_pool_mb FROM user ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"u1", "1536", "300"}, {"u2", "512", "4096"}, {"u3", "none", "none"}}));
  // Just the slack connection is renamed; github passes through unchanged.
  EXPECT_EQ(rows(*c, "SELECT provider FROM connection ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"slack-bot"}, {"github"}}));
  // After migration 52 any number of apps may have port 0, a non-zero port one app.
  EXPECT_OK(c->ExecScript("INSERT INTO app (name, port, host, created_at) VALUES ('z2', 0, 'n', 1)"));
  // Port 10001 already belongs to app a.
  auto dup = c->Exec("INSERT INTO app (name, port, host, created_at) VALUES ('e', 10001, 'n', 1)");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: app.port");
}

}  // namespace
}  // namespace vennic::store
