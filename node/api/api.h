// The vocabulary of the control-node protocol: the records that control
// sends to a node and that the node answers with, their JSON forms, the
// app-name rule and the errors whose identity survives the trip over the
// control link. The interfaces that join the link to the machine are in
// node/api/agent.h.
//
// JSON forms, for every record here:
//  - keys in lower snake case, in the order of the struct's fields;
//  - fields marked "omitted when empty" are left out when false, zero, an
//    empty text or list, or an absent record; every other field is always
//    written, and a list that may be absent (std::optional) is written as
//    null when it is;
//  - on reading, a missing key (or a null) leaves the field at its zero
//    value, a key the record does not define is ignored, a value of the
//    wrong type is an error naming the key, and a null entry inside a list
//    of records is refused.
//
// Records are plain values: safe to copy and to share read-only between
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/app.h"
#include "store/snapshot.h"
#include "store/usage.h"
#include "system/stats/stats.h"

namespace vennic::api {

// ---- Shared errors ----
//
// Compared by identity (err.Is(ErrX)); a refusal puts the shared error
// first and its detail after ": ", so that it keeps its code on the link.
inline const Error ErrInvalidRequest = Error::Shared("invalid request");
inline const Error ErrAppExists = Error::Shared("app or user already exists");
inline const Error ErrPoweredOff = Error::Shared("app is powered off; power it on first");
// Raised by nothing on the node; the router's code table and control share it.
inline const Error ErrLimitReached = Error::Shared("limit reached");

// ---- App names ----

// "^[a-z]([a-z0-9-]{0,30}[a-z0-9])?$": 1 to 32 characters, a lowercase
// letter first, lowercase letters, digits and dashes inside, no dash last.
// "$" matches only at the very end, never before a trailing newline.
inline constexpr std::string_view kAppNamePattern = "^[a-z]([a-z0-9-]{0,30}[a-z0-9])?$";
bool ValidName(std::string_view name);

// ---- Sizes ----

// A disk size of mb MiB in bytes; an invalid-request error when they do not
// fit in int64_t (control's numbers are input).
Result<int64_t> DiskBytes(int64_t mb);

// ---- Records ----

// How control places an app on the node; also the description of a moved app
// that travels with it when it is received.
struct ProvisionSpec {
  std::string host;  // control's node identifier for the app; not read here
  std::string id;    // 12 lowercase hex digits; names subvolume, unit, container
  std::string name;  // app name and Unix account name
  int64_t port = 0;
  int64_t uid = 0;  // as control records it
  std::optional<std::vector<std::string>> ssh_keys;  // null when absent
  std::string seed_app_id;
  std::string seed_snapshot_id;
  std::string url;
  int64_t disk_mb = 0;  // 0: the default budget
  std::string kind;     // "" ordinary app, "chat" chat workspace
  std::vector<store::Snapshot> snapshots;  // omitted when empty
  std::string base_uuid;                   // omitted when empty

  // The keys as a list; empty when absent.
  const std::vector<std::string>& Keys() const;

  bool operator==(const ProvisionSpec&) const = default;
};

// One app of a reconcile: the keys of its ProvisionSpec at the top level of
// the same JSON object, then the limits.
struct AppDesired : ProvisionSpec {
  int64_t memory_mb = 0;     // 0: none
  int64_t cpu_milli = 0;     // thousandths of a CPU; 0: none
  bool powered_off = false;
  bool in_transit = false;   // omitted when empty

  bool operator==(const AppDesired&) const = default;
};

// The body of a reconcile.
struct DesiredState {
  std::optional<std::vector<AppDesired>> apps;  // null when absent
  std::vector<std::string> proxy_addresses;     // omitted when empty
  int64_t seq = 0;

  bool operator==(const DesiredState&) const = default;
};

// The registry mirror.
struct SyncState {
  std::optional<std::vector<store::App>> apps;            // null when absent
  std::optional<std::vector<store::Snapshot>> snapshots;  // null when absent
  int64_t seq = 0;  // 0: no sequence

  bool operator==(const SyncState&) const = default;
};

// What control sends to remove an app.
struct DeprovisionSpec {
  std::string host;
  std::string id;
  std::string name;
  int64_t port = 0;
  int64_t uid = 0;
  bool uid_known = false;  // uid carries a real value
  std::string unit;
  std::string container;

  bool operator==(const DeprovisionSpec&) const = default;
};

// A command run in an app's container.
struct ExecResult {
  std::string output;  // combined output; when cut, its end survives
  int64_t exit_code = 0;
  bool truncated = false;
  bool timed_out = false;

  bool operator==(const ExecResult&) const = default;
};

// One app's measured state.
struct State {
  bool running = false;      // the unit is active
  bool app_running = false;  // ... and the supervisor reports "running"
  std::string app_state;     // the supervisor's word while the unit is active
  int64_t memory_mb = 0;
  int64_t cpu_percent = 0;      // of one CPU
  int64_t started_at = 0;       // container start, Unix seconds; 0 unknown
  int64_t app_started_at = 0;   // "log/state" modification, Unix ms; 0 unknown

