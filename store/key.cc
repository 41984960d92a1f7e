/*
 * Stores the public keys of users as records in user_key, and the key lines granted to an app as
 * plain rows in app_key. A user's key is added, renamed and removed one at a time, and a change
 * must name its owner as well as the key. An app's lines are replaced as a whole set and read back
 * through the app's identifier, not its name.
 */
#include "store/key.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Json UserKeyToJSON(const UserKey& k) {
  return fields::Encode(k, [](auto& io, auto& r) -> Status {
    VN_TRY(io("id", r.id));
    VN_TRY(io("user_id", r.user_id));
    VN_TRY(io("label", r.label));
    VN_TRY(io("key", r.key));
    return io("created_at", r.created_at);
  });
}

namespace {

// The order must match the column list selected in UserKeys, since values are taken by position.
Status scanUserKey(Row& row, UserKey* k) {
  return row.Scan(&k->id, &k->user_id, &k->label, &k->key, &k->created_at);
}

}  // namespace

Status Store::AddUserKey(UserKey* k) {
  // Only an empty id or zero time is filled in, and the caller sees the values through k.
  if (k->id.empty()) k->id = randomID("k_");
  if (k->created_at.IsZero()) k->created_at = Time::Now();
  return withConn([&](Conn& c) {
    return execStatus(
        c.Exec("INSERT INTO user_key (id, user_id, label, key, created_at) VALUES (?, ?, ?, ?, ?)",
               {k->id, k->user_id, k->label, k->key, k->created_at}));
  });
}

Result<std::vector<UserKey>> Store::UserKeys(std::string_view user_id) {
  return withConn([&](Conn& c) {
    return queryList<UserKey>(c,
                              "SELECT id, user_id, label, key, created_at FROM user_key "
                              "WHERE user_id = ? ORDER BY created_at",
                              {user_id}, scanUserKey);
  });
}

Status Store::RenameUserKey(std::string_view user_id, std::string_view key_id,
                            std::string_view label) {
  return withConn([&](Conn& c) {
    // A key of another user changes no row, so it gives the same ErrKeyNotFound as an unknown id.
    return checkAffected(c.Exec("UPDATE user_key SET label = ? WHERE id = ? AND user_id = ?",
                                {label, key_id, user_id}),
                         ErrKeyNotFound);
  });
}

Status Store::RemoveUserKey(std::string_view user_id, std::string_view key_id) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("DELETE FROM user_key WHERE id = ? AND user_id = ?", {key_id, user_id}),
        ErrKeyNotFound);
  });
}

Status Store::SetAppKeys(std::string_view app_name, const std::vector<std::string>& keys) {
  return withConn([&](Conn& c) -> Status {
    // Clearing first makes keys the full new set; an empty list leaves the app with none.
    VN_TRY(execStatus(c.Exec(fmt::format("DELETE FROM app_key WHERE app_id = {}", kIDOfNamedApp),
                             {app_name})));
    std::string insert = fmt::format(
        "INSERT INTO app_key (app_name, app_id, key) VALUES (?, {}, ?)", kAppIDOfName);
    for (const std::string& key : keys) {
      // The name is bound twice: for the app_name column, then for the placeholder inside
      // kAppIDOfName.
      VN_TRY(execStatus(c.Exec(insert, {app_name, app_name, key})));
    }
    return Ok();
  });
}

Result<std::vector<std::string>> Store::AppKeys(std::string_view app_name) {
  return withConn([&](Conn& c) {
    return queryList<std::string>(
        c, fmt::format("SELECT key FROM app_key WHERE app_id = {}", kIDOfNamedApp), {app_name},
        scanOne<std::string>);
  });
}

}  // namespace vennic::store
