/*
 * Checks the node RPC router from the outside: a request goes in, a strict mock of the agent
 * records which operation was called with which arguments, and the answer's status, headers and
 * body are compared as text. Most requests travel through the harness over a stream; the body-size
 * test calls the handler directly with a reader of its own, and other tests call the codecs, the
 * error-code lookup and the route tables without any request. An expectation must be set before
 * its request is sent, because a strict mock fails on a call nobody announced. That is also how a
 * refused request is shown not to have reached the agent.
 */
#include "node/link/router.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cluster/testing/peer.h"
#include "node/api/testing/mock.h"
#include "base/json_read.h"
#include "node/link/testing/harness.h"
#include "node/link/internal.h"
#include "store/errors.h"

namespace vennic::link {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::Field;
using ::testing::Optional;
using ::testing::Return;
using ::testing::StrictMock;
using api::MockNodeAgent;
using testing::Harness;

using namespace std::chrono_literals;

// Everything except the id is fixed, so a second call with the same id encodes to the same JSON.
// The tables rely on this: one call gives the mock's return value and another gives the expected
// text.
store::Snapshot Snap(std::string id) {
  store::Snapshot s;
  s.id = std::move(id);
  s.app_name = "app1";
  s.label = "before";
  s.created_at = Time::FromUnix(1700000000);
  return s;
}

// One row of the route table: what to send, what the agent should see and what should come back.
struct Case {
  // Joined to "/v1/" when the request is sent, so it carries no leading slash.
  std::string route;
  std::string body;
  // Sets the row's expectation on the mock. An empty function means the router must answer without
  // calling the agent.
  std::function<void(MockNodeAgent&)> expect;
  // Left empty, it asks only for a bad-request answer without a code, for rows whose exact parser
  // message is not pinned.
  std::string want;  // the answer's JSON line, without its newline
};

// Builds a response that has a single key. The key is pasted in unescaped, so it must hold nothing
// that JSON would need to escape; the value comes from its record's own codec.
std::string Wrap(const std::string& key, const Json& j) { return "{\"" + key + "\":" + DumpJSON(j) + "}"; }

class RouterTest : public ::testing::Test {
 protected:
  // Strict, so that a call without an expectation fails the test instead of returning a default
  // value.
  StrictMock<MockNodeAgent> agent_;
};

// Runs the JSON routes through one harness, row by row. Several routes appear more than once, to
// cover a success as well as a refusal, an empty result or an undecodable body.
TEST_F(RouterTest, EachRouteCallsItsOperationAndAnswersItsRecord) {
  api::ExecResult exec{"out\n", 3, false, true};
  homefs::Listing listing{"docs", {{"docs/a.txt", "file", 5, {}, ""}}, false};
  homefs::FileInfo info{"a.txt", "file", 5, {}, "text/plain"};
  api::State state;
  state.running = true;
  state.memory_mb = 64;
  api::Heartbeat hb;
  hb.version = "0.48.1";
  hb.btrfs_capable = true;

  // The rows share one rule: a field that is empty or false is left out, so an empty status or a
  // false "fileexists" answers "{}". In the refused disk size, 8796093022208 MB is 2^43, and times
  // 2^20 bytes that makes 2^63, one more than a signed 64-bit integer can hold.
  const std::vector<Case> cases = {
      {"sync", R"({"seq":3,"apps":[]})",
       [](auto& a) { EXPECT_CALL(a, Sync(Field(&api::SyncState::seq, 3))).WillOnce(Return(Ok())); },
       R"({"ok":true})"},
      {"reconcile", R"({"seq":2,"proxy_addresses":["10.0.0.1"]})",
       [](auto& a) {
         // A decodable body arrives as a filled optional. The names the agent returns do not
         // appear in the answer, which is a plain ok.
         EXPECT_CALL(a, Reconcile(Optional(Field(&api::DesiredState::seq, 2))))
             .WillOnce(Return(std::vector<std::string>{"leftover"}));
       },
       R"({"ok":true})"},
      {"reconcile", "not json",
       [](auto& a) {
         // Unlike the other JSON routes, reconcile does not refuse a body it cannot decode: the
         // agent is still called, with no desired state.
         EXPECT_CALL(a, Reconcile(Eq(std::nullopt))).WillOnce(Return(std::vector<std::string>{}));
       },
       R"({"ok":true})"},
      {"provision", R"({"name":"app1","port":10001})",
       [](auto& a) {
         // Detail puts the shared error's text first and the detail after it, whereas Wrap puts
         // the context in front. The code is found in both forms.
         EXPECT_CALL(a, Provision(Field(&api::ProvisionSpec::port, 10001)))
             .WillOnce(Return(Error::Detail(api::ErrAppExists, "a unix account named \"app1\" already exists")));
       },
       R"({"err":"app or user already exists: a unix account named \"app1\" already exists","err_code":"app_exists"})"},
      {"deprovision", R"({"name":"app1","uid_known":true})",
       [](auto& a) { EXPECT_CALL(a, Deprovision(Field(&api::DeprovisionSpec::uid_known, true))); },
       R"({"ok":true})"},
      {"ensure", R"({"name":"app1"})",
       [](auto& a) { EXPECT_CALL(a, Ensure("app1")).WillOnce(Return(std::string("created"))); },
       R"({"output":"created"})"},
      {"up", R"({"name":"app1"})", [](auto& a) { EXPECT_CALL(a, Up("app1")).WillOnce(Return(std::string("up"))); },
       R"({"output":"up"})"},
      {"poweron", R"({"name":"app1"})",
       [](auto& a) { EXPECT_CALL(a, PowerOn("app1")).WillOnce(Return(std::string("on"))); }, R"({"output":"on"})"},
      {"status", R"({"name":"app1"})",
       [](auto& a) { EXPECT_CALL(a, Status("app1")).WillOnce(Return(std::string())); }, "{}"},
      {"down", R"({"name":"app1"})", [](auto& a) { EXPECT_CALL(a, Down("app1")).WillOnce(Return(Ok())); },
       R"({"ok":true})"},
      {"release-chat-runtime", R"({"name":"chat1"})",
       [](auto& a) { EXPECT_CALL(a, ReleaseChatRuntime("chat1")).WillOnce(Return(Ok())); }, R"({"ok":true})"},
      {"prepare-serving", R"({"name":"app1"})",
       [](auto& a) { EXPECT_CALL(a, PrepareServing("app1")).WillOnce(Return(Ok())); }, R"({"ok":true})"},
      {"restart", R"({"name":"app1"})",
       [](auto& a) {
         // Here the context comes first in the message, and "err_code" still names the shared
         // error underneath.
         EXPECT_CALL(a, Restart("app1")).WillOnce(Return(Error::Wrap(api::ErrPoweredOff, "restart app1")));
       },
       R"({"err":"restart app1: app is powered off; power it on first","err_code":"powered_off"})"},
      {"startapp", R"({"name":"app1"})", [](auto& a) { EXPECT_CALL(a, StartApp("app1")).WillOnce(Return(Ok())); },
       R"({"ok":true})"},
      {"stopapp", R"({"name":"app1"})", [](auto& a) { EXPECT_CALL(a, StopApp("app1")).WillOnce(Return(Ok())); },
       R"({"ok":true})"},
      {"restartapp", R"({"name":"app1"})",
       [](auto& a) { EXPECT_CALL(a, RestartApp("app1")).WillOnce(Return(Ok())); }, R"({"ok":true})"},
      {"logs", R"({"name":"app1","lines":5})",
       [](auto& a) { EXPECT_CALL(a, Logs("app1", 5)).WillOnce(Return(std::string("l1\nl2\n"))); },
       R"({"output":"l1\nl2\n"})"},
      {"logs", R"({"name":"app1","lines":"5"})", [](auto&) {},
       R"({"err":"bad request: json: cannot read string as integer for field \"lines\""})"},
      {"exec", R"({"name":"app1","command":"ls -l","timeout_sec":3})",
       [&](auto& a) { EXPECT_CALL(a, Exec(_, "app1", "ls -l", Duration(3s))).WillOnce(Return(exec)); },
       Wrap("exec", api::ToJSON(exec))},
      {"exec", R"({"name":"app1","command":"true"})",
       [&](auto& a) { EXPECT_CALL(a, Exec(_, "app1", "true", Duration(0))).WillOnce(Return(api::ExecResult{})); },
       Wrap("exec", api::ToJSON(api::ExecResult{}))},
      {"listfiles", R"({"name":"app1","path":"docs"})",
       [&](auto& a) { EXPECT_CALL(a, ListFiles("app1", "docs")).WillOnce(Return(listing)); },
       Wrap("listing", homefs::ToJSON(listing))},
      {"deletefile", R"({"name":"app1","path":"a.txt"})",
       [](auto& a) { EXPECT_CALL(a, DeleteFile("app1", "a.txt")).WillOnce(Return(Ok())); }, R"({"ok":true})"},
      {"makedir", R"({"name":"app1","path":"../x"})",
       [](auto& a) {
         // The path reaches the agent exactly as it was sent. The refusal in this row comes from
         // the agent, and the router only encodes it.
         EXPECT_CALL(a, MakeDir("app1", "../x"))
             .WillOnce(Return(Error::Detail(api::ErrInvalidRequest, "path leaves the home")));
       },
       R"({"err":"invalid request: path leaves the home","err_code":"invalid"})"},
      {"movefile", R"({"name":"app1","path":"a","to":"b"})",
       [](auto& a) { EXPECT_CALL(a, MoveFile("app1", "a", "b")).WillOnce(Return(Ok())); }, R"({"ok":true})"},
      {"statfile", R"({"name":"app1","path":"a.txt"})",
       [&](auto& a) { EXPECT_CALL(a, StatFile("app1", "a.txt")).WillOnce(Return(info)); },
       Wrap("stat", homefs::ToJSON(info))},
      {"statfile", R"({"name":"app1","path":"gone"})",
       [&](auto& a) {
         // No shared vennic error is involved: the ENOENT of the system error inside the wrapping
         // is enough to give "file_notfound".
         EXPECT_CALL(a, StatFile("app1", "gone"))
             .WillOnce(Return(Error::Wrap(Error::Sys("lstat gone", ENOENT), "stat file")));
       },
       R"({"err":"stat file: lstat gone: no such file or directory","err_code":"file_notfound"})"},
      {"fileexists", R"({"name":"app1","path":"a"})",
       [](auto& a) { EXPECT_CALL(a, FileExists("app1", "a")).WillOnce(Return(false)); }, "{}"},
      {"fileexists", R"({"name":"app1","path":"b"})",
       [](auto& a) { EXPECT_CALL(a, FileExists("app1", "b")).WillOnce(Return(true)); }, R"({"ok":true})"},
      {"appbaseuuid", R"({"name":"app1","id":"0123456789ab"})",
       [](auto& a) {
         EXPECT_CALL(a, AppBaseUUID("app1", "0123456789ab")).WillOnce(Return(std::string("u-1")));
       },
       R"({"output":"u-1"})"},
      {"baseexists", R"({"uuid":"u-1"})", [](auto& a) { EXPECT_CALL(a, BaseExists("u-1")).WillOnce(Return(true)); },
       R"({"ok":true})"},
      {"subvolexists", R"({"name":"app1","id":"0123456789ab"})",
       [](auto& a) {
         // An error that wraps no shared error gives "err" alone; the "err_code" key is left out,
         // not sent empty.
         EXPECT_CALL(a, AppSubvolumeExists("app1", "0123456789ab")).WillOnce(Return(Error::New("btrfs broke")));
       },
       R"({"err":"btrfs broke"})"},
      {"setkeys", R"({"name":"app1","app_keys":["k1"],"profile_keys":["k2","k3"]})",
       [](auto& a) {
         EXPECT_CALL(a, SetKeys("app1", ElementsAre("k1"), ElementsAre("k2", "k3"))).WillOnce(Return(Ok()));
       },
       R"({"ok":true})"},
      {"rename", R"({"name":"old","to":"new","id":"0123456789ab"})",
       [](auto& a) { EXPECT_CALL(a, Rename("old", "new", "0123456789ab")).WillOnce(Return(Ok())); },
       R"({"ok":true})"},
      {"setmemorylimit", R"({"name":"app1","memory_mb":512})",
       [](auto& a) { EXPECT_CALL(a, SetMemoryLimit("app1", 512)); }, R"({"ok":true})"},
      {"setdisklimit", R"({"name":"app1","disk_mb":4096})", [](auto& a) { EXPECT_CALL(a, SetDiskLimit("app1", 4096)); },
       R"({"ok":true})"},
      // Its bytes do not fit: refused, nothing recorded.
      {"setdisklimit", R"({"name":"app1","disk_mb":8796093022208})", [](auto&) {},
       R"({"err":"invalid request: a disk size of 8796093022208 MB is out of range","err_code":"invalid"})"},
      {"setcpulimit", R"({"name":"app1","cpu_milli":1500})",
       [](auto& a) { EXPECT_CALL(a, SetCPULimit("app1", 1500)); }, R"({"ok":true})"},
      {"snapshot", R"({"name":"app1","label":"before","auto":true})",
       [](auto& a) { EXPECT_CALL(a, TakeSnapshot("app1", "before", true)).WillOnce(Return(Snap("s1"))); },
       Wrap("snapshot", store::SnapshotToJSON(Snap("s1")))},
      {"snapshots", "{}",
       [](auto& a) { EXPECT_CALL(a, Snapshots()).WillOnce(Return(std::vector<store::Snapshot>{})); }, "{}"},
      {"snapshots", "{}",
       [](auto& a) { EXPECT_CALL(a, Snapshots()).WillOnce(Return(std::vector<store::Snapshot>{Snap("s2")})); },
       Wrap("snapshots", Json::array({store::SnapshotToJSON(Snap("s2"))}))},
      {"deletesnapshot", R"({"name":"app1","id":"s1"})",
       [](auto& a) {
         EXPECT_CALL(a, DeleteSnapshot("app1", "s1"))
             .WillOnce(Return(Error::Wrap(store::ErrSnapshotNotFound, "delete s1")));
       },
       R"({"err":"delete s1: snapshot not found","err_code":"snap_notfound"})"},
      {"rollback", R"({"name":"app1","id":"s1"})",
       [](auto& a) { EXPECT_CALL(a, Rollback("app1", "s1")).WillOnce(Return(Ok())); }, R"({"ok":true})"},
      {"states", R"({"names":["app1"],"max_age_ms":1500})",
       [&](auto& a) {
         // The age is counted in milliseconds, so 1500 arrives as 1.5 seconds, while exec's
         // "timeout_sec" is counted in whole seconds. An absent value arrives as a zero duration
         // in both.
         EXPECT_CALL(a, States(ElementsAre("app1"), Duration(1500ms)))
             .WillOnce(Return(std::map<std::string, api::State>{{"app1", state}}));
       },
       Wrap("states", Json::object({{"app1", api::ToJSON(state)}}))},
      {"states", "{}",
       [](auto& a) { EXPECT_CALL(a, States(_, Duration(0))).WillOnce(Return(std::map<std::string, api::State>{})); },
       "{}"},
      {"heartbeat", R"({"unknown":[1,2]})", [&](auto& a) { EXPECT_CALL(a, Heartbeat()).WillOnce(Return(hb)); },
       Wrap("heartbeat", api::ToJSON(hb))},
      {"heartbeat", "", [](auto&) {},
       R"({"err":"bad request: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"})"},
      {"assistant-answer", R"({"name":"app1","prompt":"why?"})",
       [](auto& a) {
         // The router spreads the agent's single result over two keys, "answer" and "usage".
         // Inside the usage record a zero is still written, as "cache_write_tokens":0 shows,
         // although the response record leaves out its own empty keys.
         EXPECT_CALL(a, AnswerAssistant(_, Field(&api::AssistantAnswerSpec::prompt, "why?")))
             .WillOnce(Return(api::AssistantAnswer{"because", api::AssistantUsage{10, 20, 0, 5}}));
       },
       R"({"answer":"because","usage":{"input_tokens":10,"output_tokens":20,"cache_write_tokens":0,"cache_read_tokens":5}})"},
      {"assistant-answer", "[1]", [](auto&) {}, ""},  // checked by prefix below
      {"system-logs", R"({"lines":10})", [](auto&) {}, R"({"err":"this node does not support system logs"})"},
  };

  Harness h(agent_);
  // The expectations are verified and cleared at the end of each turn. A call that was not made is
  // therefore reported under its own row's trace, and nothing carries over to a later row for the
  // same route.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + c.body);
    c.expect(agent_);
    auto a = h.Do("POST", "/v1/" + c.route, c.body);
    // Holds for the failing rows too: on a JSON route the failure is told by the body, not by the
    // status.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    ASSERT_TRUE(a.body.ends_with("\n"));
    if (c.want.empty()) {
      EXPECT_TRUE(a.body.starts_with(R"({"err":"bad request: )")) << a.body;
      // A body that cannot be decoded is not one of the shared errors, so control gets a message
      // and no code.
      EXPECT_EQ(a.body.find("err_code"), std::string::npos);
    } else {
      EXPECT_EQ(a.body, c.want + "\n");
    }
    ::testing::Mock::VerifyAndClearExpectations(&agent_);
  }
}

