/*
 * Stores user accounts: creates them, finds them by id or e-mail, updates them, removes them with
 * their dependent rows, and hands their apps to another user. Account fields, profile fields and
 * the password hash each have their own update, so a caller of one cannot overwrite the others.
 * Updates of an unknown id return ErrUserNotFound. Removal runs in a transaction and leaves owned
 * apps in place, so a caller that wants them moved must transfer them first.
 */
#include "store/user.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// A field shows up in the JSON only if it is listed here. Absent limits are written as null, with
// their keys present.
Json UserToJSON(const User& u) {
  return fields::Encode(u, [](auto& io, auto& r) -> Status {
    VN_TRY(io("id", r.id));
    VN_TRY(io("email", r.email));
    VN_TRY(io("name", r.name));
    VN_TRY(io("role", r.role));
    VN_TRY(io("status", r.status));
    VN_TRY(io("app_limit", r.app_limit));
    VN_TRY(io("memory_mb", r.memory_mb));
    VN_TRY(io("disk_mb", r.disk_mb));
    VN_TRY(io("memory_pool_mb", r.memory_pool_mb));
    VN_TRY(io("disk_pool_mb", r.disk_pool_mb));
    VN_TRY(io("created_at", r.created_at));
    VN_TRY(io("tech_level", r.tech_level));
    VN_TRY(io("assistant_prompt", r.assistant_prompt));
    VN_TRY(io("default_tabs", r.default_tabs));
    return io("onboarded", r.onboarded);
  });
}

// Scanning goes by position, so these targets must stay in the order of kUserColumns; a new column
// has to be added to both.
Status scanUser(Row& row, User* u) {
  return row.Scan(&u->id, &u->email, &u->name, &u->role, &u->status, &u->app_limit,
                  &u->memory_mb, &u->disk_mb, &u->memory_pool_mb, &u->disk_pool_mb,
                  &u->created_at, &u->tech_level, &u->assistant_prompt, &u->default_tabs,
                  &u->onboarded, &u->password_hash);
}

// Writes the generated id and creation time back into the caller's record, before the insert and
// thus even if it fails. Profile fields and the password hash are not inserted: they need
// UpdateUserProfile and SetUserPasswordHash afterwards.
Status Store::AddUser(store::User* u) {
  if (u->id.empty()) u->id = randomID("u_");
  if (u->created_at.IsZero()) u->created_at = Time::Now();
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        "INSERT INTO user (id, email, name, role, status, app_limit, memory_mb, disk_mb, "
        "memory_pool_mb, disk_pool_mb, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {u->id, u->email, u->name, u->role, u->status, nullableInt(u->app_limit),
         nullableInt(u->memory_mb), nullableInt(u->disk_mb), nullableInt(u->memory_pool_mb),
         nullableInt(u->disk_pool_mb), u->created_at}));
  });
}

Result<store::User> Store::User(std::string_view id) {
  return withConn([&](Conn& c) {
    return queryOne<store::User>(
        c, fmt::format("SELECT {} FROM user u WHERE u.id = ?", kUserColumns), {id},
        ErrUserNotFound, scanUser);
  });
}

// The address is compared as given, without normalizeEmail, so another letter case finds nobody.
Result<store::User> Store::UserByEmail(std::string_view email) {
  return withConn([&](Conn& c) {
    return queryOne<store::User>(
        c, fmt::format("SELECT {} FROM user u WHERE u.email = ?", kUserColumns), {email},
        ErrUserNotFound, scanUser);
  });
}

Result<std::vector<store::User>> Store::Users() {
  return withConn([&](Conn& c) {
    return queryList<store::User>(
        c, fmt::format("SELECT {} FROM user u ORDER BY u.email", kUserColumns), {}, scanUser);
  });
}

// Writes all eight columns each time, and an absent limit becomes NULL. Pass a record loaded
// beforehand, or limits left unset are cleared. E-mail and creation time are not changed.
Status Store::UpdateUser(const store::User& u) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE user SET name = ?, role = ?, status = ?, app_limit = ?, memory_mb = ?, "
               "disk_mb = ?, memory_pool_mb = ?, disk_pool_mb = ? WHERE id = ?",
               {u.name, u.role, u.status, nullableInt(u.app_limit), nullableInt(u.memory_mb),
                nullableInt(u.disk_mb), nullableInt(u.memory_pool_mb),
                nullableInt(u.disk_pool_mb), u.id}),
        ErrUserNotFound);
  });
}

