// Running totals of an app's assistant token usage.
#pragma once

#include <cstdint>

#include "base/json.h"

namespace vennic::store {

struct AssistantUsage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_write_tokens = 0;
  int64_t cache_read_tokens = 0;

  bool operator==(const AssistantUsage&) const = default;
};

Json AssistantUsageToJSON(const AssistantUsage& u);

}  // namespace vennic::store
