/*
 * Stores and looks up token rows, each database call running inside withConn. The lookups share
 * one SELECT and one row scanner, whose column orders must agree. Tokens are tied to apps by id as
 * well as by name, so several statements embed shared SQL fragments that bring their own
 * placeholders, and the argument lists must follow the order of the finished text.
 */
#include "store/token.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// Leaves out hash and secret, which the row scanner does load, so a field added to Token stays out
// of the JSON until it is listed here.
Json TokenToJSON(const Token& t) {
  return fields::Encode(t, [](auto& io, auto& r) -> Status {
    VN_TRY(io("id", r.id));
    VN_TRY(io("user_id", r.user_id));
    VN_TRY(io("prefix", r.prefix));
    VN_TRY(io("label", r.label));
    VN_TRY(io("app_name", r.app_name));
    VN_TRY(io("created_at", r.created_at));
    return io("last_used", r.last_used);
  });
}

namespace {

// Selects a token table aliased t.
std::string tokenSelect(std::string_view rest) {
  // The caller's text lands after the join, so it can hold WHERE and ORDER BY. Columns are read by
  // position: changing this list means changing scanToken too.
  return fmt::format(
      "SELECT t.id, t.user_id, t.hash, t.prefix, t.label, {}, t.secret, t.created_at, "
      "t.last_used FROM token t {} {}",
      kJoinedAppName, kChildAppJoin, rest);
}

Status scanToken(Row& row, Token* t) {
  int64_t last_used = 0;
  VN_TRY(row.Scan(&t->id, &t->user_id, &t->hash, &t->prefix, &t->label, &t->app_name,
                  &t->secret, &t->created_at, &last_used));
  // Zero means not used yet and leaves the field unset, while 5 becomes the time five seconds
  // after the epoch.
  if (last_used > 0) t->last_used = Time::FromUnix(last_used);
  return Ok();
}

}  // namespace

// Fills a missing id and creation time in the caller's object, so the caller can read them
// afterwards. Values already set are kept.
Status Store::AddToken(store::Token* t) {
  if (t->id.empty()) t->id = randomID("tk_");
  if (t->created_at.IsZero()) t->created_at = Time::Now();
  return withConn([&](Conn& c) {
    // app_name is bound twice: once for its own column and once for the placeholder inside
    // kAppIDOfName. That makes nine arguments for eight visible question marks.
    return execStatus(c.Exec(
        fmt::format("INSERT INTO token (id, user_id, hash, prefix, label, app_name, app_id, "
                    "secret, created_at) VALUES (?, ?, ?, ?, ?, ?, {}, ?, ?)",
                    kAppIDOfName),
        {t->id, t->user_id, t->hash, t->prefix, t->label, t->app_name, t->app_name, t->secret,
         t->created_at}));
  });
}

Result<store::Token> Store::TokenByHash(std::string_view hash) {
  return withConn([&](Conn& c) {
    return queryOne<store::Token>(c, tokenSelect("WHERE t.hash = ?"), {hash}, ErrTokenNotFound,
                                  scanToken);
  });
}

Result<std::vector<store::Token>> Store::TokensByUser(std::string_view user_id) {
  return withConn([&](Conn& c) {
    return queryList<store::Token>(
        c, tokenSelect("WHERE t.user_id = ? ORDER BY t.created_at"), {user_id}, scanToken);
  });
}

Result<std::vector<store::Token>> Store::TokensByApp(std::string_view app_name) {
  return withConn([&](Conn& c) {
    // Compares app_id with the id looked up from the name, not the app_name text stored in the
    // token row.
    return queryList<store::Token>(
        c, tokenSelect(fmt::format("WHERE t.app_id = {} ORDER BY t.created_at", kIDOfNamedApp)),
        {app_name}, scanToken);
  });
}

Status Store::TouchToken(std::string_view id) {
  return withConn([&](Conn& c) {
    // The row count is not checked, so an unknown id changes nothing and still succeeds.
    return execStatus(c.Exec("UPDATE token SET last_used = ? WHERE id = ?", {Time::Now(), id}));
  });
}

Status Store::RemoveToken(std::string_view user_id, std::string_view token_id) {
  return withConn([&](Conn& c) {
    // Both conditions must hold, so a token of another user gives the same ErrTokenNotFound as one
    // that does not exist.
    return checkAffected(
        c.Exec("DELETE FROM token WHERE id = ? AND user_id = ?", {token_id, user_id}),
        ErrTokenNotFound);
  });
}

Status Store::RemoveTokensByApp(std::string_view app_id, std::string_view app_name) {
  return withConn([&](Conn& c) {
    // The shared condition takes the id twice and then the name. Having no rows to delete is a
    // success here.
    return execStatus(c.Exec(fmt::format("DELETE FROM token WHERE {}", kRowsOfApp),
                             {app_id, app_id, app_name}));
  });
}

}  // namespace vennic::store
