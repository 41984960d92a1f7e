// ReplaceNodeMirror with 10,000 apps and 100,000 snapshots, against a bare
// SQLite bulk insert of the same rows in one transaction into empty tables
// of a file with the same schema, in three cases each round, interleaved
// with the anchor:
//   - the first fill: the mirror over empty tables;
//   - the steady state: the same full mirror over the full tables it left,
//     as control sends it again and again;
//   - a change: a full mirror in which 1% of the apps and 1% of the
//     snapshots differ from the tables' rows.
// After every run the tables are read back and compared row by row with
// what was given; a difference ends the benchmark with status 1. Each case
// reports the median of its rounds' ratios to the anchor and their spread
// (goal: at most 1.3 each).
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

#include "bench/spread.h"
#include "bench/store/scratch.h"
#include "store/store.h"

using vennic::Time;
using vennic::store::App;
using vennic::store::NewStore;
using vennic::store::Snapshot;

using namespace vennic::bench::storebench;

namespace {

constexpr int kApps = 10000;
constexpr int kSnapshotsPerApp = 10;
constexpr int kRounds = 7;

void exec(sqlite3* db, const char* sql) { Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), sql); }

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
  Check(db,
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
    Check(db, sqlite3_step(ins_app), "insert app");
    sqlite3_reset(ins_app);
  }
  sqlite3_finalize(ins_app);
  sqlite3_stmt* ins_snap = nullptr;
  Check(db,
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
    Check(db, sqlite3_step(ins_snap), "insert snapshot");
    sqlite3_reset(ins_snap);
  }
  sqlite3_finalize(ins_snap);
  exec(db, "COMMIT");
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The same rows with 1% of the apps and 1% of the snapshots changed.
Data changed(const Data& d, int round) {
  Data c = d;
  for (size_t i = static_cast<size_t>(round); i < c.apps.size(); i += 100) {
    c.apps[i].disk_kb += 1;
    c.apps[i].powered_off = !c.apps[i].powered_off;
  }
  for (size_t i = static_cast<size_t>(round); i < c.snapshots.size(); i += 100) {
    c.snapshots[i].label = fmt::format("changed {}", round);
  }
  return c;
}

// The rows of the two tables, one text per row, in a fixed order.
std::vector<std::string> tableRows(sqlite3* db) {
  std::vector<std::string> out;
  const char* queries[] = {
      "SELECT id, name, port, host, owner_id, disk_kb, created_at, image_tag, uid, powered_off, "
      "kind, base_uuid FROM app ORDER BY name",
      "SELECT id, app_name, app_id, label, created_at, auto FROM snapshot ORDER BY id"};
  for (const char* q : queries) {
    sqlite3_stmt* st = nullptr;
    Check(db, sqlite3_prepare_v2(db, q, -1, &st, nullptr), q);
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
        row += '|';
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    out.push_back("--");
  }
  return out;
}

// What the tables must hold after a mirror (or the bare insert) of d.
std::vector<std::string> wantRows(const Data& d) {
  std::vector<std::pair<std::string, std::string>> apps, snaps;
  for (const auto& a : d.apps) {
    apps.emplace_back(a.name, fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|", a.id, a.name,
                                          a.port, a.host, a.owner_id, a.disk_kb,
                                          a.created_at.Unix(), a.image_tag, a.uid,
                                          a.powered_off ? 1 : 0, a.kind, a.base_uuid));
  }
  for (size_t i = 0; i < d.snapshots.size(); ++i) {
    const auto& s = d.snapshots[i];
    snaps.emplace_back(s.id, fmt::format("{}|{}|{}|{}|{}|{}|", s.id, s.app_name,
                                         d.snapshot_app_ids[i], s.label, s.created_at.Unix(),
                                         s.is_auto ? 1 : 0));
  }
  std::sort(apps.begin(), apps.end());
  std::sort(snaps.begin(), snaps.end());
  std::vector<std::string> out;
  for (auto& [k, v] : apps) out.push_back(std::move(v));
  out.push_back("--");
  for (auto& [k, v] : snaps) out.push_back(std::move(v));
  out.push_back("--");
  return out;
}

void expectRows(sqlite3* db, const Data& d, const char* what) {
  auto got = tableRows(db);
  auto want = wantRows(d);
  if (got == want) return;
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  Die(fmt::format("{}: the tables differ from what was given ({} rows, {} wanted), first at row "
                  "{}: {} against {}",
                  what, got.size(), want.size(), i, i < got.size() ? got[i] : "(none)",
                  i < want.size() ? want[i] : "(none)"));
}

}  // namespace

int main(int argc, char** argv) {
  const ScratchDir scratch(argc, argv, "/tmp", "store-bench");
  const std::string dir = scratch.path();
  const std::string store_path = dir + "/mirror.db";
  const std::string bare_path = dir + "/bare.db";

  auto store = NewStore(store_path);
  if (!store.ok()) Die(store.error().message());
  {
    // The anchor's file gets the same schema through the same migrations.
    auto other = NewStore(bare_path);
    if (!other.ok()) Die(other.error().message());
  }
  sqlite3* bare = nullptr;
  Check(bare, sqlite3_open(bare_path.c_str(), &bare), "open");
  exec(bare, "PRAGMA journal_mode=WAL");
  sqlite3_busy_timeout(bare, 5000);

  const Data data = makeData();
  sqlite3* check_db = nullptr;
  Check(check_db, sqlite3_open(store_path.c_str(), &check_db), "open the mirror's file");
  sqlite3_busy_timeout(check_db, 5000);
  std::printf("rows: %d apps, %zu snapshots; %d rounds, each case against the anchor of its round\n",
              kApps, data.snapshots.size(), kRounds);

  auto mirror = [&](const Data& d) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = (*store)->ReplaceNodeMirror(d.apps, d.snapshots); !st.ok()) Die(st.error().message());
    return seconds(std::chrono::steady_clock::now() - t0);
  };
  vennic::bench::Spread first, steady, change;
  vennic::bench::Spread bare_t, first_t, steady_t, change_t;
  for (int round = 0; round < kRounds; ++round) {
    exec(bare, "DELETE FROM app; DELETE FROM snapshot");
    auto t0 = std::chrono::steady_clock::now();
    bareInsert(bare, data);
    double b = seconds(std::chrono::steady_clock::now() - t0);
    expectRows(bare, data, "bare insert");

    if (auto st = (*store)->ReplaceNodeMirror({}, {}); !st.ok()) Die(st.error().message());
    expectRows(check_db, Data{}, "empty mirror");
    double f = mirror(data);
    expectRows(check_db, data, "first fill");
    double s = mirror(data);
    expectRows(check_db, data, "steady state");
    Data other = changed(data, round);
    double c = mirror(other);
    expectRows(check_db, other, "1% changed");
    bare_t.Add(b);
    first_t.Add(f);
    steady_t.Add(s);
    change_t.Add(c);
    first.Add(f / b);
    steady.Add(s / b);
    change.Add(c / b);
  }
  sqlite3_close(bare);
  sqlite3_close(check_db);
  std::printf("median seconds: bare bulk insert %.3f, first fill %.3f, steady state %.3f, "
              "1%% changed %.3f\n",
              bare_t.Median(), first_t.Median(), steady_t.Median(), change_t.Median());
  std::printf("first fill / bare:   %s (goal: at most 1.3)\n", first.Text().c_str());
  std::printf("steady state / bare: %s (goal: at most 1.3)\n", steady.Text().c_str());
  std::printf("1%% changed / bare:   %s (goal: at most 1.3)\n", change.Text().c_str());
  return 0;
}
