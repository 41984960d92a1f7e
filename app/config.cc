/*
 * Decodes the YAML text into a Config and checks it in a separate step. Parse walks the root
 * mapping with a table of fields, each holding a key and a decoder that writes into the Config
 * being built; "snapshot" uses the same walk one level down. Problems come back as errors with a
 * line number, including the exceptions the YAML library throws. LoadConfig joins the strict parse
 * with Validate, while the lenient ParseConfig leaves the values unchecked.
 */
#include "app/config.h"

#include <yaml-cpp/yaml.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/quote.h"
#include "base/strings.h"

namespace vennic::app {

const Error ErrModeMissing = Error::Shared(
    "vennic.yml must say what this app is: \"mode: static\" (vennic serves public/) or "
    "\"mode: app\" with a \"run:\" command listening on $PORT");
const Error ErrRunMissing = Error::Shared(
    "\"mode: app\" needs a \"run:\" command, which must listen on 0.0.0.0:$PORT");
const Error ErrRunInStatic = Error::Shared(
    "\"run:\" only applies to \"mode: app\"; a static app serves public/ and runs nothing");
const Error ErrUnknownMode =
    Error::Shared("unknown mode; use \"mode: static\" or \"mode: app\"");
const Error ErrBadInterval = Error::Shared(
    "snapshot.interval must be a duration (\"3h\", \"45m\") or 0 to turn automatic "
    "snapshots off");

namespace {

// Decoding errors name the line (1-based) the way the YAML reader counts.
Error At(const YAML::Node& n, std::string_view what) {
  return Errorf("line {}: {}", n.Mark().line + 1, what);
}

const char* KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Map: return "a mapping";
    default: return "a value";
  }
}

// One text field: any scalar is taken as its text, null as empty.
Status DecodeText(const YAML::Node& n, std::string_view key, std::string* out) {
  if (n.IsNull()) {
    out->clear();
    return Ok();
  }
  // Numbers and booleans are scalars too, so "A: 1" arrives as the text "1".
  if (!n.IsScalar())
    return At(n, fmt::format("{} must be text, not {}", key, KindName(n)));
  *out = n.Scalar();
  return Ok();
}

using FieldDecoder = std::function<Status(const YAML::Node&)>;
// A key with the function that decodes its value and stores the result.
struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// Decodes a mapping field by field; keys without a field are refused when
// strict and skipped otherwise.
Status DecodeMap(const YAML::Node& n, std::string_view where, bool strict,
                 std::initializer_list<Field> fields) {
  // A key with nothing after it, such as "snapshot:", is null and leaves its fields at their
  // defaults.
  if (n.IsNull()) return Ok();
  if (!n.IsMap()) return At(n, fmt::format("{} must be a mapping, not {}", where, KindName(n)));
  for (const auto& kv : n) {
    const YAML::Node& k = kv.first;
    if (!k.IsScalar()) return At(k, fmt::format("a key of {} must be text", where));
    const Field* found = nullptr;
    for (const Field& f : fields)
      if (f.key == k.Scalar()) found = &f;
    if (found == nullptr) {
      if (strict) return At(k, fmt::format("unknown key {} in {}", Quote(k.Scalar()), where));
      continue;
    }
    VN_TRY(found->decode(kv.second));
  }
  return Ok();
}

Result<Config> Parse(std::string_view bytes, bool strict) {
  YAML::Node root;
  try {
    // Load reads the first document only; later ones are never looked at.
    root = YAML::Load(std::string(bytes));
  } catch (const YAML::Exception& e) {
    return Errorf("line {}: {}", e.mark.line + 1, e.msg);
  }
  Config c;
  // Empty or comment-only input is no parse error; LoadConfig refuses it later through Validate,
  // as a missing mode.
  if (!root.IsDefined() || root.IsNull()) return c;
  auto text = [](std::string_view key, std::string* out) {
    // Key and target are captured by value because the decoder is called after text has returned.
    return Field{key, [key, out](const YAML::Node& n) { return DecodeText(n, key, out); }};
  };
  // Reads env by hand and not with DecodeMap, since its keys are free names: none can be unknown,
  // even in the strict parse.
  auto env = [&c](const YAML::Node& n) -> Status {
    c.env.clear();
    if (n.IsNull()) return Ok();
    if (!n.IsMap()) return At(n, fmt::format("env must be a mapping, not {}", KindName(n)));
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) return At(kv.first, "a key of env must be text");
      std::string value;
      VN_TRY(DecodeText(kv.second, "env." + kv.first.Scalar(), &value));
      c.env[kv.first.Scalar()] = value;
    }
    return Ok();
  };
  // Passes strict on, so an unknown key under "snapshot" is treated like one at the top level.
  auto snapshot = [&c, strict, &text](const YAML::Node& n) {
    return DecodeMap(n, "snapshot", strict,
                     {text("pre", &c.snapshot.pre), text("post", &c.snapshot.post),
                      text("interval", &c.snapshot.interval)});
  };
  // The library can also throw while nodes are being read; this gives such errors the same form as
  // those from loading.
  try {
    VN_TRY(DecodeMap(root, "vennic.yml", strict,
                     {text("description", &c.description), text("prepare", &c.prepare),
                      text("mode", &c.mode), text("run", &c.run), Field{"env", env},
                      Field{"snapshot", snapshot}}));
  } catch (const YAML::Exception& e) {
    return Errorf("line {}: {}", e.mark.line + 1, e.msg);
  }
  return c;
}

}  // namespace

Result<Config> ParseConfigStrict(std::string_view bytes) { return Parse(bytes, true); }

Result<Config> ParseConfig(std::string_view bytes) { return Parse(bytes, false); }

Result<Config> LoadConfig(std::string_view bytes) {
  auto c = ParseConfigStrict(bytes);
  if (!c.ok()) return Wrapf(c.error(), "cannot parse {}", kConfigFile);
  VN_TRY(c->Validate());
  return c;
}

// The order decides which error is seen when several apply: "mode: app" with no run and a bad
// interval reports the missing run.
Status Config::Validate() const {
  if (mode.empty()) return ErrModeMissing;
  if (mode == kModeApp && run.empty()) return ErrRunMissing;
  if (mode == kModeStatic && !run.empty()) return ErrRunInStatic;
  // The detail adds the quoted mode to the message, while Is() still matches ErrUnknownMode.
  if (mode != kModeApp && mode != kModeStatic) return Error::Detail(ErrUnknownMode, Quote(mode));
  auto interval = SnapshotInterval();
  if (!interval.ok()) return interval.error();
  return Ok();
}

// Blanks around the value are dropped, so "  2h " is two hours. Text that is no duration and a
// negative one share the fixed error but differ in the detail.
Result<Duration> Config::SnapshotInterval() const {
  std::string_view s = TrimSpace(snapshot.interval);
  if (s.empty()) return std::chrono::duration_cast<Duration>(std::chrono::hours(6));
  auto d = ParseDuration(s);
  if (!d.ok())
    return Detailf(ErrBadInterval, "{} is not a duration like \"3h\" or \"45m\"", Quote(s));
  // "-1h" parses as a duration and has to be refused separately; zero passes and means off.
  if (d->count() < 0) return Detailf(ErrBadInterval, "{} is negative", Quote(s));
  return *d;
}

std::string Config::Command(std::string_view tool_path) const {
  // A mode other than "static" falls through to run, even an empty or unknown one, because a
  // Config from ParseConfig has not been validated.
  if (mode == kModeStatic) return fmt::format("{} static", tool_path);
  return run;
}

}  // namespace vennic::app