  bool operator==(const State&) const = default;
};

// The node's report to control.
struct Heartbeat {
  std::string version;
  bool btrfs_capable = false;
  stats::Stats stats;  // always written as an object
  std::string address;       // "apps-bind-address"
  std::string ssh_host;      // "ssh-host"
  std::string ssh_host_key;  // ed25519 public key line; empty when unreadable

  bool operator==(const Heartbeat&) const = default;
};

// One screenshot request; everything after url is omitted when empty.
struct ScreenshotSpec {
  std::string name;
  std::string url;
  bool isolate = false;
  std::vector<std::string> allow_cidrs;
  std::string cookie_name;
  std::string cookie_value;
  bool cookie_secure = false;

  bool operator==(const ScreenshotSpec&) const = default;
};

// An image sent with a turn; both fields always written.
struct AssistantImage {
  std::string media_type;  // a MIME type
  std::string data;        // standard base64

  bool operator==(const AssistantImage&) const = default;
};

// Token counts of a turn or answer, the store's record.
using AssistantUsage = store::AssistantUsage;

// One assistant turn.
struct AssistantTurnSpec {
  std::string name;
  std::string prompt;
  std::string system_prompt;          // omitted when empty
  std::vector<AssistantImage> images;  // omitted when empty
  std::string oauth_token;

  bool operator==(const AssistantTurnSpec&) const = default;
};

// One one-shot answer.
struct AssistantAnswerSpec {
  std::string name;
  std::string model;   // omitted when empty
  std::string system;  // omitted when empty
  std::string prompt;
  std::string oauth_token;

  bool operator==(const AssistantAnswerSpec&) const = default;
};

// The types of an AssistantEvent.
inline constexpr std::string_view kEventInit = "init";
inline constexpr std::string_view kEventThinking = "thinking";
inline constexpr std::string_view kEventText = "text";
inline constexpr std::string_view kEventToolUse = "tool_use";
inline constexpr std::string_view kEventToolResult = "tool_result";
inline constexpr std::string_view kEventResult = "result";
inline constexpr std::string_view kEventError = "error";

// One event of an assistant turn; everything after type is omitted when
// empty.
struct AssistantEvent {
  std::string type;  // one of the kEvent* words
  std::string text;
  std::string tool;
  std::string input;  // tool input as JSON text
  std::string output;
  bool is_error = false;
  std::string model;
  std::vector<std::string> tools;
  std::optional<AssistantUsage> usage;
  std::string result;
  std::string error_msg;

  bool operator==(const AssistantEvent&) const = default;
};

// ---- JSON ----

Json ToJSON(const ProvisionSpec& v);
Json ToJSON(const AppDesired& v);
Json ToJSON(const DesiredState& v);
Json ToJSON(const SyncState& v);
Json ToJSON(const DeprovisionSpec& v);
Json ToJSON(const ExecResult& v);
Json ToJSON(const State& v);
Json ToJSON(const Heartbeat& v);
Json ToJSON(const ScreenshotSpec& v);
Json ToJSON(const AssistantImage& v);
Json ToJSON(const AssistantUsage& v);
Json ToJSON(const AssistantTurnSpec& v);
Json ToJSON(const AssistantAnswerSpec& v);
Json ToJSON(const AssistantEvent& v);

// Each replaces *out with the record read from j; null gives the zero
// record, anything but an object or null is an error.
Status FromJSON(const Json& j, ProvisionSpec* out);
Status FromJSON(const Json& j, AppDesired* out);
Status FromJSON(const Json& j, DesiredState* out);
Status FromJSON(const Json& j, SyncState* out);
Status FromJSON(const Json& j, DeprovisionSpec* out);
Status FromJSON(const Json& j, ExecResult* out);
Status FromJSON(const Json& j, State* out);
Status FromJSON(const Json& j, Heartbeat* out);
Status FromJSON(const Json& j, ScreenshotSpec* out);
Status FromJSON(const Json& j, AssistantImage* out);
Status FromJSON(const Json& j, AssistantUsage* out);
Status FromJSON(const Json& j, AssistantTurnSpec* out);
Status FromJSON(const Json& j, AssistantAnswerSpec* out);
Status FromJSON(const Json& j, AssistantEvent* out);

// The compact JSON text of a record.
template <typename T>
std::string Encode(const T& v) {
  return DumpJSON(ToJSON(v));
}

// A record from a JSON text (a request or reply body).
template <typename T>
Result<T> Decode(std::string_view text) {
  VN_ASSIGN_OR_RETURN(Json j, ParseJSON(text));
  T v;
  VN_TRY(FromJSON(j, &v));
  return v;
}

}  // namespace vennic::api
