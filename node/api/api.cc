/*
 * Turns the protocol records into JSON and back, and checks app names and disk sizes. A record's
 * keys are listed once, in a Fields overload that works for writing and for reading, depending on
 * the io object it is given. The macro near the end hands that overload to fields::Encode and
 * fields::Decode, so both directions share the same keys and order. VN_TRY ends a walk at the
 * first field that fails, and that error is the result. Token usage has no list here and goes
 * through the store's form.
 */
#include "node/api/api.h"

#include <re2/re2.h>

#include <concepts>
#include <limits>
#include <type_traits>

#include "base/fields.h"
#include "store/codec.h"

// The stats record, which only the heartbeat carries.
namespace vennic::fields {
// Must stay ahead of the Heartbeat walk: a specialization has to be declared before the first use
// that would instantiate the template.
template <>
struct Codec<stats::Stats> : CodecOf<stats::Stats, &stats::Stats::ToJSON, stats::Stats::FromJSON> {};
}  // namespace vennic::fields

namespace vennic::api {
namespace {

// Compiled once, at start, and never destroyed, so that no thread can meet
// it half torn down at exit.
const RE2* const kAppName = new RE2(std::string(kAppNamePattern));

// Dropping const lets one overload take the const record being written and the mutable one being
// read. The match is exact, so an AppDesired never selects the overload of its base,
// ProvisionSpec, which would lose the limits.
template <typename R, typename T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// The keys of a ProvisionSpec, also at the top level of an AppDesired.
template <typename IO, typename R>
Status SpecFields(IO& io, R& v) {
  // R is left unconstrained so that an AppDesired can pass through too, its inherited members read
  // and written in the enclosing object. The order of these lines is the order of the keys in the
  // text.
  VN_TRY(io("host", v.host));
  VN_TRY(io("id", v.id));
  VN_TRY(io("name", v.name));
  VN_TRY(io("port", v.port));
  VN_TRY(io("uid", v.uid));
  VN_TRY(io("ssh_keys", v.ssh_keys));
  VN_TRY(io("seed_app_id", v.seed_app_id));
  VN_TRY(io("seed_snapshot_id", v.seed_snapshot_id));
  VN_TRY(io("url", v.url));
  VN_TRY(io("disk_mb", v.disk_mb));
  VN_TRY(io("kind", v.kind));
  VN_TRY(io.Omit("snapshots", v.snapshots));
  VN_TRY(io.Omit("base_uuid", v.base_uuid));
  return Ok();
}

template <typename IO, RecordOf<ProvisionSpec> R>
Status Fields(IO& io, R& v) {
  return SpecFields(io, v);
}

template <typename IO, RecordOf<AppDesired> R>
Status Fields(IO& io, R& v) {
  // The spec comes first, so "memory_mb" follows "kind" directly when the optional spec keys are
  // empty.
  VN_TRY(SpecFields(io, v));
  VN_TRY(io("memory_mb", v.memory_mb));
  VN_TRY(io("cpu_milli", v.cpu_milli));
  VN_TRY(io("powered_off", v.powered_off));
  VN_TRY(io.Omit("in_transit", v.in_transit));
  return Ok();
}

template <typename IO, RecordOf<DesiredState> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("apps", v.apps));
  VN_TRY(io.Omit("proxy_addresses", v.proxy_addresses));
  VN_TRY(io("seq", v.seq));
  return Ok();
}

template <typename IO, RecordOf<SyncState> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("apps", v.apps));
  VN_TRY(io("snapshots", v.snapshots));
  VN_TRY(io("seq", v.seq));
  return Ok();
}

template <typename IO, RecordOf<DeprovisionSpec> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("host", v.host));
  VN_TRY(io("id", v.id));
  VN_TRY(io("name", v.name));
  VN_TRY(io("port", v.port));
  VN_TRY(io("uid", v.uid));
  // Written even when false, so a uid of 0 can be told from one that is not known.
  VN_TRY(io("uid_known", v.uid_known));
  VN_TRY(io("unit", v.unit));
  VN_TRY(io("container", v.container));
  return Ok();
}

template <typename IO, RecordOf<ExecResult> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("output", v.output));
  VN_TRY(io("exit_code", v.exit_code));
  VN_TRY(io("truncated", v.truncated));
  VN_TRY(io("timed_out", v.timed_out));
  return Ok();
}

template <typename IO, RecordOf<State> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("running", v.running));
  VN_TRY(io("app_running", v.app_running));
  VN_TRY(io("app_state", v.app_state));
  VN_TRY(io("memory_mb", v.memory_mb));
  VN_TRY(io("cpu_percent", v.cpu_percent));
  VN_TRY(io("started_at", v.started_at));
  VN_TRY(io("app_started_at", v.app_started_at));
  return Ok();
}

