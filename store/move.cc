/*
 * Keeps the record of an app's move in the app_move table: a move is inserted whole, saved as it
 * advances, and finally committed or deleted by app id. Committing is the one step that spans two
 * tables, so it runs in a transaction that changes the move's phase and the app's host together.
 * The methods that take a Move by pointer also bring its timestamps up to date, so the caller's
 * copy matches the stored row after a success.
 */
#include "store/move.h"

#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

// An empty base_uuid or error gets no key at all; the other fields are written even when empty,
// zero or false.
Json MoveToJSON(const Move& m) {
  return fields::Encode(m, [](auto& io, auto& r) -> Status {
    VN_TRY(io("app_id", r.app_id));
    VN_TRY(io("app_name", r.app_name));
    VN_TRY(io("source", r.source));
    VN_TRY(io("target", r.target));
    VN_TRY(io("phase", r.phase));
    VN_TRY(io.Omit("base_uuid", r.base_uuid));
    VN_TRY(io("was_running", r.was_running));
    VN_TRY(io("streamed", r.streamed));
    VN_TRY(io("attempts", r.attempts));
    VN_TRY(io.Omit("error", r.error));
    VN_TRY(io("started_at", r.started_at));
    return io("updated_at", r.updated_at);
  });
}

namespace {

// One order serves the INSERT values, both SELECTs and scanMove, all matched by position. A new
// column needs its place in each, plus one more placeholder in AddMove.
constexpr std::string_view kMoveColumns =
    "app_id, app_name, source, target, phase, base_uuid, was_running, streamed, attempts, "
    "error, started_at, updated_at";

Status scanMove(Row& row, Move* m) {
  return row.Scan(&m->app_id, &m->app_name, &m->source, &m->target, &m->phase, &m->base_uuid,
                  &m->was_running, &m->streamed, &m->attempts, &m->error, &m->started_at,
                  &m->updated_at);
}

}  // namespace

// A started_at set by the caller is kept; only a zero one becomes the current time. A second move
// for the same app id fails.
Status Store::AddMove(store::Move* m) {
  Time now = Time::Now();
  if (m->started_at.IsZero()) m->started_at = now;
  m->updated_at = now;
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        fmt::format("INSERT INTO app_move ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    kMoveColumns),
        {m->app_id, m->app_name, m->source, m->target, m->phase, m->base_uuid, m->was_running,
         m->streamed, m->attempts, m->error, m->started_at, m->updated_at}));
  });
}

// The type is written store::Move because inside Store the plain name finds this method instead.
Result<store::Move> Store::Move(std::string_view app_id) {
  return withConn([&](Conn& c) {
    return queryOne<store::Move>(
        c, fmt::format("SELECT {} FROM app_move WHERE app_id = ?", kMoveColumns), {app_id},
        ErrMoveNotFound, scanMove);
  });
}

Result<std::vector<store::Move>> Store::Moves() {
  return withConn([&](Conn& c) {
    return queryList<store::Move>(
        c, fmt::format("SELECT {} FROM app_move ORDER BY started_at, app_id", kMoveColumns), {},
        scanMove);
  });
}

// Stores only the fields that change as a move advances. Edits to source, target, was_running or
// started_at in the record are not written and do not show up in a later read.
Status Store::SaveMove(store::Move* m) {
  m->updated_at = Time::Now();
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE app_move SET phase = ?, base_uuid = ?, streamed = ?, attempts = ?, "
               "error = ?, updated_at = ? WHERE app_id = ?",
               {m->phase, m->base_uuid, m->streamed, m->attempts, m->error, m->updated_at,
                m->app_id}),
        ErrMoveNotFound);
  });
}

// The app is found by its identifier, the key of the move, so an app
// renamed while it moves is still the one committed, and an app that took
// over its old name is never touched.
Status Store::CommitMove(store::Move* m) {
  Time now = Time::Now();
  VN_TRY(inTx([&](Tx& tx) -> Status {
    VN_TRY(checkAffected(
        tx.Exec("UPDATE app_move SET phase = ?, error = '', updated_at = ? WHERE app_id = ?",
                {kMoveCommitted, now, m->app_id}),
        ErrMoveNotFound));
    // The id test keeps a move with an empty app_id from matching apps that have no identifier.
    // When no app matches, the error leaves the transaction and undoes the phase change above.
    return checkAffected(tx.Exec("UPDATE app SET host = ? WHERE id = ? AND id != ''",
                                 {m->target, m->app_id}),
                         ErrAppNotFound);
  }));
  // The record is changed only once the transaction has succeeded, so after a failure it still
  // holds the old phase and error.
  m->phase = kMoveCommitted;
  m->error.clear();
  m->updated_at = now;
  return Ok();
}

Status Store::DeleteMove(std::string_view app_id) {
  return withConn([&](Conn& c) {
    return checkAffected(c.Exec("DELETE FROM app_move WHERE app_id = ?", {app_id}),
                         ErrMoveNotFound);
  });
}

// Finds the app by name, not by identifier, and writes the app's own base_uuid; the one in a move
// record is separate.
Status Store::SetAppBaseUUID(std::string_view name, std::string_view base_uuid) {
  return withConn([&](Conn& c) {
    return checkAffected(
        c.Exec("UPDATE app SET base_uuid = ? WHERE name = ?", {base_uuid, name}), ErrAppNotFound);
  });
}

}  // namespace vennic::store
