/*
 * Runs SQL through the SQLite C API and turns its result codes into Status and Result values.
 * Conn::Prepare takes an idle statement from the cache or makes a new one; Bind fills its
 * parameters, Step moves it from row to row, and Row converts the current row's columns. When the
 * Stmt goes away, release puts the statement back into its cache slot or finalizes it. SQLite
 * keeps only the latest failure per connection, so LastError has to be called before anything else
 * runs there.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <utility>

namespace vennic::store {

// ---- Row ----

int Row::ColumnCount() const { return sqlite3_column_count(stmt_); }

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Row::Text(int col) const {
  // The text call must come before the byte count, since it may convert the value and the count
  // refers to the converted form. Building from the length keeps zero bytes inside the text.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

Error Row::countError(size_t got) const {
  return Errorf("expected {} destination arguments in Scan, not {}", ColumnCount(), got);
}

Error Row::nullError(int i, const char* type) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return Errorf("Scan error on column index {}, name \"{}\": converting NULL to {} is unsupported",
                i, name ? name : "", type);
}

Status Row::column(int i, int64_t* out) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_NULL:
      return nullError(i, "int64");
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(stmt_, i);
      return Ok();
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, i);
      // In range before the cast: casting a double no int64_t holds is
      // undefined.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      // The range test is negated so that a NaN, which fails both comparisons, is refused too, and
      // || keeps the cast from running on such values. 3.5 casts to 3 and comes back as 3.0, which
      // differs, so it is refused; 2.0 passes.
      if (!(d >= -kLimit && d < kLimit) || d != static_cast<double>(static_cast<int64_t>(d))) {
        return Errorf("Scan error on column index {}: converting {} to int64", i, d);
      }
      *out = static_cast<int64_t>(d);
      return Ok();
    }
    default: {
      std::string t = Text(i);
      int64_t v = 0;
      // The whole text must be one number: "12x" stops at the x and is refused, as are " 5", "+5"
      // and anything out of range.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || t.empty()) {
        return Errorf("Scan error on column index {}: converting \"{}\" to int64: invalid syntax",
                      i, t);
      }
      *out = v;
      return Ok();
    }
  }
}

Status Row::column(int i, int* out) const {
  int64_t v = 0;
  VN_TRY(column(i, &v));
  *out = static_cast<int>(v);
  return Ok();
}

Status Row::column(int i, bool* out) const {
  // Tested here so that the error names bool; the int64_t overload would name its own type.
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return nullError(i, "bool");
  int64_t v = 0;
  VN_TRY(column(i, &v));
  *out = v != 0;
  return Ok();
}

Status Row::column(int i, double* out) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return nullError(i, "float64");
  *out = sqlite3_column_double(stmt_, i);
  return Ok();
}

Status Row::column(int i, std::string* out) const {
  // The type is asked for before the text is read, since a conversion can change what SQLite
  // reports.
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return nullError(i, "string");
  *out = Text(i);
  return Ok();
}

Status Row::column(int i, std::optional<int64_t>* out) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
    // Clears what an earlier row may have left in the same destination.
    out->reset();
    return Ok();
  }
  int64_t v = 0;
  VN_TRY(column(i, &v));
  *out = v;
  return Ok();
}

Status Row::column(int i, std::optional<std::string>* out) const {
  if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) {
    out->reset();
    return Ok();
  }
  *out = Text(i);
  return Ok();
}

Status Row::column(int i, Time* out) const {
  int64_t v = 0;
  VN_TRY(column(i, &v));
  *out = Time::FromUnix(v);
  return Ok();
}

// ---- Stmt ----

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  // Without this test a self-assignment would release its own statement.
  if (this != &o) {
    release();
    conn_ = o.conn_;
    stmt_ = o.stmt_;
    slot_ = o.slot_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

// A statement left in the middle of its rows still holds its read
// transaction: the reset ends it before the statement waits idle.
void Stmt::release() {
  if (stmt_ == nullptr) return;
  // When several statements of one text are in use, the first to finish takes the slot and the
  // later ones are finalized.
  if (slot_ != nullptr && *slot_ == nullptr) {
    sqlite3_reset(stmt_);
    // Otherwise the next user of this text would start with the old arguments.
    sqlite3_clear_bindings(stmt_);
    *slot_ = stmt_;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

Status Stmt::BindAt(int i, const Arg& arg) {
  int rc = SQLITE_OK;
  const Arg::Value& v = arg.value();
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(stmt_, i);
  } else if (auto* n = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(stmt_, i, *n);
  } else if (auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(stmt_, i, *d);
  } else {
    std::string_view s = std::get<std::string_view>(v);
    // An empty text still binds as text, never as NULL.
    rc = sqlite3_bind_text64(stmt_, i, s.data() ? s.data() : "", s.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return conn_->LastError();
  return Ok();
}

Status Stmt::Bind(Args args) {
  // SQLite refuses to bind while a statement is in the middle of its rows, so the reset comes
  // first.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int want = sqlite3_bind_parameter_count(stmt_);
  // SQLite would run with missing parameters as NULL, so a wrong count has to be caught here.
  if (static_cast<int>(args.size()) != want) {
    return Errorf("sql: expected {} arguments, got {}", want, args.size());
  }
  int i = 1;
  for (const Arg& a : args) VN_TRY(BindAt(i++, a));
  return Ok();
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Copied before the reset, while the message still belongs to this step.
  Error err = conn_->LastError();
  sqlite3_reset(stmt_);
  return err;
}

Result<ExecResult> Stmt::Exec() {
  for (;;) {
    VN_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) break;
  }
  // Both numbers belong to the connection: after a statement such as CREATE TABLE they still show
  // those of an earlier INSERT, UPDATE or DELETE.
  ExecResult r{conn_->Changes(), conn_->LastInsertID()};
  sqlite3_reset(stmt_);
  return r;
}

void Stmt::Reset() { sqlite3_reset(stmt_); }

// ---- Conn ----

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // A failed open can still leave a handle, which holds the message and has to be closed.
  if (rc != SQLITE_OK) {
    Error err = Error::New(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  // SQLite does not really close a connection while statements on it remain, so the idle ones are
  // finalized first.
  for (auto& [sql, idle] : cache_) {
    if (idle != nullptr) sqlite3_finalize(idle);
  }
  sqlite3_close_v2(db_);
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  sqlite3_stmt** slot = nullptr;
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    slot = &it->second;
    // Emptying the slot marks the statement as in use, so a second Prepare of this text falls
    // through and makes another.
    if (sqlite3_stmt* idle = std::exchange(*slot, nullptr)) return Stmt(this, idle, slot);
  }
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  unsigned flags = slot != nullptr || cache_.size() < kCachedTexts ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &s, &tail);
  if (rc != SQLITE_OK) return LastError();
  // A text that is empty or holds only comments prepares without an error but gives no statement.
  if (s == nullptr) return Error::New("sql: empty statement");
  // Reached only after a successful prepare, so a faulty text takes up no place. The address of a
  // map value stays valid when the map grows, which lets the Stmt hold it.
  if (slot == nullptr && cache_.size() < kCachedTexts) {
    slot = &cache_.emplace(std::string(sql), nullptr).first->second;
  }
  return Stmt(this, s, slot);
}

Result<ExecResult> Conn::Exec(std::string_view sql, Args args) {
  VN_ASSIGN_OR_RETURN(Stmt st, Prepare(sql));
  VN_TRY(st.Bind(args));
  return st.Exec();
}

Status Conn::ExecScript(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  std::string text(sql);
  char* msg = nullptr;
  // Stops at the first statement that fails; outside a transaction, the ones before it stay done.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error err = Error::New(msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
    return err;
  }
  return Ok();
}

Status Conn::SetBusyTimeout(int ms) {
  if (sqlite3_busy_timeout(db_, ms) != SQLITE_OK) return LastError();
  return Ok();
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }

bool Conn::InAutocommit() const { return sqlite3_get_autocommit(db_) != 0; }

int64_t Conn::LastInsertID() const { return sqlite3_last_insert_rowid(db_); }

std::string Conn::ErrorText() const { return sqlite3_errmsg(db_); }

// The low byte of an extended code is the basic one: 517, busy with a stale snapshot, is 2 * 256 +
// 5 and gives 5, SQLITE_BUSY.
bool Conn::LastFailureBusy() const { return (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY; }

Error Conn::LastError() const { return Error::New(ErrorText()); }

}  // namespace vennic::store
