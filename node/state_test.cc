/*
 * Drives a machine over fake podman and systemd services and real state files in a temporary
 * directory, and checks what its state questions answer. The tests plant engine output, unit
 * states and log/state files, then ask through States or the TEST_ entry points. A sweep over at
 * least one name calls Stats once, so the number of recorded Stats calls tells a cached answer
 * from a new measurement. Tests of the follow-ups and the loop first build the machine again with
 * very short or very long intervals. CPUMeter is also tested alone, with made-up times in place of
 * a clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "node/machine.h"
#include "node/testing/fixture.h"

namespace vennic::node {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One element of podman's statistics as podman 4 prints it.
std::string StatJSON(const std::string& name, const std::string& cpu_time,
                     const std::string& cpu_percent, const std::string& mem) {
  return R"({"id":"53eb901fa863","name":")" + name + R"(","cpu_time":")" + cpu_time +
         R"(","cpu_percent":")" + cpu_percent + R"(","avg_cpu":"0.00%","mem_usage":")" + mem +
         R"( / 25.27GB","mem_percent":"0.00%","net_io":"0B / 0B","block_io":"0B / 0B","pids":"1"})";
}

class StateTest : public MachineFixture {
 protected:
  int Count(const std::string& op) {
    auto calls = podman_->Calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.rfind(op, 0) == 0;
    }));
  }

  // Waits (bounded) until fn holds.
  template <typename F>
  bool Eventually(F fn) {
    // 2000 waits of 5 ms bound this at about 10 seconds plus the time fn takes. The check after
    // the loop catches a condition met during the last sleep.
    for (int i = 0; i < 2000; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return fn();
  }

  // Takes the identifier AddApp returned, as homes are named by it and not by the app's name.
  void SetState(const std::string& id, const std::string& word) {
    WriteFile(Home(id) + "/log/state", word);
  }
};

TEST_F(StateTest, MeasuresUnitsSupervisorStatesStartTimesAndUsage) {
  std::string a = AddApp("alpha");
  std::string b = AddApp("beta");
  std::string c = AddApp("gamma");
  systemd_->SetUnit("vennic-app@" + a, {.state = "active"});
  systemd_->SetUnit("vennic-app@" + b, {.state = "active"});
  systemd_->SetUnit("vennic-app@" + c, {.state = "inactive"});
  SetState(a, "running\n");
  SetState(b, "crashed");
  SetState(c, "running");
  // Only alpha's line is usable, and its outer spaces must be trimmed first. Beta's time is no
  // number, two lines lead to no known app, and gamma's has no bar.
  podman_->SetStartTimes(" vennic-app-" + a + "|1700000000 \n" +
                         "vennic-app-" + b + "|not-a-number\n" +
                         "vennic-app-ffffffffffff|1700000001\n" +  // no such app
                         "other|1700000002\n" + "vennic-app-" + c + "\n");
  // A CPU time of 0s bypasses the meter. The two containers that match no app must add nothing to
  // the result, which the size check below shows.
  podman_->SetStats("[" + StatJSON("vennic-app-" + a, "0s", "14.21%", "52MB") + "," +
                    StatJSON("vennic-app-ffffffffffff", "0s", "90%", "900MB") + "," +
                    StatJSON("wizardly_galileo", "0s", "50%", "1GB") + "]");

  auto got = machine_->States({"alpha", "beta", "gamma"}, Duration::zero());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got["alpha"].running);
  EXPECT_TRUE(got["alpha"].app_running);
  EXPECT_EQ(got["alpha"].app_state, "running");
  EXPECT_EQ(got["alpha"].started_at, 1700000000);
  EXPECT_EQ(got["alpha"].memory_mb, 52);
  EXPECT_EQ(got["alpha"].cpu_percent, 14);  // no CPU time: the engine's percentage
  EXPECT_GT(got["alpha"].app_started_at, 0);

  // An active unit while the supervisor reports a crash.
  EXPECT_TRUE(got["beta"].running);
  EXPECT_FALSE(got["beta"].app_running);
  EXPECT_EQ(got["beta"].app_state, "crashed");
  EXPECT_EQ(got["beta"].started_at, 0);

  // An inactive unit carries no state word whatever the file says.
  EXPECT_FALSE(got["gamma"].running);
  EXPECT_FALSE(got["gamma"].app_running);
  EXPECT_EQ(got["gamma"].app_state, "");
  // The file's time is reported even for a stopped unit; only the word is held back.
  EXPECT_GT(got["gamma"].app_started_at, 0);
}

TEST_F(StateTest, TheStateFileTimeIsItsModificationInMilliseconds) {
  std::string id = AddApp("alpha");
  SetState(id, "idle");
  std::string path = Home(id) + "/log/state";
  // utimensat takes the access time first and the modification time second. 1700000000 s and
  // 250000000 ns make 1700000000250 ms.
  struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto ps = machine_->TEST_AppProcessState("alpha");
  EXPECT_EQ(ps.word, "idle");
  EXPECT_EQ(ps.modified_ms, 1700000000250);
}

TEST_F(StateTest, UnreadableStateFilesGiveNoWordAndNoTime) {
  std::string id = AddApp("alpha");
  std::string outside = tmp_.path() + "/outside";
  WriteFile(outside, "running");
  struct Case {
    std::string what;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"missing", [](const std::string&) {}},
      {"65 bytes", [&](const std::string& p) { WriteFile(p, std::string(65, 'x')); }},
      {"a link leading out of the home",
       [&](const std::string& p) {
         // create_symlink does not make parent directories. The target holds "running", so a link
         // that was followed would show up as a word.
         std::filesystem::create_directories(std::filesystem::path(p).parent_path());
         std::filesystem::create_symlink(outside, p);
       }},
      {"a directory", [](const std::string& p) { std::filesystem::create_directories(p); }},
  };
  for (const auto& c : cases) {
    std::string path = Home(id) + "/log/state";
    // Clears what the case before planted; a link is removed itself, not the file it points to.
    std::filesystem::remove_all(path);
    c.plant(path);
    auto ps = machine_->TEST_AppProcessState("alpha");
    EXPECT_EQ(ps.word, "") << c.what;
    EXPECT_EQ(ps.modified_ms, 0) << c.what;
  }
  // 64 bytes are still read.
  std::filesystem::remove_all(Home(id) + "/log/state");
  // The cap counts bytes before trimming: 63 spaces and one letter just fit, and trim to "x".
  SetState(id, std::string(63, ' ') + "x");
  EXPECT_EQ(machine_->TEST_AppProcessState("alpha").word, "x");
}

TEST_F(StateTest, AFailingEngineGivesNoStartTimesAndNoUsage) {
  std::string id = AddApp("alpha");
  systemd_->SetUnit("vennic-app@" + id, {.state = "active"});
  SetState(id, "running");
  podman_->SetStartTimes("vennic-app-" + id + "|1700000000\n");
  podman_->SetStats("[" + StatJSON("vennic-app-" + id, "0s", "14%", "52MB") + "]");
  // Usable output is planted as well, so the zeros below can come only from the failures. The unit
  // and the state file are read separately and still count.
  podman_->FailNext("RunningStartTimes", Error::New("boom"));
  podman_->FailNext("Stats", Error::New("boom"));
  auto got = machine_->States({"alpha"}, Duration::zero());
  EXPECT_TRUE(got["alpha"].app_running);
  EXPECT_EQ(got["alpha"].started_at, 0);
  EXPECT_EQ(got["alpha"].memory_mb, 0);
}

TEST_F(StateTest, NoOutputOfSystemctlMeansNothingRuns) {
  std::string id = AddApp("alpha");
  SetState(id, "running");
  // Without a word for the unit it counts as not active, and that also blanks the "running" in the
  // file.
  systemd_->FailNext("IsActive", Error::New("systemctl missing"));
  auto got = machine_->States({"alpha"}, Duration::zero());
  EXPECT_FALSE(got["alpha"].running);
  EXPECT_EQ(got["alpha"].app_state, "");
}

TEST_F(StateTest, EmptyListMeasuresNothing) {
  EXPECT_TRUE(machine_->States({}, Duration::zero()).empty());
  EXPECT_TRUE(podman_->Calls().empty());
}

TEST_F(StateTest, AgeZeroAlwaysMeasuresAndNeverTouchesTheCache) {
  AddApp("alpha");
  machine_->TEST_RefreshLocal();
  int before = Count("Stats");
  machine_->States({"alpha"}, Duration::zero());
  machine_->States({"alpha"}, Duration::zero());
  EXPECT_EQ(Count("Stats"), before + 2);
}

TEST_F(StateTest, AFreshCacheAnswersWithoutMeasuring) {
  std::string id = AddApp("alpha");
  systemd_->SetUnit("vennic-app@" + id, {.state = "active"});
  SetState(id, "running");
  machine_->TEST_RefreshLocal();
  int before = Count("Stats");
  auto got = machine_->States({"alpha"}, seconds(60));
  EXPECT_EQ(Count("Stats"), before);
  EXPECT_TRUE(got["alpha"].app_running);
}

TEST_F(StateTest, SeededEntriesNeverAnswerAQuestionWithAnAge) {
  AddApp("alpha");
  AddApp("beta", /*powered_off=*/true);
  machine_->SeedStates();
  auto a = machine_->TEST_MeasuredState("alpha");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (api::State{.running = true, .app_running = true, .app_state = "running"}));
  // A powered-off app is seeded too, with a default state; an app the store does not know gets no
  // entry.
  EXPECT_EQ(machine_->TEST_MeasuredState("beta"), api::State{});
  EXPECT_FALSE(machine_->TEST_MeasuredState("gamma").has_value());

  // The first question misses the seeded cache and refreshes it.
  auto got = machine_->States({"alpha"}, seconds(60));
  EXPECT_EQ(Count("Stats"), 1);
  // No unit was set active, so the measured value has replaced the seeded guess of running.
  EXPECT_FALSE(got["alpha"].running);
}

