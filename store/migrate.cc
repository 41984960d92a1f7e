/*
 * Brings a database up to a wanted schema version by running numbered SQL scripts, and keeps the
 * number reached in the table schema_version. MigrateTo creates that table and then loops: it
 * takes the write lock, reads the version under it and hands the next script to applyLocked, which
 * records the new number and commits. A script's number is its position in the list plus one, so
 * entries can be appended but not moved or removed. Each script commits by itself, so a failure
 * leaves the database at the last version that was committed.
 */
#include "store/migrate.h"

#include <fmt/format.h>

namespace vennic::store {

namespace {

// The migrations, in order. Each entry is applied once, inside its own
// transaction; an entry never changes once released, since a database at
// version N has had exactly entries 1..N applied.
const std::vector<std::string_view> kMigrations = {
    // 1
    R"(CREATE TABLE IF NOT EXISTS app (
  name TEXT PRIMARY KEY,
  port INTEGER NOT NULL UNIQUE,
  host TEXT NOT NULL,
  created_at INTEGER NOT NULL
);)",
    // 2
    R"(CREATE TABLE user (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  status TEXT NOT NULL,
  app_limit INTEGER,
  memory_mb INTEGER,
  disk_mb INTEGER,
  created_at INTEGER NOT NULL
);
CREATE TABLE token (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  hash TEXT NOT NULL UNIQUE,
  prefix TEXT NOT NULL,
  label TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX idx_token_user ON token (user_id);
CREATE TABLE user_key (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  label TEXT NOT NULL,
  key TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_user_key_user ON user_key (user_id);
CREATE TABLE app_key (
  app_name TEXT NOT NULL,
  key TEXT NOT NULL
);
CREATE INDEX idx_app_key_app ON app_key (app_name);
CREATE TABLE setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
ALTER TABLE app ADD COLUMN owner_id TEXT NOT NULL DEFAULT '';
ALTER TABLE app ADD COLUMN disk_mb INTEGER NOT NULL DEFAULT 0;
ALTER TABLE app ADD COLUMN over_quota INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_app_owner ON app (owner_id);)",
    // 3
    R"(ALTER TABLE token ADD COLUMN app_name TEXT NOT NULL DEFAULT '';)",
    // 4
    R"(ALTER TABLE token ADD COLUMN secret TEXT NOT NULL DEFAULT '';)",
    // 5
    R"(CREATE TABLE allowed_domain (
  domain TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);)",
    // 6
    R"(CREATE TABLE assistant_session (
  app_name TEXT PRIMARY KEY,
  transcript TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    // 7
    R"(CREATE TABLE snapshot (
  id TEXT PRIMARY KEY,
  app_name TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  auto INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX snapshot_app_idx ON snapshot (app_name, created_at);)",
    // 8
    R"(CREATE TABLE app_domain (
  domain TEXT PRIMARY KEY,
  app_name TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  active_at INTEGER
);
CREATE INDEX app_domain_app_idx ON app_domain (app_name);)",
    // 9
    R"(CREATE TABLE app_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  app_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  actor TEXT NOT NULL DEFAULT '',
  level TEXT NOT NULL DEFAULT 'info',
  action TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX app_event_app_idx ON app_event (app_name, created_at);)",
    // 10
    R"(ALTER TABLE app ADD COLUMN image_tag TEXT NOT NULL DEFAULT '';)",
    // 11
    R"(ALTER TABLE app ADD COLUMN id TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX app_id_idx ON app (id) WHERE id != '';)",
    // 12
    R"(ALTER TABLE app_key ADD COLUMN app_id TEXT NOT NULL DEFAULT '';
