// ReplaceNodeMirror with 10,000 apps and 100,000 snapshots, against a bare
// SQLite bulk insert of the same rows in one transaction on a file with the
// same schema. Both start from empty tables; each is run several times,
// interleaved, and the best run of each is compared.
//
//   store_bench [directory]   (default: a new directory under /tmp)
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"

using vennic::Time;
using vennic::store::App;
using vennic::store::NewStore;
using vennic::store::Snapshot;

namespace {

constexpr int kApps = 10000;
constexpr int kSnapshotsPerApp = 10;
constexpr int kRounds = 5;

void die(const std::string& what) {
  std::fprintf(stderr, "error: %s\n", what.c_str());
  std::exit(1);
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

void exec(sqlite3* db, const char* sql) { check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

struct Data {
  std::vector<App> apps;
  std::vector<Snapshot> snapshots;
  std::vector<std::string> snapshot_app_ids;  // for the bare insert
};

Data makeData() {
  Data d;
  d.apps.reserve(kApps);
  for (int i = 0; i < kApps; ++i) {
    App a;
    a.id = fmt::format("{:012x}", 0xa00000000000ULL + i);
    a.name = fmt::format("app-{:05d}", i);
    a.port = 10001 + i;
    a.host = "node-1";
    a.owner_id = fmt::format("u_{:012x}", i % 997);
    a.disk_kb = 1024 * i;
    a.created_at = Time::FromUnix(1700000000 + i);
    a.image_tag = "localhost/vennic-workspace:0123456789ab";
    a.uid = 1000000 + static_cast<int64_t>(i + 1) * 65536;
    a.powered_off = i % 7 == 0;
    a.base_uuid = "4b3c2d1e-0000-4000-8000-00000000000" + std::to_string(i % 10);
    d.apps.push_back(a);
    for (int s = 0; s < kSnapshotsPerApp; ++s) {
      d.snapshots.push_back(Snapshot{fmt::format("20261216-{:06d}-auto-{:06x}", s, i), a.name,
                                     s == 0 ? "before deploy" : "",
                                     Time::FromUnix(1700000000 + i * 100 + s), s != 0});
      d.snapshot_app_ids.push_back(a.id);
    }
  }
  return d;
}

void bindText(sqlite3_stmt* st, int i, const std::string& s) {
  sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
}

// The anchor: the same rows inserted with the C API in one transaction.
void bareInsert(sqlite3* db, const Data& d) {
  exec(db, "BEGIN");
  sqlite3_stmt* ins_app = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO app (id, name, port, host, owner_id, disk_kb, created_at, "
                           "image_tag, uid, powered_off, kind, base_uuid) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &ins_app, nullptr),
        "prepare app");
  for (const auto& a : d.apps) {
    bindText(ins_app, 1, a.id);
    bindText(ins_app, 2, a.name);
    sqlite3_bind_int64(ins_app, 3, a.port);
    bindText(ins_app, 4, a.host);
    bindText(ins_app, 5, a.owner_id);
    sqlite3_bind_int64(ins_app, 6, a.disk_kb);
    sqlite3_bind_int64(ins_app, 7, a.created_at.Unix());
    bindText(ins_app, 8, a.image_tag);
    sqlite3_bind_int64(ins_app, 9, a.uid);
    sqlite3_bind_int64(ins_app, 10, a.powered_off ? 1 : 0);
    bindText(ins_app, 11, a.kind);
    bindText(ins_app, 12, a.base_uuid);
    check(db, sqlite3_step(ins_app), "insert app");
    sqlite3_reset(ins_app);
  }
  sqlite3_finalize(ins_app);
  sqlite3_stmt* ins_snap = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "INSERT INTO snapshot (id, app_name, app_id, label, created_at, auto) "
                           "VALUES (?, ?, ?, ?, ?, ?)",
                           -1, &ins_snap, nullptr),
        "prepare snapshot");
  for (size_t i = 0; i < d.snapshots.size(); ++i) {
    const auto& s = d.snapshots[i];
    bindText(ins_snap, 1, s.id);
    bindText(ins_snap, 2, s.app_name);
    bindText(ins_snap, 3, d.snapshot_app_ids[i]);
    bindText(ins_snap, 4, s.label);
    sqlite3_bind_int64(ins_snap, 5, s.created_at.Unix());
    sqlite3_bind_int64(ins_snap, 6, s.is_auto ? 1 : 0);
    check(db, sqlite3_step(ins_snap), "insert snapshot");
    sqlite3_reset(ins_snap);
  }
  sqlite3_finalize(ins_snap);
  exec(db, "COMMIT");
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    std::string tmpl = "/tmp/store-bench.XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp failed");
    dir = tmpl;
  }
  const std::string store_path = dir + "/mirror.db";
  const std::string bare_path = dir + "/bare.db";

  auto store = NewStore(store_path);
  if (!store.ok()) die(store.error().message());
  {
    // The anchor's file gets the same schema through the same migrations.
    auto other = NewStore(bare_path);
    if (!other.ok()) die(other.error().message());
  }
  sqlite3* bare = nullptr;
  check(bare, sqlite3_open(bare_path.c_str(), &bare), "open");
  exec(bare, "PRAGMA journal_mode=WAL");
  sqlite3_busy_timeout(bare, 5000);

  const Data data = makeData();
  std::printf("rows: %d apps, %zu snapshots; %d rounds each, best run compared\n", kApps,
              data.snapshots.size(), kRounds);

  double best_mirror = 1e9, best_bare = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    exec(bare, "DELETE FROM app; DELETE FROM snapshot");
    auto t0 = std::chrono::steady_clock::now();
    bareInsert(bare, data);
    best_bare = std::min(best_bare, seconds(std::chrono::steady_clock::now() - t0));

    if (auto st = (*store)->ReplaceNodeMirror({}, {}); !st.ok()) die(st.error().message());
    t0 = std::chrono::steady_clock::now();
    if (auto st = (*store)->ReplaceNodeMirror(data.apps, data.snapshots); !st.ok()) {
      die(st.error().message());
    }
    best_mirror = std::min(best_mirror, seconds(std::chrono::steady_clock::now() - t0));
  }
  sqlite3_close(bare);

  auto snaps = (*store)->AllSnapshots();
  if (!snaps.ok() || snaps->size() != data.snapshots.size()) die("the mirror lost rows");

  std::printf("bare SQLite bulk insert: %.3f s\n", best_bare);
  std::printf("ReplaceNodeMirror:       %.3f s\n", best_mirror);
  std::printf("ratio (mirror / bare):   %.2f (goal: at most 1.3)\n", best_mirror / best_bare);
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
