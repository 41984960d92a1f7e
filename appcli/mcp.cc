/*
 * Serves tools over MCP, as JSON-RPC messages of one line each. Serve cuts the input into lines,
 * HandleLine decodes one, Handle chooses by method and builds the reply, and Write sends it; tool
 * calls pass through HandleToolCall to the ToolCaller. Messages are handled one at a time, so
 * replies leave in the order of their requests. Bad messages and failed writes are noted through
 * Report on the error writer, and the loop goes on.
 */
#include "appcli/mcp.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include "assistant/tools.h"
#include "base/fd.h"
#include "base/fields.h"

namespace vennic::appcli {

namespace {

constexpr const char* kDefaultProtocolVersion = "2024-11-05";
// This code and the next are the ones JSON-RPC 2.0 reserves for an unknown method and for bad
// parameters.
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

std::string KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    // nlohmann's signed, unsigned and floating kinds all land here, so an error text says "number"
    // for each.
    default: return "number";
  }
}

// Decodes text as a JSON object (null counts as an empty one).
Result<Json> DecodeObject(std::string_view text) {
  // Blank text gets its own message before the parser sees it. HandleToolCall relies on this:
  // missing params reach here as an empty string and end as an "invalid params" error.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error::New("unexpected end of JSON input");
  }
  VN_ASSIGN_OR_RETURN(Json j, ParseJSON(text));
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return Errorf("cannot decode a JSON {} into an object", KindOf(j));
  return j;
}

}  // namespace

Json McpTool::ToJSON() const {
  return fields::Encode(*this, [](auto& io, auto& t) -> Status {
    VN_TRY(io("name", t.name));
    VN_TRY(io("description", t.description));
    return io.Raw("inputSchema", t.input_schema);
  });
}

std::vector<McpTool> McpTools() {
  std::vector<McpTool> tools;
  for (const assistant::Tool& t : assistant::ToolDefs()) {
    // Left out of what tools/list offers; the other definitions are copied over in their order.
    if (t.name == assistant::kRefreshPreviewTool) continue;
    tools.push_back({t.name, t.description, t.input_schema});
  }
  return tools;
}

McpServer::McpServer(ToolCaller& tools, Writer& out, Writer& err, std::string version)
    : tools_(tools), out_(out), err_(err), version_(std::move(version)) {}

// Returns Ok at the end of input, and an error when a read fails or an unfinished line grows too
// long. A message that cannot be decoded does not end the loop.
Status McpServer::Serve(int in_fd) {
  std::string buf(64 * 1024, '\0');
  std::string line;
  for (;;) {
    ssize_t n = ReadRetrying(in_fd, buf.data(), buf.size());
    if (n < 0) return Error::Sys("read", errno);
    if (n == 0) {
      // The last message may come without a line feed and is still handled.
      if (!line.empty()) HandleLine(line);
      return Ok();
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    // A read may bring several messages or a part of one. With "ab\ncd", "ab" is completed and
    // handled, while "cd" stays in line until a later read brings its line feed.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        chunk = {};
      } else {
        line.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        HandleLine(line);
        line.clear();
        continue;
      }
    }
    // Tested after each chunk on the part still waiting for its line feed, so input without line
    // feeds cannot fill the memory. Going over the limit ends the server instead of skipping the
    // line.
    if (line.size() > kMaxMessageBytes) {
      return Errorf("message exceeds {} bytes", kMaxMessageBytes);
    }
  }
}

void McpServer::HandleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Blank lines are ignored, including those that held only a carriage return.
  if (line.empty()) return;
  auto decoded = DecodeObject(line);
  Json req;
  std::string jsonrpc, method;
  Status st = decoded.ok() ? Ok() : Status(decoded.error());
  if (st.ok()) {
    req = std::move(*decoded);
    st = ReadJSON(req, "jsonrpc", &jsonrpc);
  }
  if (st.ok()) st = ReadJSON(req, "method", &method);
  // st keeps the first failure of the steps above. Such a message gets no reply, only a report,
  // because its id has not been read at this point.
  if (!st.ok()) {
    Report(fmt::format("vennic mcp: bad message: {}\n", st.error().message()));
    return;
  }
  // A missing id and an id of null both become a null value, so their difference is passed on
  // separately as has_id. params is handed over as a pointer into req, valid for the length of the
  // call.
  auto id = req.find("id");
  auto params = req.find("params");
  Handle(id == req.end() ? Json() : *id, id != req.end(), method,
         params == req.end() ? nullptr : &*params);
}

