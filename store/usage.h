// Running totals of an app's assistant token usage.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/json.h"

namespace vennic::store {

// Token counts of a turn or answer, also as control and the node's API
// carry them; all always written.
struct AssistantUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_read_tokens = 0;

  bool operator==(const AssistantUsage&) const = default;
};

Json AssistantUsageToJSON(const AssistantUsage& u);
// Null gives the zero record; anything but an object or null is an error.
Result<AssistantUsage> AssistantUsageFromJSON(const Json& j);

}  // namespace vennic::store
