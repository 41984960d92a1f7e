// The engine against a stand-in podman that records its arguments, standard
// input and environment and replays a recorded agent transcript.
#include "node/sandbox/engine.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "base/mutex.h"
#include "base/sha256.h"
#include "system/run/testing/captured.h"

namespace vennic::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace fs = std::filesystem;

constexpr const char* kToken = "sk-ant-oat01-SECRET-7f3a";

const char* kStandIn = R"sh(D="$VENNIC_TEST_PODMAN_DIR"
printf '%s\n' "$*" >> "$D/calls"
case "$1" in
  image) exit "$(cat "$D/image_rc" 2>/dev/null || echo 0)" ;;
  build)
    echo "STEP 1/3: FROM node:22-slim"
    echo "build noise" >&2
    cp "$5" "$D/built_recipe"
    exit "$(cat "$D/build_rc" 2>/dev/null || echo 0)" ;;
  rm) exit 0 ;;
  run)
    for a in "$@"; do printf '%s\n' "$a"; done > "$D/run_args"
    if [ -f "$D/shell" ]; then
      printf '%s' "$CLAUDE_CODE_OAUTH_TOKEN" > "$D/token"
      [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo "sandbox on the terminal"
      set -- $(sed 's/.*) //' /proc/$$/stat)
      [ "$3" = "$6" ] && echo "sandbox in the foreground"
      read line; echo "sandbox got: $line"; exit 7
    fi
    cat > "$D/stdin"
    printf '%s' "$CLAUDE_CODE_OAUTH_TOKEN" > "$D/token"
    [ -f "$D/stdout" ] && cat "$D/stdout"
    [ -f "$D/stderr" ] && cat "$D/stderr" >&2
    [ -f "$D/hang" ] && sleep 30
    exit "$(cat "$D/run_rc" 2>/dev/null || echo 0)" ;;
esac
exit 3)sh";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VENNIC_TEST_PODMAN_DIR", dir_.c_str(), 1);
    fs::create_directories(dir_ + "/data");
    fs::create_directories(dir_ + "/sock");
    engine_.SetIdentity([](const std::string& name) -> Result<AppIdentity> {
      if (name != "blog") return Error::New("app \"" + name + "\" has no uid recorded");
      return AppIdentity{1065536, 1065536, "0a1b2c3d4e5f"};
    });
    log::SetSink([this](std::string_view line) {
      MutexLock lock(mu_);
      logs_ += line;
    });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    ::unsetenv("VENNIC_TEST_PODMAN_DIR");
    fs::remove_all(dir_);
  }

  std::string File(const std::string& name) { return run::ReadFile(dir_ + "/" + name); }
  std::string Logs() {
    MutexLock lock(mu_);
    return logs_;
  }
  std::string Replay(const std::string& testdata) {
    std::string text = run::ReadFile(std::string(VENNIC_TESTDATA) + "/" + testdata);
    Put(dir_ + "/stdout", text);
    return text;
  }
  std::vector<std::string> Turn(const api::AssistantTurnSpec& spec, const Context& ctx = Context()) {
    std::vector<std::string> events;
    Status st = engine_.RunTurn(ctx, spec, [&](const api::AssistantEvent& e) { events.push_back(api::Encode(e)); });
    EXPECT_TRUE(st.ok()) << st.error().message();
    return events;
  }
  std::string LogPath() { return dir_ + "/data/assistant/0a1b2c3d4e5f.jsonl"; }

  std::string dir_ = run::MakeTempDir("vennic-sandbox-test").value();
  run::StandIn podman_{"podman", kStandIn};
  Engine engine_{"/usr/lib/vennic/bin/vennic-app", dir_ + "/sock/vennic.sock", dir_ + "/data"};
  Mutex mu_;
  std::string logs_;
};

api::AssistantTurnSpec Spec(std::string prompt = "what is the title?") {
  api::AssistantTurnSpec s;
  s.name = "blog";
  s.prompt = std::move(prompt);
  s.oauth_token = kToken;
  return s;
}

