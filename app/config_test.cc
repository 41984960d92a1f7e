/*
 * Feeds small YAML texts to the three parsers and compares values, fixed errors and exact
 * messages. LoadConfig gets most of the cases, since it covers both the strict parse and the
 * validation. The tests of ParseConfig and ParseConfigStrict then show where these differ: the
 * first skips unknown keys, and neither judges the values. The last two tests cover the command
 * line and the stub for new apps.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace vennic::app {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// One input and its expected outcome. A null `shared` marks a success, and then `interval` must be
// set, because the loop dereferences it; otherwise the refusal is checked and `interval` is not
// read.
struct LoadCase {
  const char* name;
  const char* yaml;
  const Error* shared;   // the fixed error the refusal must match, or none
  const char* message;   // the exact message, or "" when only `shared` matters
  std::optional<Duration> interval;  // on success
};

TEST(LoadConfig, Cases) {
  // The long fractions test precision and the last case the range. Durations count nanoseconds
  // here: 1.000001h is 3600.0036 seconds, or 3600003600000, and the digits further down are too
  // small to add one. 64 bits hold about 2562047.79 hours, so 2562048h is just too large and is
  // refused like a text that is no duration.
  const LoadCase cases[] = {
      {"empty file", "", &ErrModeMissing,
       "vennic.yml must say what this app is: \"mode: static\" (vennic serves public/) or "
       "\"mode: app\" with a \"run:\" command listening on $PORT",
       {}},
      {"only comments", "# nothing\n", &ErrModeMissing, "", {}},
      {"static alone", "mode: static\n", nullptr, "", hours(6)},
      {"app with interval", "mode: app\nrun: ./srv\nsnapshot:\n  interval: 45m\n", nullptr, "",
       minutes(45)},
      {"capital mode", "mode: Static\n", &ErrUnknownMode,
       "unknown mode; use \"mode: static\" or \"mode: app\": \"Static\"", {}},
      {"static with run", "mode: static\nrun: ./x\n", &ErrRunInStatic,
       "\"run:\" only applies to \"mode: app\"; a static app serves public/ and runs nothing", {}},
      {"app without run", "mode: app\n", &ErrRunMissing,
       "\"mode: app\" needs a \"run:\" command, which must listen on 0.0.0.0:$PORT", {}},
      {"missing run reported before interval", "mode: app\nsnapshot:\n  interval: x\n",
       &ErrRunMissing, "", {}},
      {"interval 0", "mode: static\nsnapshot: {interval: \"0\"}\n", nullptr, "", Duration(0)},
      {"interval 0s", "mode: static\nsnapshot: {interval: 0s}\n", nullptr, "", Duration(0)},
      {"interval with blanks", "mode: static\nsnapshot: {interval: \"  2h \"}\n", nullptr, "",
       hours(2)},
      {"negative interval", "mode: static\nsnapshot: {interval: -1h}\n", &ErrBadInterval,
       "snapshot.interval must be a duration (\"3h\", \"45m\") or 0 to turn automatic snapshots "
       "off: \"-1h\" is negative",
       {}},
      {"words for interval", "mode: static\nsnapshot: {interval: 3 hours}\n", &ErrBadInterval,
       "snapshot.interval must be a duration (\"3h\", \"45m\") or 0 to turn automatic snapshots "
       "off: \"3 hours\" is not a duration like \"3h\" or \"45m\"",
       {}},
      {"bare number interval", "mode: static\nsnapshot: {interval: 10}\n", &ErrBadInterval,
       "snapshot.interval must be a duration (\"3h\", \"45m\") or 0 to turn automatic snapshots "
       "off: \"10\" is not a duration like \"3h\" or \"45m\"",
       {}},
      {"second document ignored", "mode: static\n---\nbogus: [\n", nullptr, "", hours(6)},
      // Fractions longer than any scale an integer holds read as Go reads them.
      {"interval with 64 zeros in its fraction",
       "mode: static\nsnapshot:\n  interval: \"0.0000000000000000000000000000000000000000000000000000000000000000"
       "1s\"\n",
       nullptr, "", Duration(0)},
      {"interval with 25 fraction digits", "mode: static\nsnapshot: {interval: 1.0000010000000000000000001h}\n",
       nullptr, "", Duration(3600003600000)},
      {"interval past the range", "mode: static\nsnapshot: {interval: 2562048h}\n", &ErrBadInterval,
       "snapshot.interval must be a duration (\"3h\", \"45m\") or 0 to turn automatic snapshots "
       "off: \"2562048h\" is not a duration like \"3h\" or \"45m\"",
       {}},
  };
  for (const LoadCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = LoadConfig(tc.yaml);
    if (tc.shared == nullptr) {
      ASSERT_TRUE(c.ok()) << c.error().message();
      // LoadConfig has already computed the interval in Validate but does not keep it, so it is
      // asked for again.
      auto d = c->SnapshotInterval();
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(*d, *tc.interval);
      continue;
    }
    ASSERT_FALSE(c.ok());
    // Is() compares with the fixed error even when a detail has been added to the message, as for
    // "Static".
    EXPECT_TRUE(c.error().Is(*tc.shared)) << c.error().message();
    // Cases with an empty message rely on the Is() check alone.
    if (*tc.message != '\0') {
      EXPECT_EQ(c.error().message(), tc.message);
    }
  }
}

// Each input fails in the parse, before Validate runs, so the message carries the file's name. The
// validation errors in the cases above come without that prefix.
TEST(LoadConfig, ParseErrorsNameTheFile) {
  const char* cases[] = {
      "mode: static\ncommand: ./x\n",            // unknown top-level key
      "mode: static\nsnapshot:\n  every: 1h\n",  // unknown key under snapshot
      "mode: [static]\n",                        // wrong type
      "env: [A, B]\n",                           // wrong type
      "mode: static\n  run: : :\n",              // syntax
      "just text\n",                             // not a mapping
  };
  for (const char* yaml : cases) {
    SCOPED_TRACE(yaml);
    auto c = LoadConfig(yaml);
    ASSERT_FALSE(c.ok());
    // rfind with position 0 matches only at the start of the message. The line number after the
    // prefix is left open.
    EXPECT_EQ(c.error().message().rfind("cannot parse vennic.yml: line ", 0), 0u)
        << c.error().message();
  }
  auto c = LoadConfig("mode: static\ncommand: ./x\n");
  // The refused key is quoted in the message, so the user can find it in the file.
  EXPECT_NE(c.error().message().find("\"command\""), std::string::npos) << c.error().message();
}

// Skipping is done key by key: "every" is passed over while "pre" beside it is still decoded.
TEST(ParseConfig, LenientReaderIgnoresUnknownKeysAndValidatesNothing) {
  auto c = ParseConfig("mode: whatever\nrun: ./srv --port $PORT\ncommand: ./x\nsnapshot:\n"
                       "  every: 1h\n  pre: sync\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->mode, "whatever");
  EXPECT_EQ(c->run, "./srv --port $PORT");
  EXPECT_EQ(c->snapshot.pre, "sync");
  // Lenient covers unknown keys only; a list where text is expected is refused here as well.
  EXPECT_FALSE(ParseConfig("mode: [x]\n").ok());
}

// Sets each field to a value of its own, so that two swapped targets would show.
TEST(ParseConfigStrict, DecodesEveryField) {
  auto c = ParseConfigStrict(
      "description: Guest book\nprepare: make\nmode: app\nrun: ./bin/server\n"
      "env:\n  A: 1\n  B: two words\n  C:\n"
      "snapshot:\n  pre: sync\n  post: echo done\n  interval: 3h\n");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->description, "Guest book");
  EXPECT_EQ(c->prepare, "make");
  EXPECT_EQ(c->mode, "app");
  EXPECT_EQ(c->run, "./bin/server");
  // The number 1 is kept as text, and "C:" without a value stays in the map with an empty string
  // instead of being dropped.
  EXPECT_EQ(c->env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}, {"C", ""}}));
  EXPECT_EQ(c->snapshot.pre, "sync");
  EXPECT_EQ(c->snapshot.post, "echo done");
  EXPECT_EQ(c->snapshot.interval, "3h");
  // No validation in the strict parse itself.
  EXPECT_TRUE(ParseConfigStrict("mode: nonsense\n").ok());
}

// run is filled in for all three modes, to show that "static" ignores it and that an empty mode
// returns it unchanged.
TEST(Config, Command) {
  Config c;
  c.mode = "static";
  c.run = "./ignored";
  EXPECT_EQ(c.Command("/usr/bin/vennic"), "/usr/bin/vennic static");
  c.mode = "app";
  EXPECT_EQ(c.Command("/usr/bin/vennic"), "./ignored");
  c.mode = "";
  EXPECT_EQ(c.Command("/usr/bin/vennic"), "./ignored");
}

TEST(ConfigStub, IsAValidStaticConfig) {
  // Pins the stub's length in bytes, so a change to its text needs a new number here.
  EXPECT_EQ(ConfigStub().size(), 927u);
  // The stub has to pass the strict parse and the validation as it stands, since a new app starts
  // with it.
  auto c = LoadConfig(ConfigStub());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->mode, "static");
  EXPECT_TRUE(c->run.empty());
}

}  // namespace
}  // namespace vennic::app