// Each branch sets either result or error, and a non-null error decides which of the two is sent.
void McpServer::Handle(const Json& id, bool has_id, const std::string& method,
                       const Json* params) {
  Json result;
  Json error;
  if (method == "ping") {
    result = Json::object();
  } else if (method == "initialize") {
    // The version the client asks for is echoed back as it is; the default serves when params are
    // missing or not an object, or the field is unreadable or empty.
    std::string version = kDefaultProtocolVersion;
    if (params != nullptr && params->is_object()) {
      std::string asked;
      if (ReadJSON(*params, "protocolVersion", &asked).ok() && !asked.empty()) version = asked;
    }
    result = Json::object();
    result["protocolVersion"] = version;
    result["capabilities"] = Json{{"tools", Json::object()}};
    Json info = Json::object();
    info["name"] = "vennic";
    info["version"] = version_;
    result["serverInfo"] = std::move(info);
  } else if (method == "tools/list") {
    Json list = Json::array();
    for (const McpTool& t : McpTools()) list.push_back(t.ToJSON());
    result = Json::object();
    result["tools"] = std::move(list);
  } else if (method == "tools/call") {
    result = HandleToolCall(params, &error);
  } else {
    error = Json::object();
    error["code"] = kMethodNotFound;
    error["message"] = "method not found: " + method;
  }
  // Without an id the message is a notification, which must not be answered. The test comes after
  // the dispatch, so a tools/call without an id has still run its tool.
  if (!has_id) return;
  Json resp = Json::object();
  resp["jsonrpc"] = "2.0";
  resp["id"] = id;
  if (!error.is_null()) {
    resp["error"] = std::move(error);
  } else {
    resp["result"] = std::move(result);
  }
  Write(resp);
}

// Keeps two kinds of failure apart. Bad params set *error and become a JSON-RPC error, while a
// tool that fails gives a normal result with isError true and the reason as its text.
Json McpServer::HandleToolCall(const Json* params, Json* error) {
  // Turned into text and decoded again so that DecodeObject's rules apply: null counts as an empty
  // object, and an array is refused with its kind named.
  auto decoded = DecodeObject(params == nullptr ? std::string() : DumpJSON(*params));
  std::string name;
  Status st = decoded.ok() ? ReadJSON(*decoded, "name", &name) : Status(decoded.error());
  if (!st.ok()) {
    *error = Json::object();
    (*error)["code"] = kInvalidParams;
    (*error)["message"] = "invalid params: " + st.error().message();
    return Json();
  }
  // A call without arguments passes an empty object; arguments that are present go on as JSON
  // text, with their shape left to the tool.
  std::string args = "{}";
  auto a = decoded->find("arguments");
  if (a != decoded->end()) args = DumpJSON(*a);

  std::string text;
  bool is_error = false;
  auto out = tools_.Tool(name, args);
  if (out.ok()) {
    text = out->output;
    is_error = out->is_error;
  } else {
    text = "vennic tool call failed: " + out.error().message();
    is_error = true;
  }
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = text;
  Json result = Json::object();
  result["content"] = Json::array({std::move(content)});
  result["isError"] = is_error;
  return result;
}

void McpServer::Write(const Json& response) {
  std::string line = DumpJSON(response);
  // The line feed marks the end of the message for the reader, so it is sent in the same write.
  line += '\n';
  Status st = out_.Write(line);
  if (!st.ok()) Report(fmt::format("vennic mcp: cannot write response: {}\n", st.error().message()));
}

// The result is dropped because there is nowhere left to report a failure of the error writer.
void McpServer::Report(const std::string& text) { (void)err_.Write(text); }

}  // namespace vennic::appcli