TEST_F(EngineTest, TurnRunsTheSandboxAndPassesTheEventsOnInOrder) {
  std::string transcript = Replay("turn.jsonl");
  api::AssistantTurnSpec spec = Spec("what is the title?");
  spec.system_prompt = "   ";
  auto events = Turn(spec);

  EXPECT_THAT(events,
              ElementsAre(R"({"type":"init","model":"claude-sonnet-4-5-20250929","tools":["mcp__vennic__read_file",)"
                          R"("mcp__vennic__write_file","mcp__vennic__deploy"]})",
                          R"({"type":"thinking","text":"Look at the page first."})",
                          R"({"type":"tool_use","tool":"read_file","input":"{\"path\":\"index.html\"}"})",
                          R"({"type":"tool_result","output":"<h1>Blog</h1>"})",
                          R"({"type":"text","text":"The title is Blog."})",
                          R"({"type":"result","usage":{"input_tokens":12,"output_tokens":40,)"
                          R"("cache_write_tokens":300,"cache_read_tokens":4000},"result":"The title is Blog."})"));

  auto args = Lines(File("run_args"));
  ASSERT_EQ(args.size(), 50u);
  EXPECT_THAT(args[3], MatchesRegex("vennic-assistant-0a1b2c3d4e5f-[0-9a-f]{8}"));
  std::string name = args[3];
  std::vector<std::string> want = {
      "run", "--rm", "--name", name, "--uidmap", "0:1065536:65536", "--gidmap", "0:1065536:65536",
      "--network", "slirp4netns", "--memory", "1024m", "--pids-limit", "512",
      "--security-opt", "no-new-privileges", "--security-opt", "apparmor=unconfined",
      "--env", "HOME=/home/app", "--workdir", "/home/app", "--env", "CLAUDE_CODE_OAUTH_TOKEN",
      "--env", "DISABLE_TELEMETRY=1", "--env", "DISABLE_ERROR_REPORTING=1", "--env", "DISABLE_AUTOUPDATER=1",
      "--volume", "/usr/lib/vennic/bin/vennic-app:/usr/bin/vennic:ro",
      "--volume", dir_ + "/sock:/run/vennic:ro",
      "-i", ImageTag(),
      "claude", "-p", "--output-format", "stream-json", "--verbose",
      "--strict-mcp-config", "--mcp-config",
      R"({"mcpServers":{"vennic":{"command":"/usr/bin/vennic","args":["mcp","--socket","/run/vennic/vennic.sock"]}}})",
      "--permission-mode", "dontAsk", "--allowedTools", "mcp__vennic__*", "--disallowedTools",
      "Task,Bash,CronCreate,CronDelete,CronList,DesignSync,Edit,EnterWorktree,ExitWorktree,NotebookEdit,Read,"
      "ReportFindings,ScheduleWakeup,SendMessage,Skill,TaskCreate,TaskGet,TaskList,TaskOutput,TaskStop,TaskUpdate,"
      "ToolSearch,WebFetch,WebSearch,Workflow,Write,Glob,Grep,MultiEdit,TodoWrite"};
  EXPECT_EQ(args, want);
  EXPECT_EQ(File("stdin"), "what is the title?");
  // The token reached podman through its environment only.
  EXPECT_EQ(File("token"), kToken);
  EXPECT_THAT(Lines(File("calls")), ElementsAre("image exists " + ImageTag(), ::testing::StartsWith("run --rm"),
                                                "rm --force " + name));
  EXPECT_THAT(File("calls"), Not(HasSubstr(kToken)));

  // The session log holds the raw lines of the turn, private to root.
  EXPECT_EQ(run::ReadFile(LogPath()), transcript);
  EXPECT_EQ(fs::status(dir_ + "/data/assistant").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(LogPath()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(engine_.AssistantLogDir(), dir_ + "/data/assistant");

  // The next turn replaces the log; its last line has no line feed.
  Put(dir_ + "/stdout", R"({"type":"result","result":"again"})");
  events = Turn(Spec());
  EXPECT_THAT(events, ElementsAre(R"({"type":"result","result":"again"})"));
  EXPECT_EQ(run::ReadFile(LogPath()), "{\"type\":\"result\",\"result\":\"again\"}\n");
}

TEST_F(EngineTest, ImagesGoAsOneStreamJSONLineAndASystemPromptIsAppended) {
  Replay("turn.jsonl");
  api::AssistantTurnSpec spec = Spec("fix \"it\"");
  spec.system_prompt = "be brief";
  spec.images = {{"image/png", "iVBORw0KGgo="}, {"image/jpeg", "/9j/4AAQ"}};
  Turn(spec);
  auto args = Lines(File("run_args"));
  auto verbose = std::find(args.begin(), args.end(), "--verbose");
  ASSERT_NE(verbose, args.end());
  EXPECT_EQ(*(verbose + 1), "--input-format");
  EXPECT_EQ(*(verbose + 2), "stream-json");
  EXPECT_THAT(std::vector<std::string>(args.end() - 2, args.end()), ElementsAre("--append-system-prompt", "be brief"));
  EXPECT_EQ(File("stdin"),
            R"({"type":"user","message":{"role":"user","content":[)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/4AAQ"}},)"
            R"({"type":"text","text":"fix \"it\""}]}})"
            "\n");
}

