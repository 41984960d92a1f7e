/*
 * Runs the MCP server over a real pipe, with a fake in place of the app socket, and checks the
 * exact text it writes. Drive serves a test's input until it ends or the server gives up, then
 * returns both output streams and the final status. The fake records each tool call, so a test can
 * check what was relayed as well as what was answered. Every run builds its own pipe and server,
 * so no state carries over.
 */
#include "appcli/mcp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/json_read.h"

namespace vennic::appcli {
namespace {

class FakeTools : public ToolCaller {
 public:
  // The name picks one of three outcomes: deploy fails as a call, run_command runs but flags its
  // own output as an error, and other names succeed. The first two both give isError true in the
  // reply, but only the failed call gets the "vennic tool call failed" text.
  Result<appctl::ToolResponse> Tool(std::string_view name, std::string_view args) override {
    calls.push_back(std::string(name) + " " + std::string(args));
    if (name == "deploy") return Error::New("app is powered off; power it on first");
    return appctl::ToolResponse{"ran " + std::string(name), name == "run_command"};
  }
  std::vector<std::string> calls;
};

// Feeds input through a pipe to Serve and gives what it wrote.
struct Outcome {
  std::string out, err;
  Status status;
};
// A second thread writes the input because it can exceed what a pipe holds: writing it all before
// Serve starts reading would block for good. The join comes before the read end is closed, so when
// Serve stops early, the bytes it left unread must still fit in the pipe.
Outcome Drive(FakeTools& tools, const std::string& input) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(p[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  StringWriter out, err;
  McpServer server(tools, out, err, "0.48.1");
  Status st = server.Serve(p[0]);
  writer.join();
  ::close(p[0]);
  return {out.data(), err.data(), st};
}

TEST(McpServer, RequestsAndTheirExactReplies) {
  struct Case {
    const char* request;
    const char* reply;  // "" for none
    const char* call;   // the tool call made, "" for none
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
       R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"vennic","version":"0.48.1"}}})",
       ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"vennic","version":"0.48.1"}}})",
       ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", ""},
      {R"({"id":3,"method":"nope"})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: nope"}})", ""},
      {R"({"id":4,"method":"tools/call","params":{"name":"read_file"}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"content":[{"type":"text","text":"ran read_file"}],"isError":false}})",
       "read_file {}"},
      {R"({"id":5,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"ls"}}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"ran run_command"}],"isError":true}})",
       R"(run_command {"command":"ls"})"},
      {R"({"id":6,"method":"tools/call","params":{"name":"deploy"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"type":"text","text":"vennic tool call failed: app is powered off; power it on first"}],"isError":true}})",
       "deploy {}"},
      {R"({"id":7,"method":"tools/call","params":{"name":5}})",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32602,\"message\":\"invalid params: ", ""},
      {R"({"id":8,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"invalid params: unexpected end of JSON input"}})",
       ""},
      {R"({"method":"tools/call","params":{"name":"snapshot","arguments":{"label":"x"}}})", "",
       R"(snapshot {"label":"x"})"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    // The carriage return before the line feed must not disturb the parsing.
    Outcome r = Drive(tools, std::string(c.request) + "\r\n");
    ASSERT_TRUE(r.status.ok()) << c.request;
    // A reply ending in a brace is complete and compared exactly, line end included. The one for
    // id 7 stops after "invalid params: " and is compared as a prefix, which leaves the decoder's
    // wording open.
    if (std::string_view(c.reply).ends_with("}")) {
      EXPECT_EQ(r.out, std::string(c.reply) + "\n") << c.request;
    } else {
      EXPECT_TRUE(r.out.starts_with(c.reply)) << r.out;
    }
    EXPECT_EQ(r.err, "") << c.request;
    // Missing arguments reach the tool as {}. The snapshot request has no id, yet its tool must
    // still run.
    if (*c.call) {
      ASSERT_EQ(tools.calls.size(), 1u) << c.request;
      EXPECT_EQ(tools.calls[0], c.call);
    } else {
      EXPECT_TRUE(tools.calls.empty()) << c.request;
    }
  }
}

TEST(McpServer, ListsNineToolsInOrder) {
  FakeTools tools;
  // No line end follows this request: the last line counts even when the input just stops.
  Outcome r = Drive(tools, R"({"id":1,"method":"tools/list"})");
  auto j = ParseJSON(r.out);
  ASSERT_TRUE(j.ok()) << r.out;
  std::vector<std::string> names;
  for (const auto& t : (*j)["result"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file", "run_command",
                                             "read_logs", "deploy", "snapshot", "list_snapshots",
                                             "rollback"}));
  EXPECT_NE(r.out.find(R"("name":"read_file","description":"Read a UTF-8 text file from the app's home, by path relative to the home (e.g. \"vennic.yml\" or \"public/index.html\").","inputSchema":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}})"),
            std::string::npos);
}

TEST(McpServer, MalformedLinesAreReportedAndTheRestStillAnswered) {
  FakeTools tools;
  // The three bad lines are {nope, the array, and the request whose method is a number, which gets
  // no reply although it has an id. Empty lines are skipped without a report.
  Outcome r = Drive(tools, "\n{nope\n[1,2]\n{\"id\":1,\"method\":7}\n\n{\"id\":9,\"method\":\"ping\"}");
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
  size_t lines = 0, at = 0;
  while ((at = r.err.find("vennic mcp: bad message: ", at)) != std::string::npos) {
    ++lines;
    ++at;
  }
  EXPECT_EQ(lines, 3u) << r.err;
}

TEST(McpServer, ALineNestedPastTheLimitIsMalformedAndTheServerGoesOn) {
  // Gives n nested arrays. The message object is a level of its own, so kMaxJSONDepth arrays
  // inside it make 513 levels and are refused, while one fewer makes exactly 512 and is answered.
  auto arrays = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  FakeTools tools;
  // A member after the deep one, as after a 400 KB line of its kind.
  Outcome r = Drive(tools, R"({"id":1,"params":)" + arrays(200000) + R"(,"method":"ping"})" "\n" +
                               R"({"id":2,"method":"ping","params":)" + arrays(kMaxJSONDepth) + "}\n" +
                               R"({"id":3,"method":"ping","params":)" + arrays(kMaxJSONDepth - 1) + "}\n" +
                               R"({"id":9,"method":"ping"})" "\n");
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
  const std::string bad = "vennic mcp: bad message: invalid JSON: nested deeper than 512 levels\n";
  EXPECT_EQ(r.err, bad + bad);
}

TEST(McpServer, RepliesInOrderAndAnOverlongLineEndsTheServer) {
  FakeTools tools;
  // The last line runs ten bytes past the limit of 16 * 1024 * 1024 = 16777216 with no line end.
  // The two requests before it must still have been answered.
  Outcome r = Drive(tools, "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n" +
                           std::string(kMaxMessageBytes + 10, 'x'));
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().message(), "message exceeds 16777216 bytes");
}

}  // namespace
}  // namespace vennic::appcli
