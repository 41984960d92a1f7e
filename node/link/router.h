// The node RPC router: the HTTP handler that answers every request control
// sends over the link. Each route decodes its input, calls one operation of
// the NodeAgent and encodes the result.
//
// JSON routes always answer status 200 and carry a failure in "err" and
// "err_code"; raw-body routes report a failure with status 500, no body and
// the headers "X-Vennic-Err" and "X-Vennic-Err-Code". A send stream or an
// archive that fails after its body has begun is broken off (the stream is
// reset before the body's last chunk), so that control never takes a
// shortened body for a whole one. The router holds no
// state and takes no lock; each request runs on the thread the server gives
// it, and whatever must be serialised is serialised by the agent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cluster/http.h"
#include "homefs/homefs.h"
#include "node/api/agent.h"
#include "node/api/api.h"
#include "store/snapshot.h"

namespace vennic::link {

// The common request record. Every key is optional; absent, empty, zero and
// false are the same thing.
struct RpcReq {
  std::string name;
  std::string path;
  std::string to;
  std::string command;
  std::string label;
  std::string id;
  std::string uuid;
  int64_t lines = 0;
  int64_t max = 0;  // carried, read by no route
  int64_t timeout_sec = 0;
  int64_t memory_mb = 0;
  int64_t cpu_milli = 0;
  int64_t disk_mb = 0;
  bool automatic = false;  // JSON "auto"
  std::vector<std::string> app_keys;
  std::vector<std::string> profile_keys;
  std::vector<std::string> names;
  int64_t max_age_ms = 0;
};

// The common response record; every key is left out when empty.
struct RpcResp {
  std::string output;
  bool ok = false;
  std::string cmd;                // never filled by the node
  std::vector<std::string> args;  // never filled by the node
  std::vector<std::string> paths;
  std::optional<api::ExecResult> exec;
  std::optional<store::Snapshot> snapshot;
  std::vector<store::Snapshot> snapshots;
  std::map<std::string, api::State> states;
  std::optional<api::Heartbeat> heartbeat;
  std::optional<homefs::Listing> listing;
  std::optional<homefs::FileInfo> stat;
  std::string answer;
  std::optional<api::AssistantUsage> usage;
  std::string err;
  std::string err_code;
};

Status FromJSON(const Json& j, RpcReq* out);
Json ToJSON(const RpcResp& r);

// The error codes by which control tells failures apart, in table order.
inline constexpr std::string_view kCodePoweredOff = "powered_off";
inline constexpr std::string_view kCodeAppNotFound = "app_notfound";
inline constexpr std::string_view kCodeSnapNotFound = "snap_notfound";
inline constexpr std::string_view kCodeAppExists = "app_exists";
inline constexpr std::string_view kCodeFileNotFound = "file_notfound";
inline constexpr std::string_view kCodeInvalid = "invalid";
inline constexpr std::string_view kCodeLimit = "limit";

// The code of the shared error that err is or wraps at any depth (a missing
// file anywhere in the chain gives "file_notfound"); empty for none.
std::string ErrCode(const std::optional<Error>& err);
// The message; empty for none.
std::string ErrString(const std::optional<Error>& err);

// The handler with every route, over an agent that outlives it. When the
// agent also offers api::SystemLogReader, "/v1/system-logs" uses it.
cluster::Handler RPCHandler(api::NodeAgent& agent);

// Whether the request goes to a long-lived route (the transfer and
// streaming routes, the terminal, exec, the one-shot assistant answer),
// which the stream server runs on a lane of its own (cluster::StreamLimits).
bool LongLived(std::string_view method, std::string_view path);

}  // namespace vennic::link