TEST_F(EngineTest, GuardStopsASandboxThatAdvertisesOtherTools) {
  Replay("guard.jsonl");
  Put(dir_ + "/hang", "");
  auto events = Turn(Spec());
  EXPECT_THAT(events, ElementsAre(R"({"type":"error","error_msg":"assistant unavailable: the sandbox advertised )"
                                  R"(unexpected tools and was stopped"})"));
  EXPECT_THAT(Logs(), HasSubstr("ERROR Assistant sandbox aborted: non-MCP tools advertised app=blog tools=Bash,WebFetch"));
  auto calls = Lines(File("calls"));
  ASSERT_GE(calls.size(), 3u);
  EXPECT_THAT(calls[2], MatchesRegex("rm --force vennic-assistant-0a1b2c3d4e5f-[0-9a-f]{8}"));
  // The log ends with the line that was refused.
  EXPECT_EQ(Lines(run::ReadFile(LogPath())).size(), 1u);
}

TEST_F(EngineTest, FailedAndKilledSandboxes) {
  struct Case {
    const char* what;
    std::string stdout_text;
    std::string stderr_text;
    int rc;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"fails before any output", "", "  Error: localhost/vennic-assistant:x: image not known\n", 125,
       {R"({"type":"error","error_msg":"Error: localhost/vennic-assistant:x: image not known"})"}},
      {"fails silently", "", "", 1, {R"({"type":"error","error_msg":"exit status 1"})"}},
      {"fails after a result", R"({"type":"result","is_error":true,"result":"boom"})" "\n", "oops", 1,
       {R"({"type":"result","is_error":true,"result":"boom"})"}},
      {"ends cleanly without a result", "not json\n", "", 0, {}},
      {"a line over 8 MiB", "{\"type\":\"text\"" + std::string(kMaxStreamLine, ' ') + "}\n", "", 0,
       {R"({"type":"error","error_msg":"cannot write the output: a line of the assistant's output is longer )"
        R"(than 8388608 bytes"})"}},
  };
  for (const auto& c : cases) {
    Put(dir_ + "/stdout", c.stdout_text);
    Put(dir_ + "/stderr", c.stderr_text);
    Put(dir_ + "/run_rc", std::to_string(c.rc));
    EXPECT_EQ(Turn(Spec()), c.want) << c.what;
  }

  // A context that ends kills podman; the container is still removed.
  fs::remove(dir_ + "/stderr");
  fs::remove(dir_ + "/run_rc");
  Replay("turn.jsonl");
  Put(dir_ + "/hang", "");
  fs::remove(dir_ + "/calls");
  Context ctx = Context().WithCancel();
  std::vector<std::string> events;
  Status st = engine_.RunTurn(ctx, Spec(), [&](const api::AssistantEvent& e) {
    events.push_back(api::Encode(e));
    if (e.type == api::kEventResult) ctx.Cancel();
  });
  ASSERT_TRUE(st.ok());
  ASSERT_EQ(events.size(), 6u);  // the result counts: no error event
  EXPECT_THAT(Lines(File("calls")).back(), MatchesRegex("rm --force vennic-assistant-0a1b2c3d4e5f-[0-9a-f]{8}"));

  fs::remove(dir_ + "/stdout");
  events.clear();
  Context short_ctx = Context().WithTimeout(std::chrono::milliseconds(200));
  st = engine_.RunTurn(short_ctx, Spec(), [&](const api::AssistantEvent& e) { events.push_back(api::Encode(e)); });
  ASSERT_TRUE(st.ok());
  EXPECT_THAT(events, ElementsAre(R"({"type":"error","error_msg":"signal: killed"})"));
  EXPECT_THAT(Logs() + File("calls"), Not(HasSubstr(kToken)));
}

