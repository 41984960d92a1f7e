#include "store/db.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

namespace vennic::store {
namespace {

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
  Status bad = st->row().Scan(&s);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("converting NULL to string"), std::string::npos);
  std::optional<std::string> opt = "x";
  EXPECT_TRUE(st->row().Scan(&opt).ok());
  EXPECT_FALSE(opt.has_value());
  int64_t a = 0, b = 0;
  EXPECT_FALSE(st->row().Scan(&a, &b).ok());
}

TEST_F(DbTest, ErrorsCarrySqliteText) {
  ASSERT_TRUE(conn->Exec("INSERT INTO t (name) VALUES (?)", {"a"}).ok());
  auto dup = conn->Exec("INSERT INTO t (name) VALUES (?)", {"a"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: t.name");
  auto bad = conn->Exec("SELECT * FROM nosuch");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no such table: nosuch");
  Status script = conn->ExecScript("INSERT INTO u VALUES ('1'); INSERT INTO nosuch VALUES (1)");
  ASSERT_FALSE(script.ok());
  EXPECT_EQ(script.error().message(), "no such table: nosuch");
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
  r = conn->Exec("DELETE FROM u WHERE x = ?", {"zzz"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->rows_affected, 0);
}

}  // namespace
}  // namespace vennic::store