// An agent that can also read the node's journal.
class LoggingAgent : public MockNodeAgent, public api::SystemLogReader {
 public:
  // Receives the request's "lines" value.
  MOCK_METHOD(Result<std::string>, SystemLogs, (int64_t), (override));
};

// The counterpart of the "system-logs" row in the route table. There the mock lacks the reader
// interface and the route answers that it is unsupported; here the same route finds the interface
// on the agent it was given.
TEST(SystemLogs, UsedWhenTheAgentOffersThem) {
  StrictMock<LoggingAgent> agent;
  EXPECT_CALL(agent, SystemLogs(20)).WillOnce(Return(std::string("journal\n")));
  Harness h(agent);
  EXPECT_EQ(h.Do("POST", "/v1/system-logs", R"({"lines":20})").body, "{\"output\":\"journal\\n\"}\n");
}

// None of these requests may reach the agent, and no expectation is set, so the strict mock would
// report one that did.
TEST_F(RouterTest, UnknownPathsAndMethodsGetTheDefaultAnswers) {
  Harness h(agent_);
  // The path is known and only the method is wrong, so the answer is 405 with the allowed method,
  // not 404.
  auto get = h.Do("GET", "/v1/heartbeat", "");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.Header("Allow"), "POST");
  EXPECT_EQ(h.Do("POST", "/v1/nothing-here", "{}").status, 404);
  // A route matches its whole path; a further segment makes it unknown.
  EXPECT_EQ(h.Do("POST", "/v1/heartbeat/extra", "{}").status, 404);
  // The 405 shows that the path with an app name was recognised. With an empty name, as in the
  // next request, the path matches nothing and gives 404.
  EXPECT_EQ(h.Do("POST", "/v1/terminal/app1", "").status, 405);
  EXPECT_EQ(h.Do("GET", "/v1/terminal/", "").status, 404);
  auto put = h.Do("DELETE", "/v1/file", "");
  EXPECT_EQ(put.status, 405);
  // The header is compared as one string, so the order of the two methods counts as well.
  EXPECT_EQ(put.Header("Allow"), "PUT, GET");
}

