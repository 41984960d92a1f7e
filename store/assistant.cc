// The saved assistant transcript of an app and its assistant mode. The
// store gives neither text a meaning.
#include "store/internal.h"
#include "store/records.h"
#include "store/store.h"

namespace vennic::store {

Result<std::string> textOrEmpty(Conn& c, std::string_view sql, Args args) {
  static const Error kNone = Error::New("no row");
  auto r = queryOne<std::string>(c, sql, args, kNone, scanOne<std::string>);
  if (!r.ok() && r.error().Is(kNone)) return std::string();
  return r;
}

Result<std::string> Store::LoadAssistantSession(std::string_view app_name) {
  return withConn([&](Conn& c) {
    return textOrEmpty(
        c, fmt::format("SELECT transcript FROM assistant_session WHERE app_id = {}", kIDOfNamedApp),
        {app_name});
  });
}

// The transcript is keyed by the app's name, which a rename rewrites.
Status Store::SaveAssistantSession(std::string_view app_name, std::string_view transcript) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        fmt::format("INSERT INTO assistant_session (app_name, app_id, transcript, updated_at) "
                    "VALUES (?, {}, ?, ?) ON CONFLICT(app_name) DO UPDATE SET "
                    "transcript = excluded.transcript, updated_at = excluded.updated_at",
                    kAppIDOfName),
        {app_name, app_name, transcript, Time::Now()}));
  });
}

Status Store::DeleteAssistantSession(std::string_view app_name) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        fmt::format("DELETE FROM assistant_session WHERE app_id = {}", kIDOfNamedApp),
        {app_name}));
  });
}

Result<std::string> Store::AppAssistantMode(std::string_view app_name) {
  return withConn([&](Conn& c) {
    return textOrEmpty(
        c, fmt::format("SELECT mode FROM app_assistant WHERE app_id = {}", kIDOfNamedApp),
        {app_name});
  });
}

// Nothing is stored when no app has the name.
Status Store::SetAppAssistantMode(std::string_view app_name, std::string_view mode) {
  return withConn([&](Conn& c) {
    return execStatus(c.Exec(
        "INSERT INTO app_assistant (app_id, mode) SELECT id, ? FROM app "
        "WHERE name = ? AND id != '' ON CONFLICT(app_id) DO UPDATE SET mode = excluded.mode",
        {mode, app_name}));
  });
}

}  // namespace vennic::store
