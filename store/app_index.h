// The apps by uid, kept in memory for the one lookup that comes with every
// request on the app socket, so that it never waits for the connection's
// turn behind other callers. The Store changes it while a write that adds,
// renames, re-uids or removes apps still holds the turn, so a lookup made
// after that write returned sees it.
//
// Safe for concurrent use: lookups share the lock, changes take it alone.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace vennic::store {

class AppIndex {
 public:
  enum class Found { kYes, kNo, kUnknown };

  // Of the apps with uid, the name first in order (as the table's own
  // order of names: bytewise); kUnknown while the index is not valid.
  Found NameByUID(int64_t uid, std::string* name) const;

  // The whole table, as (name, uid) pairs; the index is valid from here.
  void Reset(std::vector<std::pair<std::string, int64_t>> apps);
  // Not valid until the next Reset.
  void Invalidate();
  void Put(std::string_view name, int64_t uid);
  // Changes the uid of an app the index holds; none is added.
  void SetUID(std::string_view name, int64_t uid);
  void Rename(std::string_view old_name, std::string_view new_name);
  void Erase(std::string_view name);

 private:
  void put(const std::string& name, int64_t uid) REQUIRES(mu_);
  void erase(const std::string& name) REQUIRES(mu_);

  mutable SharedMutex mu_;
  bool valid_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, int64_t> uid_of_ GUARDED_BY(mu_);
  std::map<int64_t, std::set<std::string>> names_of_ GUARDED_BY(mu_);
};

}  // namespace vennic::store