TEST_F(EngineTest, SetupFailuresAreReturned) {
  std::vector<std::string> events;
  auto emit = [&](const api::AssistantEvent& e) { events.push_back(api::Encode(e)); };
  Status st = engine_.RunTurn(Context(), [] {
    auto s = Spec();
    s.name = "ghost";
    return s;
  }(), emit);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "app \"ghost\" has no uid recorded");
  EXPECT_EQ(File("calls"), "");

  Put(dir_ + "/image_rc", "1");
  Put(dir_ + "/build_rc", "2");
  st = engine_.RunTurn(Context(), Spec(), emit);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("cannot prepare the sandbox image: podman build -t " +
                                                          ImageTag() + " -f "));
  EXPECT_THAT(st.error().message(), HasSubstr("exit status 2: build noise"));
  EXPECT_TRUE(events.empty());
  EXPECT_THAT(File("calls"), Not(HasSubstr("run ")));
}

TEST_F(EngineTest, ShellRunsBashInASandboxOnTheCallersTerminal) {
  Put(dir_ + "/shell", "");
  auto session = run::PtySession::Start({SHELL_PROBE, dir_ + "/sock/vennic.sock", dir_ + "/data", kToken});
  ASSERT_TRUE(session.ok()) << session.error().message();
  auto& s = **session;
  ASSERT_TRUE(s.WaitFor("sandbox in the foreground")) << s.Shown();
  ASSERT_TRUE(s.Type("claude --version\n").ok());
  ASSERT_TRUE(s.WaitFor("probe: ")) << s.Shown();
  s.Wait();

  auto args = Lines(File("run_args"));
  ASSERT_EQ(args.size(), 37u);
  std::string name = args[3];
  EXPECT_THAT(name, MatchesRegex("vennic-assistant-0a1b2c3d4e5f-[0-9a-f]{8}"));
  auto want = BaseArgs(name, {1065536, 1065536, "0a1b2c3d4e5f"}, "/usr/lib/vennic/bin/vennic-app",
                       dir_ + "/sock/vennic.sock");
  want.insert(want.end(), {"-it", ImageTag(), "/bin/bash"});
  EXPECT_EQ(args, want);
  EXPECT_EQ(File("token"), kToken);
  EXPECT_THAT(File("calls"), Not(HasSubstr(kToken)));
  // "--rm" removes the sandbox; nothing else runs after it.
  EXPECT_THAT(Lines(File("calls")), ElementsAre("image exists " + ImageTag(), ::testing::StartsWith("run --rm")));

  EXPECT_THAT(s.Shown(), HasSubstr("==> shell in sandbox " + name +
                                   " (app=blog uid=1065536). Try: claude --version; vennic mcp --socket "
                                   "/run/vennic/vennic.sock\r\n"));
  EXPECT_THAT(s.Shown(), HasSubstr("sandbox on the terminal"));
  EXPECT_THAT(s.Shown(), HasSubstr("sandbox got: claude --version"));
  // The shell's exit is the result, and the caller holds its terminal again.
  EXPECT_THAT(s.Shown(), HasSubstr("probe: exit status 7; foreground: yes"));
}

TEST_F(EngineTest, ShellSetupFailuresComeBackAsTheyAre) {
  Status st = engine_.Shell("ghost", kToken);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "app \"ghost\" has no uid recorded");

  Put(dir_ + "/image_rc", "1");
  Put(dir_ + "/build_rc", "2");
  st = engine_.Shell("blog", kToken);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("podman build -t " + ImageTag() + " -f "));
  EXPECT_THAT(File("calls"), Not(HasSubstr("run ")));
}