// Covers a shared error on its own, with a detail, wrapped once or twice, and held as the cause of
// another error. The last two rows give no code: EACCES shows that a system error as such is not
// enough, only a missing file is.
TEST(ErrCode, FollowsTheSharedErrorAtAnyDepth) {
  struct {
    Error err;
    std::string code;
  } cases[] = {
      {Error::Wrap(Error::Wrap(store::ErrAppNotFound, "load app"), "deploy app1"), "app_notfound"},
      {Error::Detail(api::ErrPoweredOff, "app1"), "powered_off"},
      {store::ErrSnapshotNotFound, "snap_notfound"},
      {Error::Wrap(api::ErrAppExists, "provision"), "app_exists"},
      {Error::Wrap(Error::WithCause("read failed: x", Error::Sys("open log/app.log", ENOENT)), "logs"),
       "file_notfound"},
      {Error::Detail(api::ErrInvalidRequest, "bad path"), "invalid"},
      {api::ErrLimitReached, "limit"},
      {Error::Sys("open x", EACCES), ""},
      {Error::New("something else"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrCode(c.err), c.code) << c.err.message();
    // The message is passed on unchanged, with its whole chain of context.
    EXPECT_EQ(ErrString(c.err), c.err.message());
  }
  // No error is a valid input for both functions and gives empty strings, which the response codec
  // then leaves out.
  EXPECT_EQ(ErrCode(std::nullopt), "");
  EXPECT_EQ(ErrString(std::nullopt), "");
}

// Feeds the decoder a record with each key set, most of them to a different value, so that two
// fields swapped in the decoder would show.
TEST(RpcReq, DecodesEveryKeyAndRefusesWrongTypes) {
  auto j = Json::parse(R"({"name":"a","path":"p","to":"t","command":"c","label":"l","id":"i","uuid":"u",
    "lines":1,"max":2,"timeout_sec":3,"memory_mb":4,"cpu_milli":5,"disk_mb":6,"auto":true,
    "app_keys":["k"],"profile_keys":["q"],"names":["n"],"max_age_ms":7})");
  RpcReq r;
  ASSERT_TRUE(FromJSON(j, &r).ok());
  EXPECT_EQ(r.to, "t");
  EXPECT_EQ(r.uuid, "u");
  EXPECT_EQ(r.max, 2);
  EXPECT_EQ(r.disk_mb, 6);
  // The one key whose name differs from its field: JSON "auto" fills this member.
  EXPECT_TRUE(r.automatic);
  EXPECT_EQ(r.names, std::vector<std::string>{"n"});
  EXPECT_EQ(r.max_age_ms, 7);
  // A string is not taken for a boolean, even one that reads like yes.
  EXPECT_FALSE(FromJSON(Json::parse(R"({"auto":"yes"})"), &r).ok());
  // The top level must be an object, with null as the one exception tested here: it decodes like a
  // record without keys.
  EXPECT_FALSE(FromJSON(Json::parse("[]"), &r).ok());
  EXPECT_TRUE(FromJSON(Json(nullptr), &r).ok());
}

