// "internal assistant": its printing of events, its usage and setup
// failures, and whole runs of the program against a stand-in podman for
// an app account of the host's user database (a copy of /etc/passwd in a
// private mount namespace).
#include "cmd/agent/assistant.h"

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "agent/testing/process.h"
#include "system/run/testing/captured.h"
#include "cmd/agent/testing/account.h"

namespace vennic::hosttool {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace at = agent::testing;

constexpr const char* kToken = "sk-ant-oat01-HOST-91c2";

api::AssistantEvent Event(std::string type) {
  api::AssistantEvent e;
  e.type = std::move(type);
  return e;
}

TEST(PrintAssistantEvent, SummaryByType) {
  struct Case {
    std::string what;
    api::AssistantEvent event;
    std::string out;
  };
  auto init = Event("init");
  init.model = "claude-sonnet-4-5";
  init.tools = {"mcp__vennic__read_file", "mcp__vennic__deploy"};
  auto text = Event("text");
  text.text = "\n  The title is Shop.  \n";
  auto blank = Event("text");
  blank.text = " \n\t";
  auto use = Event("tool_use");
  use.tool = "read_file";
  use.input = R"({"path":"index.html"})";
  auto lines = Event("tool_result");
  lines.output = "<h1>Shop</h1>\n<p>Open daily</p>";
  auto failed = Event("tool_result");
  failed.output = "deploy failed";
  failed.is_error = true;
  auto wide = Event("tool_result");
  wide.output = std::string(250, 'x');
  auto result = Event("result");
  result.result = "The title is Shop.";
  result.usage = api::AssistantUsage{9, 31, 120, 3500};
  auto bare = Event("result");
  bare.result = "done";
  auto error = Event("error");
  error.error_msg = "podman: image not known";
  auto thinking = Event("thinking");
  thinking.text = "Read the page first.";
  auto other = Event("status");
  other.text = "compacting";

  std::vector<Case> cases = {
      {"init", init, "[init] model=claude-sonnet-4-5 tools=mcp__vennic__read_file,mcp__vennic__deploy\n"},
      {"text", text, "\nThe title is Shop.\n"},
      {"blank text", blank, ""},
      {"tool use", use, "  -> read_file {\"path\":\"index.html\"}\n"},
      {"result of several lines", lines, "   <h1>Shop</h1> ...\n"},
      {"failed tool", failed, " ! deploy failed\n"},
      {"one line of 250 bytes", wide, "   " + std::string(200, 'x') + " ...\n"},
      {"result with usage", result, "\n=== result ===\nThe title is Shop.\nusage: in=9 out=31 cache_write=120 cache_read=3500\n"},
      {"result without usage", bare, "\n=== result ===\ndone\n"},
      {"error", error, "\n=== error ===\npodman: image not known\n"},
      {"thinking", thinking, ""},
      {"any other type", other, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringWriter out;
    PrintAssistantEvent(false, out)(c.event);
    EXPECT_EQ(out.data(), c.out);
  }
}

TEST(PrintAssistantEvent, RawShowsEveryFieldOnOneLine) {
  auto e = Event("tool_result");
  e.text = "t";
  e.tool = "deploy";
  e.input = "{}";
  e.output = "two\nlines";
  e.is_error = true;
  e.model = "m";
  e.tools = {"a", "b"};
  e.usage = api::AssistantUsage{1, 2, 3, 4};
  e.result = "r";
  e.error_msg = "boom";
  StringWriter out;
  PrintAssistantEvent(true, out)(e);
  EXPECT_EQ(out.data(),
            "type=\"tool_result\" text=\"t\" tool=\"deploy\" input=\"{}\" output=\"two\\nlines\" is_error=true "
            "model=\"m\" tools=[\"a\" \"b\"] usage={input_tokens=1 output_tokens=2 cache_write_tokens=3 "
            "cache_read_tokens=4} result=\"r\" error_msg=\"boom\"\n");

  StringWriter thinking;
  PrintAssistantEvent(true, thinking)(Event("thinking"));
  EXPECT_THAT(thinking.data(), HasSubstr("type=\"thinking\" text=\"\""));
  EXPECT_THAT(thinking.data(), HasSubstr("usage=none"));
}

TEST(FirstLine, CutsAtTheFirstLineEndOrAfter200Bytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  one line  ", "one line"},
      {"\n\nfirst\nsecond\n", "first ..."},
      {std::string(200, 'a'), std::string(200, 'a')},
      {std::string(201, 'a'), std::string(200, 'a') + " ..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLine(c.in), c.out) << c.in;
}

class AssistantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Join("data"));
    at::WriteFile(dir_.Join("control.yml"), "data-dir: " + dir_.Join("data") + "\nclaude-code-oauth-token: " + kToken + "\n");
    at::WriteFile(dir_.Join("untokened.yml"), "data-dir: " + dir_.Join("data") + "\n");
  }
  std::string Config() const { return dir_.Join("control.yml"); }

