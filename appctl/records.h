// The JSON records of the app socket's replies.
//
// Reading follows the usual record rules: a missing key keeps the field's
// zero value, an unknown key is ignored, a value of the wrong type is an
// error.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vennic::appctl {

// The calling app, as GET /v1/self reports it.
struct SelfInfo {
  std::string name;
  std::string url;
  int64_t port = 0;
  Time created_at;

  Json ToJSON() const;
  static Result<SelfInfo> FromJSON(const Json& j);
};

// Reply of the lifecycle routes.
struct MessageResponse {
  std::string message;

  Json ToJSON() const;
  static Result<MessageResponse> FromJSON(const Json& j);
};

// Reply of the status and logs routes.
struct OutputResponse {
  std::string output;

  Json ToJSON() const;
  static Result<OutputResponse> FromJSON(const Json& j);
};

// Reply of a tool call.
struct ToolResponse {
  std::string output;
  bool is_error = false;

  Json ToJSON() const;
  static Result<ToolResponse> FromJSON(const Json& j);
};

// Body of every refusal.
struct ErrorResponse {
  std::string error;

  Json ToJSON() const;
  static Result<ErrorResponse> FromJSON(const Json& j);
};

}  // namespace vennic::appctl