// Every key of a response, each in its place and written by its record's
// own codec; the empty response is {}.
TEST(RpcResp, EveryKeyInOrder) {
  EXPECT_EQ(DumpJSON(ToJSON(RpcResp{})), "{}");
  RpcResp r;
  r.output = "o";
  r.ok = true;
  r.cmd = "c";
  r.args = {"a"};
  r.paths = {"p"};
  r.exec = api::ExecResult{"out", 3, true, false};
  r.snapshot = Snap("s1");
  r.snapshots = {Snap("s2"), Snap("s3")};
  api::State running;
  running.running = true;
  // Given as b then a on purpose: the map sorts its keys, so the expected JSON below lists a
  // first.
  r.states = {{"b", api::State{}}, {"a", running}};
  // A default record in a filled optional still writes its key. Only an optional without a value
  // leaves the key out.
  r.heartbeat = api::Heartbeat{};
  r.listing = homefs::Listing{};
  r.stat = homefs::FileInfo{};
  r.answer = "yes";
  r.usage = api::AssistantUsage{1, 2, 3, 4};
  r.err = "e";
  r.err_code = "powered_off";
  const Json want = {{"output", "o"},
                     {"ok", true},
                     {"cmd", "c"},
                     {"args", {"a"}},
                     {"paths", {"p"}},
                     {"exec", api::ToJSON(*r.exec)},
                     {"snapshot", store::SnapshotToJSON(*r.snapshot)},
                     {"snapshots", Json::array({store::SnapshotToJSON(r.snapshots[0]),
                                                store::SnapshotToJSON(r.snapshots[1])})},
                     {"states", Json::object({{"a", api::ToJSON(r.states["a"])},
                                              {"b", api::ToJSON(r.states["b"])}})},
                     {"heartbeat", api::ToJSON(*r.heartbeat)},
                     {"listing", homefs::ToJSON(*r.listing)},
                     {"stat", homefs::ToJSON(*r.stat)},
                     {"answer", "yes"},
                     {"usage", api::ToJSON(*r.usage)},
                     {"err", "e"},
                     {"err_code", "powered_off"}};
  // Compares the dumped text and not the values, so a key in the wrong place fails the test.
  EXPECT_EQ(DumpJSON(ToJSON(r)), DumpJSON(want));
}