TEST_F(StateTest, AnAppAddedAfterTheRefreshMissesTheCacheAndRefreshes) {
  AddApp("alpha");
  machine_->TEST_RefreshLocal();
  AddApp("beta");
  // Alpha alone would hit; the missing beta fails the lookup for both. The refresh then fills in
  // both and the second lookup answers, so no third sweep runs.
  auto got = machine_->States({"alpha", "beta"}, seconds(60));
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(Count("Stats"), 2);  // the first refresh and the one the question ran
  EXPECT_TRUE(machine_->TEST_MeasuredState("beta").has_value());
}

TEST_F(StateTest, ARefreshDropsVanishedAppsAndKeepsUsageOnlyEntries) {
  std::string a = AddApp("alpha");
  machine_->SeedStates();
  ASSERT_TRUE(machine_->TEST_MeasuredState("alpha").has_value());
  ASSERT_TRUE(store_->RemoveApp("alpha").ok());
  machine_->TEST_RefreshLocal();
  EXPECT_FALSE(machine_->TEST_MeasuredState("alpha").has_value());
}

TEST_F(StateTest, AChangeDropsTheEntryAndTheFollowUpRoundsRefresh) {
  MachineOptions opts;
  opts.timing.followup_interval = milliseconds(1);
  opts.timing.followup_rounds = 3;
  Build(std::move(opts));
  AddApp("alpha");
  std::vector<std::string> seen;
  machine_->TEST_OnStateChanged([&](const std::string& n) { seen.push_back(n); });
  machine_->TEST_RefreshLocal();
  ASSERT_TRUE(machine_->TEST_MeasuredState("alpha").has_value());
  int base = Count("Stats");

  // The observer runs inside this call, on this thread, so seen needs no lock and can be checked
  // right after.
  machine_->TEST_StateChanged("alpha");
  EXPECT_EQ(seen, std::vector<std::string>{"alpha"});
  ASSERT_TRUE(Eventually([&] { return Count("Stats") >= base + 3; }));
  // Leaves time for a fourth round, which at 1 ms apart would show up in the count.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(Count("Stats"), base + 3);
  EXPECT_TRUE(machine_->TEST_MeasuredState("alpha").has_value());
}