ALTER TABLE token ADD COLUMN app_id TEXT NOT NULL DEFAULT '';
ALTER TABLE assistant_session ADD COLUMN app_id TEXT NOT NULL DEFAULT '';
ALTER TABLE snapshot ADD COLUMN app_id TEXT NOT NULL DEFAULT '';
ALTER TABLE app_domain ADD COLUMN app_id TEXT NOT NULL DEFAULT '';
ALTER TABLE app_event ADD COLUMN app_id TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_app_key_appid ON app_key (app_id);
CREATE INDEX idx_token_appid ON token (app_id);
CREATE UNIQUE INDEX assistant_session_appid_idx ON assistant_session (app_id) WHERE app_id != '';
CREATE INDEX snapshot_appid_idx ON snapshot (app_id);
CREATE INDEX app_domain_appid_idx ON app_domain (app_id);
CREATE INDEX app_event_appid_idx ON app_event (app_id);)",
    // 13
    R"(CREATE TABLE app_usage (
  app_id TEXT PRIMARY KEY,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
);)",
    // 14
    R"(CREATE TABLE user_assistant (
  user_id TEXT PRIMARY KEY,
  external_allowed INTEGER NOT NULL DEFAULT 0,
  allowed_models TEXT NOT NULL DEFAULT ''
);)",
    // 15
    R"(CREATE TABLE app_assistant (
  app_id TEXT PRIMARY KEY,
  mode TEXT NOT NULL DEFAULT ''
);)",
    // 16
    R"(ALTER TABLE app ADD COLUMN powered_off INTEGER NOT NULL DEFAULT 0;)",
    // 17
    R"(CREATE TABLE app_collaborator (
  app_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, user_id)
);
CREATE INDEX idx_app_collaborator_user ON app_collaborator (user_id);)",
    // 18
    R"(ALTER TABLE app ADD COLUMN uid INTEGER NOT NULL DEFAULT 0;)",
    // 19
    R"(CREATE TABLE node (
  name TEXT PRIMARY KEY,
  address TEXT NOT NULL DEFAULT '',
  token_hash TEXT NOT NULL DEFAULT '',
  token_expires_at INTEGER NOT NULL DEFAULT 0,
  joined_at INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0
);)",
    // 20
    R"(CREATE TABLE proxy (
  name TEXT PRIMARY KEY,
  registered_at INTEGER NOT NULL DEFAULT 0,
  last_seen INTEGER NOT NULL DEFAULT 0
);)",
    // 21
    R"(ALTER TABLE proxy ADD COLUMN version TEXT NOT NULL DEFAULT '';
ALTER TABLE proxy ADD COLUMN routes INTEGER NOT NULL DEFAULT 0;)",
    // 22
    R"(ALTER TABLE app ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;)",
    // 23
    R"(SELECT 1;)",
    // 24
    R"(ALTER TABLE app ADD COLUMN memory_limit_mb INTEGER NOT NULL DEFAULT 0;
ALTER TABLE app ADD COLUMN disk_limit_mb INTEGER NOT NULL DEFAULT 0;
ALTER TABLE app ADD COLUMN cpu_milli INTEGER NOT NULL DEFAULT 0;)",
    // 25
    R"(ALTER TABLE user ADD COLUMN memory_pool_mb INTEGER;
ALTER TABLE user ADD COLUMN disk_pool_mb INTEGER;)",
    // 26
    R"(UPDATE app SET memory_limit_mb = COALESCE(
  (SELECT u.memory_mb FROM user u WHERE u.id = app.owner_id), 512) WHERE memory_limit_mb = 0;
UPDATE app SET disk_limit_mb = COALESCE(
  (SELECT u.disk_mb FROM user u WHERE u.id = app.owner_id), 2048) WHERE disk_limit_mb = 0;
UPDATE user SET memory_pool_mb = COALESCE(app_limit, 3) * COALESCE(memory_mb, 512)
  WHERE memory_pool_mb IS NULL AND id IN (SELECT owner_id FROM app WHERE owner_id != '');
UPDATE user SET disk_pool_mb = COALESCE(app_limit, 3) * COALESCE(disk_mb, 2048)
  WHERE disk_pool_mb IS NULL AND id IN (SELECT owner_id FROM app WHERE owner_id != '');)",
    // 27
    R"(ALTER TABLE node ADD COLUMN stats TEXT NOT NULL DEFAULT '';