  at::TempDir dir_;
};

TEST_F(AssistantTest, UsageAndConfigurationFailures) {
  struct Case {
    std::string what;
    std::string config;
    bool shell;
    std::vector<std::string> args;
    std::string error;
    std::string said = "";
  };
  std::vector<Case> cases = {
      {"no config file", dir_.Join("missing.yml"), false, {"shop", "hi"},
       "open " + dir_.Join("missing.yml") + ": no such file or directory"},
      {"no token", dir_.Join("untokened.yml"), false, {"shop", "hi"},
       "no claude-code-oauth-token in " + dir_.Join("untokened.yml") + ": the Claude Max backend is not configured"},
      {"no app", Config(), false, {}, "usage: vennic internal assistant <app> [prompt]"},
      {"empty app", Config(), true, {""}, "usage: vennic internal assistant <app> [prompt]"},
      {"no prompt", Config(), false, {"shop"},
       "usage: vennic internal assistant <app> <prompt>  (or --shell for a debug shell)"},
      {"empty prompt", Config(), false, {"shop", ""},
       "usage: vennic internal assistant <app> <prompt>  (or --shell for a debug shell)"},
      {"no account", Config(), false, {"no-such-app-vennic", "hi"},
       "cannot resolve app user \"no-such-app-vennic\": unknown user no-such-app-vennic (is the app deployed on "
       "this host?)",
       "==> assistant turn for app=no-such-app-vennic\n"},
      {"no account, shell", Config(), true, {"no-such-app-vennic"},
       "cannot resolve app user \"no-such-app-vennic\": unknown user no-such-app-vennic (is the app deployed on "
       "this host?)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StringWriter out, err;
    Status st = ExecInternalAssistant({.config = c.config, .shell = c.shell}, c.args, out, err);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(out.data(), "");
    EXPECT_EQ(err.data(), c.said);
  }
}

// podman as far as the assistant uses it: the image is there, a run
// records its arguments, input and token and replays the transcript (or,
// with a terminal, reads one line).
const char* kPodman = R"sh(D="$VENNIC_TEST_PODMAN_DIR"
printf '%s\n' "$*" >> "$D/calls"
case "$1" in
  image|rm) exit 0 ;;
  run)
    for a in "$@"; do printf '%s\n' "$a"; done > "$D/run_args"
    printf '%s' "$CLAUDE_CODE_OAUTH_TOKEN" > "$D/token"
    if [ -t 0 ]; then read line; echo "sandbox got: $line"; exit 0; fi
    cat > "$D/stdin"
    cat "$D/transcript" ;;
esac)sh";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs fn where the host's user database also holds the app account
// "shop", whose ids lie past 2^31 and whose home names the app
// 0a1b2c3d4e5f.
std::optional<std::string> WithShopAccount(const std::string& scratch, const std::function<void()>& fn) {
  return testing::WithAccount(scratch, "shop:x:3000000000:3000000001::/srv/apps/0a1b2c3d4e5f/home/app:/bin/false", fn);
}

