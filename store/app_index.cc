/*
 * Keeps two maps in step under one lock: name to uid, and uid to a sorted set of names. Public
 * methods take the lock, and those that change entries go through put and erase, which expect it
 * held. Until Reset has run, lookups answer kUnknown.
 */
#include "store/app_index.h"

#include "base/mutex.h"

namespace vennic::store {

AppIndex::Found AppIndex::NameByUID(int64_t uid, std::string* name) const {
  ReaderLock lock(mu_);
  if (!valid_) return Found::kUnknown;
  auto it = names_of_.find(uid);
  if (it == names_of_.end()) return Found::kNo;
  *name = *it->second.begin();
  return Found::kYes;
}

void AppIndex::Reset(std::vector<std::pair<std::string, int64_t>> apps) {
  WriterLock lock(mu_);
  uid_of_.clear();
  names_of_.clear();
  for (auto& [name, uid] : apps) put(name, uid);
  valid_ = true;
}

void AppIndex::Invalidate() {
  WriterLock lock(mu_);
  valid_ = false;
  uid_of_.clear();
  names_of_.clear();
}

// Erasing first means a name never sits under two uids; emplace alone would keep the old uid.
void AppIndex::put(const std::string& name, int64_t uid) {
  erase(name);
  uid_of_.emplace(name, uid);
  names_of_[uid].insert(name);
}

void AppIndex::erase(const std::string& name) {
  auto it = uid_of_.find(name);
  if (it == uid_of_.end()) return;
  auto names = names_of_.find(it->second);
  names->second.erase(name);
  // NameByUID dereferences begin() unchecked, so an emptied set must go.
  if (names->second.empty()) names_of_.erase(names);
  uid_of_.erase(it);
}

void AppIndex::Put(std::string_view name, int64_t uid) {
  WriterLock lock(mu_);
  put(std::string(name), uid);
}

void AppIndex::SetUID(std::string_view name, int64_t uid) {
  WriterLock lock(mu_);
  std::string key(name);
  if (uid_of_.contains(key)) put(key, uid);
}

void AppIndex::Rename(std::string_view old_name, std::string_view new_name) {
  WriterLock lock(mu_);
  auto it = uid_of_.find(std::string(old_name));
  if (it == uid_of_.end()) return;
  // Copied out because erase invalidates the iterator.
  int64_t uid = it->second;
  erase(std::string(old_name));
  put(std::string(new_name), uid);
}

void AppIndex::Erase(std::string_view name) {
  WriterLock lock(mu_);
  erase(std::string(name));
}

}  // namespace vennic::store
