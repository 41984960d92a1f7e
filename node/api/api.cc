#include "node/api/api.h"

#include <re2/re2.h>

#include "base/quote.h"

namespace vennic::api {

namespace {

// Compiled once, at start, and never destroyed, so that no thread can meet
// it half torn down at exit.
const RE2* const kAppName = new RE2(std::string(kAppNamePattern));

// The reading side of the lists of records that sit inside these records.
Status ReadRecord(const Json& j, store::App* out) {
  VN_ASSIGN_OR_RETURN(*out, store::AppFromJSON(j));
  return Ok();
}
Status ReadRecord(const Json& j, store::Snapshot* out) {
  VN_ASSIGN_OR_RETURN(*out, store::SnapshotFromJSON(j));
  return Ok();
}
template <typename T>
Status ReadRecord(const Json& j, T* out) {
  return FromJSON(j, out);
}

Json WriteRecord(const store::App& v) { return store::AppToJSON(v); }
Json WriteRecord(const store::Snapshot& v) { return store::SnapshotToJSON(v); }
template <typename T>
Json WriteRecord(const T& v) {
  return ToJSON(v);
}

// A list of records under key; a missing key or null leaves *out as it was.
template <typename T>
Status ReadRecords(const Json& obj, std::string_view key, std::vector<T>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  if (!it->is_array()) {
    return Errorf("json: cannot read {} as list of objects for field {}", it->type_name(), Quote(key));
  }
  std::vector<T> items;
  items.reserve(it->size());
  for (const Json& e : *it) {
    if (e.is_null()) return Errorf("json: null entry in the list of field {}", Quote(key));
    T item;
    Status s = ReadRecord(e, &item);
    if (!s.ok()) return Wrapf(s.error(), "json: field {}", Quote(key));
    items.push_back(std::move(item));
  }
  *out = std::move(items);
  return Ok();
}

// A list that may be absent: a missing key or null leaves it absent.
template <typename T>
Status ReadOptionalRecords(const Json& obj, std::string_view key, std::optional<std::vector<T>>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  std::vector<T> items;
  VN_TRY(ReadRecords(obj, key, &items));
  *out = std::move(items);
  return Ok();
}

Status ReadOptionalTexts(const Json& obj, std::string_view key,
                         std::optional<std::vector<std::string>>* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  std::vector<std::string> items;
  VN_TRY(ReadJSON(obj, key, &items));
  *out = std::move(items);
  return Ok();
}

template <typename T>
Json ListJSON(const std::vector<T>& items) {
  Json a = Json::array();
  for (const auto& v : items) a.push_back(WriteRecord(v));
  return a;
}

// An always-written list: null when absent.
template <typename T>
void PutList(Json& obj, const char* key, const std::optional<std::vector<T>>& items) {
  if (!items) {
    obj[key] = nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    obj[key] = *items;
  } else {
    obj[key] = ListJSON(*items);
  }
}

template <typename T>
void PutListIfNotEmpty(Json& obj, const char* key, const std::vector<T>& items) {
  if (!items.empty()) obj[key] = ListJSON(items);
}

// Null gives the zero record; any other non-object is refused.
Status CheckObject(const Json& j) {
  if (j.is_object() || j.is_null()) return Ok();
  return Errorf("json: cannot read {} as object", j.type_name());
}

void PutSpec(Json& j, const ProvisionSpec& v) {
  j["host"] = v.host;
  j["id"] = v.id;
  j["name"] = v.name;
  j["port"] = v.port;
  j["uid"] = v.uid;
  PutList(j, "ssh_keys", v.ssh_keys);
  j["seed_app_id"] = v.seed_app_id;
  j["seed_snapshot_id"] = v.seed_snapshot_id;
  j["url"] = v.url;
  j["disk_mb"] = v.disk_mb;
  j["kind"] = v.kind;
  PutListIfNotEmpty(j, "snapshots", v.snapshots);
  PutIfNotEmpty(j, "base_uuid", v.base_uuid);
}

Status ReadSpec(const Json& j, ProvisionSpec* v) {
  VN_TRY(ReadJSON(j, "host", &v->host));
  VN_TRY(ReadJSON(j, "id", &v->id));
  VN_TRY(ReadJSON(j, "name", &v->name));
  VN_TRY(ReadJSON(j, "port", &v->port));
  VN_TRY(ReadJSON(j, "uid", &v->uid));
  VN_TRY(ReadOptionalTexts(j, "ssh_keys", &v->ssh_keys));
  VN_TRY(ReadJSON(j, "seed_app_id", &v->seed_app_id));
  VN_TRY(ReadJSON(j, "seed_snapshot_id", &v->seed_snapshot_id));
  VN_TRY(ReadJSON(j, "url", &v->url));
  VN_TRY(ReadJSON(j, "disk_mb", &v->disk_mb));
  VN_TRY(ReadJSON(j, "kind", &v->kind));
  VN_TRY(ReadRecords(j, "snapshots", &v->snapshots));
  VN_TRY(ReadJSON(j, "base_uuid", &v->base_uuid));
  return Ok();
}

// Reads a record of type T with fn into a fresh value, then replaces *out.
template <typename T, typename Fn>
Status ReadInto(const Json& j, T* out, Fn fn) {
  VN_TRY(CheckObject(j));
  T v;
  if (j.is_object()) VN_TRY(fn(j, &v));
  *out = std::move(v);
  return Ok();
}

}  // namespace

bool ValidName(std::string_view name) { return RE2::PartialMatch(name, *kAppName); }

const std::vector<std::string>& ProvisionSpec::Keys() const {
  static const std::vector<std::string> kNone;
  return ssh_keys ? *ssh_keys : kNone;
}

// ---- ProvisionSpec, AppDesired ----

Json ToJSON(const ProvisionSpec& v) {
  Json j = Json::object();
  PutSpec(j, v);
  return j;
}

Status FromJSON(const Json& j, ProvisionSpec* out) { return ReadInto(j, out, ReadSpec); }

Json ToJSON(const AppDesired& v) {
  Json j = Json::object();
  PutSpec(j, v);
  j["memory_mb"] = v.memory_mb;
  j["cpu_milli"] = v.cpu_milli;
  j["powered_off"] = v.powered_off;
  PutIfTrue(j, "in_transit", v.in_transit);
  return j;
}

Status FromJSON(const Json& j, AppDesired* out) {
  return ReadInto(j, out, [](const Json& j, AppDesired* v) -> Status {
    VN_TRY(ReadSpec(j, v));
    VN_TRY(ReadJSON(j, "memory_mb", &v->memory_mb));
    VN_TRY(ReadJSON(j, "cpu_milli", &v->cpu_milli));
    VN_TRY(ReadJSON(j, "powered_off", &v->powered_off));
    VN_TRY(ReadJSON(j, "in_transit", &v->in_transit));
    return Ok();
  });
}

// ---- DesiredState, SyncState ----

Json ToJSON(const DesiredState& v) {
  Json j = Json::object();
  PutList(j, "apps", v.apps);
  PutIfNotEmpty(j, "proxy_addresses", v.proxy_addresses);
  j["seq"] = v.seq;
  return j;
}

Status FromJSON(const Json& j, DesiredState* out) {
  return ReadInto(j, out, [](const Json& j, DesiredState* v) -> Status {
    VN_TRY(ReadOptionalRecords(j, "apps", &v->apps));
    VN_TRY(ReadJSON(j, "proxy_addresses", &v->proxy_addresses));
    VN_TRY(ReadJSON(j, "seq", &v->seq));
    return Ok();
  });
}

Json ToJSON(const SyncState& v) {
  Json j = Json::object();
  PutList(j, "apps", v.apps);
  PutList(j, "snapshots", v.snapshots);
  j["seq"] = v.seq;
  return j;
}

Status FromJSON(const Json& j, SyncState* out) {
  return ReadInto(j, out, [](const Json& j, SyncState* v) -> Status {
    VN_TRY(ReadOptionalRecords(j, "apps", &v->apps));
    VN_TRY(ReadOptionalRecords(j, "snapshots", &v->snapshots));
    VN_TRY(ReadJSON(j, "seq", &v->seq));
    return Ok();
  });
}

// ---- DeprovisionSpec, ExecResult, State, Heartbeat ----

Json ToJSON(const DeprovisionSpec& v) {
  Json j = Json::object();
  j["host"] = v.host;
  j["id"] = v.id;
  j["name"] = v.name;
  j["port"] = v.port;
  j["uid"] = v.uid;
  j["uid_known"] = v.uid_known;
  j["unit"] = v.unit;
  j["container"] = v.container;
  return j;
}

Status FromJSON(const Json& j, DeprovisionSpec* out) {
  return ReadInto(j, out, [](const Json& j, DeprovisionSpec* v) -> Status {
    VN_TRY(ReadJSON(j, "host", &v->host));
    VN_TRY(ReadJSON(j, "id", &v->id));
    VN_TRY(ReadJSON(j, "name", &v->name));
    VN_TRY(ReadJSON(j, "port", &v->port));
    VN_TRY(ReadJSON(j, "uid", &v->uid));
    VN_TRY(ReadJSON(j, "uid_known", &v->uid_known));
    VN_TRY(ReadJSON(j, "unit", &v->unit));
    VN_TRY(ReadJSON(j, "container", &v->container));
    return Ok();
  });
}

Json ToJSON(const ExecResult& v) {
  Json j = Json::object();
  j["output"] = v.output;
  j["exit_code"] = v.exit_code;
  j["truncated"] = v.truncated;
  j["timed_out"] = v.timed_out;
  return j;
}

Status FromJSON(const Json& j, ExecResult* out) {
  return ReadInto(j, out, [](const Json& j, ExecResult* v) -> Status {
    VN_TRY(ReadJSON(j, "output", &v->output));
    VN_TRY(ReadJSON(j, "exit_code", &v->exit_code));
    VN_TRY(ReadJSON(j, "truncated", &v->truncated));
    VN_TRY(ReadJSON(j, "timed_out", &v->timed_out));
    return Ok();
  });
}

Json ToJSON(const State& v) {
  Json j = Json::object();
  j["running"] = v.running;
  j["app_running"] = v.app_running;
  j["app_state"] = v.app_state;
  j["memory_mb"] = v.memory_mb;
  j["cpu_percent"] = v.cpu_percent;
  j["started_at"] = v.started_at;
  j["app_started_at"] = v.app_started_at;
  return j;
}

Status FromJSON(const Json& j, State* out) {
  return ReadInto(j, out, [](const Json& j, State* v) -> Status {
    VN_TRY(ReadJSON(j, "running", &v->running));
    VN_TRY(ReadJSON(j, "app_running", &v->app_running));
    VN_TRY(ReadJSON(j, "app_state", &v->app_state));
    VN_TRY(ReadJSON(j, "memory_mb", &v->memory_mb));
    VN_TRY(ReadJSON(j, "cpu_percent", &v->cpu_percent));
    VN_TRY(ReadJSON(j, "started_at", &v->started_at));
    VN_TRY(ReadJSON(j, "app_started_at", &v->app_started_at));
    return Ok();
  });
}

Json ToJSON(const Heartbeat& v) {
  Json j = Json::object();
  j["version"] = v.version;
  j["btrfs_capable"] = v.btrfs_capable;
  j["stats"] = v.stats.ToJSON();
  j["address"] = v.address;
  j["ssh_host"] = v.ssh_host;
  j["ssh_host_key"] = v.ssh_host_key;
  return j;
}

Status FromJSON(const Json& j, Heartbeat* out) {
  return ReadInto(j, out, [](const Json& j, Heartbeat* v) -> Status {
    VN_TRY(ReadJSON(j, "version", &v->version));
    VN_TRY(ReadJSON(j, "btrfs_capable", &v->btrfs_capable));
    auto it = j.find("stats");
    if (it != j.end() && !it->is_null()) {
      auto s = stats::Stats::FromJSON(*it);
      if (!s.ok()) return Wrapf(s.error(), "json: field {}", Quote("stats"));
      v->stats = std::move(s).value();
    }
    VN_TRY(ReadJSON(j, "address", &v->address));
    VN_TRY(ReadJSON(j, "ssh_host", &v->ssh_host));
    VN_TRY(ReadJSON(j, "ssh_host_key", &v->ssh_host_key));
    return Ok();
  });
}

// ---- ScreenshotSpec ----

Json ToJSON(const ScreenshotSpec& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["url"] = v.url;
  PutIfTrue(j, "isolate", v.isolate);
  PutIfNotEmpty(j, "allow_cidrs", v.allow_cidrs);
  PutIfNotEmpty(j, "cookie_name", v.cookie_name);
  PutIfNotEmpty(j, "cookie_value", v.cookie_value);
  PutIfTrue(j, "cookie_secure", v.cookie_secure);
  return j;
}

Status FromJSON(const Json& j, ScreenshotSpec* out) {
  return ReadInto(j, out, [](const Json& j, ScreenshotSpec* v) -> Status {
    VN_TRY(ReadJSON(j, "name", &v->name));
    VN_TRY(ReadJSON(j, "url", &v->url));
    VN_TRY(ReadJSON(j, "isolate", &v->isolate));
    VN_TRY(ReadJSON(j, "allow_cidrs", &v->allow_cidrs));
    VN_TRY(ReadJSON(j, "cookie_name", &v->cookie_name));
    VN_TRY(ReadJSON(j, "cookie_value", &v->cookie_value));
    VN_TRY(ReadJSON(j, "cookie_secure", &v->cookie_secure));
    return Ok();
  });
}

// ---- Assistant records ----

Json ToJSON(const AssistantImage& v) {
  Json j = Json::object();
  j["media_type"] = v.media_type;
  j["data"] = v.data;
  return j;
}

Status FromJSON(const Json& j, AssistantImage* out) {
  return ReadInto(j, out, [](const Json& j, AssistantImage* v) -> Status {
    VN_TRY(ReadJSON(j, "media_type", &v->media_type));
    VN_TRY(ReadJSON(j, "data", &v->data));
    return Ok();
  });
}

Json ToJSON(const AssistantUsage& v) {
  Json j = Json::object();
  j["input_tokens"] = v.input_tokens;
  j["output_tokens"] = v.output_tokens;
  j["cache_write_tokens"] = v.cache_write_tokens;
  j["cache_read_tokens"] = v.cache_read_tokens;
  return j;
}

Status FromJSON(const Json& j, AssistantUsage* out) {
  return ReadInto(j, out, [](const Json& j, AssistantUsage* v) -> Status {
    VN_TRY(ReadJSON(j, "input_tokens", &v->input_tokens));
    VN_TRY(ReadJSON(j, "output_tokens", &v->output_tokens));
    VN_TRY(ReadJSON(j, "cache_write_tokens", &v->cache_write_tokens));
    VN_TRY(ReadJSON(j, "cache_read_tokens", &v->cache_read_tokens));
    return Ok();
  });
}

Json ToJSON(const AssistantTurnSpec& v) {
  Json j = Json::object();
  j["name"] = v.name;
  j["prompt"] = v.prompt;
  PutIfNotEmpty(j, "system_prompt", v.system_prompt);
  PutListIfNotEmpty(j, "images", v.images);
  j["oauth_token"] = v.oauth_token;
  return j;
}

Status FromJSON(const Json& j, AssistantTurnSpec* out) {
  return ReadInto(j, out, [](const Json& j, AssistantTurnSpec* v) -> Status {
    VN_TRY(ReadJSON(j, "name", &v->name));
    VN_TRY(ReadJSON(j, "prompt", &v->prompt));
    VN_TRY(ReadJSON(j, "system_prompt", &v->system_prompt));
    VN_TRY(ReadRecords(j, "images", &v->images));
    VN_TRY(ReadJSON(j, "oauth_token", &v->oauth_token));
    return Ok();
  });
}

Json ToJSON(const AssistantAnswerSpec& v) {
  Json j = Json::object();
  j["name"] = v.name;
  PutIfNotEmpty(j, "model", v.model);
  PutIfNotEmpty(j, "system", v.system);
  j["prompt"] = v.prompt;
  j["oauth_token"] = v.oauth_token;
  return j;
}

Status FromJSON(const Json& j, AssistantAnswerSpec* out) {
  return ReadInto(j, out, [](const Json& j, AssistantAnswerSpec* v) -> Status {
    VN_TRY(ReadJSON(j, "name", &v->name));
    VN_TRY(ReadJSON(j, "model", &v->model));
    VN_TRY(ReadJSON(j, "system", &v->system));
    VN_TRY(ReadJSON(j, "prompt", &v->prompt));
    VN_TRY(ReadJSON(j, "oauth_token", &v->oauth_token));
    return Ok();
  });
}

Json ToJSON(const AssistantEvent& v) {
  Json j = Json::object();
  j["type"] = v.type;
  PutIfNotEmpty(j, "text", v.text);
  PutIfNotEmpty(j, "tool", v.tool);
  PutIfNotEmpty(j, "input", v.input);
  PutIfNotEmpty(j, "output", v.output);
  PutIfTrue(j, "is_error", v.is_error);
  PutIfNotEmpty(j, "model", v.model);
  PutIfNotEmpty(j, "tools", v.tools);
  if (v.usage) j["usage"] = ToJSON(*v.usage);
  PutIfNotEmpty(j, "result", v.result);
  PutIfNotEmpty(j, "error_msg", v.error_msg);
  return j;
}

Status FromJSON(const Json& j, AssistantEvent* out) {
  return ReadInto(j, out, [](const Json& j, AssistantEvent* v) -> Status {
    VN_TRY(ReadJSON(j, "type", &v->type));
    VN_TRY(ReadJSON(j, "text", &v->text));
    VN_TRY(ReadJSON(j, "tool", &v->tool));
    VN_TRY(ReadJSON(j, "input", &v->input));
    VN_TRY(ReadJSON(j, "output", &v->output));
    VN_TRY(ReadJSON(j, "is_error", &v->is_error));
    VN_TRY(ReadJSON(j, "model", &v->model));
    VN_TRY(ReadJSON(j, "tools", &v->tools));
    auto it = j.find("usage");
    if (it != j.end() && !it->is_null()) {
      AssistantUsage u;
      Status s = FromJSON(*it, &u);
      if (!s.ok()) return Wrapf(s.error(), "json: field {}", Quote("usage"));
      v->usage = u;
    }
    VN_TRY(ReadJSON(j, "result", &v->result));
    VN_TRY(ReadJSON(j, "error_msg", &v->error_msg));
    return Ok();
  });
}

}  // namespace vennic::api
