// The podman service over a recording runner, replaying output captured
// from podman 4.3.1 on this kind of host (testdata/, made by capture.sh).
#include "base/strings.h"
#include "system/podman/podman.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"
#include "system/run/testing/captured.h"

namespace vennic::podman {
namespace {

using run::Args;
using run::Failed;
using run::FakeRunner;
using run::Printed;
using run::Reply;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using run::ReadFile;

// The captured run NAME, with a warning podman prints on standard error in
// front, so that readers of data must take standard output alone.
Reply Captured(const std::string& name) {
  return run::Captured("testdata", name,
                       "WARN[0000] The cgroupv2 manager is set to systemd but there is no systemd "
                       "user session available\n");
}

// Drops the value and keeps the outcome, so that methods returning a Result fit the same table as
// those returning a Status.
template <typename T>
Status StatusOf(const Result<T>& r) {
  if (r.ok()) return Ok();
  return r.error();
}

// Pins the exact argument list of the service's methods and the runner method each goes through.
// The second matters as much as the first: a data reader moved from RunSplit to Run would mix
// warnings into its result.
TEST(PodmanService, CommandLines) {
  struct Case {
    std::string name;
    std::function<Status(Service&)> call;
    Args want;
    // The runner method as the recorder names it; Exec is expected as RunTimeout although the
    // service calls RunTimeoutTail.
    std::string op;
  } cases[] = {
      {"rm", [](Service& s) { return s.RemoveForce("vennic-app-0123456789ab"); },
       {"podman", "rm", "--force", "vennic-app-0123456789ab"}, "Run"},
      {"kill", [](Service& s) { return s.Kill("vennic-app-0123456789ab", "SIGHUP"); },
       {"podman", "kill", "--signal", "SIGHUP", "vennic-app-0123456789ab"}, "Run"},
      {"create", [](Service& s) { return s.Create({"create", "--name", "x", "img"}); },
       {"podman", "create", "--name", "x", "img"}, "Run"},
      {"rmi", [](Service& s) { return s.RemoveImage("localhost/vennic-workspace:0123456789ab"); },
       {"podman", "rmi", "localhost/vennic-workspace:0123456789ab"}, "Run"},
      {"build", [](Service& s) { return s.Build("localhost/vennic-workspace:0123456789ab", "/tmp/b"); },
       {"podman", "build", "--tag", "localhost/vennic-workspace:0123456789ab", "/tmp/b"}, "Run"},
      {"inspect", [](Service& s) { return StatusOf(s.Inspect("c", "{{.State.Running}}")); },
       {"podman", "container", "inspect", "c", "--format", "{{.State.Running}}"}, "RunSplit"},
      {"names", [](Service& s) { return StatusOf(s.Names(false)); },
       {"podman", "ps", "--format", "{{.Names}}"}, "RunSplit"},
      {"names all", [](Service& s) { return StatusOf(s.Names(true)); },
       {"podman", "ps", "--all", "--format", "{{.Names}}"}, "RunSplit"},
      {"images", [](Service& s) { return StatusOf(s.Images()); },
       {"podman", "images", "--format", "{{.Repository}}:{{.Tag}}"}, "RunSplit"},
      {"start times", [](Service& s) { return StatusOf(s.RunningStartTimes(2s)); },
       {"podman", "ps", "--format", "{{.Names}}|{{.StartedAt}}"}, "RunSplit"},
      {"stats", [](Service& s) { return StatusOf(s.Stats(2s)); },
       {"podman", "stats", "--no-stream", "--format", "json"}, "RunSplit"},
      {"exec", [](Service& s) { return s.Exec(45s, "c", "/home/app", {"sh", "-c", "ls"}).status; },
       {"podman", "exec", "--workdir", "/home/app", "c", "sh", "-c", "ls"}, "RunTimeout"},
      {"export", [](Service& s) { return s.ExportRootfs(900s, "abc123", "/apps/.bases/x.tmp"); },
       {"bash", "-c",
        "set -o pipefail; podman export \"$1\" | tar -xpf - --xattrs --xattrs-include='*' -C \"$2\"",
        "vennic-export", "abc123", "/apps/.bases/x.tmp"},
       "RunTimeout"},
  };
  for (auto& c : cases) {
    // A new runner for each case, so calls[0] is that case's own command.
    FakeRunner runner;
    Service svc(runner);
    Status st = c.call(svc);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
    auto calls = runner.Calls();
    // One method call starts one process; a second command hidden in a method would fail here.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].args, c.want) << c.name;
    EXPECT_EQ(calls[0].op, c.op) << c.name;
  }
}

// Each bounded method must hand its limit on unchanged. The four values differ, so a mix-up
// between methods would show.
TEST(PodmanService, LimitsAreTheCallers) {
  FakeRunner runner;
  Service svc(runner);
  (void)svc.Stats(2s);
  (void)svc.RunningStartTimes(3s);
  (void)svc.Exec(75s, "c", "/", {"true"});
  (void)svc.ExportRootfs(900s, "id", "/d");
  auto calls = runner.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].limit, 2s);
  EXPECT_EQ(calls[1].limit, 3s);
  EXPECT_EQ(calls[2].limit, 75s);
  EXPECT_EQ(calls[3].limit, 900s);
  // A limit that already passed starts nothing.
  EXPECT_FALSE(svc.Stats(0s).ok());
  // Still four: Limited returned its error before the runner was reached.
  EXPECT_EQ(runner.Calls().size(), 4u);
}

