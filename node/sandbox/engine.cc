/*
 * Runs the claude command line in a podman container, for a streamed turn, a single answer or an
 * interactive shell. Each call resolves the app's identity, makes sure the image for the current
 * recipe exists, and passes the token through podman's environment. Turns and answers get their
 * prompt on standard input. A turn's output goes through a reader that cuts it into lines, logs
 * and parses them and emits events as they arrive; an answer is parsed from captured output once
 * the process has ended. Both force the removal of their container on the way out.
 */
#include "node/sandbox/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "system/users/users.h"
#include "workspace/names.h"

namespace vennic::sandbox {
namespace {

using namespace std::chrono_literals;

// Claude names a server's tools after the server's key in the MCP configuration, so this prefix,
// the key in ClaudeArgs and the --allowedTools pattern there have to change together.
constexpr std::string_view kToolPrefix = "mcp__vennic__";
// Passed as one comma-separated argument. During a turn, TurnReader also checks the tools actually
// advertised, so a built-in tool absent from this list stops the turn.
constexpr std::string_view kDisallowedTools =
    "Task,Bash,CronCreate,CronDelete,CronList,DesignSync,Edit,EnterWorktree,ExitWorktree,NotebookEdit,Read,"
    "ReportFindings,ScheduleWakeup,SendMessage,Skill,TaskCreate,TaskGet,TaskList,TaskOutput,TaskStop,TaskUpdate,"
    "ToolSearch,WebFetch,WebSearch,Workflow,Write,Glob,Grep,MultiEdit,TodoWrite";
constexpr std::string_view kToolsStopped =
    "assistant unavailable: the sandbox advertised unexpected tools and was stopped";
// How long removing a sandbox may take; it runs after the caller's context
// may have ended, so it has its own bound.
constexpr auto kRemoveLimit = 60s;

// The text is hashed into the image tag, so any edit, even to white space, leads to a new build on
// the next call. The claude version is a literal here while EnsureImage prints kClaudeVersion;
// keep the two equal.
constexpr std::string_view kRecipe =
    "FROM docker.io/library/node:22-slim\n"
    "RUN apt-get update \\\n"
    " && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ca-certificates git \\\n"
    " && rm -rf /var/lib/apt/lists/* \\\n"
    " && npm install -g @anthropic-ai/claude-code@2.1.226 \\\n"
    " && npm cache clean --force \\\n"
    " && mkdir -p /home/app && chmod 0777 /home/app\n"
    "CMD [\"/bin/bash\"]\n";

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Goes into the environment of podman itself. BaseArgs names the variable without a value, which
// makes podman copy it into the container and keeps the token out of the argument list.
std::string TokenEntry(const std::string& token) { return std::string(kTokenVariable) + "=" + token; }

// The session log of one turn; writes after a failure are dropped.
class SessionLog {
 public:
  SessionLog(const std::string& dir, const std::string& id) {
    // Creates only the last level, so the parent must exist. If this or the open fails, fd_ stays
    // empty and the turn runs without a log.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    std::string path = dir + "/" + BaseOf(id) + ".jsonl";
    // There is one file per id, and O_TRUNC makes a new turn replace the log of the one before.
    // O_NOFOLLOW makes the open fail if the name is a symbolic link.
    fd_.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  }

  void Line(std::string_view line) {
    if (!fd_) return;
    std::string l(line);
    l += '\n';
    if (WriteAll(fd_.get(), l) != 0) Close();
  }
  void Close() { fd_.Reset(); }

 private:
  UniqueFd fd_;
};

// Splits the agent's standard output into lines and turns each into events
// as it arrives. A failed Write ends the podman run.
class TurnReader : public Writer {
 public:
  // The log and the emit callback are borrowed, not copied, so both must outlive the reader.
  TurnReader(SessionLog* log, const Emit& emit, std::function<void()> stop, std::string app)
      : log_(log), emit_(emit), stop_(std::move(stop)), app_(std::move(app)) {}

