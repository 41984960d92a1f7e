// Collaborators of apps, and who may reach which app. Collaborators and
// viewers are rows of the same shape (app_id, user_id, created_at), so the
// routines on them are shared.
#include <set>

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// The table name is formatted into the SQL because a placeholder can only stand for a value, so
// pass a fixed name as the callers below do, not outside input. Adding a pair that is already
// there changes nothing and keeps its first created_at. SQLite supplies the time in Unix seconds;
// strftime returns text, hence the cast.
Status addAppUser(Conn& c, std::string_view table, std::string_view app_id,
                  std::string_view user_id) {
  return execStatus(c.Exec(fmt::format("INSERT INTO {} (app_id, user_id, created_at) "
                                       "VALUES (?, ?, CAST(strftime('%s', 'now') AS INTEGER)) "
                                       "ON CONFLICT(app_id, user_id) DO NOTHING",
                                       table),
                           {app_id, user_id}));
}

// The number of deleted rows is not looked at, so a pair that was not in the table is not
// reported.
Status removeAppUser(Conn& c, std::string_view table, std::string_view app_id,
                     std::string_view user_id) {
  return execStatus(c.Exec(fmt::format("DELETE FROM {} WHERE app_id = ? AND user_id = ?", table),
                           {app_id, user_id}));
}

// A failed query also answers false, so an error denies access instead of granting it.
bool isAppUser(Conn& c, std::string_view table, std::string_view app_id,
               std::string_view user_id) {
  auto r = queryList<int64_t>(
      c, fmt::format("SELECT 1 FROM {} WHERE app_id = ? AND user_id = ?", table),
      {app_id, user_id}, scanOne<int64_t>);
  return r.ok() && !r->empty();
}

// The inner join leaves out rows whose user no longer exists. Status is not tested, so inactive
// users are listed too, unlike in AccessSets.
Result<std::vector<User>> usersOfApp(Conn& c, std::string_view table, std::string_view app_id) {
  return queryList<User>(c,
                         fmt::format("SELECT {} FROM {} r JOIN user u ON u.id = r.user_id "
                                     "WHERE r.app_id = ? ORDER BY u.email",
                                     kUserColumns, table),
                         {app_id}, scanUser);
}

Result<std::set<std::string>> appIDsOfUser(Conn& c, std::string_view table,
                                           std::string_view user_id) {
  VN_ASSIGN_OR_RETURN(
      auto ids, queryList<std::string>(c, fmt::format("SELECT app_id FROM {} WHERE user_id = ?", table),
                                       {user_id}, scanOne<std::string>));
  return std::set<std::string>(ids.begin(), ids.end());
}

// Keeps the order of apps. An app without an id is dropped even if ids contains the empty string:
// apps with ids a1, "" and c3 against the set {"", c3} leave only c3.
std::vector<App> keepApps(std::vector<App> apps, const std::set<std::string>& ids) {
  std::erase_if(apps, [&](const App& a) { return a.id.empty() || !ids.contains(a.id); });
  return apps;
}

Status Store::AddAppCollaborator(std::string_view app_id, std::string_view user_id) {
  return withConn([&](Conn& c) { return addAppUser(c, "app_collaborator", app_id, user_id); });
}

Status Store::RemoveAppCollaborator(std::string_view app_id, std::string_view user_id) {
  return withConn([&](Conn& c) { return removeAppUser(c, "app_collaborator", app_id, user_id); });
}

bool Store::IsAppCollaborator(std::string_view app_id, std::string_view user_id) {
  auto r = withConn([&](Conn& c) -> Result<bool> {
    return isAppUser(c, "app_collaborator", app_id, user_id);
  });
  // The outer result fails when the connection cannot be had, for instance once the store is
  // closed; that too reads as no access.
  return r.ok() && *r;
}

Result<std::vector<store::User>> Store::AppCollaborators(std::string_view app_id) {
  return withConn([&](Conn& c) { return usersOfApp(c, "app_collaborator", app_id); });
}

// The app list comes from Apps, which owns the reading of app rows.
Result<std::vector<store::App>> Store::AppsByCollaborator(std::string_view user_id) {
  // The ids are read in a turn of their own that ends before Apps is called, since a Store method
  // must not run while its caller holds the connection. The two reads are therefore not one
  // snapshot: an app deleted in between is simply missing from the result.
  VN_ASSIGN_OR_RETURN(auto ids, withConn([&](Conn& c) {
                        return appIDsOfUser(c, "app_collaborator", user_id);
                      }));
  VN_ASSIGN_OR_RETURN(auto apps, Apps());
  return keepApps(std::move(apps), ids);
}

// Maps an app's id to the users who reach it. Lists are not deduplicated: if u1 is both
// collaborator and owner of a1 and u2 is a viewer, a1 maps to u1, u2, u1. An app without an active
// user has no entry, so look ids up with find.
Result<std::map<std::string, std::vector<std::string>>> Store::AccessSets() {
  // Collaborators, then viewers, then owners; only active users count.
  static constexpr std::string_view kPairs[] = {
      "SELECT r.app_id, r.user_id FROM app_collaborator r JOIN user u ON u.id = r.user_id "
      "WHERE u.status = 'active'",
      "SELECT r.app_id, r.user_id FROM app_viewer r JOIN user u ON u.id = r.user_id "
      "WHERE u.status = 'active'",
      "SELECT a.id, a.owner_id FROM app a JOIN user u ON u.id = a.owner_id "
      "WHERE u.status = 'active'",
  };
  using Pair = std::pair<std::string, std::string>;
  return withConn([&](Conn& c) -> Result<std::map<std::string, std::vector<std::string>>> {
    std::map<std::string, std::vector<std::string>> out;
    for (std::string_view sql : kPairs) {
      VN_ASSIGN_OR_RETURN(auto pairs, queryList<Pair>(c, sql, {}, [](Row& row, Pair* p) {
                            return row.Scan(&p->first, &p->second);
                          }));
      for (Pair& p : pairs) out[p.first].push_back(std::move(p.second));
    }
    return out;
  });
}

// AccessSets does not consider roles, so a caller that lets admins reach every app has to add
// these ids itself.
Result<std::vector<std::string>> Store::ActiveAdmins() {
  return withConn([&](Conn& c) {
    return queryList<std::string>(
        c, "SELECT id FROM user WHERE role = 'admin' AND status = 'active'", {},
        scanOne<std::string>);
  });
}

}  // namespace vennic::store
