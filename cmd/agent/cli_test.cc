// The command line's flag rules, on a small table of two commands.
#include "cmd/agent/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vennic::hosttool {
namespace {

using ::testing::ElementsAreArray;

struct Seen {
  bool ran = false;
  Invocation inv;
};

Application Table(Seen* seen) {
  auto record = [seen](const Invocation& inv) {
    seen->ran = true;
    seen->inv = inv;
    return Ok();
  };
  Application app{.name = "t", .usage = "test", .version = "1"};
  app.commands.push_back({.name = "run",
                          .flags = {{.name = "config", .alias = "c", .default_value = "/etc/x.yml"},
                                    {.name = "raw", .is_switch = true}},
                          .action = record});
  app.commands.push_back({.name = "pass", .skip_flag_parsing = true, .action = record});
  return app;
}

TEST(Flags, ParsedUpToTheFirstArgument) {
  struct Case {
    std::vector<std::string> words;
    std::string config;
    std::string raw;
    std::vector<std::string> args;
  };
  std::vector<Case> cases = {
      {{"run", "-c", "a.yml", "blog", "hi"}, "a.yml", "false", {"blog", "hi"}},
      {{"run", "--config=a.yml", "blog"}, "a.yml", "false", {"blog"}},
      {{"run", "-config", "a.yml", "--c", "b.yml"}, "b.yml", "false", {}},
      {{"run", "blog", "--raw", "-c", "x"}, "/etc/x.yml", "false", {"blog", "--raw", "-c", "x"}},
      {{"run", "--raw", "--", "-c", "x"}, "/etc/x.yml", "true", {"-c", "x"}},
      {{"run", "--raw=false", "-", "y"}, "/etc/x.yml", "false", {"-", "y"}},
      {{"run", "-raw=1", "--config="}, "", "true", {}},
      {{"pass", "--help", "-c", "--", "x"}, "", "", {"--help", "-c", "--", "x"}},
  };
  for (const auto& c : cases) {
    Seen seen;
    StringWriter out;
    Status st = Table(&seen).Run(c.words, out);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(seen.ran);
    EXPECT_EQ(seen.inv.Text("config"), c.config) << c.words[1];
    EXPECT_EQ(seen.inv.values.count("raw") ? seen.inv.Text("raw") : "", c.raw) << c.words[1];
    EXPECT_THAT(seen.inv.args, ElementsAreArray(c.args));
    EXPECT_EQ(out.data(), "");
  }
}

TEST(Flags, BadFlagsAreErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  std::vector<Case> cases = {
      {{"run", "--nope", "x"}, "flag provided but not defined: -nope"},
      {{"run", "-c"}, "flag needs an argument: -c"},
      {{"run", "--raw=maybe"}, "invalid boolean value \"maybe\" for -raw: parse error"},
      {{"run", "---c", "x"}, "bad flag syntax: ---c"},
      {{"--verbose", "run"}, "flag provided but not defined: -verbose"},
  };
  for (const auto& c : cases) {
    Seen seen;
    StringWriter out;
    Status st = Table(&seen).Run(c.words, out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_FALSE(seen.ran);
  }
}

TEST(ExitStatus, RefusalsPrintOnlyTheirOwnText) {
  struct Case {
    Status st;
    int status;
    std::string err;
  };
  std::vector<Case> cases = {
      {Ok(), 0, ""},
      {Refusal("not an app user"), 1, "not an app user\n"},
      {Refusal(""), 1, ""},
      {Error::New("sudo not found"), 1, "error: sudo not found\n"},
  };
  for (const auto& c : cases) {
    StringWriter err;
    EXPECT_EQ(ExitStatus(c.st, err), c.status);
    EXPECT_EQ(err.data(), c.err);
  }
}

}  // namespace
}  // namespace vennic::hosttool