// Both values fit the JSON integer but not the duration built from them. They must stop at the
// nearest end of the range; a wrapped product could turn a huge limit into a tiny or negative one.
TEST_F(RouterTest, HugeTimeLimitsSaturateInsteadOfOverflowing) {
  // 9223372036854775807 seconds becomes the longest duration there is.
  EXPECT_CALL(agent_, Exec(_, "app1", "x", Duration::max())).WillOnce(Return(api::ExecResult{}));
  // The negative age goes to the other end of the range, the smallest duration.
  EXPECT_CALL(agent_, States(_, Duration::min())).WillOnce(Return(std::map<std::string, api::State>{}));
  Harness h(agent_);
  EXPECT_EQ(h.Do("POST", "/v1/exec", R"({"name":"app1","command":"x","timeout_sec":9223372036854775807})").status,
            200);
  EXPECT_EQ(h.Do("POST", "/v1/states", R"({"max_age_ms":-9223372036854775807})").status, 200);
}

// Control gives an exec up by closing its stream (it has no reset): the
// exec's context ends, so the command stops waiting or is ended.
TEST_F(RouterTest, ClosingAnExecsStreamEndsItsContext) {
  // Declared before the harness, so it is destroyed after it and a handler still running can use
  // it.
  std::promise<bool> ended;
  EXPECT_CALL(agent_, Exec(_, "app1", "sleep 40", _))
      .WillOnce([&](const Context& ctx, const std::string&, const std::string&, Duration) {
        // Blocks the exec as a long command would. The result is true when the context ends first
        // and false when the 20 seconds run out.
        ended.set_value(ctx.WaitUntil(Context::Clock::now() + 20s));  // generous: only a hang fails it
        return Result<api::ExecResult>(api::ExecResult{});
      });
  Harness h(agent_);
  // The request is written by hand on an open stream, because the test has to close that stream
  // while the exec is still running.
  auto s = h.Open();
  const std::string body = R"({"name":"app1","command":"sleep 40"})";
  // The length must match the body exactly: were it larger, the server would go on waiting for
  // bytes and the exec would not start.
  ASSERT_TRUE(s->WriteString("POST /v1/exec HTTP/1.1\r\nHost: node\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body)
                  .ok());
  s->Close();
  auto f = ended.get_future();
  // Waits longer than the 20 seconds the handler allows itself. A context that does not end
  // therefore shows as false in the next check, and a timeout here means that the handler did not
  // run to that point.
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST_F(RouterTest, OnlyTheFirstJSONValueOfTheBodyIsRead) {
  // One call for each of the five bodies below, and each with "app1": the body that carries a
  // second object must not lead to a call for "other".
  EXPECT_CALL(agent_, Down("app1")).Times(5).WillRepeatedly(Return(Ok()));
  Harness h(agent_);
  // What follows the first value may be text, another object, a stray bracket or a byte that is
  // not valid UTF-8; none of it turns the request into a bad one.
  for (std::string body : {R"({"name":"app1"} trailing garbage)", R"({"name":"app1"}   \r\n\t)",
                           R"({"name":"app1"}{"name":"other"})", R"({"name":"app1"}])", "{\"name\":\"app1\"}\xff"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(h.Do("POST", "/v1/down", body).body, "{\"ok\":true}\n");
  }
}

// A request body made as it is read: head, then n filler bytes, then tail.
// Counts what the router took of it.
class MadeBody : public cluster::Reader {
 public:
  MadeBody(std::string head, uint64_t n, char filler, std::string tail)
      : head_(std::move(head)), n_(n), filler_(filler), tail_(std::move(tail)) {}
  // Fills the buffer as far as the content reaches and returns 0 once it is used up. With head
  // "{}" and n = 5, positions 0 and 1 come from the head, 2 to 6 are filler, and the tail starts
  // at 7.
  Result<size_t> Read(std::span<char> buf) override {
    size_t k = 0;
    while (k < buf.size()) {
      // The position in the whole body, counted across calls, so a read may stop and resume in the
      // middle of any of the three parts.
      uint64_t pos = taken_ + k;
      if (pos < head_.size()) {
        buf[k] = head_[pos];
      } else if (pos < head_.size() + n_) {
        buf[k] = filler_;
      } else if (pos < head_.size() + n_ + tail_.size()) {
        // The subtraction is safe from wrapping, because the branches above have already dealt
        // with positions before the tail.
        buf[k] = tail_[pos - head_.size() - n_];
      } else {
        break;
      }
      ++k;
    }
    taken_ += k;
    return k;
  }
  uint64_t taken() const { return taken_; }

 private:
  std::string head_;
  // Only a count, so a body of 128 MiB costs no memory and would show in the taken count if the
  // router read it all.
  uint64_t n_;
  char filler_;
  std::string tail_;
  uint64_t taken_ = 0;
};

// Two limits are checked together: the answer the router gives, and how many bytes it took from
// the body to reach it. The second is what keeps a huge body from being read for nothing.
TEST_F(RouterTest, AJSONBodyIsReadOnlyAsFarAsItsFirstValueAndUpToTheCap) {
  api::Heartbeat hb;
  hb.version = "0.48.1";
  const std::string beat = Wrap("heartbeat", api::ToJSON(hb)) + "\n";
  // Built from the router's own constant, so the expected message follows a change of the cap.
  const std::string too_large =
      R"({"err":"bad request: request body is larger than )" + std::to_string(internal::kMaxJSONBody) + R"( bytes"})" "\n";
  const uint64_t kCap = internal::kMaxJSONBody;
  // The name's filler makes the first value exactly the cap, one byte more,
  // or a small one followed by far more junk than the cap.
  struct {
    std::string head;
    // The number of filler bytes between head and tail. The name rows have a head of 9 bytes and a
    // tail of 2, so kCap - 11 gives a body of exactly the cap and kCap - 10 one byte more.
    uint64_t filler;
    std::string tail;
    // Compared as a prefix, since the row that ends inside its value leaves the parser's wording
    // open.
    std::string want;
    // The most the router may take. For small values followed by junk it is 64 KiB out of 128 MiB;
    // for oversized values it is the cap itself, so the refusal must come without a byte beyond
    // it.
    uint64_t most_taken;
  } cases[] = {
      {"{}", uint64_t{128} << 20, "", beat, 64 * 1024},
      {"{} ", uint64_t{128} << 20, "", beat, 64 * 1024},
      {R"({"name":")", kCap - 11, R"("})", beat, kCap},
      {R"({"name":")", kCap - 10, R"("})", too_large, kCap},
      {R"({"name":")", uint64_t{128} << 20, R"("})", too_large, kCap},
      {"[", kCap, "]", too_large, kCap},
      {R"({"name":")", 100, R"(")", R"({"err":"bad request: )", 200},  // ends inside the value
  };
  // Called directly and not through the harness, so that the router reads from the counting body
  // itself.
  auto handler = RPCHandler(agent_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head + " " + std::to_string(c.filler));
    // Only rows that expect the heartbeat may reach the agent; for the refused ones the strict
    // mock stays without an expectation.
    if (c.want == beat) EXPECT_CALL(agent_, Heartbeat()).WillOnce(Return(hb));
    // The "[" row needs blanks, which are legal inside an array and keep the value open up to the
    // cap. The letter a would be a syntax error there and end the reading early.
    MadeBody body(c.head, c.filler, c.head == "[" ? ' ' : 'a', c.tail);
    cluster::Request req;
    req.method = "POST";
    req.path = req.target = "/v1/heartbeat";
    req.body = &body;
    cluster::testing::Recorder w;
    handler(req, w);
    EXPECT_EQ(w.status, 200);
    EXPECT_TRUE(w.body.starts_with(c.want)) << w.body.substr(0, 300);
    EXPECT_LE(body.taken(), c.most_taken);
    ::testing::Mock::VerifyAndClearExpectations(&agent_);
  }
}

TEST_F(RouterTest, NestingPastTheLimitIsABadRequest) {
  // Nests exactly n levels. Placed inside a request object it makes n + 1, so kMaxJSONDepth - 1 is
  // the deepest that still passes and kMaxJSONDepth is one too many.
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // Each level has a second key after the nested value, so the parser has to come back to every
  // object and continue it, which plain nested arrays do not ask of it.
  auto objects = [](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += R"({"a":)";
    s += "0";
    for (size_t i = 0; i < n; ++i) s += R"(,"b":2})";
    return s;
  };
  const std::string refused = R"({"err":"bad request: JSON nested deeper than 512 levels"})" "\n";
  // The depth counts even below a key that no field uses, such as "x". For 100000 arrays under
  // "name" the depth is reported, not the wrong type of the field.
  struct {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"name":"app1","x":)" + arrays(kMaxJSONDepth - 1) + "}", true},
      {R"({"name":"app1","x":)" + objects(kMaxJSONDepth - 1) + "}", true},
      {R"({"name":"app1","x":)" + arrays(kMaxJSONDepth) + "}", false},
      {R"({"name":"app1","x":)" + objects(kMaxJSONDepth) + "}", false},
      {R"({"name":)" + arrays(100000) + R"(,"b":0})", false},
      {objects(8000), false},
  };
  Harness h(agent_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    // Only the accepted bodies lead to the operation; a refused one must not power anything down.
    if (c.ok) EXPECT_CALL(agent_, Down("app1")).WillOnce(Return(Ok()));
    EXPECT_EQ(h.Do("POST", "/v1/down", c.body).body, c.ok ? "{\"ok\":true}\n" : refused);
    ::testing::Mock::VerifyAndClearExpectations(&agent_);
  }
  // A streamed route and the move spec's header decode the same way.
  auto shot = h.Do("POST", "/v1/screenshot", objects(8000));
  // This route answers with a raw body, so the same refusal arrives as status 500 with the message
  // in a header.
  EXPECT_EQ(shot.status, 500);
  EXPECT_EQ(shot.Header("X-Vennic-Err"), "bad request: JSON nested deeper than 512 levels");
}

