// The assistant engine: the Claude Code command-line agent for one app, each
// call in a fresh podman container (the sandbox) built from an image whose
// recipe is held here.
//
// The sandbox runs under the app's own block of user and group ids and sees
// the app only through the in-container tool, mounted read-only at
// "/usr/bin/vennic", and the directory of the app socket, mounted read-only
// at "/run/vennic": the agent's only tools are the MCP tools of that program.
// The OAuth token reaches the container through podman's environment, never
// through an argument, a log line or an error text.
//
// An Engine holds only its fields; calls of any kind may run at once from
// many threads (each sandbox has its own random name). SetIdentity must be
// called before the engine is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "node/api/api.h"
#include "node/sandbox/stream.h"
#include "system/run/process.h"
#include "workspace/names.h"

namespace vennic::sandbox {

// The version of the agent the image installs.
inline constexpr std::string_view kClaudeVersion = "2.1.226";
inline constexpr std::string_view kImageRepo = "localhost/vennic-assistant:";
using workspace::kAppToolPath;
// Where the sandbox sees the in-container tool, the socket directory and the
// socket.
inline constexpr std::string_view kSandboxTool = "/usr/bin/vennic";
inline constexpr std::string_view kSandboxSocketDir = "/run/vennic";
inline constexpr std::string_view kSandboxSocket = "/run/vennic/vennic.sock";
// The variable through which the token reaches the agent.
inline constexpr std::string_view kTokenVariable = "CLAUDE_CODE_OAUTH_TOKEN";
// Stream lines longer than this end the reading of a turn.
inline constexpr size_t kMaxStreamLine = 8 << 20;

// The two failures an answer reduces to.
inline const Error ErrAnswerUnavailable = Error::Shared("the assistant backend could not answer right now");
inline const Error ErrUsageLimit = Error::Shared("assistant model usage limit reached");

// The Containerfile of the sandbox image.
const std::string& Recipe();
// kImageRepo + the first 12 hex digits of the SHA-256 of the recipe text.
std::string ImageTagFor(std::string_view recipe);
std::string ImageTag();

// Who an app is on this host.
struct AppIdentity {
  int64_t uid = 0;
  int64_t gid = 0;
  std::string id;  // the app identifier
};
using Identity = std::function<Result<AppIdentity>(const std::string& name)>;

// The host's user database: the account's uid and gid, and the identifier
// from its home directory (".../<id>/home/app").
Result<AppIdentity> SystemIdentity(const std::string& name);

// "vennic-assistant-" + id + "-" + 8 random hex digits.
std::string ContainerName(std::string_view id);

// The podman words every sandbox starts with (before "-i"/"-it").
run::Args BaseArgs(const std::string& container, const AppIdentity& who, const std::string& vennic_bin,
                   const std::string& socket_file);
// The agent's command line for a turn.
run::Args ClaudeArgs(std::string_view system_prompt, bool images);
// The agent's command line for a one-shot answer (no MCP server).
run::Args AnswerArgs(std::string_view model, std::string_view system);
// The standard input of a turn: the prompt as it is, or, with images, one
// stream-json user message line.
std::string ClaudeStdin(const api::AssistantTurnSpec& spec);

using Emit = std::function<void(const api::AssistantEvent&)>;

class Engine {
 public:
  // vennic_bin: the in-container tool on the host; socket_file: the app
  // socket on the host; data_dir: where "assistant" holds the session logs.
  // The identity is SystemIdentity until SetIdentity replaces it.
  Engine(std::string vennic_bin, std::string socket_file, std::string data_dir);

  void SetIdentity(Identity identity);

  // The directory of the session logs.
  std::string AssistantLogDir() const;

  // The image tag, building the image first when podman does not have it.
  Result<std::string> EnsureImage() const;

  // Runs one turn. Fails only when the sandbox could not be set up; what
  // happens after it started is passed to emit, one event at a time, in the
  // order of the agent's output, on the calling thread. The context bounds
  // podman; the container is removed on every path.
  Status RunTurn(const Context& ctx, const api::AssistantTurnSpec& spec, const Emit& emit) const;

  // One answer without any tools: the text and the token counts. Failures
  // are logged and reduced to two fixed errors.
  Result<sandbox::Answer> Answer(const Context& ctx, const api::AssistantAnswerSpec& spec) const;

  // A debug shell for a person at this process's terminal: an interactive
  // bash in a sandbox of the app, attached to our standard input, output
  // and error (and holding the terminal's foreground while it runs).
  // Identity and image failures are returned as they are; otherwise the
  // shell's exit, its failure as the error. The sandbox goes with "--rm".
  Status Shell(const std::string& name, const std::string& oauth_token) const;

 private:
  struct Removal;
  // The podman command line of a sandbox of app `name` running `agent`;
  // resolves the identity, ensures the image and names the container.
  Result<run::Args> Command(const std::string& name, const run::Args& agent, AppIdentity* who,
                            std::string* container) const;
  // "podman", the common words, `attach` ("-i" or "-it"), the image and
  // the program to run in the sandbox.
  run::Args PodmanArgs(const std::string& container, const AppIdentity& who, std::string_view attach,
                       const std::string& tag, const run::Args& program) const;
  void Remove(const std::string& container) const;

  std::string vennic_bin_;
  std::string socket_file_;
  std::string data_dir_;
  Identity identity_;
};

}  // namespace vennic::sandbox