template <typename IO, RecordOf<Heartbeat> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("version", v.version));
  VN_TRY(io("btrfs_capable", v.btrfs_capable));
  VN_TRY(io("stats", v.stats));
  VN_TRY(io("address", v.address));
  VN_TRY(io("ssh_host", v.ssh_host));
  VN_TRY(io("ssh_host_key", v.ssh_host_key));
  return Ok();
}

template <typename IO, RecordOf<ScreenshotSpec> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("name", v.name));
  VN_TRY(io("url", v.url));
  VN_TRY(io.Omit("isolate", v.isolate));
  VN_TRY(io.Omit("allow_cidrs", v.allow_cidrs));
  VN_TRY(io.Omit("cookie_name", v.cookie_name));
  VN_TRY(io.Omit("cookie_value", v.cookie_value));
  VN_TRY(io.Omit("cookie_secure", v.cookie_secure));
  return Ok();
}

template <typename IO, RecordOf<AssistantImage> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("media_type", v.media_type));
  VN_TRY(io("data", v.data));
  return Ok();
}

template <typename IO, RecordOf<AssistantTurnSpec> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("name", v.name));
  VN_TRY(io("prompt", v.prompt));
  VN_TRY(io.Omit("system_prompt", v.system_prompt));
  VN_TRY(io.Omit("images", v.images));
  VN_TRY(io("oauth_token", v.oauth_token));
  return Ok();
}

template <typename IO, RecordOf<AssistantAnswerSpec> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("name", v.name));
  VN_TRY(io.Omit("model", v.model));
  VN_TRY(io.Omit("system", v.system));
  VN_TRY(io("prompt", v.prompt));
  VN_TRY(io("oauth_token", v.oauth_token));
  return Ok();
}

template <typename IO, RecordOf<AssistantEvent> R>
Status Fields(IO& io, R& v) {
  VN_TRY(io("type", v.type));
  VN_TRY(io.Omit("text", v.text));
  VN_TRY(io.Omit("tool", v.tool));
  VN_TRY(io.Omit("input", v.input));
  VN_TRY(io.Omit("output", v.output));
  VN_TRY(io.Omit("is_error", v.is_error));
  VN_TRY(io.Omit("model", v.model));
  VN_TRY(io.Omit("tools", v.tools));
  // Omission depends on whether a usage record is present, not on its counts: one with four zeros
  // is still written.
  VN_TRY(io.Omit("usage", v.usage));
  VN_TRY(io.Omit("result", v.result));
  VN_TRY(io.Omit("error_msg", v.error_msg));
  return Ok();
}

}  // namespace

// PartialMatch is enough because the pattern carries its own "^" and "$", which tie the match to
// the whole name.
bool ValidName(std::string_view name) { return RE2::PartialMatch(name, *kAppName); }

Result<int64_t> DiskBytes(int64_t mb) {
  constexpr int64_t kMiB = 1024 * 1024;
  // The limits are divided instead of mb being multiplied, since signed overflow is undefined. The
  // largest size accepted is 8796093022207, and 8796093022208 is refused. Negative sizes within
  // range pass and give negative byte counts.
  if (mb > std::numeric_limits<int64_t>::max() / kMiB || mb < std::numeric_limits<int64_t>::min() / kMiB) {
    return Detailf(ErrInvalidRequest, "a disk size of {} MB is out of range", mb);
  }
  return mb * kMiB;
}

// Returns a reference without copying: either to this record's own list, valid while that list is,
// or to one shared empty list.
const std::vector<std::string>& ProvisionSpec::Keys() const {
  static const std::vector<std::string> kNone;
  return ssh_keys ? *ssh_keys : kNone;
}

// Each record's field list, named for the walks.
#define VN_API_RECORD(T)                                                       \
  Json ToJSON(const T& v) {                                                    \
    return fields::Encode(v, [](auto& io, auto& r) { return Fields(io, r); }); \
  }                                                                            \
  Status FromJSON(const Json& j, T* out) {                                     \
    return fields::Decode(j, out, [](auto& io, auto& r) { return Fields(io, r); }); \
  }

// A new record needs a line here as well as a Fields overload above and its declarations in the
// header.
VN_API_RECORD(ProvisionSpec)
VN_API_RECORD(AppDesired)
VN_API_RECORD(DesiredState)
VN_API_RECORD(SyncState)
VN_API_RECORD(DeprovisionSpec)
VN_API_RECORD(ExecResult)
VN_API_RECORD(State)
VN_API_RECORD(Heartbeat)
VN_API_RECORD(ScreenshotSpec)
VN_API_RECORD(AssistantImage)
VN_API_RECORD(AssistantTurnSpec)
VN_API_RECORD(AssistantAnswerSpec)
VN_API_RECORD(AssistantEvent)

#undef VN_API_RECORD

Json ToJSON(const AssistantUsage& v) { return store::AssistantUsageToJSON(v); }
Status FromJSON(const Json& j, AssistantUsage* out) {
  return fields::Codec<AssistantUsage>::Get(j, out);
}

}  // namespace vennic::api
