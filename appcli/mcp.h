// The MCP server through which the sandboxed assistant uses the app tools.
//
// JSON-RPC 2.0 on a pair of descriptors, one message per line. The server
// lists the app tools and relays every tool call to control through the app
// socket; it carries out nothing itself. One thread reads, handles and
// writes in order, so replies come in the order of the requests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appctl/records.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"

namespace vennic::appcli {

// The one operation the server needs: run a tool (arguments as JSON text).
class ToolCaller {
 public:
  virtual ~ToolCaller() = default;
  virtual Result<appctl::ToolResponse> Tool(std::string_view name, std::string_view args_json) = 0;
};

// One tool as MCP lists it.
struct McpTool {
  std::string name;
  std::string description;
  std::string input_schema;  // raw JSON, key "inputSchema"

  Json ToJSON() const;
};

// The built-in tool definitions without the preview refresh, in order.
std::vector<McpTool> McpTools();

// A line longer than this without a line end ends the server.
inline constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

class McpServer {
 public:
  // Replies go to out, reports of bad messages and failed writes to err.
  McpServer(ToolCaller& tools, Writer& out, Writer& err, std::string version);

  // Reads messages from in_fd until its end. An over-long line or a read
  // failure is the error; malformed messages are only reported.
  Status Serve(int in_fd);

  // Handles one line (without its line end), replying when it asks for it.
  void HandleLine(std::string_view line);

 private:
  // The reply's result or error for a request; no reply is written when
  // the request has no id.
  void Handle(const Json& id, bool has_id, const std::string& method, const Json* params);
  Json HandleToolCall(const Json* params, Json* error);
  void Write(const Json& response);
  void Report(const std::string& text);

  ToolCaller& tools_;
  Writer& out_;
  Writer& err_;
  std::string version_;
};

}  // namespace vennic::appcli