Status Store::UpdateUserProfile(const store::User& u) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE user SET tech_level = ?, assistant_prompt = ?, default_tabs = ?, "
               "onboarded = ? WHERE id = ?",
               {u.tech_level, u.assistant_prompt, u.default_tabs, u.onboarded, u.id}),
        ErrUserNotFound);
  });
}

// An empty hash leaves the user without a password, as HasPassword tests only for emptiness.
Status Store::SetUserPasswordHash(std::string_view id, std::string_view hash) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("UPDATE user SET password_hash = ? WHERE id = ?", {hash, id}),
                         ErrUserNotFound);
  });
}

Status Store::RemoveUser(std::string_view id) {
  // Everything that hangs on the user, in order; each takes the user's id.
  static constexpr std::string_view kCascade[] = {
      "DELETE FROM token WHERE user_id = ?",
      "DELETE FROM user_key WHERE user_id = ?",
      "DELETE FROM app_collaborator WHERE user_id = ?",
      "DELETE FROM app_viewer WHERE user_id = ?",
      "DELETE FROM app_connection WHERE connection_id IN "
      "(SELECT id FROM connection WHERE user_id = ?)",
      "DELETE FROM connection WHERE user_id = ?",
      "DELETE FROM provider WHERE owner_id = ?",
      "DELETE FROM alert_delivery WHERE status = 'pending' AND destination_id IN "
      "(SELECT id FROM alert_destination WHERE audience_kind = 'user' AND audience_id = ?)",
      "DELETE FROM alert_destination WHERE audience_kind = 'user' AND audience_id = ?",
      "DELETE FROM alert_dismissal WHERE user_id = ?",
      "DELETE FROM alert_pause WHERE audience_kind = 'user' AND audience_id = ?",
      "DELETE FROM alert_default WHERE user_id = ?",
  };
  // One transaction, so a failing statement brings back the user and every row deleted before it.
  return inTx([&](Tx& tx) -> Status {
    // The address must be read before the user row goes, because invitations are keyed by e-mail
    // and not by user id.
    VN_ASSIGN_OR_RETURN(std::string email,
                        queryOne<std::string>(tx.conn(), "SELECT email FROM user WHERE id = ?",
                                              {id}, ErrUserNotFound, scanOne<std::string>));
    VN_TRY(checkAffected(tx.Exec("DELETE FROM user WHERE id = ?", {id}), ErrUserNotFound));
    // The order matters where a subquery finds the rows: app_connection goes before connection and
    // alert_delivery before alert_destination, or the subquery would find nothing and leave them
    // behind. Only pending deliveries go.
    for (std::string_view sql : kCascade) VN_TRY(execStatus(tx.Exec(sql, {id})));
    // Invitations are stored normalised, so they are matched that way.
    return execStatus(
        tx.Exec("DELETE FROM pending_viewer WHERE email = ?", {normalizeEmail(email)}));
  });
}

// The tokens of each app go with it: by the app's identifier, and by name
// only for rows written without one, so a token written before a rename
// moves and a token of an earlier app of the same name stays.
Result<std::vector<std::string>> Store::TransferApps(std::string_view from_user_id,
                                                     std::string_view to_user_id) {
  struct Ref {
    std::string id, name;
  };
  return withConn([&](Conn& c) -> Result<std::vector<std::string>> {
    // Read before ownership changes, since owner_id is what identifies these apps. A user without
    // apps gives an empty list and no error.
    VN_ASSIGN_OR_RETURN(
        auto apps, queryList<Ref>(c, "SELECT id, name FROM app WHERE owner_id = ? ORDER BY name",
                                  {from_user_id},
                                  [](Row& row, Ref* r) { return row.Scan(&r->id, &r->name); }));
    std::vector<std::string> names;
    for (const Ref& app : apps) {
      // The first argument is the new owner; the other three fill the placeholders of kRowsOfApp.
      VN_TRY(execStatus(c.Exec(fmt::format("UPDATE token SET user_id = ? WHERE {}", kRowsOfApp),
                               {to_user_id, app.id, app.id, app.name})));
      // Links to connections are dropped, not moved along with the app.
      VN_TRY(execStatus(c.Exec(fmt::format("DELETE FROM app_connection WHERE {}", kRowsOfAppID),
                               {app.id, app.id})));
      names.push_back(app.name);
    }
    // Comes last, so that after an earlier failure a repeated call still finds the apps under the
    // old owner.
    VN_TRY(execStatus(c.Exec("UPDATE app SET owner_id = ? WHERE owner_id = ?",
                             {to_user_id, from_user_id})));
    return names;
  });
}

}  // namespace vennic::store