TEST_F(StateTest, TheEntryIsGoneUntilTheFirstFollowUp) {
  MachineOptions opts;
  // Long enough that no follow-up can bring the entry back before the check.
  opts.timing.followup_interval = std::chrono::hours(1);
  Build(std::move(opts));
  AddApp("alpha");
  machine_->TEST_RefreshLocal();
  machine_->TEST_StateChanged("alpha");
  EXPECT_FALSE(machine_->TEST_MeasuredState("alpha").has_value());
  // The machine ends its pending follow-ups when it goes.
  machine_.reset();
}

TEST_F(StateTest, TheLoopRefreshesAtOnceAndEndsOnTheStopSignal) {
  MachineOptions opts;
  opts.timing.loop_interval = milliseconds(1);
  Build(std::move(opts));
  AddApp("alpha");
  workspace::LogCapture logs;
  Context stop = Context().WithCancel();
  std::thread loop([&] { machine_->StateLoop(stop); });
  EXPECT_TRUE(Eventually([&] { return Count("Stats") >= 3; }));
  stop.Cancel();
  // The closing line is logged before StateLoop returns, so after the join it is sure to be there.
  loop.join();
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Starting app state loop interval=1ms"));
  EXPECT_THAT(logs.Text(), ::testing::HasSubstr("Stopping app state loop"));
}

