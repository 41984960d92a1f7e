/*
 * Builds the list of tools offered to the assistant and encodes it as JSON. ToolDefs starts from
 * the fixed built-in tools and appends those of connected MCP servers, which McpToolDefs converts
 * by giving each a restricted name, a description and a usable schema. Input schemas travel as
 * JSON text until Tool::ToJSON places them in the output, so they must be valid JSON by then:
 * Schema generates the built-in ones and McpInputSchema checks the connected ones.
 */
#include "assistant/tools.h"

#include <fmt/format.h>

#include "base/fields.h"
#include "base/quote.h"

namespace vennic::assistant {

namespace {

// Holds bare pointers, which suits the string literals passed here; Schema copies the text into
// its result before returning.
struct Prop {
  const char* name;
  const char* type;
  const char* description;  // nullptr when none
};

// An object schema: "type", "properties" (in order), then "required".
std::string Schema(std::initializer_list<Prop> props, std::initializer_list<const char*> required) {
  Json s = Json::object();
  s["type"] = "object";
  // Set even when there are no properties, so a tool without parameters still gets an empty
  // "properties" object.
  Json p = Json::object();
  for (const Prop& prop : props) {
    Json one = Json::object();
    one["type"] = prop.type;
    if (prop.description != nullptr) one["description"] = prop.description;
    p[prop.name] = std::move(one);
  }
  s["properties"] = std::move(p);
  // The "required" key is left out altogether when nothing is required, as for list_files, whose
  // path is optional.
  if (required.size() > 0) {
    Json r = Json::array();
    for (const char* name : required) r.push_back(name);
    s["required"] = std::move(r);
  }
  return DumpJSON(s);
}

// Builds a fresh list on each call, so ToolDefs can extend it and its caller can change it freely.
// The closing nullopt of each entry leaves cache_control unset.
std::vector<Tool> BuiltIn() {
  return {
      {"list_files",
       "List the files in a directory of the app's home (relative path, defaults to the root). "
       "Use this to see the app's layout before reading or writing.",
       Schema({{"path", "string",
                "Directory relative to the app home, e.g. \"public\". Empty for the root."}},
              {}),
       std::nullopt},
      {"read_file",
       "Read a UTF-8 text file from the app's home, by path relative to the home (e.g. "
       "\"vennic.yml\" or \"public/index.html\").",
       Schema({{"path", "string", nullptr}}, {"path"}), std::nullopt},
      {"write_file",
       "Create or overwrite a text file in the app's home. Parent directories are created. This "
       "is how you change the app; a static app serves public/ and a run: app is described by "
       "vennic.yml.",
       Schema({{"path", "string", nullptr}, {"content", "string", nullptr}}, {"path", "content"}),
       std::nullopt},
      {"run_command",
       "Run a shell command inside the app's container (as the app user, in its home). Use it to "
       "build, install dependencies, or inspect. Returns stdout+stderr, the exit code, and "
       "whether it timed out.",
       Schema({{"command", "string", nullptr},
               {"timeout_seconds", "integer", "Optional; 0 for the default."}},
              {"command"}),
       std::nullopt},
      {"read_logs",
       "Read the tail of the app's runtime log (the output of its run: command). Use this to "
       "debug why a running app misbehaves.",
       Schema({{"lines", "integer", "How many trailing lines; 0 for the default."}}, {}),
       std::nullopt},
      {"deploy",
       "Apply vennic.yml and (re)start the app: build if needed, recreate the container if its "
       "configuration (mode, run command, env) changed, and serve the latest files. Run this "
       "after you change vennic.yml or a run: app's code, so the change goes live. A static app "
       "already serving public/ does not need this for content edits.",
       Schema({}, {}), std::nullopt},
      {std::string(kRefreshPreviewTool),
       "Reload the live preview shown next to this chat in the owner's browser. The preview "
       "already refreshes on its own after every file change, deploy and at the end of your "
       "turn -- NEVER tell the owner to refresh their browser. Use this only mid-turn, when you "
       "want the owner to see an intermediate state before you continue.",
       Schema({}, {}), std::nullopt},
      {"snapshot",
       "Save a restorable snapshot of the app's files right now. Take one before any risky "
       "change, and periodically as you make progress, so there is always a recent point to "
       "roll back to. Always pass a short one-line label saying why you took it (what you are "
       "about to do, or what you just finished). (Snapshots are also taken automatically before "
       "every deploy and hourly.)",
       Schema({{"label", "string",
                "Short one-line reason for this snapshot, e.g. \"before rewriting the router\" "
                "or \"finished the login page\""}},
              {"label"}),
       std::nullopt},
      {"list_snapshots",
       "List the app's snapshots (id, time and label), newest first, so you can pick one to "
       "roll back to.",
       Schema({}, {}), std::nullopt},
      {"rollback",
       "Roll the app back to a snapshot, restoring its files to that point. A snapshot of the "
       "current state is taken first, so this is reversible (you can roll forward again). Get "
       "the id from list_snapshots first.",
       Schema({{"id", "string", nullptr}}, {"id"}), std::nullopt},
  };
}

}  // namespace

// Found by the tool's field list for its cache_control.
Json ToJSON(const CacheControl& c) {
  return fields::Encode(c, [](auto& io, auto& r) -> Status {
    VN_TRY(io("type", r.type));
    return io.Omit("ttl", r.ttl);
  });
}

Json Tool::ToJSON() const {
  return fields::Encode(*this, [](auto& io, auto& t) -> Status {
    VN_TRY(io("name", t.name));
    VN_TRY(io("description", t.description));
    // The schema is already JSON text; written as an ordinary string field it would come out
    // quoted instead of as an object.
    VN_TRY(io.Raw("input_schema", t.input_schema));
    return io.Omit("cache_control", t.cache_control);
  });
}

std::vector<Tool> ToolDefs(const std::vector<ConnectedTool>& connected) {
  std::vector<Tool> defs = BuiltIn();
  // McpToolDefs returns a temporary that lives until the loop ends, so its elements can be moved
  // out instead of copied.
  for (Tool& t : McpToolDefs(connected)) defs.push_back(std::move(t));
  return defs;
}

std::vector<Tool> McpToolDefs(const std::vector<ConnectedTool>& connected) {
  std::vector<Tool> defs;
  for (const ConnectedTool& t : connected) {
    // A tool without a description is described by its own name. The server is then named in the
    // text too, since the tool name carries it only in sanitised and perhaps shortened form.
    std::string desc = t.description.empty() ? t.name : t.description;
    desc += fmt::format(" (from the connected MCP server {})", Quote(t.server));
    defs.push_back({McpToolName(t.server, t.name), std::move(desc), McpInputSchema(t.input_schema),
                    std::nullopt});
  }
  return defs;
}

// Keeps ASCII letters, digits and hyphens and turns each other character into one underscore, so a
// multi-byte character does not become a run of them. "Café #1" gives "Caf___1": one underscore
// each for é, the space and #. An underscore maps to itself through the same path. The original
// cannot be recovered from the result.
std::string SanitiseToolName(std::string_view s) {
  std::string out;
  // The loop header does not advance i; both paths through the body must move it by at least one
  // byte.
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One character: a whole UTF-8 sequence when it is well formed, else one byte.
    size_t len = 1;
    // The lead byte tells the length of the sequence. Stray continuation bytes and bytes that
    // cannot start a sequence, such as 0xC0 or 0xFF, keep length 1.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    // A sequence cut off by the end of the text counts byte by byte, which also keeps the loop
    // below within s: a final E2 82 gives two underscores.
    if (i + len > s.size()) len = 1;
    for (size_t k = 1; k < len; ++k) {
      // Continuation bytes have the form 10xxxxxx. When one is missing only the lead byte is
      // consumed, so in C3 41 the letter A survives after the underscore.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        len = 1;
        break;
      }
    }
    out += '_';
    i += len;
  }
  return out;
}

std::string McpToolName(std::string_view server, std::string_view tool) {
  std::string name = "mcp__conn__" + SanitiseToolName(server) + "__" + SanitiseToolName(tool);
  // The fixed parts take 13 bytes, leaving 51 for both names. A server of 20 and a tool of 40 make
  // 73, so the tool keeps its first 31. Sanitised names are pure ASCII, so the cut cannot split a
  // character.
  if (name.size() > 64) name.resize(64);
  return name;
}

std::string McpInputSchema(std::string_view schema) {
  // Text that parses is passed on unchanged; empty or malformed text is replaced by a schema for
  // an object with no stated properties, so one bad schema does not spoil the encoded tool list.
  if (!schema.empty() && ParseJSON(schema).ok()) return std::string(schema);
  return "{\"type\":\"object\"}";
}

}  // namespace vennic::assistant
