/*
 * Reads the host's user and group database through the reentrant libc calls and turns each entry
 * into a value that owns its strings. Single lookups ask the database each time and answer nullopt
 * both for a missing entry and for a failed read. Snapshot::Read instead walks both databases
 * once, reports a failed read as an error, and answers later lookups from its own indexes.
 */
#include "system/users/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "base/mutex.h"

namespace vennic::users {

namespace {

// Calls lookup(buf) with a growing buffer until it stops asking for more.
template <typename Fn>
bool WithBuffer(Fn&& lookup) {
  // Doubles from 16384 on each ERANGE, at most eight times, up to 4194304 (1 << 22). An entry too
  // big even for that ends as a failure.
  std::vector<char> buf(16384);
  for (;;) {
    int rc = lookup(buf);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0;
  }
}

// c_str() ends at the first NUL, so without this check "root\0x" would find root.
bool Usable(const std::string& name) { return !name.empty() && name.find('\0') == std::string::npos; }

// Whether id fits uid_t/gid_t without being cut; (uid_t)-1 is no id.
bool ValidID(int64_t id) { return id >= 0 && id < UINT32_MAX; }

// Copies the strings, since pw points into a buffer that is gone once the lookup returns. The ids
// are widened from unsigned, so large ones stay positive.
User FromPasswd(const struct passwd& pw) {
  return User{pw.pw_name, static_cast<int64_t>(pw.pw_uid), static_cast<int64_t>(pw.pw_gid), pw.pw_dir};
}

Group FromGroup(const struct group& gr) {
  Group g;
  g.name = gr.gr_name;
  g.gid = static_cast<int64_t>(gr.gr_gid);
  // gr_mem ends with a null pointer.
  for (char** m = gr.gr_mem; m && *m; ++m) g.members.emplace_back(*m);
  return g;
}

}  // namespace

std::optional<User> LookupUser(const std::string& name) {
  if (!Usable(name)) return std::nullopt;
  std::optional<User> out;
  WithBuffer([&](std::vector<char>& buf) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
    // rc 0 with found null means there is no such entry, and out stays empty. The conversion has
    // to happen in here, while buf is alive.
    if (rc == 0 && found) out = FromPasswd(pw);
    return rc;
  });
  return out;
}

std::optional<User> LookupUserID(int64_t uid) {
  // Without the check the cast below would cut 4294967296 to 0 and answer with root.
  if (!ValidID(uid)) return std::nullopt;
  std::optional<User> out;
  WithBuffer([&](std::vector<char>& buf) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
    if (rc == 0 && found) out = FromPasswd(pw);
    return rc;
  });
  return out;
}

std::optional<Group> LookupGroup(const std::string& name) {
  if (!Usable(name)) return std::nullopt;
  std::optional<Group> out;
  WithBuffer([&](std::vector<char>& buf) {
    struct group gr;
    struct group* found = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == 0 && found) out = FromGroup(gr);
    return rc;
  });
  return out;
}

std::optional<Group> LookupGroupID(int64_t gid) {
  // As with uids: an id that does not fit must not be cut to that of another group.
  if (!ValidID(gid)) return std::nullopt;
  std::optional<Group> out;
  WithBuffer([&](std::vector<char>& buf) {
    struct group gr;
    struct group* found = nullptr;
    int rc = ::getgrgid_r(static_cast<gid_t>(gid), &gr, buf.data(), buf.size(), &found);
    if (rc == 0 && found) out = FromGroup(gr);
    return rc;
  });
  return out;
}

namespace {

// Every entry of one database through its reentrant enumeration: next is
// getpwent_r or getgrent_r, begin and end open and close the enumeration.
template <typename Raw, typename Out, typename Next>
Status Enumerate(void (*begin)(), void (*end)(), Next next, Out (*convert)(const Raw&), std::vector<Out>* out,
                 const char* what) {
  begin();
  // Each round reads one entry. ENOENT marks the end of the database and leaves the loop without
  // an error.
  for (int rc = 0; rc == 0;) {
    // The returned bool is not needed: rc is captured by reference and holds the last code,
    // including an ERANGE that the largest buffer could not cure.
    WithBuffer([&](std::vector<char>& buf) {
      Raw raw;
      Raw* found = nullptr;
      rc = next(&raw, buf.data(), buf.size(), &found);
      if (rc == 0 && found) out->push_back(convert(raw));
      return rc;
    });
    if (rc != 0 && rc != ENOENT) {
      // The enumeration is closed on failure too, so the next reader does not inherit it.
      end();
      return Error::Sys(std::string("cannot read the ") + what + " database", rc);
    }
  }
  end();
  return Ok();
}

}  // namespace

Result<Snapshot> Snapshot::Read() {
  // The enumeration's position is the process's own: one reader at a time.
  static Mutex mu;
  // Held over both walks: another setpwent in the middle of one would send it back to the start.
  MutexLock lock(mu);
  std::vector<User> users;
  std::vector<Group> groups;
  // If either database cannot be read, the whole call fails and the entries gathered so far are
  // dropped.
  VN_TRY(Enumerate<struct passwd>(::setpwent, ::endpwent, ::getpwent_r, FromPasswd, &users, "user"));
  VN_TRY(Enumerate<struct group>(::setgrent, ::endgrent, ::getgrent_r, FromGroup, &groups, "group"));
  return Snapshot(std::move(users), std::move(groups));
}

// The indexes hold positions in the vectors, not pointers, so the vectors must not be reordered
// afterwards. try_emplace keeps the first entry: when two accounts share uid 0, FindUserID(0)
// gives the one listed first.
Snapshot::Snapshot(std::vector<User> users, std::vector<Group> groups)
    : users_(std::move(users)), groups_(std::move(groups)) {
  for (size_t i = 0; i < users_.size(); i++) {
    user_by_name_.try_emplace(users_[i].name, i);
    user_by_id_.try_emplace(users_[i].uid, i);
  }
  for (size_t i = 0; i < groups_.size(); i++) {
    group_by_name_.try_emplace(groups_[i].name, i);
    group_by_id_.try_emplace(groups_[i].gid, i);
  }
}

namespace {

// The entry an index gives for key; null when it has none.
template <typename Key, typename T>
const T* Indexed(const std::map<Key, size_t>& index, const Key& key, const std::vector<T>& entries) {
  // The pointer leads into the snapshot's own vector and is good only as long as the snapshot is.
  auto it = index.find(key);
  return it == index.end() ? nullptr : &entries[it->second];
}

}  // namespace

const User* Snapshot::FindUser(const std::string& name) const { return Indexed(user_by_name_, name, users_); }
const User* Snapshot::FindUserID(int64_t uid) const { return Indexed(user_by_id_, uid, users_); }
const Group* Snapshot::FindGroup(const std::string& name) const { return Indexed(group_by_name_, name, groups_); }
const Group* Snapshot::FindGroupID(int64_t gid) const { return Indexed(group_by_id_, gid, groups_); }

// -1 also stands for a read that failed. It is no valid id, and LookupUserID refuses it.
int64_t UID(const std::string& name) {
  auto u = LookupUser(name);
  return u ? u->uid : -1;
}

}  // namespace vennic::users
