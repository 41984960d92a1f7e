#include "cmd/agent/cli.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/quote.h"
#include "cmdline/usage.h"

namespace vennic::hosttool {
namespace {

bool IsFlagWord(std::string_view w) { return w.size() >= 2 && w[0] == '-'; }

// A flag word without its one or two leading dashes.
std::string_view FlagName(std::string_view w) { return w.substr(w[1] == '-' ? 2 : 1); }

bool IsHelp(std::string_view name) { return name == "h" || name == "help"; }

// "--name value, -c value" as the help shows a flag.
std::string FlagTitle(const Flag& f) {
  std::string value = f.is_switch ? "" : " value";
  std::string t = "--" + f.name + value;
  if (!f.alias.empty()) t += ", -" + f.alias + value;
  return t;
}

// Lines of "   <title>  <text>" with the texts aligned.
std::string Table(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [title, text] : rows) width = std::max(width, title.size());
  std::string out;
  for (const auto& [title, text] : rows) {
    out += fmt::format("   {:<{}}  {}", title, width, text);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  return out;
}

// The "COMMANDS:" section of a help: the visible commands, or nothing when
// there are none.
std::string CommandsSection(const std::vector<Command>& commands) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& c : commands) {
    if (!c.hidden) rows.emplace_back(c.name, c.usage);
  }
  return rows.empty() ? "" : "COMMANDS:\n" + Table(rows) + "\n";
}

const Command* Find(const std::vector<Command>& commands, std::string_view name) {
  for (const auto& c : commands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string AppHelp(const Application& app) {
  std::string out = fmt::format("NAME:\n   {} - {}\n\nUSAGE:\n   {} [global options] command [command options] [arguments...]\n\n"
                                "VERSION:\n   {}\n\n",
                                app.name, app.usage, app.name, app.version);
  out += CommandsSection(app.commands);
  out += "GLOBAL OPTIONS:\n" + Table({{"--help, -h", "show help"}, {"--version, -v", "print the version"}});
  return out;
}

std::string CommandHelp(const Command& c, const std::string& path) {
  std::string out = "NAME:\n   " + path + (c.usage.empty() ? "" : " - " + c.usage) + "\n\nUSAGE:\n   " + path;
  if (!c.subcommands.empty()) out += " command";
  out += " [command options]";
  if (!c.args_usage.empty()) out += " " + c.args_usage;
  out += "\n\n";
  out += CommandsSection(c.subcommands);
  std::vector<std::pair<std::string, std::string>> flags;
  for (const auto& f : c.flags) {
    std::string text = f.usage;
    if (!f.is_switch && !f.default_value.empty()) text += " (default: " + Quote(f.default_value) + ")";
    flags.emplace_back(FlagTitle(f), text);
  }
  flags.emplace_back("--help, -h", "show help");
  out += "OPTIONS:\n" + Table(flags);
  return out;
}

Result<bool> ParseBool(std::string_view v, std::string_view flag) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return Errorf("invalid boolean value {} for -{}: parse error", Quote(v), flag);
}

// Reads the flags at the front of words into inv; *help is set when a help
// flag was given.
Status ParseFlags(const Command& c, const std::vector<std::string>& words, Invocation* inv, bool* help) {
  for (const auto& f : c.flags) inv->values[f.name] = f.is_switch ? "false" : f.default_value;
  size_t i = 0;
  for (; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (!IsFlagWord(w)) break;
    std::string_view name = FlagName(w);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", w);
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (IsHelp(name)) {
      *help = true;
      return Ok();
    }
    auto f = std::find_if(c.flags.begin(), c.flags.end(),
                          [&](const Flag& f) { return f.name == name || (!f.alias.empty() && f.alias == name); });
    if (f == c.flags.end()) return Error::New(cmdline::UnknownFlagText(name));
    if (f->is_switch) {
      bool on = true;
      if (value) {
        VN_ASSIGN_OR_RETURN(on, ParseBool(*value, name));
      }
      inv->values[f->name] = on ? "true" : "false";
      continue;
    }
    if (!value) {
      if (i + 1 >= words.size()) return Error::New(cmdline::FlagNeedsArgumentText(name));
      value = words[++i];
    }
    inv->values[f->name] = std::string(*value);
  }
  inv->args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return Ok();
}

void Print(Writer& out, std::string_view text) { (void)out.Write(text); }

// The names of the commands that are not hidden, one a line.
void PrintVisible(Writer& out, const std::vector<Command>& commands) {
  for (const auto& c : commands) {
    if (!c.hidden) Print(out, c.name + "\n");
  }
}

void Complete(const Command& c, const std::vector<std::string>& typed, Writer& out) {
  if (c.complete) {
    c.complete(out, typed);
    return;
  }
  for (size_t i = 0; i < typed.size(); ++i) {
    if (IsFlagWord(typed[i])) continue;
    if (const Command* sub = Find(c.subcommands, typed[i])) {
      Complete(*sub, std::vector<std::string>(typed.begin() + static_cast<std::ptrdiff_t>(i) + 1, typed.end()), out);
    }
    return;
  }
  if (!typed.empty() && typed.back().starts_with("-")) {
    for (const auto& f : c.flags) Print(out, "--" + f.name + "\n");
    return;
  }
  PrintVisible(out, c.subcommands);
}

Status RunCommand(const Command& c, const std::string& path, const std::vector<std::string>& words, Writer& out) {
  Invocation inv;
  if (c.skip_flag_parsing) {
    inv.args = words;
  } else {
    bool help = false;
    VN_TRY(ParseFlags(c, words, &inv, &help));
    if (help) {
      Print(out, CommandHelp(c, path));
      return Ok();
    }
  }
  if (!c.subcommands.empty() && !inv.args.empty()) {
    const Command* sub = Find(c.subcommands, inv.args.front());
    if (sub == nullptr) return Errorf("unknown command {} for {}", Quote(inv.args.front()), Quote(path));
    return RunCommand(*sub, path + " " + sub->name, std::vector<std::string>(inv.args.begin() + 1, inv.args.end()),
                      out);
  }
  if (!c.action) {
    Print(out, CommandHelp(c, path));
    return Ok();
  }
  return c.action(inv);
}

}  // namespace

