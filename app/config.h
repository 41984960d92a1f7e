// The per-app configuration file "vennic.yml" in an app's home: what the app
// is (static files or a command of its own), how it is built, the
// environment entries of its container and its snapshot hooks.
//
// The node reads the file strictly (unknown keys refused) and validates it
// (LoadConfig); the in-container supervisor reads it leniently and never
// validates it (ParseConfig). Every function here is pure and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace vennic::app {

// The file's name in the app home, as messages name it.
inline constexpr std::string_view kConfigFile = "vennic.yml";

// "static" or "app"; compared exactly (case-sensitive, no trimming).
using Mode = std::string;
inline constexpr std::string_view kModeStatic = "static";
inline constexpr std::string_view kModeApp = "app";

struct SnapshotHooks {
  std::string pre;       // run before a snapshot; non-zero exit aborts it
  std::string post;      // run after a snapshot; failure only logged
  std::string interval;  // empty: 6 hours; "0": automatic snapshots off
};

struct Config {
  std::string description;  // one line saying what the app is
  std::string prepare;      // build command run before the app command
  Mode mode;
  std::string run;          // the command of mode "app"
  std::map<std::string, std::string> env;  // added to the container's environment
  SnapshotHooks snapshot;

  // The fixed errors of the checks below, in the order they are made.
  Status Validate() const;
  // The wanted interval of automatic snapshots; zero means off.
  Result<Duration> SnapshotInterval() const;
  // The command line: "<tool_path> static" for mode "static", else run.
  std::string Command(std::string_view tool_path) const;
};

// Fixed errors, so callers can tell each refusal apart with Is().
extern const Error ErrModeMissing;
extern const Error ErrRunMissing;
extern const Error ErrRunInStatic;
extern const Error ErrUnknownMode;
extern const Error ErrBadInterval;

// Decodes the first YAML document; keys the record does not define are
// refused at every level. No document at all gives the empty Config.
Result<Config> ParseConfigStrict(std::string_view bytes);
// Like ParseConfigStrict, but keys the record does not define are ignored.
Result<Config> ParseConfig(std::string_view bytes);
// Strict parse ("cannot parse vennic.yml: ..." on failure), then Validate.
Result<Config> LoadConfig(std::string_view bytes);

// The commented stub written into the home of a new app.
std::string_view ConfigStub();

}  // namespace vennic::app
