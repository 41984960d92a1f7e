// A small RAII layer over the SQLite C API.
//
// Conn owns one sqlite3 connection; Stmt owns one prepared statement; Row is
// the current row of a statement and reads its columns in order with Scan.
// Errors carry SQLite's own message text unchanged (sqlite3_errmsg), e.g.
// "UNIQUE constraint failed: app.name" or "database is locked".
//
// None of these types locks: a Conn and everything prepared on it must be
// used by one thread at a time (the Store serialises every use), and every
// Stmt must be gone before its Conn.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "base/error.h"
#include "base/time.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vennic::store {

// One statement argument. Integers and flags bind as INTEGER (true = 1),
// text as TEXT, std::nullopt / nullptr as NULL, a Time as its Unix seconds.
// Text is copied when bound, so the source only needs to live until the
// Bind call returns.
class Arg {
 public:
  Arg(std::nullptr_t) {}  // NOLINT
  Arg(std::nullopt_t) {}  // NOLINT
  template <std::integral T>
  Arg(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Arg(double v) : v_(v) {}                     // NOLINT
  Arg(std::string_view v) : v_(v) {}           // NOLINT
  Arg(const char* v) : v_(std::string_view(v)) {}  // NOLINT
  Arg(const std::string& v) : v_(std::string_view(v)) {}  // NOLINT
  Arg(Time t) : v_(t.Unix()) {}                // NOLINT
  template <std::integral T>
  Arg(const std::optional<T>& v) {  // NOLINT
    if (v) v_ = static_cast<int64_t>(*v);
  }

  using Value = std::variant<std::monostate, int64_t, double, std::string_view>;
  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Args = std::initializer_list<Arg>;

// What a statement that changes rows reports.
struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

// The current row of a statement. Valid until the statement steps again.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // Reads the row's columns, in order, into the given destinations; the
  // number of destinations must equal the number of columns. A NULL column
  // can only be read into an optional; text that is not a number cannot be
  // read into a number; an integer reads into a flag as "not 0".
  template <typename... T>
  Status Scan(T*... out) {
    if (static_cast<int>(sizeof...(T)) != ColumnCount()) return countError(sizeof...(T));
    int i = 0;
    Status st;
    ((st.ok() ? (st = column(i++, out), 0) : 0), ...);
    return st;
  }

  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;  // NULL reads as 0
  std::string Text(int col) const;  // NULL reads as ""

 private:
  Status column(int i, int64_t* out) const;
  Status column(int i, int* out) const;
  Status column(int i, bool* out) const;
  Status column(int i, double* out) const;
  Status column(int i, std::string* out) const;
  Status column(int i, std::optional<int64_t>* out) const;
  Status column(int i, std::optional<std::string>* out) const;
  // A plain point in time: whole Unix seconds.
  Status column(int i, Time* out) const;
  Error countError(size_t got) const;
  Error nullError(int i, const char* type) const;

  sqlite3_stmt* stmt_;
};

class Conn;

// A prepared statement. When destroyed it goes back to its connection's
// cache, reset and with its bindings cleared, or is finalized.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept : conn_(o.conn_), stmt_(o.stmt_), slot_(o.slot_) {
    o.stmt_ = nullptr;
  }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds the arguments to parameters 1..n (after clearing earlier ones).
  Status Bind(Args args);
  // Binds one argument to parameter i (1-based).
  Status BindAt(int i, const Arg& arg);
  // Runs one step: true when a row is ready (read it with row()), false when
  // the statement is done.
  Result<bool> Step();
  // Runs the statement to its end, for statements without rows.
  Result<ExecResult> Exec();
  // Rewinds the statement so it can run again; keeps the bindings.
  void Reset();
  Row row() const { return Row(stmt_); }

 private:
  friend class Conn;
  Stmt(Conn* conn, sqlite3_stmt* stmt, sqlite3_stmt** slot)
      : conn_(conn), stmt_(stmt), slot_(slot) {}
  void release();
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // The cache place for this statement's text, nullptr when it has none.
  sqlite3_stmt** slot_ = nullptr;
};

// One SQLite connection; closed when destroyed.
class Conn {
 public:
  // Opens (creating when missing) the database at path. Applies no pragma.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Prepares one statement, or takes the idle one kept for the same text.
  // A statement is never handed out twice at once: while one is in use, a
  // Prepare of the same text makes another. Up to kCachedTexts texts keep
  // an idle statement; others are finalized when done, since some texts
  // are built per call.
  Result<Stmt> Prepare(std::string_view sql);
  static constexpr size_t kCachedTexts = 64;
  // Prepares, binds and runs one statement that returns no rows.
  Result<ExecResult> Exec(std::string_view sql, Args args = {});
  // Runs a script of several statements separated by ";" (no arguments).
  Status ExecScript(std::string_view sql);

  // Waits up to ms milliseconds for a lock held by another connection.
  Status SetBusyTimeout(int ms);
  int64_t Changes() const;
  // False while a transaction is open.
  bool InAutocommit() const;
  int64_t LastInsertID() const;
  // SQLite's message for the last failure on this connection.
  std::string ErrorText() const;
  // True when the last failure was SQLite's busy error: a lock held by
  // another connection.
  bool LastFailureBusy() const;
  // An Error with SQLite's message for the last failure.
  Error LastError() const;

  sqlite3* raw() const { return db_; }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  sqlite3* db_;
  // Per cached text, its idle statement; nullptr while it is in use. Entries
  // are never erased before the destructor, so Stmts can point at them.
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
};

}  // namespace vennic::store
