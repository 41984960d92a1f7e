// Use in tests that need a fresh store or the store's private routines.
//
// Helpers for the store's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "store/store.h"
#include "testsupport/tempdir.h"

namespace vennic::store {

// Reaches the store's private transaction routine. What a test writes
// there bypasses the methods that keep the index by uid, so it is read
// again afterwards.
class StoreTestPeer {
 public:
  static Status InTx(Store& s, const std::function<Status(Tx&)>& fn) {
    return s.withConn([&](Conn& c) -> Status {
      Status st = Store::runTx(c, fn);
      s.loadAppIndex(c);
      return st;
    });
  }
  // Runs fn with the connection held, outside any transaction.
  static Status WithConn(Store& s, const std::function<Status(Conn&)>& fn) {
    return s.withConn(fn);
  }
  // How many callers are queued for the connection.
  static size_t Waiting(Store& s) {
    MutexLock lk(s.mu_);
    return s.waiters_.size();
  }
  // Runs one statement in its own transaction.
  static Status Exec(Store& s, std::string_view sql, Args args = {}) {
    // Args refers to the caller's values, which outlive this call.
    return InTx(s, [&](Tx& tx) -> Status {
      VN_TRY(tx.Exec(sql, args));
      return Ok();
    });
  }
  // The rows of one query, each column as text ("NULL" for NULL).
  static std::vector<std::vector<std::string>> Rows(Store& s, std::string_view sql,
                                                    Args args = {}) {
    std::vector<std::vector<std::string>> out;
    Status st = s.inTx([&](Tx& tx) -> Status {
      VN_ASSIGN_OR_RETURN(Stmt q, tx.Prepare(sql));
      VN_TRY(q.Bind(args));
      for (;;) {
        VN_ASSIGN_OR_RETURN(bool have, q.Step());
        if (!have) return Ok();
        Row r = q.row();
        std::vector<std::string> row;
        for (int i = 0; i < r.ColumnCount(); ++i) row.push_back(r.IsNull(i) ? "NULL" : r.Text(i));
        out.push_back(std::move(row));
      }
    });
    EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().message());
    return out;
  }
};

using Rows = std::vector<std::vector<std::string>>;

// A fixture with a fresh store in a temporary directory.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.Join("node.db");
    auto s = NewStore(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store = std::move(s).value();
  }
  // Under /dev/shm when there is one: the store syncs on every commit.
  testsupport::TempDir dir{testsupport::MemoryParent()};
  std::string path;
  std::unique_ptr<Store> store;
};

#define ASSERT_OK(expr)                                               \
  do {                                                                \
    auto&& vn_st_ = (expr);                                           \
    ASSERT_TRUE(vn_st_.ok()) << #expr << ": " << vn_st_.error().message(); \
  } while (0)
#define EXPECT_OK(expr)                                               \
  do {                                                                \
    auto&& vn_st_ = (expr);                                           \
    EXPECT_TRUE(vn_st_.ok()) << #expr << ": " << vn_st_.error().message(); \
  } while (0)

}  // namespace vennic::store