// Integers are signed 64-bit numbers written as integers: anything else is
// refused as undecodable, never cast.
TEST_F(RouterTest, IntegerFieldsTakeOnlyIntegersInRange) {
  struct {
    std::string value;
    // When set, the exact number the agent must receive. Note that "3.0" has none: its value is
    // whole, but it is not written as an integer.
    std::optional<int64_t> lines;  // absent: the bad-request answer
  } cases[] = {
      {"3", 3},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"1e300", std::nullopt},
      {"-1e300", std::nullopt},
      {"1e30", std::nullopt},
      {"3.0", std::nullopt},
      {"3.5", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"\"3\"", std::nullopt},
      {"true", std::nullopt},
      {"[3]", std::nullopt},
  };
  Harness h(agent_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The negative numbers are expected to arrive unchanged, since the router passes the count on
    // without judging it.
    if (c.lines) EXPECT_CALL(agent_, Logs("app1", *c.lines)).WillOnce(Return(std::string("x")));
    auto a = h.Do("POST", "/v1/logs", R"({"name":"app1","lines":)" + c.value + "}");
    EXPECT_EQ(a.status, 200);
    if (c.lines) {
      EXPECT_EQ(a.body, "{\"output\":\"x\"}\n");
    } else {
      EXPECT_TRUE(a.body.starts_with(R"({"err":"bad request: json: )")) << a.body;
      EXPECT_EQ(a.body.find("err_code"), std::string::npos);
    }
    ::testing::Mock::VerifyAndClearExpectations(&agent_);
  }
  // The records of their own go through the same conversion.
  for (std::string port : {"1e300", "10001.0", "-1e300"}) {
    SCOPED_TRACE(port);
    // No Provision expectation exists, so a port that was converted anyway would fail on the
    // strict mock as well as on the answer.
    auto a = h.Do("POST", "/v1/provision", R"({"name":"app1","port":)" + port + "}");
    EXPECT_TRUE(a.body.starts_with(R"({"err":"bad request: )")) << a.body;
  }
  auto spec = h.Do("POST", "/v1/sync", R"({"seq":1e300})");
  EXPECT_TRUE(spec.body.starts_with(R"({"err":"bad request: )")) << spec.body;
}

// The routes that hold their worker for as long as control keeps them
// going are told apart from the short ones, by method and unescaped path.
TEST(Router, LongLivedRoutesAreToldApart) {
  struct Case {
    const char* method;
    const char* path;
    bool long_lived;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "/v1/file", true},        {"PUT", "/v1/file", true},
           {"GET", "/v1/export", true},      {"GET", "/v1/snapshot-export", true},
           {"POST", "/v1/tar", true},        {"GET", "/v1/subvol-send", true},
           {"GET", "/v1/base-send", true},   {"POST", "/v1/base-receive", true},
           {"POST", "/v1/subvol-receive", true}, {"POST", "/v1/screenshot", true},
           {"POST", "/v1/assistant-turn", true}, {"POST", "/v1/assistant-answer", true},
           {"POST", "/v1/exec", true},       {"GET", "/v1/terminal/blog", true},
           {"GET", "/v1/%66ile", true},      {"POST", "/v1/heartbeat", false},
           {"POST", "/v1/sync", false},      {"POST", "/v1/states", false},
           {"POST", "/v1/snapshot", false},  {"POST", "/v1/file", false},
           {"GET", "/v1/nothing", false},    {"GET", "/v1/%zz", false},
       }) {
    EXPECT_EQ(LongLived(c.method, c.path), c.long_lived) << c.method << " " << c.path;
  }
}


