// Store::AllSnapshots with 1,000 apps and 50 snapshots, against bare SQLite
// answering the same listing on its own connection to the same file with a
// statement prepared once, in rounds that interleave the two. The rows
// include the cases the app name is resolved for: an app renamed after its
// snapshot was written, a row with an empty app_id and one whose app_id
// matches no app. Every answer of both sides is compared with the expected
// listing; a difference ends the benchmark with status 1. Prints each
// side's median time per call and the median of the rounds' ratios to the anchor
// and their spread (the wrapper and the turn should cost little: goal at
// most 1.3).
//
//   store_read_bench [directory]   (default: a new directory under /dev/shm)
#include <sqlite3.h>
#include <stdlib.h>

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

using Clock = std::chrono::steady_clock;
constexpr int kApps = 1000;
constexpr int kSnapshots = 50;
constexpr int kRounds = 15;
constexpr int kCallsPerRound = 1000;

// One listed row as text: id, app name, label, created_at, auto.
std::string rowText(const Snapshot& s) {
  return fmt::format("{}|{}|{}|{}|{}", s.id, s.app_name, s.label, s.created_at.Unix(),
                     s.is_auto ? 1 : 0);
}

// The anchor's listing: the same rows in the same order, the app name read
// through a join on the app ids.
constexpr const char* kAnchorSQL =
    "SELECT t.id, COALESCE(a.name, t.app_name), t.label, t.created_at, t.auto FROM snapshot t "
    "LEFT JOIN app a ON a.id = t.app_id AND a.id != '' ORDER BY t.created_at DESC";

std::vector<std::string> anchorList(sqlite3* db, sqlite3_stmt* st) {
  std::vector<std::string> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    Snapshot s;
    auto text = [&](int i) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                         static_cast<size_t>(sqlite3_column_bytes(st, i)));
    };
    s.id = text(0);
    s.app_name = text(1);
    s.label = text(2);
    s.created_at = Time::FromUnix(sqlite3_column_int64(st, 3));
    s.is_auto = sqlite3_column_int64(st, 4) != 0;
    out.push_back(rowText(s));
  }
  Check(db, rc, "anchor step");
  sqlite3_reset(st);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const ScratchDir scratch(argc, argv, "/dev/shm", "store-read-bench");
  const std::string dir = scratch.path();
  std::string path = dir + "/store.db";
  auto opened = NewStore(path);
  if (!opened.ok()) Die(opened.error().message());
  auto& store = **opened;

  std::vector<App> apps;
  std::vector<Snapshot> snaps;
  for (int i = 0; i < kApps; ++i) {
    App a;
    a.id = fmt::format("{:012x}", 0xa00000000000ULL + i);
    a.name = fmt::format("app-{:04d}", i);
    a.port = 10001 + i;
    a.host = "node-1";
    a.created_at = Time::FromUnix(1700000000 + i);
    apps.push_back(a);
  }
  for (int i = 0; i < kSnapshots; ++i) {
    snaps.push_back(Snapshot{fmt::format("20261216-{:06d}-auto-{:06x}", i, i),
                             apps[static_cast<size_t>(i * 19 % kApps)].name,
                             i % 5 == 0 ? "before deploy" : "", Time::FromUnix(1760000000 + i),
                             i % 2 == 0});
  }
  if (auto st = store.ReplaceNodeMirror(apps, snaps); !st.ok()) Die(st.error().message());
  // The first snapshot's app is renamed after it was written; the second
  // row has no app id, the third one an id that matches no app.
  if (auto st = store.RenameApp(snaps[0].app_name, "renamed"); !st.ok()) Die(st.error().message());
  std::string renamed_from = snaps[0].app_name;
  sqlite3* db = nullptr;
  Check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), "open");
  Check(db,
        sqlite3_exec(db,
                     fmt::format("UPDATE snapshot SET app_id = '' WHERE id = '{}';"
                                 "UPDATE snapshot SET app_id = 'nosuchapp' WHERE id = '{}'",
                                 snaps[1].id, snaps[2].id)
                         .c_str(),
                     nullptr, nullptr, nullptr),
        "edge rows");

  std::vector<std::string> want;
  for (int i = kSnapshots - 1; i >= 0; --i) {
    Snapshot s = snaps[static_cast<size_t>(i)];
    if (s.app_name == renamed_from && i != 2 && i != 1) s.app_name = "renamed";
    want.push_back(rowText(s));
  }

  sqlite3_stmt* anchor = nullptr;
  Check(db, sqlite3_prepare_v2(db, kAnchorSQL, -1, &anchor, nullptr), "prepare anchor");

  vennic::bench::Spread ratio, store_us, anchor_us;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
      auto got = store.AllSnapshots();
      if (!got.ok()) Die(got.error().message());
      std::vector<std::string> rows;
      rows.reserve(got->size());
      for (const auto& s : *got) rows.push_back(rowText(s));
      if (rows != want) Die("AllSnapshots answered other rows than expected");
    }
    double s_sec = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    for (int i = 0; i < kCallsPerRound; ++i) {
      if (anchorList(db, anchor) != want) Die("the anchor answered other rows than expected");
    }
    double a_sec = std::chrono::duration<double>(Clock::now() - start).count();
    ratio.Add(s_sec / a_sec);
    store_us.Add(s_sec * 1e6 / kCallsPerRound);
    anchor_us.Add(a_sec * 1e6 / kCallsPerRound);
  }
  sqlite3_finalize(anchor);
  sqlite3_close(db);
  std::printf(
      "AllSnapshots (%d apps, %d snapshots): %.1f us per call; bare SQLite: %.1f us (medians)\n",
      kApps, kSnapshots, store_us.Median(), anchor_us.Median());
  std::printf("ratio to bare SQLite: %s (goal: at most 1.30)\n", ratio.Text().c_str());
  return 0;
}