TEST_F(EngineTest, EnsureImageBuildsFromTheRecipeInATemporaryDirectory) {
  EXPECT_EQ(ImageTag(), "localhost/vennic-assistant:" + Sha256Hex(Recipe()).substr(0, 12));
  auto tag = engine_.EnsureImage();
  ASSERT_TRUE(tag.ok());
  EXPECT_EQ(File("calls"), "image exists " + ImageTag() + "\n");

  Put(dir_ + "/image_rc", "1");
  fs::remove(dir_ + "/calls");
  ::testing::internal::CaptureStderr();
  tag = engine_.EnsureImage();
  std::string shown = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tag.ok()) << tag.error().message();
  // Both of the build's streams are shown.
  EXPECT_THAT(shown, HasSubstr("==> building sandbox image " + ImageTag()));
  EXPECT_THAT(shown, HasSubstr("STEP 1/3: FROM node:22-slim\n"));
  EXPECT_THAT(shown, HasSubstr("build noise\n"));
  EXPECT_EQ(*tag, ImageTag());
  auto calls = Lines(File("calls"));
  ASSERT_EQ(calls.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(calls[1], m, std::regex("build -t (\\S+) -f (\\S+)/Containerfile (\\S+)")));
  EXPECT_EQ(m[1], ImageTag());
  EXPECT_EQ(m[2], m[3]);
  EXPECT_THAT(m[2].str(), HasSubstr("/vennic-assistant-build-"));
  EXPECT_FALSE(fs::exists(m[2].str()));
  EXPECT_EQ(File("built_recipe"), Recipe());
}

TEST_F(EngineTest, Answers) {
  api::AssistantAnswerSpec spec{"blog", "claude-haiku", "one line", "what is this?", kToken};
  Put(dir_ + "/stdout", R"({"type":"result","is_error":false,"result":"A blog.","usage":{"input_tokens":5,"output_tokens":3}})");
  auto a = engine_.Answer(Context(), spec);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->result, "A blog.");
  EXPECT_EQ(a->usage, (api::AssistantUsage{5, 3, 0, 0}));
  auto args = Lines(File("run_args"));
  ASSERT_EQ(args.size(), 48u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 34, args.end()),
            (std::vector<std::string>{"-i", ImageTag(), "claude", "-p", "--output-format", "json",
                                      "--permission-mode", "dontAsk", "--disallowedTools", args[43], "--model",
                                      "claude-haiku", "--append-system-prompt", "one line"}));
  EXPECT_EQ(File("stdin"), "what is this?");
  EXPECT_EQ(File("token"), kToken);
  EXPECT_THAT(Lines(File("calls")).back(), MatchesRegex("rm --force vennic-assistant-0a1b2c3d4e5f-[0-9a-f]{8}"));

  struct Case {
    std::string out, err;
    int rc;
    const Error& want;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"type":"result","is_error":true,"api_error_status":429,"result":"limit"})", "", 1, ErrUsageLimit,
       "WARN Claude answer hit a model usage limit app=blog model=claude-haiku"},
      {"", "Error: no such image", 125, ErrAnswerUnavailable,
       "WARN Claude answer sandbox failed app=blog error=\"exit status 125\" stderr=\"Error: no such image\""},
      {R"({"is_error":true,"result":"overloaded"})", "", 0, ErrAnswerUnavailable,
       "WARN Claude answer could not be read app=blog error=\"claude ended with an error: overloaded\""},
  };
  for (const auto& c : cases) {
    Put(dir_ + "/stdout", c.out);
    Put(dir_ + "/stderr", c.err);
    Put(dir_ + "/run_rc", std::to_string(c.rc));
    a = engine_.Answer(Context(), spec);
    ASSERT_FALSE(a.ok()) << c.logged;
    EXPECT_TRUE(a.error().Is(c.want)) << a.error().message();
    EXPECT_THAT(Logs(), HasSubstr(c.logged));
  }
  EXPECT_THAT(Logs(), Not(HasSubstr(kToken)));
}

TEST(SystemIdentityTest, AccountsOfTheHost) {
  auto root = SystemIdentity("root");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->uid, 0);
  EXPECT_EQ(root->gid, 0);
  EXPECT_EQ(root->id, "root");  // home "/root"

  auto ghost = SystemIdentity("vennic-no-such-app");
  ASSERT_FALSE(ghost.ok());
  EXPECT_EQ(ghost.error().message(),
            "cannot resolve app user \"vennic-no-such-app\": unknown user vennic-no-such-app "
            "(is the app deployed on this host?)");
}

}  // namespace
}  // namespace vennic::sandbox
