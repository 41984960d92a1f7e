/*
 * Pins down the JSON forms of the protocol records, along with the app-name rule and the shared
 * errors. The encoding tests mostly compare whole texts, so a renamed key, a changed order or a
 * wrongly omitted field fails them. The round trips send filled records through Encode and Decode
 * and compare with the record's own equality, which catches fields lost on the way. The reading
 * tests cover what the writer does not produce: missing, unknown, null and wrongly typed values.
 * Tables carry the repeated cases, and the two sample builders below supply the shared data.
 */
#include "node/api/api.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vennic::api {
namespace {

// The time is the moment spelled out in the id, 2026-12-16 10:15:00 UTC. Being whole seconds, it
// needs no fraction in the text.
store::Snapshot SampleSnapshot() {
  store::Snapshot s;
  s.id = "20261216-101500-manual-0a1b2c";
  s.app_name = "blog";
  s.label = "before upgrade";
  s.created_at = Time::FromUnix(1797416100);
  s.is_auto = false;
  return s;
}

// Every field gets a value other than its default, so a key missing from either direction shows up
// as a difference. Tests that need a special value change their own copy.
ProvisionSpec SampleSpec() {
  ProvisionSpec p;
  p.host = "node-1";
  p.id = "0123456789ab";
  p.name = "blog";
  p.port = 10001;
  p.uid = 1065536;
  p.ssh_keys = std::vector<std::string>{"ssh-ed25519 AAAA one", "ssh-ed25519 BBBB two"};
  p.seed_app_id = "ba9876543210";
  p.seed_snapshot_id = "20261216-101500-auto-abcdef";
  p.url = "https://blog.example.com";
  p.disk_mb = 4096;
  p.kind = "chat";
  p.snapshots = {SampleSnapshot()};
  p.base_uuid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  return p;
}

// A failed decode is reported here and then yields a zero record, so the caller's comparison can
// still run. The check inside matters for zero inputs: there the fallback would equal the expected
// value and hide the failure.
template <typename T>
T RoundTrip(const T& v) {
  auto back = Decode<T>(Encode(v));
  EXPECT_TRUE(back.ok()) << back.error().message();
  return back.ok() ? *back : T{};
}

// ---- Exact texts ----

TEST(EncodeTest, ProvisionSpecAllFields) {
  // Covers the two keys left out when empty, "snapshots" and "base_uuid", in their place at the
  // end of the object.
  ProvisionSpec p = SampleSpec();
  p.snapshots[0].created_at = Time();  // the zero time reads the same in every zone
  EXPECT_EQ(Encode(p),
            R"({"host":"node-1","id":"0123456789ab","name":"blog","port":10001,"uid":1065536,)"
            R"("ssh_keys":["ssh-ed25519 AAAA one","ssh-ed25519 BBBB two"],"seed_app_id":"ba9876543210",)"
            R"("seed_snapshot_id":"20261216-101500-auto-abcdef","url":"https://blog.example.com",)"
            R"("disk_mb":4096,"kind":"chat","snapshots":[{"id":"20261216-101500-manual-0a1b2c",)"
            R"("app_name":"blog","label":"before upgrade","created_at":"0001-01-01T00:00:00Z","auto":false}],)"
            R"("base_uuid":"3f2504e0-4f89-11d3-9a0c-0305e82c3301"})");
}

// The spec's keys must sit beside the limits, with no nested object around them.
TEST(EncodeTest, AppDesiredCarriesItsSpecAtTheTopLevel) {
  AppDesired d;
  d.name = "blog";
  d.port = 10001;
  // Present but empty, so the text has [] where an absent list would give null.
  d.ssh_keys = std::vector<std::string>{};
  d.memory_mb = 512;
  d.cpu_milli = 1500;
  d.powered_off = true;
  EXPECT_EQ(Encode(d),
            R"({"host":"","id":"","name":"blog","port":10001,"uid":0,"ssh_keys":[],"seed_app_id":"",)"
            R"("seed_snapshot_id":"","url":"","disk_mb":0,"kind":"","memory_mb":512,"cpu_milli":1500,)"
            R"("powered_off":true})");
  // The text above ends at "powered_off" because a false in_transit is left out. Setting it must
  // bring the key back.
  d.in_transit = true;
  EXPECT_TRUE(ToJSON(d).contains("in_transit"));
}

// Checks that the stats become a nested object between "btrfs_capable" and "address". The hostname
// appears inside it only because it is set here; the zero heartbeat further down has no such key.
TEST(EncodeTest, HeartbeatWithStats) {
  Heartbeat h;
  h.version = "0.48.1";
  h.btrfs_capable = true;
  h.stats.memory_used_mb = 3930;
  h.stats.memory_total_mb = 7859;
  h.stats.disk_used_mb = 2929;
  h.stats.disk_total_mb = 3906;
  // A half is exact in binary, so the printed number has one obvious form.
  h.stats.load1 = 0.5;
  h.stats.cpu_count = 4;
  h.stats.hostname = "node-1";
  h.address = "10.1.2.3";
  h.ssh_host = "ssh.example.com";
  h.ssh_host_key = "ssh-ed25519 AAAA root@node-1";
  EXPECT_EQ(Encode(h),
            R"({"version":"0.48.1","btrfs_capable":true,"stats":{"memory_used_mb":3930,"memory_total_mb":7859,)"
            R"("disk_used_mb":2929,"disk_total_mb":3906,"load1":0.5,"cpu_count":4,"hostname":"node-1"},)"
            R"("address":"10.1.2.3","ssh_host":"ssh.example.com","ssh_host_key":"ssh-ed25519 AAAA root@node-1"})");
}

// Most of an event's fields are optional in the text, so an init event shrinks to its type and
// model.
TEST(EncodeTest, AssistantEvents) {
  AssistantEvent init;
  init.type = "init";
  init.model = "claude-sonnet";
  EXPECT_EQ(Encode(init), R"({"type":"init","model":"claude-sonnet"})");

  AssistantEvent result;
  result.type = "result";
  result.is_error = true;
  // The counts are input, output, cache write and cache read. The third is 0 and must still be
  // written, because omission applies to the usage record as a whole and not to its counts.
  result.usage = AssistantUsage{10, 20, 0, 5};
  result.result = "done";
  EXPECT_EQ(Encode(result),
            R"({"type":"result","is_error":true,"usage":{"input_tokens":10,"output_tokens":20,)"
            R"("cache_write_tokens":0,"cache_read_tokens":5},"result":"done"})");

  // A usage record that is present is written even when all its counts are 0.
  AssistantEvent zero_usage;
  zero_usage.type = "result";
  zero_usage.usage = AssistantUsage{};
  EXPECT_EQ(Encode(zero_usage),
            R"({"type":"result","usage":{"input_tokens":0,"output_tokens":0,"cache_write_tokens":0,)"
            R"("cache_read_tokens":0}})");
}

// ---- Omitted and null fields ----

// The zero value of every record: omitted-when-empty fields are gone, absent
// lists without that mark are null, everything else is written.
TEST(EncodeTest, ZeroRecords) {
  // The record's name is printed on a failure, since several of the expected texts look much
  // alike.
  struct Case {
    const char* record;
    std::string got;
    const char* want;
  };
  // The screenshot row is the exception to the zero values: it sets name and url to show that
  // everything after them disappears. In the heartbeat row, load1 prints as 0.0 because it is a
  // floating-point number, unlike the integer counts around it.
  const Case cases[] = {
      {"ProvisionSpec", Encode(ProvisionSpec{}),
       R"({"host":"","id":"","name":"","port":0,"uid":0,"ssh_keys":null,"seed_app_id":"",)"
       R"("seed_snapshot_id":"","url":"","disk_mb":0,"kind":""})"},
      {"AppDesired", Encode(AppDesired{}),
       R"({"host":"","id":"","name":"","port":0,"uid":0,"ssh_keys":null,"seed_app_id":"",)"
       R"("seed_snapshot_id":"","url":"","disk_mb":0,"kind":"","memory_mb":0,"cpu_milli":0,"powered_off":false})"},
      {"DesiredState", Encode(DesiredState{}), R"({"apps":null,"seq":0})"},
      {"SyncState", Encode(SyncState{}), R"({"apps":null,"snapshots":null,"seq":0})"},
      {"DeprovisionSpec", Encode(DeprovisionSpec{}),
       R"({"host":"","id":"","name":"","port":0,"uid":0,"uid_known":false,"unit":"","container":""})"},
      {"ExecResult", Encode(ExecResult{}), R"({"output":"","exit_code":0,"truncated":false,"timed_out":false})"},
      {"State", Encode(State{}),
       R"({"running":false,"app_running":false,"app_state":"","memory_mb":0,"cpu_percent":0,)"
       R"("started_at":0,"app_started_at":0})"},
      {"Heartbeat", Encode(Heartbeat{}),
       R"({"version":"","btrfs_capable":false,"stats":{"memory_used_mb":0,"memory_total_mb":0,)"
       R"("disk_used_mb":0,"disk_total_mb":0,"load1":0.0,"cpu_count":0},"address":"","ssh_host":"",)"
       R"("ssh_host_key":""})"},
      {"ScreenshotSpec", Encode(ScreenshotSpec{"blog", "http://127.0.0.1:10001/", false, {}, "", "", false}),
       R"({"name":"blog","url":"http://127.0.0.1:10001/"})"},
      {"AssistantTurnSpec", Encode(AssistantTurnSpec{}), R"({"name":"","prompt":"","oauth_token":""})"},
      {"AssistantAnswerSpec", Encode(AssistantAnswerSpec{}), R"({"name":"","prompt":"","oauth_token":""})"},
      {"AssistantEvent", Encode(AssistantEvent{}), R"({"type":""})"},
      {"AssistantUsage", Encode(AssistantUsage{}),
       R"({"input_tokens":0,"output_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0})"},
      {"AssistantImage", Encode(AssistantImage{}), R"({"media_type":"","data":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.record;
}

// Each omitted-when-empty field, once set, is written under its key; empty
// but present lists without the mark are written as [] rather than null.
TEST(EncodeTest, FieldsWrittenOnceSet) {
  struct Case {
    std::string got;
    const char* want;
  };
  ProvisionSpec spec;
  // Together with the zero records above, this fixes the difference between an absent list, null,
  // and an empty one, [].
  spec.ssh_keys = std::vector<std::string>{};
  spec.base_uuid = "u";
  DesiredState desired;
  desired.apps = std::vector<AppDesired>{};
  desired.proxy_addresses = {"10.0.0.5"};
  SyncState sync;
  sync.apps = std::vector<store::App>{};
  sync.snapshots = std::vector<store::Snapshot>{};
  // These three are filled by position, so reordering fields in the structs changes what each
  // value means here, sometimes without a compile error where neighbours share a type.
  ScreenshotSpec shot{"a", "u", true, {"10.0.0.0/8"}, "sid", "v", true};
  AssistantTurnSpec turn{"a", "p", "s", {{"image/png", "iVBO"}}, "t"};
  AssistantAnswerSpec answer{"a", "m", "s", "p", "t"};
  // The flag, model, usage and result stay unset and must be absent from the text. The tests of
  // init and result events cover those keys.
  AssistantEvent ev;
  ev.type = "tool_result";
  ev.text = "x";
  ev.tool = "mcp__vennic__logs";
  // The input is JSON held as text, so it is written as a quoted string, not as a nested object.
  // Two characters long, it does not count as empty.
  ev.input = "{}";
  ev.output = "ok";
  ev.tools = {"mcp__vennic__logs"};
  ev.error_msg = "e";
  const Case cases[] = {
      {Encode(spec),
       R"({"host":"","id":"","name":"","port":0,"uid":0,"ssh_keys":[],"seed_app_id":"",)"
       R"("seed_snapshot_id":"","url":"","disk_mb":0,"kind":"","base_uuid":"u"})"},
      {Encode(desired), R"({"apps":[],"proxy_addresses":["10.0.0.5"],"seq":0})"},
      {Encode(sync), R"({"apps":[],"snapshots":[],"seq":0})"},
      {Encode(shot),
       R"({"name":"a","url":"u","isolate":true,"allow_cidrs":["10.0.0.0/8"],"cookie_name":"sid",)"
       R"("cookie_value":"v","cookie_secure":true})"},
      {Encode(turn),
       R"({"name":"a","prompt":"p","system_prompt":"s","images":[{"media_type":"image/png","data":"iVBO"}],)"
       R"("oauth_token":"t"})"},
      {Encode(answer), R"({"name":"a","model":"m","system":"s","prompt":"p","oauth_token":"t"})"},
      {Encode(ev),
       R"({"type":"tool_result","text":"x","tool":"mcp__vennic__logs","input":"{}","output":"ok",)"
       R"("tools":["mcp__vennic__logs"],"error_msg":"e"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---- Round trips ----

TEST(RoundTripTest, EveryRecord) {
  // The spec is reused below as the base part of a desired app, so its optional lists are also
  // tested one level deeper.
  ProvisionSpec spec = SampleSpec();
  EXPECT_EQ(RoundTrip(spec), spec);

  AppDesired desired_app;
  // Assigns only the base part of the object. The limits that AppDesired adds are set separately
  // afterwards.
  static_cast<ProvisionSpec&>(desired_app) = spec;
  desired_app.memory_mb = 512;
  desired_app.cpu_milli = 250;
  desired_app.powered_off = true;
  desired_app.in_transit = true;
  EXPECT_EQ(RoundTrip(desired_app), desired_app);

  // The second app is all zero, so a list element with null keys and omitted fields is read back
  // next to a full one.
  DesiredState desired{std::vector<AppDesired>{desired_app, AppDesired{}}, {"10.0.0.5", "2001:db8::1"}, 42};
  EXPECT_EQ(RoundTrip(desired), desired);

  store::App app;
  app.id = "0123456789ab";
  app.name = "blog";
  app.port = 10001;
  app.created_at = Time::FromUnix(1797416100);
  app.kind = "chat";
  SyncState sync{std::vector<store::App>{app}, std::vector<store::Snapshot>{SampleSnapshot()}, 7};
  EXPECT_EQ(RoundTrip(sync), sync);
  // Equality tells an absent list from an empty one, so this fails if null is read back as [].
  EXPECT_EQ(RoundTrip(SyncState{}), SyncState{});

  DeprovisionSpec dep{"node-1", "0123456789ab", "blog", 10001, 1065536, true, "vennic-app@0123456789ab",
                      "vennic-app-0123456789ab"};
  EXPECT_EQ(RoundTrip(dep), dep);

  ExecResult exec{"tail of output\n", 137, true, true};
  EXPECT_EQ(RoundTrip(exec), exec);

  // The last value is in milliseconds and far beyond 32 bits, so a narrowed integer anywhere on
  // the way would change it.
  State st{true, true, "running", 128, 12, 1797416100, 1797416100123};
  EXPECT_EQ(RoundTrip(st), st);

  // The fields not set here travel as empty texts or zeros, or are left out, and must come back
  // the same.
  Heartbeat hb;
  hb.version = "0.48.1 (abc123, built 2026-12-16)";
  hb.btrfs_capable = true;
  hb.stats.memory_total_mb = 7859;
  hb.stats.load1 = 1.25;
  hb.stats.hostname = "node-1";
  hb.address = "::";
  EXPECT_EQ(RoundTrip(hb), hb);

  ScreenshotSpec shot{"blog", "https://blog.example.com/", true, {"10.0.0.0/8", "fd00::/8"}, "sid", "v", true};
  EXPECT_EQ(RoundTrip(shot), shot);

  AssistantTurnSpec turn{"blog", "fix the header", "be brief", {{"image/png", "iVBORw0KGgo="}}, "token"};
  EXPECT_EQ(RoundTrip(turn), turn);

  AssistantAnswerSpec answer{"blog", "claude-haiku", "answer in one line", "what is this?", "token"};
  EXPECT_EQ(RoundTrip(answer), answer);

  // The quotes inside the input must survive escaping. The four counts differ from one another, so
  // two swapped usage keys would be noticed.
  AssistantEvent ev{"result", "t", "tool", "{\"a\":1}", "out", true, "m", {"x", "y"}, AssistantUsage{1, 2, 3, 4},
                    "final", "boom"};
  EXPECT_EQ(RoundTrip(ev), ev);
}

// ---- Reading ----

TEST(DecodeTest, MissingKeysLeaveZeroValuesAndUnknownKeysAreIgnored) {
  // The "memory_mb" inside the unknown "nested" object must not reach the record's own field,
  // which has the same name and stays 0.
  auto st = Decode<State>(R"({"running":true,"colour":"blue","nested":{"memory_mb":9}})");
  ASSERT_TRUE(st.ok()) << st.error().message();
  State want;
  want.running = true;
  EXPECT_EQ(*st, want);

  // A bare null body is accepted as a zero record, not treated as an error.
  auto empty = Decode<ExecResult>("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, ExecResult{});
}

TEST(DecodeTest, AssistantEventUsageNullIsAbsentAndWrongTypesAreRefused) {
  auto e = Decode<AssistantEvent>(R"({"type":"error","error_msg":"sandbox stopped","other":1,"usage":null})");
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(e->error_msg, "sandbox stopped");
  EXPECT_FALSE(e->usage.has_value());
  // A bad value inside the nested usage record fails the whole event; usage is not quietly
  // dropped.
  EXPECT_FALSE(Decode<AssistantEvent>(R"({"type":"result","usage":{"input_tokens":"1"}})").ok());
  // The number 1 is not taken for true.
  EXPECT_FALSE(Decode<AssistantEvent>(R"({"is_error":1})").ok());
}

TEST(DecodeTest, SSHKeysNullOrMissingGiveAnEmptyList) {
  // Both bodies must give the same record: null and a missing key are not told apart on reading.
  for (const char* body : {R"({"name":"blog","ssh_keys":null})", R"({"name":"blog"})"}) {
    auto p = Decode<ProvisionSpec>(body);
    ASSERT_TRUE(p.ok()) << body;
    EXPECT_FALSE(p->ssh_keys.has_value()) << body;
    // With no list stored, Keys() still returns one that can be walked, so callers need no check
    // of their own.
    EXPECT_TRUE(p->Keys().empty()) << body;
  }
  auto p = Decode<ProvisionSpec>(R"({"ssh_keys":[]})");
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->ssh_keys.has_value());
  // Presence survives a read and a write: the empty list goes back out as [] and does not turn
  // into null.
  EXPECT_NE(Encode(*p).find(R"("ssh_keys":[])"), std::string::npos);
}

TEST(DecodeTest, AppDesiredReadsTheSpecAtTheTopLevelOnly) {
  // Neither a "spec" key nor one named after the base type is known to the record, so both are
  // ignored and the outer name and port win.
  auto d = Decode<AppDesired>(
      R"({"name":"blog","port":10001,"memory_mb":256,"spec":{"name":"other","port":10002},)"
      R"("ProvisionSpec":{"name":"other"}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->name, "blog");
  EXPECT_EQ(d->port, 10001);
  EXPECT_EQ(d->memory_mb, 256);

  // With the spec only in a nested object, decoding still succeeds but the app has no name and
  // port 0. Such a body is not reported as an error by the decoder.
  auto nested = Decode<AppDesired>(R"({"spec":{"name":"blog","port":10001},"memory_mb":256})");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->name, "");
  EXPECT_EQ(nested->port, 0);
}

TEST(DecodeTest, Refusals) {
  struct Case {
    const char* what;
    // Decode returns a different Result type for each record. The small adapters below keep only
    // the outcome, so one table can hold cases for several records.
    std::function<Status(std::string_view)> decode;
    const char* body;
    const char* want;
  };
  auto spec = [](std::string_view b) -> Status {
    auto r = Decode<ProvisionSpec>(b);
    return r.ok() ? Ok() : Status(r.error());
  };
  auto desired = [](std::string_view b) -> Status {
    auto r = Decode<DesiredState>(b);
    return r.ok() ? Ok() : Status(r.error());
  };
  auto sync = [](std::string_view b) -> Status {
    auto r = Decode<SyncState>(b);
    return r.ok() ? Ok() : Status(r.error());
  };
  // Errors gain context on the way out. For the bad app, the inner record names "memory_mb", then
  // the outer one puts its own "apps" in front, so the message reads from the outside in.
  const Case cases[] = {
      {"not JSON", spec, "{", "invalid JSON"},
      {"an array", spec, "[]", "json: cannot read array as object"},
      {"a text for a number", spec, R"({"port":"10001"})",
       "json: cannot read string as integer for field \"port\""},
      {"a number in the keys", spec, R"({"ssh_keys":["a",1]})",
       "json: cannot read number as string for field \"ssh_keys\""},
      {"a null app", desired, R"({"apps":[null]})", "json: null entry in the list of field \"apps\""},
      {"apps as an object", desired, R"({"apps":{}})",
       "json: cannot read object as list of objects for field \"apps\""},
      {"a bad app inside", desired, R"({"apps":[{"memory_mb":true}]})",
       "json: field \"apps\": json: cannot read boolean as integer for field \"memory_mb\""},
      {"a null snapshot", sync, R"({"snapshots":[null]})",
       "json: null entry in the list of field \"snapshots\""},
  };
  for (const auto& c : cases) {
    Status s = c.decode(c.body);
    // Stops the test if a body is accepted, because the next line needs an error to read.
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error().message(), c.want) << c.what;
  }
}

// ---- App names ----

TEST(ValidNameTest, Table) {
  // The name is a std::string and not a C string, so that a row can hold a zero byte.
  struct Case {
    std::string name;
    bool valid;
  };
  // The longest name is one first letter, 30 inside and one last: 32 characters pass and 33 do
  // not. "a-" fails because the optional group must end in a letter or digit. The explicit length
  // 3 keeps the zero byte in the row; without it the name would be "ab", which is valid. The "ö"
  // is made of bytes outside a to z.
  const Case cases[] = {
      {"a", true},
      {"a1", true},
      {"a-b", true},
      {"blog-2026", true},
      {std::string(32, 'a'), true},
      {"", false},
      {"1a", false},
      {"a-", false},
      {"-a", false},
      {"A", false},
      {"aB", false},
      {"a_b", false},
      {"a.b", false},
      {std::string(33, 'a'), false},
      {"a\n", false},
      {"blog\n", false},
      {"\nblog", false},
      {std::string("ab\0", 3), false},
      {"blög", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.valid) << '"' << c.name << '"';
}

// ---- Shared errors ----

TEST(SharedErrorsTest, TextsAndIdentityThroughWrapping) {
  struct Case {
    // A reference, so the row refers to the shared error itself and its address can be compared
    // below.
    const Error& err;
    const char* text;
  };
  const Case cases[] = {
      {ErrInvalidRequest, "invalid request"},
      {ErrAppExists, "app or user already exists"},
      {ErrPoweredOff, "app is powered off; power it on first"},
      {ErrLimitReached, "limit reached"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message(), c.text);
    // Builds two layers, a detail and then the context of a caller, as a refusal would gather on
    // its way up. Identity must hold through both.
    Error refused = Wrapf(Detailf(c.err, "a unix account named {} already exists", "\"blog\""), "provision blog");
    EXPECT_TRUE(refused.Is(c.err)) << c.text;
    for (const auto& other : cases) {
      // Rows are told apart by address. The wrapped error must match its own shared error and none
      // of the others.
      if (&other.err != &c.err) {
        EXPECT_FALSE(refused.Is(other.err)) << c.text << " vs " << other.text;
      }
    }
    // Same text, another identity.
    EXPECT_FALSE(Error::New(c.text).Is(c.err));
  }
}

}  // namespace
}  // namespace vennic::api