ALTER TABLE proxy ADD COLUMN stats TEXT NOT NULL DEFAULT '';)",
    // 28
    R"(ALTER TABLE app ADD COLUMN private INTEGER NOT NULL DEFAULT 0;)",
    // 29
    R"(CREATE TABLE app_viewer (
  app_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, user_id)
);
CREATE INDEX idx_app_viewer_user ON app_viewer (user_id);)",
    // 30
    R"(SELECT 1;)",
    // 31
    R"(SELECT 1;)",
    // 32
    R"(DROP TABLE IF EXISTS app_connection;
DROP TABLE IF EXISTS connection;
CREATE TABLE connection (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  slug TEXT NOT NULL,
  provider TEXT NOT NULL,
  kind TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  secret TEXT NOT NULL,
  scopes TEXT NOT NULL DEFAULT '',
  meta TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_connection_user_slug ON connection (user_id, slug);
CREATE INDEX idx_connection_user ON connection (user_id);
CREATE TABLE app_connection (
  app_id TEXT NOT NULL,
  connection_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, connection_id)
);
CREATE INDEX idx_app_connection_conn ON app_connection (connection_id);)",
    // 33
    R"(CREATE TABLE provider (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  scopes TEXT NOT NULL DEFAULT '',
  issuer TEXT NOT NULL DEFAULT '',
  auth_url TEXT NOT NULL DEFAULT '',
  token_url TEXT NOT NULL DEFAULT '',
  client_id TEXT NOT NULL DEFAULT '',
  client_secret TEXT NOT NULL DEFAULT '',
  auth_params TEXT NOT NULL DEFAULT '',
  long_lived INTEGER NOT NULL DEFAULT 0,
  help TEXT NOT NULL DEFAULT '',
  name_hint TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX idx_provider_owner_name ON provider (owner_id, name);
CREATE INDEX idx_provider_owner ON provider (owner_id);)",
    // 34
    R"(UPDATE connection SET provider = 'slack-bot' WHERE provider = 'slack';)",
    // 35
    R"(ALTER TABLE connection ADD COLUMN status TEXT NOT NULL DEFAULT 'ok';)",
    // 36: the same as 35; recorded without effect wherever 35 ran.
    R"(ALTER TABLE connection ADD COLUMN status TEXT NOT NULL DEFAULT 'ok';)",
    // 37
    R"(ALTER TABLE node ADD COLUMN ssh_host TEXT NOT NULL DEFAULT '';)",
    // 38
    R"(ALTER TABLE node ADD COLUMN host_key TEXT NOT NULL DEFAULT '';)",
    // 39
    R"(ALTER TABLE user ADD COLUMN tech_level TEXT NOT NULL DEFAULT '';)",
    // 40
    R"(ALTER TABLE user ADD COLUMN assistant_prompt TEXT NOT NULL DEFAULT '';)",
    // 41
    R"(ALTER TABLE user ADD COLUMN default_tabs TEXT NOT NULL DEFAULT '';)",
    // 42
    R"(ALTER TABLE user ADD COLUMN onboarded INTEGER NOT NULL DEFAULT 0;)",
    // 43
    R"(ALTER TABLE app ADD COLUMN tabs TEXT NOT NULL DEFAULT '';)",
    // 44
    R"(CREATE TABLE pending_viewer (
  app_id TEXT NOT NULL,
  email TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (app_id, email)
);)",
    // 45
    R"(ALTER TABLE node ADD COLUMN version TEXT NOT NULL DEFAULT '';)",
    // 46
    R"(ALTER TABLE provider ADD COLUMN scope_options TEXT NOT NULL DEFAULT '';