// The table the router serves, by method and path: a route added, dropped
// or renamed shows here.
TEST(Router, ServesTheKnownRoutes) {
  // Both functions append to the same list, so the check covers the two tables as one.
  std::vector<internal::Route> routes;
  internal::AddJSONRoutes(routes);
  internal::AddStreamRoutes(routes);
  std::vector<std::string> served;
  // Method and path are joined into one string, so a path served under two methods, like
  // "/v1/file", gives two entries.
  for (const auto& r : routes) served.push_back(r.method + " " + r.path);
  // Makes the check independent of the order in which the routes are registered.
  std::sort(served.begin(), served.end());
  // Must be kept in the byte order that std::sort gives: "POST" comes before "PUT", and
  // "subvol-receive" before "subvolexists", because a hyphen sorts before letters. The terminal
  // route is not listed, as these two tables do not hold it.
  const std::vector<std::string> want = {
      "GET /v1/base-send",
      "GET /v1/export",
      "GET /v1/file",
      "GET /v1/snapshot-export",
      "GET /v1/subvol-send",
      "POST /v1/appbaseuuid",
      "POST /v1/assistant-answer",
      "POST /v1/assistant-turn",
      "POST /v1/base-receive",
      "POST /v1/baseexists",
      "POST /v1/deletefile",
      "POST /v1/deletesnapshot",
      "POST /v1/deprovision",
      "POST /v1/down",
      "POST /v1/ensure",
      "POST /v1/exec",
      "POST /v1/fileexists",
      "POST /v1/heartbeat",
      "POST /v1/listfiles",
      "POST /v1/logs",
      "POST /v1/makedir",
      "POST /v1/movefile",
      "POST /v1/poweron",
      "POST /v1/prepare-serving",
      "POST /v1/provision",
      "POST /v1/reconcile",
      "POST /v1/release-chat-runtime",
      "POST /v1/rename",
      "POST /v1/restart",
      "POST /v1/restartapp",
      "POST /v1/rollback",
      "POST /v1/screenshot",
      "POST /v1/setcpulimit",
      "POST /v1/setdisklimit",
      "POST /v1/setkeys",
      "POST /v1/setmemorylimit",
      "POST /v1/snapshot",
      "POST /v1/snapshots",
      "POST /v1/startapp",
      "POST /v1/states",
      "POST /v1/statfile",
      "POST /v1/status",
      "POST /v1/stopapp",
      "POST /v1/subvol-receive",
      "POST /v1/subvolexists",
      "POST /v1/sync",
      "POST /v1/system-logs",
      "POST /v1/tar",
      "POST /v1/up",
      "PUT /v1/file",
  };
  // Compares whole lists, so a route registered twice fails here just as a missing one does.
  EXPECT_EQ(served, want);
}

}  // namespace
}  // namespace vennic::link