// The replies carry a warning on standard error, so a method that returned both streams would fail
// these comparisons or hand ParseStats text that is not JSON.
TEST(PodmanService, DataIsStandardOutputAlone) {
  FakeRunner runner;
  Service svc(runner);
  // A reply is chosen by the leading arguments: Names(true) runs "podman ps --all --format ..."
  // and gets the --all reply, while RunningStartTimes, without --all, gets the start times.
  runner.On({"podman", "create"}, Captured("create_from"))
      .On({"podman", "ps", "--all"}, Captured("names_all"))
      .On({"podman", "ps", "--format", "{{.Names}}|{{.StartedAt}}"}, Captured("start_times"))
      .On({"podman", "stats"}, Captured("stats"))
      .On({"podman", "images"}, Captured("images"))
      .On({"podman", "container", "inspect"}, Captured("container_state"));
  auto id = svc.CreateFrom("localhost/vennic-workspace:0123456789ab", {"--network", "none"});
  ASSERT_TRUE(id.ok());
  // The capture is trimmed here because CreateFrom trims; the other readers return their text with
  // its final newline.
  EXPECT_EQ(*id, std::string(TrimSpace(ReadFile("testdata/create_from.out"))));
  EXPECT_EQ(id->size(), 64u);
  // The extra arguments come after the image, in the order given.
  EXPECT_EQ(runner.Commands()[0],
            (Args{"podman", "create", "localhost/vennic-workspace:0123456789ab", "--network", "none"}));
  EXPECT_EQ(*svc.Names(true), ReadFile("testdata/names_all.out"));
  // Anchored at the start, where a warning would stand.
  EXPECT_THAT(*svc.RunningStartTimes(2s), ::testing::StartsWith("vennic-app-0123456789ab|"));
  auto stats = ParseStats(*svc.Stats(2s));
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(*svc.Images(), "localhost/vennic-workspace:0123456789ab\n");
  // Inspect passes on even the space before the newline, so a caller that compares the text has to
  // trim it first.
  EXPECT_EQ(*svc.Inspect("vennic-app-0123456789ab", "{{.State.Running}}"), "true \n");
}

// The counterpart of the test above: on failure the standard error that data readers leave out
// must be in the error message, since it holds the cause.
TEST(PodmanService, FailuresCarryPodmansWords) {
  FakeRunner runner;
  Service svc(runner);
  runner.On({"podman", "container", "inspect"}, Captured("container_missing"))
      .On({"podman", "rmi"}, Captured("rmi_in_use"))
      .On({"podman", "exec"}, Captured("exec_missing"))
      .On({"podman", "create"}, Failed(125, "Error: short-name resolution enforced\n"));
  auto inspect = svc.Inspect("vennic-app-ffffffffffff", "{{.State.Running}}");
  ASSERT_FALSE(inspect.ok());
  EXPECT_THAT(inspect.error().message(), HasSubstr("failed: exit status 125: "));
  EXPECT_THAT(inspect.error().message(), HasSubstr("no such container vennic-app-ffffffffffff"));
  EXPECT_THAT(svc.RemoveImage("x").error().message(), HasSubstr("image is in use by a container"));
  run::Output exec = svc.Exec(10s, "c", "/", {"/bin/nonexistent"});
  ASSERT_FALSE(exec.ok());
  // Podman exec gives 127 when the command is not found in the container and 125 when podman
  // itself fails, so the status has to survive in the error.
  EXPECT_EQ(exec.status.error().ExitStatus(), 127);
  EXPECT_THAT(exec.text, HasSubstr("OCI runtime attempted to invoke a command that was not found"));
  // An empty argument list is valid; the failure comes from the reply set for "podman create".
  EXPECT_FALSE(svc.CreateFrom("img", {}).ok());
}