ALTER TABLE provider ADD COLUMN user_token INTEGER NOT NULL DEFAULT 0;
ALTER TABLE provider ADD COLUMN short_description TEXT NOT NULL DEFAULT '';
ALTER TABLE provider ADD COLUMN long_description TEXT NOT NULL DEFAULT '';
ALTER TABLE provider ADD COLUMN allow_multiple INTEGER NOT NULL DEFAULT 1;)",
    // 47: the last statement of 46 again; recorded without effect where 46 added it.
    R"(ALTER TABLE provider ADD COLUMN allow_multiple INTEGER NOT NULL DEFAULT 1;)",
    // 48
    R"(ALTER TABLE app ADD COLUMN soft_deleted_at INTEGER NOT NULL DEFAULT 0;)",
    // 49
    R"(ALTER TABLE app ADD COLUMN listed INTEGER NOT NULL DEFAULT 0;)",
    // 50
    R"(ALTER TABLE app ADD COLUMN kind TEXT NOT NULL DEFAULT '';)",
    // 51
    R"(ALTER TABLE app ADD COLUMN title TEXT NOT NULL DEFAULT '';)",
    // 52: port is unique only among non-zero values from here on.
    R"(CREATE TABLE app_new (
  name TEXT PRIMARY KEY,
  port INTEGER NOT NULL,
  host TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  owner_id TEXT NOT NULL DEFAULT '',
  disk_mb INTEGER NOT NULL DEFAULT 0,
  over_quota INTEGER NOT NULL DEFAULT 0,
  image_tag TEXT NOT NULL DEFAULT '',
  id TEXT NOT NULL DEFAULT '',
  powered_off INTEGER NOT NULL DEFAULT 0,
  uid INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  memory_limit_mb INTEGER NOT NULL DEFAULT 0,
  disk_limit_mb INTEGER NOT NULL DEFAULT 0,
  cpu_milli INTEGER NOT NULL DEFAULT 0,
  private INTEGER NOT NULL DEFAULT 0,
  tabs TEXT NOT NULL DEFAULT '',
  soft_deleted_at INTEGER NOT NULL DEFAULT 0,
  listed INTEGER NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT ''
);
INSERT INTO app_new (name, port, host, created_at, owner_id, disk_mb, over_quota, image_tag, id,
  powered_off, uid, archived, memory_limit_mb, disk_limit_mb, cpu_milli, private, tabs,
  soft_deleted_at, listed, kind, title)
SELECT name, port, host, created_at, owner_id, disk_mb, over_quota, image_tag, id,
  powered_off, uid, archived, memory_limit_mb, disk_limit_mb, cpu_milli, private, tabs,
  soft_deleted_at, listed, kind, title FROM app;
DROP TABLE app;
ALTER TABLE app_new RENAME TO app;
CREATE INDEX idx_app_owner ON app (owner_id);
CREATE UNIQUE INDEX app_id_idx ON app (id) WHERE id != '';
CREATE UNIQUE INDEX app_port_idx ON app (port) WHERE port != 0;)",
    // 53
    R"(ALTER TABLE app ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE app ADD COLUMN last_active_at INTEGER NOT NULL DEFAULT 0;)",
    // 54
    R"(ALTER TABLE app RENAME COLUMN disk_mb TO disk_kb;
UPDATE app SET disk_kb = disk_kb * 1024;)",
    // 55
    R"(ALTER TABLE app ADD COLUMN base_uuid TEXT NOT NULL DEFAULT '';
CREATE TABLE app_move (
  app_id TEXT PRIMARY KEY,
  app_name TEXT NOT NULL,
  source TEXT NOT NULL,
  target TEXT NOT NULL,
  phase TEXT NOT NULL,
  base_uuid TEXT NOT NULL DEFAULT '',
  was_running INTEGER NOT NULL DEFAULT 0,
  streamed INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    // 56
    R"(ALTER TABLE connection ADD COLUMN default_grant INTEGER NOT NULL DEFAULT 0;
ALTER TABLE connection ADD COLUMN icon TEXT NOT NULL DEFAULT '';
ALTER TABLE provider ADD COLUMN icon TEXT NOT NULL DEFAULT '';
ALTER TABLE provider ADD COLUMN suggested INTEGER NOT NULL DEFAULT 0;)",
    // 57
    R"(ALTER TABLE connection ADD COLUMN managed INTEGER NOT NULL DEFAULT 0;)",
    // 58: nodes and proxies known so far count as approved.
    R"(ALTER TABLE node ADD COLUMN status TEXT NOT NULL DEFAULT 'approved';
