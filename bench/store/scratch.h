// What the store benchmarks share: SQLite's result codes and the
// directory they keep their database files in.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/die.h"

namespace vennic::bench::storebench {

using vennic::bench::Die;

// Ends the benchmark on any SQLite result but OK, DONE and ROW.
inline void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    Die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

// The directory given as the first argument, else a new one named after
// `name` under `base`; only a directory it made is removed at the end.
class ScratchDir {
 public:
  ScratchDir(int argc, char** argv, const std::string& base, const std::string& name) {
    if (argc > 1) {
      path_ = argv[1];
      return;
    }
    std::string tmpl = base + "/" + name + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp " + tmpl);
    path_ = tmpl;
    made_ = true;
  }
  ~ScratchDir() {
    if (made_) std::filesystem::remove_all(path_);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

}  // namespace vennic::bench::storebench