  // A chunk may hold part of a line or several lines. After Write("ab") and Write("c\nd"), Line
  // has been called with "abc" and "d" waits in pending_ for the next chunk or for Finish.
  Status Write(std::string_view data) override {
    // Set even when the write is refused: RunTurn uses it to tell a podman that never started from
    // one that ran and failed.
    any_output_ = true;
    if (stopped_) return Error::New("the sandbox was stopped");
    while (!data.empty()) {
      auto nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      // Tested before appending, so pending_ never grows past the limit. A line of exactly
      // kMaxStreamLine bytes passes; its line feed is not counted.
      if (pending_.size() + piece.size() > kMaxStreamLine) {
        return Errorf("a line of the assistant's output is longer than {} bytes", kMaxStreamLine);
      }
      pending_.append(piece);
      if (nl == std::string_view::npos) break;
      data.remove_prefix(nl + 1);
      // The line is taken out before Line runs, so a failure there does not leave it behind for
      // Finish to handle again.
      std::string line = std::move(pending_);
      pending_.clear();
      VN_TRY(Line(line));
    }
    return Ok();
  }

  // The last line when the output did not end with a line feed.
  void Finish() {
    if (!stopped_ && !pending_.empty()) (void)Line(pending_);
    pending_.clear();
  }

  bool stopped() const { return stopped_; }
  bool result_seen() const { return result_seen_; }
  bool any_output() const { return any_output_; }

 private:
  // Logs the raw line before parsing it, so the log also holds lines that yield no events. One
  // line can yield several events, which are emitted in order. The init check comes before the
  // emit, so an init event with unexpected tools is replaced by an error event.
  Status Line(std::string_view line) {
    log_->Line(line);
    for (auto& ev : ParseAssistantStreamLine(line)) {
      if (ev.type == api::kEventInit) {
        std::string bad;
        for (const auto& t : ev.tools) {
          if (t.starts_with(kToolPrefix)) continue;
          // Advertised tools mcp__vennic__a, Bash and Read give "Bash,Read" for the log entry.
          if (!bad.empty()) bad += ',';
          bad += t;
        }
        if (!bad.empty()) {
          // Outlasts this call: later writes are refused because of it, and RunTurn then returns
          // Ok without a second error event.
          stopped_ = true;
          stop_();
          log::Error("Assistant sandbox aborted: non-MCP tools advertised", {{"app", app_}, {"tools", bad}});
          api::AssistantEvent err;
          err.type = api::kEventError;
          err.error_msg = kToolsStopped;
          emit_(err);
          log_->Close();
          return Error::New("the sandbox advertised unexpected tools");
        }
      }
      // A result that reports an error counts as well. Once one is seen, RunTurn adds no error
      // event for a failed exit.
      if (ev.type == api::kEventResult) result_seen_ = true;
      emit_(ev);
    }
    return Ok();
  }