ALTER TABLE proxy ADD COLUMN status TEXT NOT NULL DEFAULT 'approved';)",
    // 59
    R"(CREATE TABLE alert (
  id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  audience_kind TEXT NOT NULL,
  audience_id TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  resource_kind TEXT NOT NULL DEFAULT '',
  resource_id TEXT NOT NULL DEFAULT '',
  resource_label TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  message TEXT NOT NULL DEFAULT '',
  link TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT '',
  severity TEXT NOT NULL,
  status TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 1,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  resolved_at INTEGER NOT NULL DEFAULT 0,
  resolve_reason TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX alert_open_idx ON alert (audience_kind, audience_id, fingerprint)
  WHERE status = 'open';
CREATE INDEX alert_audience_idx ON alert (audience_kind, audience_id, status, last_seen);
CREATE TABLE alert_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX alert_event_alert_idx ON alert_event (alert_id, id);
CREATE TABLE alert_dismissal (
  alert_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  dismissed_at INTEGER NOT NULL,
  PRIMARY KEY (alert_id, user_id)
);
CREATE TABLE alert_pause (
  audience_kind TEXT NOT NULL,
  audience_id TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  until_at INTEGER NOT NULL DEFAULT 0,
  actor TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (audience_kind, audience_id, type)
);
CREATE TABLE alert_destination (
  id TEXT PRIMARY KEY,
  audience_kind TEXT NOT NULL,
  audience_id TEXT NOT NULL DEFAULT '',
  provider TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  config TEXT NOT NULL DEFAULT '{}',
  secret TEXT NOT NULL DEFAULT '',
  min_severity TEXT NOT NULL DEFAULT 'warning',
  enabled INTEGER NOT NULL DEFAULT 1,
  source TEXT NOT NULL DEFAULT 'ui',
  created_at INTEGER NOT NULL,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  last_sent_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX alert_destination_audience_idx ON alert_destination (audience_kind, audience_id);
CREATE TABLE alert_delivery (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_id TEXT NOT NULL,
  event_id INTEGER NOT NULL,
  destination_id TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_attempt INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0,
  UNIQUE (event_id, destination_id)
);
CREATE INDEX alert_delivery_due_idx ON alert_delivery (status, next_attempt);
CREATE INDEX alert_delivery_alert_idx ON alert_delivery (alert_id);
CREATE TABLE alert_check_state (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL
);)",
    // 60
    R"(ALTER TABLE user ADD COLUMN password_hash TEXT NOT NULL DEFAULT '';)",
    // 61
    R"(ALTER TABLE alert_dismissal ADD COLUMN actor TEXT NOT NULL DEFAULT '';)",
    // 62
    R"(ALTER TABLE proxy ADD COLUMN addresses TEXT NOT NULL DEFAULT '';)",
    // 63
    R"(ALTER TABLE alert_destination ADD COLUMN muted_types TEXT NOT NULL DEFAULT '';)",
    // 64
    R"(CREATE TABLE alert_default (
  user_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, kind)
);)",
};

// Recognises SQLite's complaint about adding a column that is already there, such as "duplicate
// column name: status". SQLite reports this under its general error code, so the message text is
// what sets it apart. applyLocked asks this for every script and not just for 36 and 47, so a new
// script that adds an existing column is also recorded as done instead of failing.
bool isDuplicateColumn(const Error& e) {
  return e.message().find("duplicate column name") != std::string::npos;
}

}  // namespace