TEST_F(AssistantTest, ATurnRunsInTheAppsSandboxAndKeepsItsSessionLog) {
  run::StandIn podman("podman", kPodman);
  std::string transcript = at::ReadFile(VENNIC_TESTDATA "/turn.jsonl");
  at::WriteFile(dir_.Join("transcript"), transcript);
  int status = -1;
  std::string out, err;
  auto skip = WithShopAccount(dir_.path(), [&] {
    at::Process p({VENNIC_HOST_TOOL, "internal", "assistant", "-c", Config(), "shop", "what", "is", "the", "title?"},
                  {"VENNIC_TEST_PODMAN_DIR=" + dir_.path()});
    status = p.Wait();
    out = p.Stdout();
    err = p.Stderr();
  });
  if (skip) GTEST_SKIP() << *skip;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  EXPECT_EQ(out,
            "[init] model=claude-sonnet-4-5-20250929 tools=mcp__vennic__read_file,mcp__vennic__deploy\n"
            "  -> read_file {\"path\":\"index.html\"}\n"
            "   <h1>Shop</h1> ...\n"
            "  -> deploy {}\n"
            " ! deploy failed: vennic.yml has no run: command\n"
            "\nThe title is Shop.\n"
            "\n=== result ===\nThe title is Shop.\nusage: in=9 out=31 cache_write=120 cache_read=3500\n");
  EXPECT_EQ(err, "==> assistant turn for app=shop\n");

  // The words of the prompt reach the agent as one text with single spaces.
  EXPECT_EQ(at::ReadFile(dir_.Join("stdin")), "what is the title?");
  auto args = Lines(at::ReadFile(dir_.Join("run_args")));
  ASSERT_GT(args.size(), 40u);
  EXPECT_THAT(args[3], ::testing::MatchesRegex("vennic-assistant-0a1b2c3d4e5f-[0-9a-f]{8}"));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 4, args.begin() + 8),
              ElementsAre("--uidmap", "0:3000000000:65536", "--gidmap", "0:3000000001:65536"));
  EXPECT_THAT(std::vector<std::string>(args.begin() + 30, args.begin() + 36),
              ElementsAre("--volume", "/usr/lib/vennic/bin/vennic-app:/usr/bin/vennic:ro", "--volume",
                          "/run/vennic/node/app:/run/vennic:ro", "-i", sandbox::ImageTag()));
  EXPECT_EQ(args[36], "claude");
  EXPECT_EQ(std::find(args.begin(), args.end(), "--append-system-prompt"), args.end());
  EXPECT_EQ(at::ReadFile(dir_.Join("token")), kToken);
  EXPECT_THAT(at::ReadFile(dir_.Join("calls")), Not(HasSubstr(kToken)));

  // The session log lands in control's data directory.
  EXPECT_EQ(at::ReadFile(dir_.Join("data/assistant/0a1b2c3d4e5f.jsonl")), transcript);
}

TEST_F(AssistantTest, RawPrintsEveryEvent) {
  run::StandIn podman("podman", kPodman);
  at::WriteFile(dir_.Join("transcript"), at::ReadFile(VENNIC_TESTDATA "/turn.jsonl"));
  std::string out;
  int status = -1;
  auto skip = WithShopAccount(dir_.path(), [&] {
    at::Process p({VENNIC_HOST_TOOL, "internal", "assistant", "--raw", "--config=" + Config(), "shop", "hi"},
                  {"VENNIC_TEST_PODMAN_DIR=" + dir_.path()});
    status = p.Wait();
    out = p.Stdout();
  });
  if (skip) GTEST_SKIP() << *skip;
  EXPECT_EQ(status, 0);
  auto lines = Lines(out);
  // init, thinking, two tool uses, two results, text, result.
  ASSERT_EQ(lines.size(), 8u) << out;
  EXPECT_TRUE(lines[1].starts_with("type=\"thinking\" text=\"Read the page first.\"")) << lines[1];
}

TEST_F(AssistantTest, ShellOpensBashInTheSandboxOnTheTerminal) {
  run::StandIn podman("podman", kPodman);
  ::setenv("VENNIC_TEST_PODMAN_DIR", dir_.path().c_str(), 1);
  std::string shown;
  auto skip = WithShopAccount(dir_.path(), [&] {
    auto session = run::PtySession::Start(
        {VENNIC_HOST_TOOL, "internal", "assistant", "-c", Config(), "--shell", "shop", "ignored", "prompt"});
    ASSERT_TRUE(session.ok()) << session.error().message();
    auto& s = **session;
    ASSERT_TRUE(s.WaitFor("uid=3000000000")) << s.Shown();
    ASSERT_TRUE(s.Type("claude --version\n").ok());
    EXPECT_TRUE(s.WaitFor("sandbox got: claude --version")) << s.Shown();
    int st = s.Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << s.Shown();
    shown = s.Shown();
  });
  ::unsetenv("VENNIC_TEST_PODMAN_DIR");
  if (skip) GTEST_SKIP() << *skip;
  EXPECT_THAT(shown, HasSubstr("==> shell in sandbox vennic-assistant-0a1b2c3d4e5f-"));
  EXPECT_THAT(shown, Not(HasSubstr("==> assistant turn")));
  auto args = Lines(at::ReadFile(dir_.Join("run_args")));
  ASSERT_EQ(args.size(), 37u);
  EXPECT_THAT(std::vector<std::string>(args.end() - 3, args.end()),
              ElementsAre("-it", sandbox::ImageTag(), "/bin/bash"));
  EXPECT_EQ(at::ReadFile(dir_.Join("token")), kToken);
}

}  // namespace
}  // namespace vennic::hosttool