  SessionLog* log_;
  const Emit& emit_;
  std::function<void()> stop_;
  std::string app_;
  std::string pending_;
  bool stopped_ = false;
  bool result_seen_ = false;
  bool any_output_ = false;
};

}  // namespace

// Removes a sandbox when the call that started it ends, whichever way.
struct Engine::Removal {
  const Engine* engine;
  // A reference, so the string must be declared before the Removal: locals are destroyed in
  // reverse order.
  const std::string& container;
  ~Removal() { engine->Remove(container); }
};

const std::string& Recipe() {
  static const std::string s(kRecipe);
  return s;
}

// Twelve hex digits are 48 bits of the hash. The same recipe gives the same tag, which lets
// EnsureImage find an earlier build.
std::string ImageTagFor(std::string_view recipe) { return std::string(kImageRepo) + Sha256Hex(recipe).substr(0, 12); }

std::string ImageTag() { return ImageTagFor(Recipe()); }

// The id is taken from the home directory, not from the user name; it later names the container
// and the session log.
Result<AppIdentity> SystemIdentity(const std::string& name) {
  auto u = users::LookupUser(name);
  if (!u) {
    return Error::WithCause(
        fmt::format("cannot resolve app user {}: unknown user {} (is the app deployed on this host?)", Quote(name),
                    name),
        Error::New("unknown user " + name));
  }
  return AppIdentity{u->uid, u->gid, workspace::IDFromHomeDir(u->home)};
}

// The random suffix lets several sandboxes of one id run side by side, since podman refuses a name
// already in use.
std::string ContainerName(std::string_view id) { return "vennic-assistant-" + std::string(id) + "-" + RandomHex(4); }

// The id maps shift the container's 65536 ids to start at the app's own. With uid 200000, root in
// the container is 200000 and user 1000 is 201000. The list holds only options of podman run,
// because the image and its program must follow them.
run::Args BaseArgs(const std::string& container, const AppIdentity& who, const std::string& vennic_bin,
                   const std::string& socket_file) {
  // The directory is mounted rather than the socket file, so a socket recreated under the same
  // name is seen inside. Whatever else lies in that directory is visible there too.
  std::string socket_dir = std::filesystem::path(socket_file).parent_path().string();
  return {"run",
          "--rm",
          "--name",
          container,
          "--uidmap",
          fmt::format("0:{}:{}", who.uid, 65536),
          "--gidmap",
          fmt::format("0:{}:{}", who.gid, 65536),
          "--network",
          "slirp4netns",
          "--memory",
          "1024m",
          "--pids-limit",
          "512",
          "--security-opt",
          "no-new-privileges",
          "--security-opt",
          "apparmor=unconfined",
          "--env",
          "HOME=/home/app",
          "--workdir",
          "/home/app",
          "--env",
          std::string(kTokenVariable),
          "--env",
          "DISABLE_TELEMETRY=1",
          "--env",
          "DISABLE_ERROR_REPORTING=1",
          "--env",
          "DISABLE_AUTOUPDATER=1",
          "--volume",
          vennic_bin + ":" + std::string(kSandboxTool) + ":ro",
          "--volume",
          socket_dir + ":" + std::string(kSandboxSocketDir) + ":ro"};
}

run::Args ClaudeArgs(std::string_view system_prompt, bool images) {
  run::Args a = {"claude", "-p", "--output-format", "stream-json", "--verbose"};
  // Must agree with ClaudeStdin, which writes a JSON message instead of the plain prompt exactly
  // when there are images.
  if (images) a.insert(a.end(), {"--input-format", "stream-json"});
  Json server = Json::object();
  // This is the path inside the container where BaseArgs mounts the host's binary. Claude starts
  // it as the MCP server, and it is told to use the mounted socket.
  server["command"] = kSandboxTool;
  server["args"] = Json::array({"mcp", "--socket", kSandboxSocket});
  Json config = Json::object();
  config["mcpServers"]["vennic"] = server;
  a.insert(a.end(), {"--strict-mcp-config", "--mcp-config", DumpJSON(config)});
  // With dontAsk, a tool that is not allowed is refused instead of prompting, as nobody is there
  // to reply.
  a.insert(a.end(), {"--permission-mode", "dontAsk", "--allowedTools", "mcp__vennic__*"});
  a.insert(a.end(), {"--disallowedTools", std::string(kDisallowedTools)});
  if (!IsBlank(system_prompt)) a.insert(a.end(), {"--append-system-prompt", std::string(system_prompt)});
  return a;
}

// The json format prints one object at the end instead of a stream, which is why Answer can
// capture the output and parse it once. No MCP server is configured here.
run::Args AnswerArgs(std::string_view model, std::string_view system) {
  run::Args a = {"claude",           "-p",      "--output-format",   "json", "--permission-mode",
                 "dontAsk",          "--disallowedTools", std::string(kDisallowedTools)};
  if (!IsBlank(model)) a.insert(a.end(), {"--model", std::string(model)});
  if (!IsBlank(system)) a.insert(a.end(), {"--append-system-prompt", std::string(system)});
  return a;
}

// Without images the prompt goes in as it is. Otherwise it becomes one user message with the
// images first and the text last: two images and a prompt make three content blocks.
std::string ClaudeStdin(const api::AssistantTurnSpec& spec) {
  if (spec.images.empty()) return spec.prompt;
  Json content = Json::array();
  for (const auto& img : spec.images) {
    Json source = Json::object();
    source["type"] = "base64";
    source["media_type"] = img.media_type;
    // Copied unchanged under the base64 label, so the caller must supply data already encoded.
    source["data"] = img.data;
    Json block = Json::object();
    block["type"] = "image";
    block["source"] = std::move(source);
    content.push_back(std::move(block));
  }
  Json text = Json::object();
  text["type"] = "text";
  text["text"] = spec.prompt;
  content.push_back(std::move(text));
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  // The stream-json input is read line by line, so the line feed completes the message.
  return DumpJSON(line) + "\n";
}

Engine::Engine(std::string vennic_bin, std::string socket_file, std::string data_dir)
    : vennic_bin_(std::move(vennic_bin)),
      socket_file_(std::move(socket_file)),
      data_dir_(std::move(data_dir)),
      identity_(SystemIdentity) {}

void Engine::SetIdentity(Identity identity) { identity_ = std::move(identity); }

// RunTurn hands this to SessionLog, which creates this directory but not data_dir_ above it.
std::string Engine::AssistantLogDir() const { return (std::filesystem::path(data_dir_) / "assistant").string(); }

// Returns at once when the tag exists. Any failure of that check, not only a missing image, leads
// to a build.
Result<std::string> Engine::EnsureImage() const {
  std::string tag = ImageTag();
  if (run::Execute({.args = {"podman", "image", "exists", tag}, .discard_output = true}).status.ok()) return tag;

  std::string tmpl = (std::filesystem::temp_directory_path() / "vennic-assistant-build-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so tmpl holds the real path
  // only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error::Sys("cannot make the sandbox build directory", errno);
  const std::string dir = tmpl;
  struct Cleanup {
    const std::string& dir;
    ~Cleanup() {
      // The overload with an error code is used because an exception leaving a destructor would
      // end the process.
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  std::string file = dir + "/Containerfile";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error::Sys("cannot write the sandbox recipe", errno);
  // The result is kept until the descriptor is closed, so a failed write does not leak it.
  Status written = FdWriter(fd).Write(Recipe());
  ::close(fd);
  if (!written.ok()) return Error::Wrap(written.error(), "cannot write the sandbox recipe");

  std::fprintf(stderr, "==> building sandbox image %s (first run; installs claude %s)...\n", tag.c_str(),
               std::string(kClaudeVersion).c_str());
  // The build context is the fresh directory, so podman is given nothing but the recipe.
  run::Args args = {"podman", "build", "-t", tag, "-f", file, dir};
  // A first build takes minutes: both of its streams are shown as they
  // come, and its standard error is kept for the failure.
  FdWriter to_stderr(STDERR_FILENO);
  run::Outcome o = run::Execute({.args = args, .output = &to_stderr, .error_copy = &to_stderr});
  if (!o.status.ok()) return run::CommandError(args, o.status.error(), o.err);
  return tag;
}

Result<run::Args> Engine::Command(const std::string& name, const run::Args& agent, AppIdentity* who,
                                  std::string* container) const {
  // Resolved first, so an unknown app fails before a build that may take minutes. The container
  // name is set only once both steps have succeeded.
  VN_ASSIGN_OR_RETURN(*who, identity_(name));
  auto tag = EnsureImage();
  if (!tag.ok()) return Wrapf(tag.error(), "cannot prepare the sandbox image");
  *container = ContainerName(who->id);
  return PodmanArgs(*container, *who, "-i", *tag, agent);
}

// Order matters: podman reads everything after the image tag as the program and its arguments, so
// the attach flag has to come before it.
run::Args Engine::PodmanArgs(const std::string& container, const AppIdentity& who, std::string_view attach,
                             const std::string& tag, const run::Args& program) const {
  run::Args args = {"podman"};
  auto base = BaseArgs(container, who, vennic_bin_, socket_file_);
  args.insert(args.end(), base.begin(), base.end());
  args.insert(args.end(), {std::string(attach), tag});
  args.insert(args.end(), program.begin(), program.end());
  return args;
}

// The outcome is ignored because the container may already be gone through --rm, and a stopped
// turn calls this twice for the same name.
void Engine::Remove(const std::string& container) const {
  (void)run::Execute({.args = {"podman", "rm", "--force", container}, .discard_output = true, .timeout = kRemoveLimit});
}

// Returns an error only when the sandbox cannot be prepared or started. Once it has run, a failure
// reaches the caller as an error event and the status is Ok.
Status Engine::RunTurn(const Context& ctx, const api::AssistantTurnSpec& spec, const Emit& emit) const {
  AppIdentity who;
  std::string container;
  VN_ASSIGN_OR_RETURN(run::Args args,
                      Command(spec.name, ClaudeArgs(spec.system_prompt, !spec.images.empty()), &who, &container));
  // Created after Command has succeeded, since until then there is no container name to remove.
  Removal removal{this, container};

  SessionLog session(AssistantLogDir(), who.id);
  TurnReader reader(&session, emit, [&] { Remove(container); }, spec.name);
  StringReader input(ClaudeStdin(spec));
  run::Outcome o = run::Execute({.args = args,
                                 .input = &input,
                                 .output = &reader,
                                 .capture = run::Capture::kSeparate,
                                 .context = &ctx,
                                 .env = {TokenEntry(spec.oauth_token)}});
  if (reader.stopped()) return Ok();
  // Has to run before result_seen is read: the result may be on a last line without a line feed.
  reader.Finish();
  if (!o.status.ok() && o.status.error().Errno() && !o.status.error().ExitStatus() && !reader.any_output() &&
      o.err.empty()) {
    // The pipes could not be made or podman could not be started: nothing ran.
    return Wrapf(o.status.error(), "cannot start the sandbox");
  }
  // Standard error is preferred as the message: an exit with " boom\n" there gives "boom", and
  // with nothing there the status message is used.
  if (!o.status.ok() && !reader.result_seen()) {
    api::AssistantEvent err;
    err.type = api::kEventError;
    std::string_view text = TrimSpace(o.err);
    err.error_msg = text.empty() ? o.status.error().message() : std::string(text);
    emit(err);
  }
  return Ok();
}

// Failures of the run or of parsing are logged in detail and reduced to two fixed errors; those
// from preparing the sandbox are returned as they are.
Result<sandbox::Answer> Engine::Answer(const Context& ctx, const api::AssistantAnswerSpec& spec) const {
  AppIdentity who;
  std::string container;
  VN_ASSIGN_OR_RETURN(run::Args args, Command(spec.name, AnswerArgs(spec.model, spec.system), &who, &container));
  Removal removal{this, container};

  StringReader input(spec.prompt);
  run::Outcome o = run::Execute({.args = args,
                                 .input = &input,
                                 .capture = run::Capture::kSeparate,
                                 .context = &ctx,
                                 .env = {TokenEntry(spec.oauth_token)}});
  if (!o.status.ok()) {
    // A failed run may still have printed a JSON object. An api_error_status of 429, the HTTP code
    // for too many requests, is reported as the usage limit; other output falls through to the
    // general error.
    if (auto j = ParseJSON(o.out); j.ok() && j->is_object()) {
      auto it = j->find("api_error_status");
      if (it != j->end() && it->is_number() && it->get<double>() == 429) {
        log::Warn("Claude answer hit a model usage limit", {{"app", spec.name}, {"model", spec.model}});
        return ErrUsageLimit;
      }
    }
    log::Warn("Claude answer sandbox failed",
              {{"app", spec.name}, {"error", o.status.error()}, {"stderr", TrimSpace(o.err)}});
    return ErrAnswerUnavailable;
  }
  auto answer = ParseAnswer(o.out);
  if (!answer.ok()) {
    log::Warn("Claude answer could not be read", {{"app", spec.name}, {"error", answer.error()}});
    return ErrAnswerUnavailable;
  }
  return answer;
}

// Uses no Removal and no context: the shell lasts until the user leaves it, and --rm then removes
// the container. The -it flag gives bash a terminal.
Status Engine::Shell(const std::string& name, const std::string& oauth_token) const {
  VN_ASSIGN_OR_RETURN(AppIdentity who, identity_(name));
  VN_ASSIGN_OR_RETURN(std::string tag, EnsureImage());
  std::string container = ContainerName(who.id);
  std::fprintf(stderr, "==> shell in sandbox %s (app=%s uid=%lld). Try: claude --version; vennic mcp --socket %s\n",
               container.c_str(), name.c_str(), static_cast<long long>(who.uid), std::string(kSandboxSocket).c_str());
  run::Outcome o = run::Execute(
      {.args = PodmanArgs(container, who, "-it", tag, {"/bin/bash"}), .env = {TokenEntry(oauth_token)}, .terminal = true});
  return o.status;
}

}  // namespace vennic::sandbox
