// Helpers for the store's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/store.h"

namespace vennic::store {

// A temporary directory removed when the fixture ends.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string of
    // its own rather than a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "storetest.XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p != nullptr) path_ = p;
  }
  ~TempDir() {
    // Passing an error code selects the overload that reports failure instead of throwing, as an
    // exception leaving a destructor would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Reaches the store's private transaction routine.
class StoreTestPeer {
 public:
  static Status InTx(Store& s, const std::function<Status(Tx&)>& fn) { return s.inTx(fn); }
};

// A fixture with a fresh store in a temporary directory.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("node.db");
    auto s = NewStore(path);
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use store without
    // checking it for null.
    ASSERT_TRUE(s.ok()) << s.error().message();
    store = std::move(s).value();
  }
  // Declared before store because members are destroyed in reverse order: the store goes first,
  // then its directory is removed.
  TempDir dir;
  std::string path;
  std::unique_ptr<Store> store;
};

// Evaluates expr once and reads error() only on failure. A fatal assertion returns from the
// enclosing function, so this fits only functions returning void.
#define ASSERT_OK(expr)                                               \
  do {                                                                \
    auto&& vn_st_ = (expr);                                           \
    ASSERT_TRUE(vn_st_.ok()) << #expr << ": " << vn_st_.error().message(); \
  } while (0)
// Carries on after a failure, so it also works inside functions and lambdas that return a value.
#define EXPECT_OK(expr)                                               \
  do {                                                                \
    auto&& vn_st_ = (expr);                                           \
    EXPECT_TRUE(vn_st_.ok()) << #expr << ": " << vn_st_.error().message(); \
  } while (0)

}  // namespace vennic::store
