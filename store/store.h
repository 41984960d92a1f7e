// The node's database: one SQLite file, one handle, one method per query.
//
// Contract:
// - NewStore opens the file (creating it at mode 0600), sets a 5000 ms busy
//   timeout and write-ahead logging, and migrates it to the current schema.
//   The file and its "-wal" and "-shm" companions never have a mode looser
//   than 0600.
// - A Store is safe for concurrent use. It holds exactly one connection;
//   every method waits, without a time limit and first come first served,
//   until the connection is free. A lock held by another process is waited
//   for 5000 ms by SQLite, then the statement fails with "database is
//   locked".
// - Transactions (inTx) hold the connection from begin to commit or
//   rollback, so no other caller ever sees half of one. Inside a
//   transaction only its Tx handle may be used; calling a Store method from
//   there fails instead of waiting for itself.
// - Close waits for the statement or transaction that is running, then
//   closes the connection; every call after Close (and every call still
//   waiting when it comes) returns ErrStoreClosed.
// - Nothing is cached: every method goes to the database. Missing rows are
//   reported with the fixed values of store/errors.h.
//
// - The Store must outlive every caller that may still use it; Close, not
//   the destructor, is what ends its use while other threads run.
//
// Each record family lives in its own source file (app.cc, snapshot.cc, ...)
// with its record structs in its own header (app.h, snapshot.h, ...); the
// Store methods of a family are declared below in that family's block. A
// method may share its record's name (App, Snapshot, ...): inside the class
// the record types are therefore written store::App, and the family's .cc
// gives them a local alias (using AppRecord = App;). Shared routines for the
// families (reads, scans, changed-row checks, app references of child rows)
// are in store/internal.h.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/app.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/snapshot.h"

namespace vennic::store {

class Store;

// The handle of one running transaction: valid only inside the function
// given to Store::inTx, and only on the thread running it.
class Tx {
 public:
  Conn& conn() const { return conn_; }
  Result<ExecResult> Exec(std::string_view sql, Args args = {}) const {
    return conn_.Exec(sql, args);
  }
  Result<Stmt> Prepare(std::string_view sql) const { return conn_.Prepare(sql); }

 private:
  friend class Store;
  explicit Tx(Conn& conn) : conn_(conn) {}
  Conn& conn_;
};

// Opens the database at path, migrating it; the error of a failed open or
// migration reads "cannot migrate database: <cause>".
Result<std::unique_ptr<Store>> NewStore(const std::string& path);

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Waits for the running statement or transaction, then closes the
  // connection. Later calls return ErrStoreClosed. A second Close is a no-op.
  Status Close();

  // ---- apps (app.cc) -------------------------------------------------------
  Result<store::App> App(std::string_view name);
  Result<store::App> AppByUID(int64_t uid);
  Result<std::string> AppHost(std::string_view name);
  Result<std::vector<store::App>> Apps();
  Result<std::vector<store::App>> AppsByOwner(std::string_view owner_id);
  Result<int64_t> AppCountByOwner(std::string_view owner_id);
  Result<int64_t> ChatCountByOwner(std::string_view owner_id);
  Result<std::vector<int64_t>> UsedPorts();
  Result<std::vector<int64_t>> UsedChatUIDs();
  Result<std::set<std::string>> ImageTagsInUse();

  // Fills in an empty id and a zero creation time, then inserts.
  Status AddApp(store::App* app);
  Status SetAppUID(std::string_view name, int64_t uid);
  Status SetAppTitle(std::string_view name, std::string_view title);
  Status SetAppKind(std::string_view name, std::string_view kind);
  Status UpdateAppHost(std::string_view name, std::string_view host);
  Status SetAppPort(std::string_view name, int64_t port);
  Status SetAppOwner(std::string_view name, std::string_view owner_id);
  Status SetAppArchived(std::string_view name, bool archived);
  Status SetAppSoftDeleted(std::string_view name, Time t);
  Status SetAppTabs(std::string_view name, std::string_view tabs);
  Status SetAppPrivate(std::string_view name, bool is_private);
  Status SetAppListed(std::string_view name, bool listed);
  Status SetAppPinned(std::string_view name, bool pinned);
  Status SetAppLastActive(std::string_view name, Time t);
  Status SetAppPoweredOff(std::string_view name, bool powered_off);
  Status UpdateAppLimits(std::string_view name, int64_t memory_mb, int64_t disk_mb,
                         int64_t cpu_milli);
  Status UpdateAppUsage(std::string_view name, int64_t disk_kb);
  Status RenameApp(std::string_view old_name, std::string_view new_name);
  Status RemoveApp(std::string_view name);

  // ---- snapshots, settings and the registry mirror (snapshot.cc) ----------
  Status AddSnapshot(const store::Snapshot& s);
  Result<store::Snapshot> Snapshot(std::string_view id);
  Result<std::vector<store::Snapshot>> Snapshots(std::string_view app_name);
  Result<std::vector<store::Snapshot>> AllSnapshots();
  Status DeleteSnapshot(std::string_view id);
  Status ReplaceNodeMirror(const std::vector<store::App>& apps,
                           const std::vector<store::Snapshot>& snapshots);
  Status PutMovedSnapshots(std::string_view app_name,
                           const std::vector<store::Snapshot>& snapshots);
  Status ReplaceAppSnapshots(std::string_view app_name,
                             const std::vector<store::Snapshot>& snapshots);

  Status SetSetting(std::string_view key, std::string_view value);
  Result<std::map<std::string, std::string>> Settings();
  // The empty text when the key is absent.
  Result<std::string> Setting(std::string_view key);

  // ---- nodes, proxies and moves (node.cc, proxy.cc, move.cc) --------------

  // ---- users, tokens and keys (user.cc, token.cc, key.cc) -----------------

  // ---- events, usage and assistant records (event.cc, usage.cc,
  //      assistant.cc) ----------------------------------------------------

  // ---- collaborators and viewers (collaborator.cc, viewer.cc) -------------

  // ---- connections, providers and secret rotation (connection.cc,
  //      provider.cc) -----------------------------------------------------

  // ---- domains and allowed domains (domain.cc) ----------------------------

  // ---- alerts, deliveries, destinations and defaults (alert.cc) -----------

 private:
  friend class StoreTestPeer;  // tests reach inTx through it
  friend Result<std::unique_ptr<Store>> NewStore(const std::string& path);
  explicit Store(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Holds the connection for one caller, in arrival order; fails when the
  // store is closed or when the calling thread already holds it.
  class Hold {
   public:
    explicit Hold(Store& s);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    const Status& status() const { return st_; }

   private:
    Store& s_;
    Status st_;
  };

  // Runs fn with the connection held; fn returns a Result<T> or a Status.
  template <typename F>
  auto withConn(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    Hold h(*this);
    if (!h.status().ok()) return h.status().error();
    return fn(*conn_);
  }

  // Runs fn inside one transaction: commit when it succeeds, roll back and
  // return its error when it fails.
  Status inTx(const std::function<Status(Tx&)>& fn);
  // The same on a connection already held (for methods that read first).
  static Status runTx(Conn& conn, const std::function<Status(Tx&)>& fn);

  std::mutex mu_;
  std::condition_variable turn_;          // signalled when serving_ moves on
  uint64_t next_ticket_ = 0;              // guarded by mu_
  uint64_t serving_ = 0;                  // guarded by mu_
  std::thread::id holder_;                // guarded by mu_
  bool closed_ = false;                   // guarded by mu_
  std::unique_ptr<Conn> conn_;            // used only by the holder of the turn
};

}  // namespace vennic::store
