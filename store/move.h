// The bookkeeping of an app's move between nodes, keyed by the app's
// identifier: an app has at most one move record at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"

namespace vennic::store {

// The phase of a move. The store itself only ever writes kMoveCommitted.
using MovePhase = std::string;
inline constexpr const char* kMoveCommitted = "committed";

struct Move {
  std::string app_id;
  std::string app_name;
  std::string source;
  std::string target;
  MovePhase phase;
  std::string base_uuid;
  bool was_running = false;
  bool streamed = false;
  int64_t attempts = 0;
  std::string error;
  Time started_at;
  Time updated_at;
};

Json MoveToJSON(const Move& m);

}  // namespace vennic::store
