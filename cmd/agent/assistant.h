// "internal assistant": one assistant turn for an app, or a debug shell in
// the app's assistant sandbox, run by an operator on the host. The sandbox
// and its MCP wiring are those of the node's turns; the configuration (the
// OAuth token and the data directory, where the session log goes) comes
// from control's configuration file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "node/sandbox/engine.h"

namespace vennic::hosttool {

inline constexpr std::string_view kControlConfig = "/etc/vennic/control/control.yml";

struct AssistantOptions {
  std::string config = std::string(kControlConfig);
  bool shell = false;
  bool raw = false;
};

// args: the app name, then the words of the prompt. Events are printed on
// out, progress on err.
Status ExecInternalAssistant(const AssistantOptions& opts, const std::vector<std::string>& args, Writer& out,
                             Writer& err);

// The event printer handed to the turn: a summary for a person, or with
// raw every field of each event.
sandbox::Emit PrintAssistantEvent(bool raw, Writer& out);

// The first line of a text for display: trimmed, cut at the first line
// feed or after 200 bytes, with " ..." where something was cut.
std::string FirstLine(std::string_view text);

}  // namespace vennic::hosttool