// The last case is a podman that cannot be started at all: there is no exit status, and the answer
// is still false.
TEST(PodmanService, ImageExists) {
  struct Case {
    Reply reply;
    bool want;
  } cases[] = {
      {Captured("image_exists"), true},
      {Captured("image_missing"), false},
      {Reply{.cause = Error::New("exec: \"podman\": no such file or directory")}, false},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    Service svc(runner);
    runner.On({"podman", "image", "exists", "localhost/vennic-workspace:0123456789ab"}, c.reply);
    EXPECT_EQ(svc.ImageExists("localhost/vennic-workspace:0123456789ab"), c.want);
  }
}

TEST(ParseStats, CapturedOutput) {
  auto stats = ParseStats(ReadFile("testdata/stats.out"));
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  ASSERT_EQ(stats->size(), 2u);
  // The order of the two entries is not relied on. If neither has the name, the second is taken
  // and the name check below reports it.
  const Stat& app = (*stats)[0].name == "vennic-app-0123456789ab" ? (*stats)[0] : (*stats)[1];
  EXPECT_EQ(app.name, "vennic-app-0123456789ab");
  EXPECT_EQ(app.memory_mb, 0);  // 978.9kB
  EXPECT_EQ(app.cpu_percent, 14);
  // 36.197707ms, kept to the nanosecond.
  EXPECT_EQ(app.cpu_time, std::chrono::nanoseconds(36197707));
}

// Takes each field through its units, rounding and fallbacks. 2048B is about 0.002 MiB and gives
// 0, " 3.75% " is trimmed and rounds to 4, and "soon" is no duration and gives 0s without spoiling
// the 300 MiB beside it.
TEST(ParseStats, Members) {
  struct Case {
    std::string mem, cpu, time;
    int64_t memory_mb, cpu_percent;
    Duration cpu_time;
  } cases[] = {
      {"1.5GB / 4GB", "12.5%", "1.5s", 1536, 13, 1500ms},
      {"512kB / 1GB", "0.49%", "350ms", 0, 0, 350ms},
      {"2048B / 1GB", "", "1m2.5s", 0, 0, 62500ms},
      {"300MB / 1GB", " 3.75% ", "soon", 300, 4, 0s},
      {"lots / 1GB", "x%", "", 0, 0, 0s},
      {"", "100%", "2h", 0, 100, std::chrono::hours(2)},
      {"7", "0%", "0s", 7, 0, 0s},
      // Numbers past what the fields hold read as unreadable ones do.
      {"1e300GB / 4GB", "1e300%", "0.00000000000000000000000000000000000000000000000000000000000000001s", 0,
       0, 0s},
      {"9223372036854775807MB", "-1e19%", "2562048h", 0, 0, 0s},
      {"1MB", "1%", "-2562047h", 1, 1, 0s},
  };
  // In the last rows, 9223372036854775807 becomes 2^63 as a double, just past the range, so it
  // gives 0. 2562048h exceeds what 64-bit nanoseconds hold, about 2562047.8 hours; -2562047h fits
  // but is negative, so it gives 0s too.
  for (const auto& c : cases) {
    Json item = {{"name", "n"}, {"mem_usage", c.mem}, {"cpu_percent", c.cpu}, {"cpu_time", c.time}};
    // Wrapped in an array because ParseStats refuses a bare object.
    auto stats = ParseStats(DumpJSON(Json::array({item})));
    ASSERT_TRUE(stats.ok()) << c.mem;
    ASSERT_EQ(stats->size(), 1u);
    EXPECT_EQ((*stats)[0].memory_mb, c.memory_mb) << c.mem;
    EXPECT_EQ((*stats)[0].cpu_percent, c.cpu_percent) << c.cpu;
    EXPECT_EQ((*stats)[0].cpu_time, c.cpu_time) << c.time;
  }
}

TEST(ParseStats, Documents) {
  EXPECT_TRUE(ParseStats("[]")->empty());
  // A name of the wrong type reads as empty, absent fields as 0, and an unknown member is ignored.
  EXPECT_TRUE(ParseStats("[{\"name\": 5, \"pids\": \"1\"}]").ok());
  // The first two are not JSON, "{}" and "null" are JSON but no array, and "[1]" is an array whose
  // element is no object.
  for (std::string bad : {"", "not json", "{}", "[1]", "null"}) {
    EXPECT_FALSE(ParseStats(bad).ok()) << bad;
  }
}

// The length limit is 64: one first character and up to 63 more. That first one cannot be a dash,
// so podman cannot take a valid name for an option. The case with a final newline guards against a
// match that lets $ stand before it, as some regex engines do.
TEST(ValidName, Pattern) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"vennic-app-0123456789ab", true},
      {"a", true},
      {"7", true},
      {std::string(64, 'a'), true},
      {"", false},
      {"-app", false},
      {"App", false},
      {"app_1", false},
      {std::string(65, 'a'), false},
      {"app\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidName(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace vennic::podman
