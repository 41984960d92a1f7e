// Use in tests of the control plane's record families.
//
// Helpers for the tests of the control plane's record families.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "store/internal.h"
#include "store/records.h"
#include "store/testing/fixture.h"

namespace vennic::store {

class RecordsTest : public StoreFixture {
 protected:
  // Runs one statement directly, for setting up rows the methods never write.
  void exec(std::string_view sql, Args args = {}) {
    Status st = StoreTestPeer::InTx(*store, [&](Tx& tx) { return execStatus(tx.Exec(sql, args)); });
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message();
  }

  // The single integer a query gives (-1 on failure).
  int64_t number(std::string_view sql, Args args = {}) {
    int64_t out = -1;
    Status st = StoreTestPeer::InTx(*store, [&](Tx& tx) -> Status {
      static const Error kNone = Error::New("no row");
      VN_ASSIGN_OR_RETURN(out, queryOne<int64_t>(tx.conn(), sql, args, kNone, scanOne<int64_t>));
      return Ok();
    });
    EXPECT_TRUE(st.ok()) << sql << ": " << st.error().message();
    return out;
  }

  // The single text a query gives.
  std::string text(std::string_view sql, Args args = {}) {
    std::string out;
    Status st = StoreTestPeer::InTx(*store, [&](Tx& tx) -> Status {
      static const Error kNone = Error::New("no row");
      VN_ASSIGN_OR_RETURN(out,
                          queryOne<std::string>(tx.conn(), sql, args, kNone, scanOne<std::string>));
      return Ok();
    });
    EXPECT_TRUE(st.ok()) << sql << ": " << st.error().message();
    return out;
  }

  int64_t rows(std::string_view table) {
    return number(fmt::format("SELECT COUNT(*) FROM {}", table));
  }

  // An app row with only what the child records look at.
  void addApp(std::string_view name, std::string_view id, std::string_view owner = "") {
    exec("INSERT INTO app (name, port, host, created_at, id, owner_id) VALUES (?, 0, 'n1', 1, ?, ?)",
         {name, id, owner});
  }
  void renameApp(std::string_view from, std::string_view to) {
    exec("UPDATE app SET name = ? WHERE name = ?", {to, from});
  }
  void dropApp(std::string_view name) { exec("DELETE FROM app WHERE name = ?", {name}); }
};

inline bool IsID(const std::string& id, const std::string& prefix) {
  return std::regex_match(id, std::regex(prefix + "[0-9a-f]{12}"));
}

}  // namespace vennic::store
