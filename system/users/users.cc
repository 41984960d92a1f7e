#include "system/users/users.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace vennic::users {

namespace {

// Calls lookup(buf) with a growing buffer until it stops asking for more.
template <typename Fn>
bool WithBuffer(Fn&& lookup) {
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

bool Usable(const std::string& name) { return !name.empty() && name.find('\0') == std::string::npos; }

// Whether id fits uid_t/gid_t without being cut; (uid_t)-1 is no id.
bool ValidID(int64_t id) { return id >= 0 && id < UINT32_MAX; }

User FromPasswd(const struct passwd& pw) {
  return User{pw.pw_name, static_cast<int64_t>(pw.pw_uid), static_cast<int64_t>(pw.pw_gid), pw.pw_dir};
}

Group FromGroup(const struct group& gr) {
  Group g;
  g.name = gr.gr_name;
  g.gid = static_cast<int64_t>(gr.gr_gid);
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
    if (rc == 0 && found) out = FromPasswd(pw);
    return rc;
  });
  return out;
}

std::optional<User> LookupUserID(int64_t uid) {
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

int64_t UID(const std::string& name) {
  auto u = LookupUser(name);
  return u ? u->uid : -1;
}

}  // namespace vennic::users
