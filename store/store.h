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
// - Nothing is cached: every method goes to the database, except
//   AppNameByUID, which answers from an index in memory that every write
//   adding, renaming, re-uiding or removing apps keeps exact. Missing rows
//   are reported with the fixed values of store/errors.h.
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

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/app.h"
#include "store/app_index.h"
#include "store/db.h"
#include "store/errors.h"
#include "store/snapshot.h"
// Record families of the control plane's side of the store.
#include "base/mutex.h"
#include "store/alert.h"
#include "store/alert_delivery.h"
#include "store/connection.h"
#include "store/domain.h"
#include "store/event.h"
#include "store/key.h"
#include "store/move.h"
#include "store/node.h"
#include "store/provider.h"
#include "store/proxy.h"
#include "store/token.h"
#include "store/usage.h"
#include "store/user.h"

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
  // The name of the app AppByUID(uid) gives, without waiting for the
  // connection's turn (it runs once per request on the app socket).
  Result<std::string> AppNameByUID(int64_t uid);
  Result<std::string> AppHost(std::string_view name);
  // The first app by name, other than except, that holds uid: as its
  // recorded uid, or, an ordinary app with no uid recorded, as the uid of
  // its port, which the caller gives as port_of_uid (0: no port has it).
  // One query, not a read of every app; ErrAppNotFound when none does.
  Result<std::string> AppNameHoldingUID(int64_t uid, int64_t port_of_uid, std::string_view except);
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
  Status EnsureNode(std::string_view name, std::string_view address);
  Status EnsurePendingNode(std::string_view name, std::string_view address);
  Status SetNodeApproval(std::string_view name, std::string_view status);
  Result<store::Node> Node(std::string_view name);
  Result<std::vector<store::Node>> Nodes();
  Status SetNodeSeen(std::string_view name, Time t);
  Status SetNodeStats(std::string_view name, std::string_view stats);
  Status SetNodeVersion(std::string_view name, std::string_view version);
  Status SetNodeSSHHost(std::string_view name, std::string_view ssh_host);
  Status SetNodeHostKey(std::string_view name, std::string_view host_key);
  Status RemoveNode(std::string_view name);

  Status EnsureProxy(std::string_view name);
  Status EnsurePendingProxy(std::string_view name);
  Status SetProxyApproval(std::string_view name, std::string_view status);
  Result<store::Proxy> Proxy(std::string_view name);
  Result<std::vector<store::Proxy>> Proxies();
  Status SetProxySeen(std::string_view name, Time t);
  Status SetProxyStatus(std::string_view name, Time seen, std::string_view version,
                        int64_t routes, std::string_view stats);
  Status SetProxyAddresses(std::string_view name, const std::vector<std::string>& addresses);
  Status DeleteProxy(std::string_view name);

  Status AddMove(store::Move* m);
  Result<store::Move> Move(std::string_view app_id);
  Result<std::vector<store::Move>> Moves();
  Status SaveMove(store::Move* m);
  Status CommitMove(store::Move* m);
  Status DeleteMove(std::string_view app_id);
  Status SetAppBaseUUID(std::string_view name, std::string_view base_uuid);


  // ---- users, tokens and keys (user.cc, token.cc, key.cc) -----------------
  Status AddUser(store::User* u);
  Result<store::User> User(std::string_view id);
  Result<store::User> UserByEmail(std::string_view email);
  Result<std::vector<store::User>> Users();
  Status UpdateUser(const store::User& u);
  Status UpdateUserProfile(const store::User& u);
  Status SetUserPasswordHash(std::string_view id, std::string_view hash);
  Status RemoveUser(std::string_view id);
  Result<std::vector<std::string>> TransferApps(std::string_view from_user_id,
                                                std::string_view to_user_id);

  Status AddToken(store::Token* t);
  Result<store::Token> TokenByHash(std::string_view hash);
  Result<std::vector<store::Token>> TokensByUser(std::string_view user_id);
  Result<std::vector<store::Token>> TokensByApp(std::string_view app_name);
  Status TouchToken(std::string_view id);
  Status RemoveToken(std::string_view user_id, std::string_view token_id);
  Status RemoveTokensByApp(std::string_view app_id, std::string_view app_name);

  Status AddUserKey(store::UserKey* k);
  Result<std::vector<store::UserKey>> UserKeys(std::string_view user_id);
  Status RenameUserKey(std::string_view user_id, std::string_view key_id, std::string_view label);
  Status RemoveUserKey(std::string_view user_id, std::string_view key_id);
  Status SetAppKeys(std::string_view app_name, const std::vector<std::string>& keys);
  Result<std::vector<std::string>> AppKeys(std::string_view app_name);


  // ---- events, usage and assistant records (event.cc, usage.cc,
  //      assistant.cc) ----------------------------------------------------
  Status AddEvent(const store::Event& e);
  Result<std::vector<store::Event>> AppEvents(std::string_view app_name, int64_t limit);

  Status AddAssistantUsage(std::string_view app_name, const AssistantUsage& u);
  Result<std::map<std::string, AssistantUsage>> UsageByOwner();

  // The empty text when the app has no transcript.
  Result<std::string> LoadAssistantSession(std::string_view app_name);
  Status SaveAssistantSession(std::string_view app_name, std::string_view transcript);
  Status DeleteAssistantSession(std::string_view app_name);
  // The empty text when the app has no mode recorded.
  Result<std::string> AppAssistantMode(std::string_view app_name);
  Status SetAppAssistantMode(std::string_view app_name, std::string_view mode);


  // ---- collaborators and viewers (collaborator.cc, viewer.cc) -------------
  Status AddAppCollaborator(std::string_view app_id, std::string_view user_id);
  Status RemoveAppCollaborator(std::string_view app_id, std::string_view user_id);
  // False also when the database cannot answer.
  bool IsAppCollaborator(std::string_view app_id, std::string_view user_id);
  Result<std::vector<store::User>> AppCollaborators(std::string_view app_id);
  Result<std::vector<store::App>> AppsByCollaborator(std::string_view user_id);
  // App id -> the active users who may reach it: collaborators, viewers, owner.
  Result<std::map<std::string, std::vector<std::string>>> AccessSets();
  Result<std::vector<std::string>> ActiveAdmins();

  Status AddAppViewer(std::string_view app_id, std::string_view user_id);
  Status RemoveAppViewer(std::string_view app_id, std::string_view user_id);
  // False also when the database cannot answer.
  bool IsAppViewer(std::string_view app_id, std::string_view user_id);
  Result<std::vector<store::User>> AppViewers(std::string_view app_id);
  Result<std::vector<store::App>> AppsByViewer(std::string_view user_id);
  Result<std::map<std::string, int64_t>> ViewerCounts();
  Result<std::vector<std::string>> ViewerEmailsForOwner(std::string_view owner_id);
  Status AddPendingViewer(std::string_view app_id, std::string_view email);
  Status RemovePendingViewer(std::string_view app_id, std::string_view email);
  Result<std::vector<std::string>> PendingViewers(std::string_view app_id);
  Result<int64_t> ResolvePendingViewers(std::string_view email, std::string_view user_id);


  // ---- connections, providers and secret rotation (connection.cc,
  //      provider.cc) -----------------------------------------------------
  Status AddConnection(store::Connection* c);
  Result<store::Connection> Connection(std::string_view id);
  Result<store::Connection> ConnectionBySlug(std::string_view user_id, std::string_view slug);
  Result<std::vector<store::Connection>> Connections(std::string_view user_id);
  Result<std::vector<store::Connection>> DefaultConnections(std::string_view user_id);
  Result<std::vector<store::Connection>> ManagedConnections(std::string_view provider);
  Result<std::vector<store::Connection>> ConnectionsByKind(std::string_view kind);
  Result<std::vector<store::Connection>> AllConnections();
  Result<std::vector<store::Connection>> AppConnections(std::string_view app_id);
  Status SetConnectionStatus(std::string_view id, std::string_view status);
  Status SetConnectionDefaultGrant(std::string_view id, bool default_grant);
  Status UpdateConnectionSecretOnly(std::string_view id, std::string_view secret);
  Status UpdateConnectionSecret(std::string_view id, std::string_view secret,
                                std::string_view scopes, std::string_view meta);
  Status RenameConnection(std::string_view id, std::string_view slug, std::string_view label,
                          std::string_view icon);
  Status DeleteConnection(std::string_view id);
  Status GrantConnection(std::string_view app_id, std::string_view connection_id);
  Status RevokeConnection(std::string_view app_id, std::string_view connection_id);
  Result<int64_t> CountGrants(std::string_view connection_id);
  Result<std::vector<GrantedAppRef>> GrantedAppRefs(std::string_view connection_id);
  Result<std::vector<std::string>> GrantedAppNames(std::string_view connection_id);

  Status AddProvider(store::Provider* p);
  Status UpdateProvider(const store::Provider& p);
  Status UpdateProviderSecretOnly(std::string_view id, std::string_view client_secret);
  Result<store::Provider> Provider(std::string_view id);
  // Prefers the provider of the whole instance over the owner's own.
  Result<store::Provider> ProviderByName(std::string_view owner_id, std::string_view name);
  Result<std::vector<store::Provider>> ProvidersFor(std::string_view owner_id);
  Result<std::vector<store::Provider>> InstanceProviders();
  Result<std::vector<store::Provider>> AllProviders();
  Status DeleteProvider(std::string_view id);

  // Writes every new secret in one transaction (rotation.cc): all or none.
  Status ApplySecretRotation(const std::vector<SecretUpdate>& connections,
                             const std::vector<SecretUpdate>& providers,
                             const std::vector<SecretUpdate>& destinations);


  // ---- domains and allowed domains (domain.cc) ----------------------------
  Status AddDomain(const store::Domain& d);
  Result<store::Domain> Domain(std::string_view name);
  Result<std::vector<store::Domain>> Domains(std::string_view app_name);
  Result<std::vector<store::Domain>> AllDomains();
  // App name -> its active domains, oldest first.
  Result<std::map<std::string, std::vector<std::string>>> ActiveDomains();
  Status SetDomainStatus(std::string_view name, std::string_view status,
                         std::string_view last_error, std::optional<Time> active_at);
  Status DeleteDomain(std::string_view name);

  // Sets d->created_at to the stored time: the first time the name was added.
  Status AddAllowedDomain(store::AllowedDomain* d);
  Result<std::vector<store::AllowedDomain>> AllowedDomains();
  Result<bool> DomainAllowed(std::string_view name);
  Status RemoveAllowedDomain(std::string_view name);


  // ---- alerts, deliveries, destinations and defaults (alert.cc) -----------
  Status AddAlert(store::Alert* a);
  Status UpdateAlert(const store::Alert& a);
  Result<store::Alert> Alert(std::string_view id);
  Result<store::Alert> OpenAlertByFingerprint(std::string_view audience_kind,
                                              std::string_view audience_id,
                                              std::string_view fingerprint);
  Result<std::vector<store::Alert>> OpenAlerts();
  // A negative limit means no limit.
  Result<std::vector<store::Alert>> Alerts(std::string_view audience_kind,
                                           std::string_view audience_id, bool open_only,
                                           int64_t limit);
  // One transaction: the alert (inserted when is_new, else updated), its
  // event and the deliveries the event causes. The records get their ids.
  Status RecordAlertTransition(store::Alert* a, bool is_new, AlertEvent* e,
                               std::vector<AlertDelivery>* deliveries);
  // Removes at most limit resolved alerts resolved before `before`, with
  // their events, dismissals and deliveries; returns how many were selected.
  Result<int64_t> PruneResolvedAlerts(Time before, int64_t limit);

  Status AddAlertEvent(AlertEvent* e);
  Result<std::vector<AlertEvent>> AlertEvents(std::string_view alert_id);

  // (alert_state.cc)
  Status SetAlertDismissal(const AlertDismissal& d);
  Status ClearAlertDismissal(std::string_view alert_id);
  Result<std::map<std::string, AlertDismissal>> AlertDismissals();
  Status SetAlertPause(const AlertPause& p);
  Status ClearAlertPause(std::string_view audience_kind, std::string_view audience_id,
                         std::string_view type);
  Result<std::vector<AlertPause>> AlertPauses(std::string_view audience_kind,
                                              std::string_view audience_id);
  Result<std::vector<AlertPause>> AllAlertPauses();
  // The empty text when the key is absent.
  Result<std::string> AlertCheckState(std::string_view key);
  Status SetAlertCheckState(std::string_view key, std::string_view value);
  Result<std::vector<std::string>> AlertCheckStateKeys(std::string_view prefix);
  Status DeleteAlertCheckState(std::string_view key);

  // (alert_delivery.cc)
  Status AddAlertDelivery(AlertDelivery* d);
  Status UpdateAlertDelivery(AlertDelivery* d);
  // A negative limit means no limit.
  Result<std::vector<AlertDelivery>> DueAlertDeliveries(Time now, int64_t limit);
  Result<std::vector<AlertDelivery>> AlertDeliveries(std::string_view alert_id);
  Result<bool> AlertDeliverySent(std::string_view alert_id, std::string_view destination_id);
  Status SuppressPendingAlertDeliveries(std::string_view alert_id, std::string_view reason);

  // (alert_destination.cc)
  Status AddAlertDestination(store::AlertDestination* d);
  Status UpdateAlertDestination(const store::AlertDestination& d);
  Status SetAlertDestinationHealth(std::string_view id, std::string_view status,
                                   std::string_view error, Time sent_at);
  Result<store::AlertDestination> AlertDestination(std::string_view id);
  Result<std::vector<store::AlertDestination>> AlertDestinations(std::string_view audience_kind,
                                                                 std::string_view audience_id);
  Result<std::vector<store::AlertDestination>> AllAlertDestinations();
  Status DeleteAlertDestination(std::string_view id);

  // (alert_default.cc)
  Result<store::AlertDefault> AlertDefault(std::string_view user_id, std::string_view kind);
  Status SetAlertDefault(const store::AlertDefault& d);


 private:
  friend class StoreTestPeer;  // tests reach inTx through it
  friend Result<std::unique_ptr<Store>> NewStore(const std::string& path);
  explicit Store(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // A caller's statements, run in its turn, by whichever thread holds the
  // turn then (see runInTurn).
  class Work {
   public:
    template <typename F>
    explicit Work(F& fn)
        : fn_(&fn), call_([](void* f, Conn& c) { (*static_cast<F*>(f))(c); }) {}
    void operator()(Conn& c) const { call_(fn_, c); }

   private:
    void* fn_;
    void (*call_)(void*, Conn&);
  };

  // Runs fn with the connection held; fn returns a Result<T> or a Status.
  template <typename F>
  auto withConn(F&& fn) -> decltype(fn(std::declval<Conn&>())) {
    using R = decltype(fn(std::declval<Conn&>()));
    std::optional<R> out;
    auto run = [&](Conn& c) { out.emplace(fn(c)); };
    Status st = runInTurn(Work(run));
    if (!st.ok()) return st.error();
    return std::move(*out);
  }

  // Runs fn inside one transaction: commit when it succeeds, roll back and
  // return its error when it fails.
  Status inTx(const std::function<Status(Tx&)>& fn);
  // The same on a connection already held (for methods that read first).
  static Status runTx(Conn& conn, const std::function<Status(Tx&)>& fn);

  // Runs a write that may add, rename, re-uid or remove apps and, while
  // the turn is still held, applies its change to the index; after a
  // failure the index is read again from the table, whatever the write
  // left there.
  Status changeApps(const std::function<Status(Conn&)>& write,
                    const std::function<void()>& applied);
  // Reads the index from the table (the connection held); left invalid
  // when that fails, so lookups go to the table until it is read again.
  void loadAppIndex(Conn& c);

  // One caller in the queue for the connection. Its fields are guarded by
  // the store's mu_.
  struct Waiter {
    enum class State { kQueued, kGranted, kDone };
    const Work* work = nullptr;  // none for Close, which takes the turn itself
    State state = State::kQueued;
    Status status;                // kDone: ErrStoreClosed, or Ok once work ran
    std::exception_ptr thrown;    // what work threw, rethrown in its caller
    CondVar cv;
  };
  // Runs work in the caller's turn, first come first served. The thread
  // that holds the turn runs the queued callers' work after its own, for a
  // little while, and wakes each one once its work is done: the
  // connection does not sit idle while each next caller's thread wakes.
  // Fails when the store is closed or the calling thread holds the turn.
  Status runInTurn(const Work& work);
  // Runs self's work, then others' from the queue (mu_ held, the turn
  // taken); gives the turn to the next waiter or frees it before it returns.
  // Lets go of the lock while work runs (so unchecked inside: the analysis
  // cannot follow the caller's lock let go and taken again).
  void serveTurn(MutexLock& lk, Waiter& self) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;  // someone holds the turn
  std::deque<Waiter*> waiters_ GUARDED_BY(mu_);  // oldest first
  std::thread::id holder_ GUARDED_BY(mu_);  // the thread running statements now
  bool closed_ GUARDED_BY(mu_) = false;
  std::unique_ptr<Conn> conn_;            // used only by the holder of the turn
  AppIndex app_index_;                    // changed only by the holder of the turn
};

}  // namespace vennic::store