Error Refusal(std::string text) { return Error::WithCause(std::move(text), ErrRefused); }

bool Invocation::Switch(const std::string& name) const {
  auto it = values.find(name);
  return it != values.end() && it->second == "true";
}

std::string Invocation::Text(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? "" : it->second;
}

Status Application::Run(const std::vector<std::string>& args, Writer& out) const {
  std::vector<std::string> words = args;
  const bool completing = !words.empty() && words.back() == cmdline::kCompletionFlag;
  if (completing) words.pop_back();

  size_t i = 0;
  for (; i < words.size() && IsFlagWord(words[i]); ++i) {
    std::string_view w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (completing) continue;
    std::string_view name = FlagName(w);
    if (IsHelp(name)) {
      Print(out, AppHelp(*this));
      return Ok();
    }
    if (name == "v" || name == "version") {
      Print(out, version + "\n");
      return Ok();
    }
    return Error::New(cmdline::UnknownFlagText(name));
  }
  const Command* c = i < words.size() ? Find(commands, words[i]) : nullptr;
  std::vector<std::string> rest;
  if (c != nullptr) rest.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
  if (completing) {
    if (c != nullptr) {
      Complete(*c, rest, out);
    } else if (i == words.size()) {
      PrintVisible(out, commands);
    }
    return Ok();
  }
  if (i == words.size()) {
    Print(out, AppHelp(*this));
    return Ok();
  }
  if (c == nullptr) return Error::New(cmdline::UnknownCommandText(words[i]));
  return RunCommand(*c, name + " " + c->name, rest, out);
}

int ExitStatus(const Status& st, Writer& err) {
  if (st.ok()) return 0;
  if (st.error().Is(ErrRefused)) {
    if (!st.error().message().empty()) (void)err.Write(st.error().message() + "\n");
    return 1;
  }
  (void)err.Write("error: " + st.error().message() + "\n");
  return 1;
}

}  // namespace vennic::hosttool