// The size of the list is also the newest version, 64 with the entries above. The reference stays
// valid for the life of the program, but the vector is filled during static initialisation, so
// initialisers of globals in other source files must not count on it being ready.
const std::vector<std::string_view>& Migrations() { return kMigrations; }

// Gives the number of the last migration applied, which is at the same time the index of the next
// one to run. A recorded number wins; without one the answer is guessed from the tables present,
// as 1 or 0. The table schema_version must exist, even if empty: otherwise the first query fails
// and that error is returned instead of the guess. To act on the result, call this under the write
// lock, as lockAndReadVersion does.
Result<int64_t> CurrentVersion(Conn& c) {
  {
    // The inner braces end the life of this statement before the second query is prepared, and let
    // both use the same names. LIMIT 1 is enough because applyLocked leaves exactly one row.
    VN_ASSIGN_OR_RETURN(Stmt st, c.Prepare("SELECT version FROM schema_version LIMIT 1"));
    VN_ASSIGN_OR_RETURN(bool have, st.Step());
    // No row is a normal state and not an error: MigrateTo has just created the table, and nothing
    // has been recorded in it yet. Control then falls through to the guess below.
    if (have) {
      int64_t v = 0;
      Row row = st.row();
      VN_TRY(row.Scan(&v));
      // Passed on without a check against the list, so a database may report a number above the
      // last entry. MigrateTo takes that as nothing to do.
      return v;
    }
  }
  // An old file without a recorded version: migration 1 made the app table.
  VN_ASSIGN_OR_RETURN(
      Stmt st,
      c.Prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'app'"));
  // COUNT(*) gives one row even when nothing matches, so the count decides and not the presence of
  // a row. The test of have merely keeps the column from being read without a row.
  VN_ASSIGN_OR_RETURN(bool have, st.Step());
  // With an app table present the count is 1 and the answer is 1, so the next script is the one at
  // index 1, migration 2, which creates the user table and adds columns to app.
  if (have && st.row().Int(0) > 0) return int64_t{1};
  // Neither a recorded number nor an app table: an empty database, which starts at index 0 with
  // migration 1.
  return int64_t{0};
}

namespace {

// Runs the migration at position index inside the write transaction that
// the caller began, records its number and commits; on failure the
// transaction is rolled back.
Status applyLocked(Conn& c, size_t index) {
  // Index 0 is migration 1 and index 35 is migration 36. The number is what gets stored and shown
  // in errors; the index is used just to fetch the script.
  const int64_t number = static_cast<int64_t>(index) + 1;
  // The outcome of the rollback is dropped on purpose, so that the caller gets the error that led
  // to it. SQLite may already have ended the transaction by itself, for example on a full disk,
  // and ROLLBACK then fails with nothing left to undo.
  auto rollback = [&c] { (void)c.ExecScript("ROLLBACK"); };
  // SQLite runs schema changes inside transactions too, so a script of several statements takes
  // effect whole or not at all. Migration 52 depends on this: it copies app into app_new, drops
  // app and renames the copy, and a failure between those steps must bring the old table back.
  Status st = c.ExecScript(kMigrations[index]);
  // A duplicate column counts as success, and the transaction goes on. In a database that ran 35,
  // migration 36 fails this way because the status column exists; 36 is still recorded below and
  // the next turn starts with 37. Without this exception such a database would stop at 35 on every
  // run. SQLite undoes just the failing statement for this kind of error, so the transaction is
  // still open for the writes that follow.
  if (!st.ok() && !isDuplicateColumn(st.error())) {
    rollback();
    // The number is put into the text because SQLite's message alone does not say which script it
    // came from, while the cause keeps the underlying error for callers that inspect it.
    return Error::WithCause(fmt::format("migration {} failed: {}", number, st.error().message()),
                            st.error());
  }
  // Clearing before inserting keeps the table at one row. The version is the primary key, so
  // inserting 37 beside 36 would succeed and leave two rows, and CurrentVersion could then read
  // either. A plain UPDATE would not do, because before the first recorded migration there is no
  // row to change. Deleting zero rows is therefore fine, and the count is not looked at.
  auto del = c.Exec("DELETE FROM schema_version");
  if (!del.ok()) {
    rollback();
    return del.error();
  }
  // Written in the same transaction as the script, so schema and number move together. Were the
  // number committed separately, a crash in between could leave a finished script unrecorded, and
  // running it again would fail on a CREATE TABLE without IF NOT EXISTS.
  auto ins = c.Exec("INSERT INTO schema_version (version) VALUES (?)", {number});
  if (!ins.ok()) {
    rollback();
    return ins.error();
  }
  // Nothing above is lasting until this succeeds, and it also releases the write lock, so other
  // processes may migrate before the next turn of the loop.
  Status commit = c.ExecScript("COMMIT");
  // A failed COMMIT can leave the transaction open, for instance when the database is busy, or can
  // have ended it. Autocommit being off means it is still open, and it must be closed here: the
  // connection would otherwise keep its lock, and a later BEGIN on it would fail.
  if (!commit.ok() && !c.InAutocommit()) rollback();
  return commit;
}

// Takes the write lock and reads the version under it, so that another
// process migrating the same file can only have moved it forward.
Result<int64_t> lockAndReadVersion(Conn& c) {
  // A plain BEGIN would take the write lock only at the first write. Two processes could then both
  // read version 10 and both set out to run migration 11. If the lock cannot be had, no
  // transaction was begun, so returning at once leaves nothing to undo.
  VN_TRY(c.ExecScript("BEGIN IMMEDIATE"));
  auto v = CurrentVersion(c);
  // On failure the transaction is closed here; on success it stays open and the caller must end
  // it. MigrateTo does so by its own ROLLBACK or through applyLocked.
  if (!v.ok()) (void)c.ExecScript("ROLLBACK");
  return v;
}

}  // namespace

// Moves forward only: an upto below the present version changes nothing, and zero or a negative
// number just makes sure that schema_version exists. The connection must not be inside a
// transaction, since SQLite does not nest BEGIN. After a failure the scripts already committed
// stay applied, and a later call takes up at the one that failed.
Status MigrateTo(Conn& c, int64_t upto) {
  // Has to come before the loop, because CurrentVersion reads this table and fails without it. It
  // runs in every call, also on a database that is up to date, where IF NOT EXISTS makes it do
  // nothing.
  VN_TRY(c.ExecScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY)"));
  // The limit keeps the index below inside the list: with 64 entries, an upto of 100 becomes 64,
  // and the highest index used is 63.
  const int64_t last = std::min<int64_t>(upto, static_cast<int64_t>(kMigrations.size()));
  // One migration per write transaction, each starting from the version
  // read inside it.
  for (;;) {
    // The version is read anew in every turn instead of being counted up, because the lock was
    // given up at the last commit. If this process applied 11 and another then applied 12 and 13,
    // the next read gives 13 and work goes on with 14.
    VN_ASSIGN_OR_RETURN(int64_t current, lockAndReadVersion(c));
    // Greater counts as done as well as equal, since another process may have gone past last or
    // the database may already have been ahead. The transaction has written nothing at this point,
    // so rolling it back simply releases the lock.
    if (current >= last) {
      (void)c.ExecScript("ROLLBACK");
      return Ok();
    }
    // The version serves directly as index: a database at version 5 needs migration 6, which is at
    // index 5. applyLocked closes the transaction on success and on failure, so the next turn can
    // begin a new one. Each success raises the version by one, which brings the loop to its end.
    VN_TRY(applyLocked(c, static_cast<size_t>(current)));
  }
}

// Applies whatever is still lacking up to the last entry of the list. Calling it again on a
// migrated database runs no script, so it can be called at each start.
Status Migrate(Conn& c) { return MigrateTo(c, static_cast<int64_t>(kMigrations.size())); }

}  // namespace vennic::store
