/*
 * Runs one assistant turn for an app from the command line and prints the events it emits.
 * ExecInternalAssistant loads the control configuration, checks the token and the words, and then
 * has the engine open a shell or run the turn. For a turn, the engine gets the callback made by
 * PrintAssistantEvent, which formats an event as one raw record or a readable summary. The
 * callback holds the writer by reference, so the writer must outlive it. The heading goes to the
 * error writer, which leaves the other to the events.
 */
#include "cmd/agent/assistant.h"

#include <fmt/format.h>

#include "appctl/controller.h"
#include "base/quote.h"
#include "base/strings.h"
#include "control/config/config.h"

namespace vennic::hosttool {
namespace {

constexpr size_t kFirstLineBytes = 200;

std::string Join(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  // The separator goes before each word but the first, so {"a", "b"} with "," gives "a,b" and an
  // empty list gives "".
  for (size_t i = 0; i < words.size(); ++i) out += (i > 0 ? std::string(sep) : "") + words[i];
  return out;
}

// Every field of an event with its name.
std::string RawLine(const api::AssistantEvent& e) {
  // Keeps an event without usage apart from one whose counts are all zero.
  std::string usage = "none";
  if (e.usage) {
    usage = fmt::format("{{input_tokens={} output_tokens={} cache_write_tokens={} cache_read_tokens={}}}",
                        e.usage->input_tokens, e.usage->output_tokens, e.usage->cache_write_tokens,
                        e.usage->cache_read_tokens);
  }
  std::string tools;
  for (const auto& t : e.tools) {
    if (!tools.empty()) tools += ' ';
    tools += Quote(t);
  }
  return fmt::format("type={} text={} tool={} input={} output={} is_error={} model={} tools=[{}] usage={} result={} "
                     "error_msg={}\n",
                     Quote(e.type), Quote(e.text), Quote(e.tool), Quote(e.input), Quote(e.output), e.is_error,
                     Quote(e.model), tools, usage, Quote(e.result), Quote(e.error_msg));
}

// An empty result means there is nothing to print. It is returned for blank text and for a type
// not listed here, so an unknown event passes silently.
std::string Summary(const api::AssistantEvent& e) {
  if (e.type == api::kEventInit) return fmt::format("[init] model={} tools={}\n", e.model, Join(e.tools, ","));
  if (e.type == api::kEventText) {
    std::string_view t = TrimSpace(e.text);
    return t.empty() ? "" : fmt::format("\n{}\n", t);
  }
  if (e.type == api::kEventToolUse) return fmt::format("  -> {} {}\n", e.tool, e.input);
  // Both markers are three characters wide, so failed and good results line up.
  if (e.type == api::kEventToolResult) return fmt::format("{}{}\n", e.is_error ? " ! " : "   ", FirstLine(e.output));
  if (e.type == api::kEventResult) {
    std::string s = fmt::format("\n=== result ===\n{}\n", e.result);
    if (e.usage) {
      s += fmt::format("usage: in={} out={} cache_write={} cache_read={}\n", e.usage->input_tokens,
                       e.usage->output_tokens, e.usage->cache_write_tokens, e.usage->cache_read_tokens);
    }
    return s;
  }
  if (e.type == api::kEventError) return fmt::format("\n=== error ===\n{}\n", e.error_msg);
  return "";
}

}  // namespace

// Trimming comes first, so a newline at the end does not count as a second line. "ok\ndone"
// becomes "ok ...", and a single line of 250 bytes becomes its first 200 bytes and " ...".
std::string FirstLine(std::string_view text) {
  std::string_view t = TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) return std::string(t.substr(0, nl)) + " ...";
  if (t.size() > kFirstLineBytes) return std::string(t.substr(0, kFirstLineBytes)) + " ...";
  return std::string(t);
}

sandbox::Emit PrintAssistantEvent(bool raw, Writer& out) {
  return [raw, &out](const api::AssistantEvent& e) {
    std::string line = raw ? RawLine(e) : Summary(e);
    // A failed write is ignored, so it does not end the turn.
    if (!line.empty()) (void)out.Write(line);
  };
}

Status ExecInternalAssistant(const AssistantOptions& opts, const std::vector<std::string>& args, Writer& out,
                             Writer& err) {
  VN_ASSIGN_OR_RETURN(control::config::Config cfg, control::config::LoadConfig(opts.config));
  // Checked before the words, so a missing token is reported even when the app is missing too.
  if (cfg.claude_code_oauth_token.empty()) {
    return Errorf("no claude-code-oauth-token in {}: the Claude Max backend is not configured", opts.config);
  }
  if (args.empty() || args[0].empty()) return Error::New("usage: vennic internal assistant <app> [prompt]");
  const std::string& app = args[0];
  // The check above guarantees a first word, so the range is valid; with the app alone it is
  // empty. {"blog", "fix", "it"} gives the prompt "fix it", so it needs no quotes on the command
  // line.
  std::string prompt = Join(std::vector<std::string>(args.begin() + 1, args.end()), " ");
  if (prompt.empty() && !opts.shell) {
    return Error::New("usage: vennic internal assistant <app> <prompt>  (or --shell for a debug shell)");
  }

  sandbox::Engine engine(sandbox::kAppToolPath, std::string(appctl::kHostSocket), cfg.data_dir);
  // The shell gets only the app and the token; a prompt typed with --shell is not used.
  if (opts.shell) return engine.Shell(app, cfg.claude_code_oauth_token);

  (void)err.Write(fmt::format("==> assistant turn for app={}\n", app));
  api::AssistantTurnSpec spec;
  spec.name = app;
  spec.prompt = prompt;
  spec.oauth_token = cfg.claude_code_oauth_token;
  return engine.RunTurn(Context(), spec, PrintAssistantEvent(opts.raw, out));
}

}  // namespace vennic::hosttool
