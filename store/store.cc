#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "store/internal.h"
#include "store/migrate.h"

namespace vennic::store {

namespace {

// Sets mode 0600 on path; a missing file is skipped.
Status restrictMode(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) {
    return Error::Sys("chmod " + path, errno);
  }
  return Ok();
}

// Makes sure the database file exists at mode 0600 before SQLite opens it,
// and that companions left from an earlier run are no looser. SQLite creates
// "-wal" and "-shm" with the mode of the main file, so they start at 0600 too.
Status prepareFiles(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Sys("open " + path, errno);
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error::Sys("chmod " + path, err);
  VN_TRY(restrictMode(path + "-wal"));
  VN_TRY(restrictMode(path + "-shm"));
  return Ok();
}

constexpr int kBusyTimeoutMs = 5000;

// Switching a new file to write-ahead logging needs it to itself, and SQLite
// gives up at once, without its busy wait, while another process opening the
// file holds it; so the switch is retried for as long as a lock is waited for.
Status enableWAL(Conn& c) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Status st = c.ExecScript("PRAGMA journal_mode=WAL");
    if (st.ok() || !c.LastFailureBusy() || std::chrono::steady_clock::now() >= deadline) {
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Result<std::unique_ptr<Conn>> openAndMigrate(const std::string& path) {
  VN_TRY(prepareFiles(path));
  VN_ASSIGN_OR_RETURN(auto conn, Conn::Open(path));
  VN_TRY(conn->SetBusyTimeout(kBusyTimeoutMs));
  VN_TRY(enableWAL(*conn));
  VN_TRY(Migrate(*conn));
  return conn;
}

}  // namespace

Result<std::unique_ptr<Store>> NewStore(const std::string& path) {
  auto conn = openAndMigrate(path);
  if (!conn.ok()) return Error::Wrap(conn.error(), "cannot migrate database");
  VN_TRY(restrictMode(path));
  VN_TRY(restrictMode(path + "-wal"));
  VN_TRY(restrictMode(path + "-shm"));
  std::unique_ptr<Store> store(new Store(std::move(conn).value()));
  (void)store->withConn([&](Conn& c) -> Status {
    store->loadAppIndex(c);
    return Ok();
  });
  return store;
}

Store::~Store() { (void)Close(); }

namespace {

// How long the holder of the turn goes on with others' work once its own
// is done, and for how many callers at most: bounds what its own caller
// waits for others.
constexpr auto kServeOthersFor = std::chrono::milliseconds(2);
constexpr int kServeOthersMax = 64;

}  // namespace

Status Store::runInTurn(const Work& work) {
  Waiter self;
  self.work = &work;
  MutexLock lk(mu_);
  if (holder_ == std::this_thread::get_id()) {
    return Error::New("store: a Store method was called inside a transaction; use its Tx");
  }
  if (closed_) return ErrStoreClosed;
  if (busy_) {
    waiters_.push_back(&self);
    self.cv.wait(lk, [&]() REQUIRES(mu_) { return self.state != Waiter::State::kQueued; });
  } else {
    busy_ = true;
  }
  if (self.state != Waiter::State::kDone) serveTurn(lk, self);
  if (self.thrown) std::rethrow_exception(self.thrown);
  return self.status;
}

void Store::serveTurn(MutexLock& lk, Waiter& self) {
  Waiter* cur = &self;
  auto until = std::chrono::steady_clock::time_point::max();
  for (int served = 0;; ++served) {
    if (closed_) {
      // Closed while it waited: it runs nothing.
      cur->status = ErrStoreClosed;
    } else {
      holder_ = std::this_thread::get_id();
      lk.unlock();
      try {
        (*cur->work)(*conn_);
      } catch (...) {
        cur->thrown = std::current_exception();
      }
      lk.lock();
      holder_ = std::thread::id();
    }
    cur->state = Waiter::State::kDone;
    if (cur == &self) {
      until = std::chrono::steady_clock::now() + kServeOthersFor;
    } else {
      // Under mu_: the waiter's condition variable lives until it sees kDone.
      cur->cv.notify_one();
    }
    if (waiters_.empty()) {
      busy_ = false;
      return;
    }
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    if (next->work == nullptr || served + 1 >= kServeOthersMax ||
        std::chrono::steady_clock::now() >= until) {
      next->state = Waiter::State::kGranted;
      next->cv.notify_one();
      return;
    }
    cur = next;
  }
}

Status Store::Close() {
  MutexLock lk(mu_);
  if (holder_ == std::this_thread::get_id()) {
    return Error::New("store: Close called inside a transaction");
  }
  if (closed_) return Ok();
  closed_ = true;
  // Behind the statement or transaction that runs now and the callers
  // queued before it (they fail: the store is closed).
  if (busy_) {
    Waiter w;
    waiters_.push_back(&w);
    w.cv.wait(lk, [&]() REQUIRES(mu_) { return w.state == Waiter::State::kGranted; });
  }
  busy_ = true;
  conn_.reset();
  app_index_.Invalidate();
  // Nobody queues once closed_ is set, so nobody waits behind Close.
  busy_ = false;
  return Ok();
}

Status Store::runTx(Conn& c, const std::function<Status(Tx&)>& fn) {
  VN_TRY(c.ExecScript("BEGIN"));
  Tx tx(c);
  Status st = fn(tx);
  if (!st.ok()) {
    (void)c.ExecScript("ROLLBACK");
    return st;
  }
  Status commit = c.ExecScript("COMMIT");
  if (!commit.ok() && !c.InAutocommit()) (void)c.ExecScript("ROLLBACK");
  return commit;
}

Status Store::inTx(const std::function<Status(Tx&)>& fn) {
  return withConn([&](Conn& c) { return runTx(c, fn); });
}

// ---- shared routines ----

Status checkAffected(const Result<ExecResult>& res, const Error& not_found, Affected mode) {
  if (!res.ok()) return res.error();
  if (mode == Affected::kUnchecked) return Ok();
  if (res->rows_affected == 0) return not_found;
  return Ok();
}

Status mapUnique(Status st, const Error& value) {
  if (!st.ok() && st.error().message().find("UNIQUE") != std::string::npos) return value;
  return st;
}

std::string joinList(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

}  // namespace vennic::store