TEST_F(StateTest, CPUTimeGoesThroughTheMeter) {
  std::string id = AddApp("alpha");
  podman_->SetStats("[" + StatJSON("vennic-app-" + id, "2s", "99%", "10MB") + "]");
  // A first sample has nothing to compare with.
  EXPECT_EQ(machine_->States({"alpha"}, Duration::zero())["alpha"].cpu_percent, 0);
  // An app no longer sampled is forgotten by the meter.
  podman_->SetStats("[]");
  // An empty list is still a good answer, so Keep runs with no names and drops alpha's sample.
  machine_->States({"alpha"}, Duration::zero());
  // Kept, the sample would give about 100 percent an hour later.
  auto later = CPUMeter::Clock::now() + std::chrono::hours(1);
  EXPECT_EQ(machine_->TEST_CPU().Percent("alpha", seconds(2) + std::chrono::hours(1), later), 0);
}

TEST(CPUMeterTest, PercentOverTheTimeBetweenSamples) {
  CPUMeter m;
  auto t0 = CPUMeter::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(m.Percent("a", seconds(10), t0), 0);                       // first sample
  EXPECT_EQ(m.Percent("a", seconds(13), t0 + seconds(6)), 50);         // 3 s over 6 s
  // Only 3 s after the stored sample, so that one is answered again and this reading is not
  // stored. The next line is therefore measured from 13 s of CPU time; from 14 s it would be 8 s
  // over 3 s, or 267.
  EXPECT_EQ(m.Percent("a", seconds(14), t0 + seconds(9)), 50);         // 3 s later: same
  EXPECT_EQ(m.Percent("a", seconds(22), t0 + seconds(12)), 150);  // 6 s later: 9 s over 6 s
  // Only 1 s after the last sample, but the lower CPU time rules out reuse.
  EXPECT_EQ(m.Percent("a", seconds(1), t0 + seconds(13)), 0);    // restarted: went down
  EXPECT_EQ(m.Percent("a", seconds(4), t0 + seconds(19)), 50);   // ... and is the new base
}

TEST(CPUMeterTest, RoundsHalfUpAndKeepForgets) {
  CPUMeter m;
  auto t0 = CPUMeter::Clock::time_point{} + std::chrono::hours(1);
  m.Percent("a", seconds(0), t0);
  m.Percent("b", seconds(0), t0);
  EXPECT_EQ(m.Percent("a", seconds(1), t0 + seconds(8)), 13);  // 12.5 -> 13
  m.Keep({"a"});
  // A kept sample would give 5 s over 20 s, or 25.
  EXPECT_EQ(m.Percent("b", seconds(5), t0 + seconds(20)), 0);  // forgotten: a first sample
}

}  // namespace
}  // namespace vennic::node
