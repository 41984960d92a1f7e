// The btrfs service over a recording runner, replaying output captured from
// btrfs-progs 6.2 on this kind of host (testdata/, made by capture.sh).
#include "system/btrfs/btrfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "system/run/testing/captured.h"

namespace vennic::btrfs {
namespace {

using run::Args;
using run::FakeRunner;
using run::Failed;
using run::Printed;
using run::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The captured run NAME.
Reply Captured(const std::string& name) { return run::Captured("testdata", name); }

// Refusals of the two requests are recorded instead of reaching a kernel.
struct Recorder {
  // Entries stand in call order, one per request, and are added whether or not the request is then
  // made to fail, so a refused stamp still shows up here.
  std::vector<std::string> requests;
  // A default-constructed Status counts as success, which the quota cases rely on because they
  // never set this field.
  Status enable_result;
  Status stamp_result;
  // The lambdas hold this, so the Recorder must stay at its address for as long as the service may
  // call them. They read the result fields at call time, which lets a test change stamp_result
  // after the service has been built.
  Requests Make() {
    return Requests{
        [this](const std::string& p) {
          // Logging comes before the return so that a failing result cannot hide the attempt.
          requests.push_back("enable-squota " + p);
          return enable_result;
        },
        [this](const std::string& p, const std::array<uint8_t, 16>& u) {
          // The first and last byte in decimal are enough to show that the UUID was parsed in
          // order: 18625625-...-3f22 starts with 0x18 = 24 and ends with 0x22 = 34, giving
          // "24..34".
          requests.push_back("set-received " + p + " " + std::to_string(u[0]) + ".." +
                             std::to_string(u[15]));
          return stamp_result;
        }};
  }
};

// Member order matters. Members are initialized top to bottom and svc is built from runner and
// rec, so both must be declared before it; on destruction svc goes first, while what it points at
// is still alive.
struct Fixture {
  FakeRunner runner;
  Recorder rec;
  Service svc{runner, rec.Make()};
};

// Pins the exact argument list of the methods that run a single command. No reply is scripted, so
// the runner's default answer, success, carries them through. The move target lies under a
// directory that should not exist because MoveSubvolume looks at the real file system before it
// runs mv. Limits are given in MiB: 2048 becomes "2048M", while 0 and -5 both become "none", which
// lifts the cap.
TEST(BtrfsService, CommandLines) {
  struct Case {
    std::string name;
    std::function<Status(Service&)> call;
    Args want;
    // Name of the runner method the service is expected to go through. It separates commands that
    // run under a time limit from the plain Run used for mv.
    std::string op;
  } cases[] = {
      {"create", [](Service& s) { return s.CreateSubvolume("/apps/a"); },
       {"btrfs", "subvolume", "create", "/apps/a"}, "RunTimeout"},
      {"delete", [](Service& s) { return s.DeleteSubvolume("/apps/a"); },
       {"btrfs", "subvolume", "delete", "/apps/a"}, "RunTimeout"},
      {"snapshot ro with group",
       [](Service& s) { return s.Snapshot("/apps/a", "/apps/.snapshots/a/s", true, "1/1065536"); },
       {"btrfs", "subvolume", "snapshot", "-r", "-i", "1/1065536", "/apps/a", "/apps/.snapshots/a/s"},
       "RunTimeout"},
      {"snapshot plain", [](Service& s) { return s.Snapshot("/apps/a", "/apps/b", false, ""); },
       {"btrfs", "subvolume", "snapshot", "/apps/a", "/apps/b"}, "RunTimeout"},
      {"read-only on", [](Service& s) { return s.SetReadOnly("/apps/a", true); },
       {"btrfs", "property", "set", "/apps/a", "ro", "true"}, "RunTimeout"},
      {"read-only off", [](Service& s) { return s.SetReadOnly("/apps/a", false); },
       {"btrfs", "property", "set", "/apps/a", "ro", "false"}, "RunTimeout"},
      {"qgroup create", [](Service& s) { return s.QgroupCreate("/apps", "1/1065536"); },
       {"btrfs", "qgroup", "create", "1/1065536", "/apps"}, "RunTimeout"},
      {"limit 2048", [](Service& s) { return s.QgroupLimitExclusive("/apps", "1/7", 2048); },
       {"btrfs", "qgroup", "limit", "-e", "2048M", "1/7", "/apps"}, "RunTimeout"},
      {"limit 0", [](Service& s) { return s.QgroupLimitExclusive("/apps", "1/7", 0); },
       {"btrfs", "qgroup", "limit", "-e", "none", "1/7", "/apps"}, "RunTimeout"},
      {"limit negative", [](Service& s) { return s.QgroupLimitExclusive("/apps", "1/7", -5); },
       {"btrfs", "qgroup", "limit", "-e", "none", "1/7", "/apps"}, "RunTimeout"},
      {"try destroy", [](Service& s) { return s.QgroupTryDestroy("/apps", "0/300"); },
       {"btrfs", "qgroup", "destroy", "0/300", "/apps"}, "RunTimeout"},
      {"assign", [](Service& s) { return s.QgroupAssign("/apps", "0/256", "1/7"); },
       {"btrfs", "qgroup", "assign", "0/256", "1/7", "/apps"}, "RunTimeout"},
      {"move", [](Service& s) { return s.MoveSubvolume("/apps/.moves/a", "/nonexistent-vennic/a"); },
       {"mv", "-T", "/apps/.moves/a", "/nonexistent-vennic/a"}, "Run"},
  };
  for (auto& c : cases) {
    // A new fixture per case keeps the call log at one entry, so calls[0] is this case's command.
    Fixture f;
    ASSERT_TRUE(c.call(f.svc).ok()) << c.name;
    auto calls = f.runner.Calls();
    // Fatal on purpose: the lines below index calls[0], which needs a non-empty log.
    ASSERT_EQ(calls.size(), 1u) << c.name;
    EXPECT_EQ(calls[0].args, c.want) << c.name;
    EXPECT_EQ(calls[0].op, c.op) << c.name;
    // The move case goes through Run, so there is no limit to compare for it.
    if (c.op == "RunTimeout") {
      EXPECT_EQ(calls[0].limit, 120s) << c.name;
    }
  }
}

// QgroupTryDestroy makes one attempt and hands back the runner's error text unchanged, unlike
// QgroupDestroy, which reacts to the same busy reply with further steps.
TEST(BtrfsService, FailedCommandKeepsTheRunnerError) {
  Fixture f;
  // A script given to On matches any command that begins with these arguments and is used up by
  // one call. Always matches the same way but keeps answering.
  f.runner.On({"btrfs", "qgroup", "destroy"}, Captured("destroy_busy"));
  // A second busy reply is queued so that a retry would fail too instead of reaching the default
  // success. The call count below shows that it stays unused.
  f.runner.On({"btrfs", "qgroup", "destroy"}, Captured("destroy_busy"));
  Status st = f.svc.QgroupTryDestroy("/apps", "1/1065536");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "btrfs qgroup destroy 1/1065536 /apps failed: exit status 1: "
            "ERROR: unable to destroy quota group: Device or resource busy");
  EXPECT_EQ(f.runner.Calls().size(), 1u);
}

// Changes the first occurrence only and returns s unchanged when from is absent. The search text
// must therefore match the captured output byte for byte, tabs included, or a case would run on
// unedited output.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Standard error noise the way btrfs prints it, in front of the data.
Reply Noisy(Reply r) {
  // Only text gets the extra line; out keeps the captured data as it was. A reader that parsed
  // text would meet the warning first, so tests using this show which stream the service reads.
  r.text = "WARNING: qgroup data inconsistent, rescan recommended\n" + r.text;
  return r;
}

// The three UUID getters each read one field of the same command's output. A field printed as "-"
// comes back as an empty string, and so does a field that has no line at all, as for /apps/odd. In
// both cases the call itself succeeds, so callers must check for an empty value.
TEST(BtrfsService, FieldsOfSubvolumeShow) {
  Fixture f;
  // Always rather than On, because the loop asks for three fields of each path and every getter
  // runs the command anew.
  f.runner.Always({"btrfs", "subvolume", "show", "/apps/app"}, Noisy(Captured("show_plain")));
  f.runner.Always({"btrfs", "subvolume", "show", "/apps/snap"}, Captured("show_snapshot"));
  f.runner.Always({"btrfs", "subvolume", "show", "/apps/recv/snap"}, Captured("show_received"));
  f.runner.Always({"btrfs", "subvolume", "show", "/apps/odd"}, Printed("odd\n\tName: odd\n"));
  struct Case {
    std::string path, uuid, parent, received;
  } cases[] = {
      {"/apps/app", "18625625-e1dc-5445-9240-ea87c2303f22", "", ""},
      {"/apps/snap", "35616c95-671d-ef46-9c7d-2010ef6628cb", "18625625-e1dc-5445-9240-ea87c2303f22", ""},
      {"/apps/recv/snap", "9af48649-1a66-234a-85e1-637dee7b7a0f", "",
       "35616c95-671d-ef46-9c7d-2010ef6628cb"},
      {"/apps/odd", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*f.svc.SubvolumeUUID(c.path), c.uuid) << c.path;
    EXPECT_EQ(*f.svc.SubvolumeParentUUID(c.path), c.parent) << c.path;
    EXPECT_EQ(*f.svc.SubvolumeReceivedUUID(c.path), c.received) << c.path;
  }
  // Checked before the failing call is scripted, so this covers just the lookups from the table.
  // RunSplit keeps standard error apart from the data.
  for (const auto& c : f.runner.Calls()) {
    EXPECT_EQ(c.op, "RunSplit");
    EXPECT_EQ(c.limit, 120s);
  }
  // A failed command is an error and not an empty field, so a missing subvolume can be told from
  // one without a parent or received UUID.
  f.runner.On({"btrfs", "subvolume", "show", "/apps/gone"}, Failed(1, "ERROR: cannot find /apps/gone\n"));
  auto gone = f.svc.SubvolumeUUID("/apps/gone");
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.error().message(), HasSubstr("ERROR: cannot find /apps/gone"));
}

// Each reader gets a warning line in front of its captured output and must still return nothing
// but the data. Results keep the order in which btrfs printed them.
TEST(BtrfsService, DataReadersIgnoreStandardErrorNoise) {
  Fixture f;
  f.runner.On({"btrfs", "inspect-internal", "rootid"}, Noisy(Captured("rootid")));
  // Needed twice: ListQgroups and ListBudgetGroups each run the command, with no result shared
  // between them, as the command list below confirms.
  f.runner.Always({"btrfs", "qgroup", "show", "/apps"}, Noisy(Captured("qgroup_show")));
  f.runner.On({"btrfs", "subvolume", "list"}, Noisy(Captured("subvolume_list")));
  EXPECT_EQ(*f.svc.RootID("/apps/app"), "256");
  EXPECT_THAT(*f.svc.ListQgroups("/apps"), ElementsAre("0/5", "0/256", "0/257", "1/1065536"));
  // Of the four groups listed above, the three at level 0 are dropped and 1/1065536 remains.
  EXPECT_THAT(*f.svc.ListBudgetGroups("/apps"), ElementsAre("1/1065536"));
  EXPECT_THAT(*f.svc.SubvolumeIDs("/apps"), ElementsAre("256", "257"));
  EXPECT_THAT(f.runner.Commands(),
              ElementsAre(Args{"btrfs", "inspect-internal", "rootid", "/apps/app"},
                          Args{"btrfs", "qgroup", "show", "/apps"},
                          Args{"btrfs", "qgroup", "show", "/apps"},
                          Args{"btrfs", "subvolume", "list", "/apps"}));
}

// With quotas off the listing is an error, not an empty list, so a caller can tell "no budget
// groups" from "no quotas".
TEST(BtrfsService, ListQgroupsWithoutQuotasFails) {
  Fixture f;
  f.runner.On({"btrfs", "qgroup", "show"}, Captured("qgroup_show_off"));
  auto groups = f.svc.ListBudgetGroups("/apps");
  ASSERT_FALSE(groups.ok());
  EXPECT_EQ(groups.error().message(),
            "btrfs qgroup show /apps failed: exit status 1: ERROR: can't list qgroups: quotas not enabled");
}

// One command each gives every group with its cap and parents, and every
// subvolume with its path.
TEST(BtrfsService, QgroupTableAndSubvolumeList) {
  Fixture f;
  f.runner.On({"btrfs", "qgroup", "show", "-pce", "--raw", "/apps"}, Noisy(Captured("qgroup_show_pce")));
  f.runner.On({"btrfs", "subvolume", "list", "/apps"}, Captured("subvolume_list"));
  auto table = f.svc.QgroupTable("/apps");
  ASSERT_TRUE(table.ok()) << table.error().message();
  // The fields are id, exclusive cap in bytes, parents and exclusive use in bytes. A cap of -1
  // means none is set, and 2048LL << 20 is 2048 MiB in bytes. The budget group's use is the sum of
  // its two members: 1064960 + 16384 = 1081344.
  EXPECT_THAT(*table, ElementsAre(Qgroup{"0/5", -1, {}, 16384}, Qgroup{"0/256", -1, {"1/1065536"}, 1064960},
                                  Qgroup{"0/257", -1, {"1/1065536"}, 16384},
                                  Qgroup{"1/1065536", 2048LL << 20, {}, 1081344}));
  auto subvolumes = f.svc.ListSubvolumes("/apps");
  ASSERT_TRUE(subvolumes.ok());
  EXPECT_THAT(*subvolumes, ElementsAre(SubvolumeEntry{"256", "app"}, SubvolumeEntry{"257", "snap"}));
  EXPECT_EQ(f.runner.Calls().size(), 2u);

  // Several parents, a path with a space; a table without the asked-for
  // columns is refused rather than misread.
  auto several = ParseQgroupTable(
      "Qgroupid Referenced Exclusive  Max exclusive Parent Child Path\n"
      "-------- ---------- ---------  ------------- ------ ----- ----\n"
      "0/300 1 1 none 1/7,1/8 - a b\n");
  ASSERT_TRUE(several.ok());
  // The parent column splits at the comma into two ids, and the space in the trailing path does
  // not disturb the columns before it.
  EXPECT_THAT(*several, ElementsAre(Qgroup{"0/300", -1, {"1/7", "1/8"}, 1}));
  // A use that is not a count of bytes is refused rather than read as 0.
  EXPECT_FALSE(ParseQgroupTable("Qgroupid Referenced Exclusive  Max exclusive Parent Child Path\n"
                                "0/300 1 1.5MiB none - - a\n")
                   .ok());
  // The path is everything after the word "path", so its space survives, and the id is the number
  // after "ID", not the generation or the top level.
  EXPECT_THAT(ParseSubvolumeList("ID 300 gen 1 top level 5 path apps/a b\n"),
              ElementsAre(SubvolumeEntry{"300", "apps/a b"}));
  Fixture off;
  // This capture was taken with -pc, without the -e that adds the exclusive cap column. The
  // service asks for -pce, so it must notice the missing column from the table itself.
  off.runner.On({"btrfs", "qgroup", "show"}, Captured("qgroup_show_pc"));
  EXPECT_FALSE(off.svc.QgroupTable("/apps").ok());
}

// The result is whole KiB: 1081344 bytes give 1056 and 1064960 give 1040. There is no error
// channel: an unlisted group, a use such as "12x" that is not a number, and a failed command all
// read as 0. A caller cannot take 0 as proof that a group is empty.
TEST(BtrfsService, ExclusiveUsage) {
  struct Case {
    std::string group;
    Reply reply;
    int64_t want;
  } cases[] = {
      {"1/1065536", Noisy(Captured("qgroup_show_raw")), 1081344 / 1024},
      {"0/256", Captured("qgroup_show_raw"), 1064960 / 1024},
      {"1/999", Captured("qgroup_show_raw"), 0},
      {"1/5", Printed("1/5   100  12x  -\n"), 0},
      {"1/5", Captured("qgroup_show_off"), 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.On({"btrfs", "qgroup", "show", "--raw", "/apps"}, c.reply);
    EXPECT_EQ(f.svc.ExclusiveUsageKB("/apps", c.group), c.want) << c.group;
    EXPECT_EQ(f.runner.Calls().size(), 1u);
  }
}

// The type name must match as a whole once the newline is gone, so "btrfs2" is not accepted. The
// exit status counts as well: the right text with status 1 is still false.
TEST(BtrfsService, IsBtrfs) {
  struct Case {
    Reply reply;
    bool want;
  } cases[] = {
      {Captured("stat_btrfs"), true},
      {Captured("stat_tmpfs"), false},
      {Reply{.text = "btrfs\n", .exit_status = 1}, false},
      {Printed("btrfs2\n"), false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.On({"stat"}, c.reply);
    EXPECT_EQ(f.svc.IsBtrfs("/apps"), c.want) << c.reply.text;
    EXPECT_EQ(f.runner.Commands()[0], (Args{"stat", "-f", "-c", "%T", "/apps"}));
  }
}

// A non-zero exit is not enough to call an assignment failed. Output asking for a rescan leads to
// one and counts as success, an assignment that already exists counts as success without a rescan,
// and other errors are returned. This makes the call repeatable.
TEST(BtrfsService, QgroupAssignOutcomes) {
  Args assign = {"btrfs", "qgroup", "assign", "0/256", "1/7", "/apps"};
  Args rescan = {"btrfs", "quota", "rescan", "/apps"};
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    std::vector<Args> want;
  } cases[] = {
      {"asks for a rescan", Failed(1, "WARNING: quotas may be inconsistent, rescan needed\n"), true,
       {assign, rescan}},
      {"already assigned", Captured("assign_again"), true, {assign}},
      {"other failure", Failed(1, "ERROR: unable to assign quota group: No such file or directory\n"),
       false, {assign}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.On(assign, c.reply);
    // Scripted for every case but reached only by the first, which must still succeed although the
    // rescan itself fails.
    f.runner.On(rescan, Failed(1, "ERROR: rescan failed\n"));  // ignored
    EXPECT_EQ(f.svc.QgroupAssign("/apps", "0/256", "1/7").ok(), c.ok) << c.name;
    EXPECT_EQ(f.runner.Commands(), c.want) << c.name;
  }
}

// Follows a busy group through all the steps: destroy, sync the file system and destroy again,
// then look up the members, remove each from the group and destroy a last time. The table is read
// only after the second refusal, so a group freed by the sync keeps its member assignments
// untouched until it is gone.
TEST(BtrfsService, QgroupDestroyThatStaysBusy) {
  Fixture f;
  Args destroy = {"btrfs", "qgroup", "destroy", "1/1065536", "/apps"};
  // Exactly two busy replies are queued. The third destroy finds none left and gets the default
  // success, as do the sync and the two removals.
  f.runner.On(destroy, Captured("destroy_busy"))
      .On(destroy, Captured("destroy_busy"))
      .On({"btrfs", "qgroup", "show", "-pc"}, Noisy(Captured("qgroup_show_pc")));
  ASSERT_TRUE(f.svc.QgroupDestroy("/apps", "1/1065536").ok());
  EXPECT_THAT(f.runner.Commands(),
              ElementsAre(destroy, Args{"btrfs", "filesystem", "sync", "/apps"}, destroy,
                          Args{"btrfs", "qgroup", "show", "-pc", "/apps"},
                          Args{"btrfs", "qgroup", "remove", "0/256", "1/1065536", "/apps"},
                          Args{"btrfs", "qgroup", "remove", "0/257", "1/1065536", "/apps"}, destroy));
}

// Only a busy group is worth the sync and the removal of members. Another failure comes back after
// the first attempt, with no assignment changed.
TEST(BtrfsService, QgroupDestroyStopsOnAnotherFailure) {
  Fixture f;
  f.runner.On({"btrfs", "qgroup", "destroy"}, Failed(1, "ERROR: unable to destroy quota group: No such file or directory\n"));
  EXPECT_FALSE(f.svc.QgroupDestroy("/apps", "1/7").ok());
  EXPECT_EQ(f.runner.Calls().size(), 1u);
}

// With parent P, A is sent as a difference from P, B from A and C from B, and the later two also
// name P as a clone source so that they can refer to its data. Without a parent, A goes out in
// full and no clone source is named. The order of the list is therefore the order in which the
// receiver must get the subvolumes.
TEST(BtrfsService, SendMoveChainsIncrementalSends) {
  struct Case {
    std::string parent;
    std::vector<Args> want;
  } cases[] = {
      {"P",
       {{"btrfs", "send", "-p", "P", "A"},
        {"btrfs", "send", "-p", "A", "-c", "P", "B"},
        {"btrfs", "send", "-p", "B", "-c", "P", "C"}}},
      {"", {{"btrfs", "send", "A"}, {"btrfs", "send", "-p", "A", "B"}, {"btrfs", "send", "-p", "B", "C"}}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.runner.Always({"btrfs", "send"}, Reply{.stream = "|"});
    StringWriter out;
    ASSERT_TRUE(f.svc.SendMove(Context(), c.parent, {"A", "B", "C"}, out).ok());
    EXPECT_EQ(f.runner.Commands(), c.want);
    // One mark per send shows that the three streams land in the same writer, back to back.
    EXPECT_EQ(out.data(), "|||");
    for (const auto& call : f.runner.Calls()) EXPECT_EQ(call.op, "Stream");
  }
}

// The send of A is not scripted and succeeds; B fails and C is not tried. C would be sent as a
// difference from B, so it would be of no use to a receiver that lacks B.
TEST(BtrfsService, SendMoveStopsAtTheFirstFailure) {
  Fixture f;
  f.runner.On({"btrfs", "send", "-p", "A", "B"}, Failed(1, "ERROR: send ioctl failed\n"));
  StringWriter out;
  Status st = f.svc.SendMove(Context(), "", {"A", "B", "C"}, out);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("btrfs send -p A B failed: exit status 1: ERROR: send ioctl failed"));
  EXPECT_EQ(f.runner.Calls().size(), 2u);
}

// Send writes to the caller's writer and takes no input; Receive feeds the caller's reader to the
// command and passes on no output. The -C option confines btrfs receive to the target directory.
TEST(BtrfsService, SendAndReceiveStream) {
  Fixture f;
  f.runner.On({"btrfs", "send"}, Reply{.stream = "STREAM"});
  StringWriter out;
  ASSERT_TRUE(f.svc.Send(Context(), "/apps/a", out).ok());
  StringReader in("STREAM");
  ASSERT_TRUE(f.svc.Receive(Context(), "/apps/.moves", in).ok());
  auto calls = f.runner.Calls();
  EXPECT_EQ(calls[0].args, (Args{"btrfs", "send", "/apps/a"}));
  EXPECT_FALSE(calls[0].has_input);
  EXPECT_EQ(calls[1].args, (Args{"btrfs", "receive", "-C", "/apps/.moves"}));
  // The fake runner records what it was fed, which shows that the stream reached the command
  // whole.
  EXPECT_EQ(calls[1].input, "STREAM");
  EXPECT_FALSE(calls[1].has_output);
}

// The target is a real directory because the service checks the file system itself and not through
// the runner. The refusal comes before any command is run, hence the empty call log.
TEST(BtrfsService, MoveSubvolumeNeverMovesIntoAnExistingDirectory) {
  auto dir = std::filesystem::temp_directory_path() / "vennic-btrfs-move";
  std::filesystem::create_directories(dir);
  Fixture f;
  Status st = f.svc.MoveSubvolume("/apps/.moves/a", dir.string());
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the directory behind.
  std::filesystem::remove(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "cannot move /apps/.moves/a to " + dir.string() + ": file exists");
  EXPECT_TRUE(f.runner.Calls().empty());
}

// Success when want is empty, else an error reading exactly want.
void ExpectOutcome(const Status& st, const std::string& want, const std::string& name) {
  if (want.empty()) {
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful status.
    EXPECT_TRUE(st.ok()) << name << ": " << st.error().message();
  } else if (st.ok()) {
    // A non-fatal failure, so the caller's loop goes on to its remaining cases.
    ADD_FAILURE() << name << ": succeeded, wanted " << want;
  } else {
    EXPECT_EQ(st.error().message(), want) << name;
  }
}

// Must equal the UUID in the show_plain capture: the edits below search for it there, and the
// expected "24..34" is made from its first and last byte.
const std::string kUUID = "18625625-e1dc-5445-9240-ea87c2303f22";

// A subvolume counts as stamped when its received UUID equals its own. Stamping reads both first,
// and only then makes the subvolume writable, sends the request and seals it again, because the
// kernel refuses the request on a read-only subvolume. A foreign received UUID, or an own UUID
// that is missing or malformed, ends the call after the show, with the subvolume unchanged.
TEST(BtrfsService, StampReceivedUUID) {
  std::string plain = Captured("show_plain").out.value();
  // Setting the received UUID to the subvolume's own gives the stamped state while the flags still
  // say writable. That is how a stamp cut short before sealing would look, and the repair is the
  // seal alone, without a new request.
  std::string stamped_rw = Replace(plain, "Received UUID: \t\t-", "Received UUID: \t\t" + kUUID);
  std::string stamped_ro = Replace(stamped_rw, "Flags: \t\t\t-", "Flags: \t\t\treadonly");
  Args show = {"btrfs", "subvolume", "show", "/apps/.bases/b"};
  Args ro_false = {"btrfs", "property", "set", "/apps/.bases/b", "ro", "false"};
  Args ro_true = {"btrfs", "property", "set", "/apps/.bases/b", "ro", "true"};
  struct Case {
    std::string name;
    Reply show;
    Status stamp_result;
    // Reply to the final "ro true". Without one the sealing succeeds. When both the request and
    // the sealing fail, the error holds both messages, the request's first, joined by a newline.
    std::optional<Reply> reseal;
    std::string error;  // empty: success
    std::vector<Args> commands;
    std::vector<std::string> requests;
  } cases[] = {
      {"fresh", Noisy(Captured("show_plain")), Ok(), std::nullopt, "", {show, ro_false, ro_true},
       {"set-received /apps/.bases/b 24..34"}},
      {"stamped and read-only", Printed(stamped_ro), Ok(), std::nullopt, "", {show}, {}},
      {"stamped but writable", Printed(stamped_rw), Ok(), std::nullopt, "", {show, ro_true}, {}},
      {"received", Captured("show_received"), Ok(), std::nullopt,
       "/apps/.bases/b is a received subvolume (received_uuid 35616c95-671d-ef46-9c7d-2010ef6628cb); "
       "not restamping it",
       {show}, {}},
      {"unreadable uuid", Printed("b\n\tName: b\n"), Ok(), std::nullopt,
       "cannot read the uuid of /apps/.bases/b: no UUID in its subvolume show output", {show}, {}},
      {"bad uuid", Printed(Replace(plain, kUUID, "18625625-e1dc-5445-9240-ea87c2303fzz")), Ok(),
       std::nullopt,
       "cannot parse the uuid of /apps/.bases/b: uuid \"18625625-e1dc-5445-9240-ea87c2303fzz\": "
       "invalid hex digits \"zz\"",
       {show}, {}},
      {"short uuid", Printed(Replace(plain, kUUID, "1862-5625")), Ok(), std::nullopt,
       "cannot parse the uuid of /apps/.bases/b: uuid \"1862-5625\" is not 32 hex digits", {show}, {}},
      {"request refused, re-sealed", Printed(plain), Error::New("set received subvol ioctl on /apps/.bases/b: operation not permitted"),
       std::nullopt, "set received subvol ioctl on /apps/.bases/b: operation not permitted",
       {show, ro_false, ro_true}, {"set-received /apps/.bases/b 24..34"}},
      {"request refused, not re-sealed", Printed(plain),
       Error::New("set received subvol ioctl on /apps/.bases/b: operation not permitted"),
       Failed(1, "ERROR: read-only filesystem\n"),
       "set received subvol ioctl on /apps/.bases/b: operation not permitted\n"
       "cannot re-seal /apps/.bases/b read-only: btrfs property set /apps/.bases/b ro true failed: "
       "exit status 1: ERROR: read-only filesystem",
       {show, ro_false, ro_true}, {"set-received /apps/.bases/b 24..34"}},
  };
  for (auto& c : cases) {
    Fixture f;
    f.rec.stamp_result = c.stamp_result;
    f.runner.On(show, c.show);
    // Scripted under the full "ro true" command, so the earlier "ro false" does not use it up.
    if (c.reseal) f.runner.On(ro_true, *c.reseal);
    Status st = f.svc.StampReceivedUUID("/apps/.bases/b");
    ExpectOutcome(st, c.error, c.name);
    EXPECT_EQ(f.runner.Commands(), c.commands) << c.name;
    // An empty list here matters as much as a filled one: it shows that refused and already
    // stamped subvolumes cause no request.
    EXPECT_EQ(f.rec.requests, c.requests) << c.name;
  }
}

// The service finds the file system's UUID with findmnt, reads the quota mode from sysfs under
// that UUID and acts on it: off leads straight to the enable request, simple quotas need nothing
// more, and full qgroups are disabled first. A failure at any step ends the call before the
// request, so quotas are not switched on from an unknown state.
TEST(BtrfsService, EnsureSimpleQuota) {
  std::string uuid = "481e990e-1418-4f9a-9522-c1cef86a161e";
  Args findmnt = {"findmnt", "-no", "UUID", "--target", "/apps"};
  Args cat = {"cat", "/sys/fs/btrfs/" + uuid + "/qgroups/mode"};
  Args disable = {"btrfs", "quota", "disable", "/apps"};
  struct Case {
    std::string name;
    Reply findmnt, mode;
    // Set only where the mode is full qgroups, so it also marks the cases in which the disable
    // command's time limit is checked.
    std::optional<Reply> disable;
    std::string error;
    std::vector<Args> commands;
    // Whether the enable request is expected. It goes through the Requests functions and not the
    // runner, so the command list cannot show it.
    bool requested;
  } cases[] = {
      {"quotas off", Printed(uuid + "\n"), Captured("mode_off"), std::nullopt, "", {findmnt, cat}, true},
      {"already simple", Printed(uuid + "\n"), Captured("mode_squota"), std::nullopt, "", {findmnt, cat},
       false},
      {"full qgroups", Printed(uuid + "\n"), Captured("mode_qgroup"), Printed(""), "",
       {findmnt, cat, disable}, true},
      {"full qgroups that will not go", Printed(uuid + "\n"), Captured("mode_qgroup"),
       Failed(1, "ERROR: quota disable failed: Device or resource busy\n"),
       "cannot disable full qgroups for the squota migration: btrfs quota disable /apps failed: exit "
       "status 1: ERROR: quota disable failed: Device or resource busy",
       {findmnt, cat, disable}, false},
      {"no filesystem uuid", Printed("\n"), Printed(""), std::nullopt,
       "cannot resolve the filesystem of /apps: findmnt printed no filesystem uuid", {findmnt}, false},
      {"findmnt fails", Failed(1, ""), Printed(""), std::nullopt,
       "cannot resolve the filesystem of /apps: findmnt -no UUID --target /apps failed: exit status 1: ",
       {findmnt}, false},
      {"mode unreadable", Printed(uuid + "\n"), Failed(1, "cat: mode: Permission denied\n"), std::nullopt,
       "cat /sys/fs/btrfs/" + uuid + "/qgroups/mode failed: exit status 1: cat: mode: Permission denied",
       {findmnt, cat}, false},
  };
  for (auto& c : cases) {
    Fixture f;
    // Both replies are queued even for cases that stop after findmnt; there the mode reply stays
    // unused.
    f.runner.On(findmnt, c.findmnt).On(cat, c.mode);
    if (c.disable) f.runner.On(disable, *c.disable);
    Status st = f.svc.EnsureSimpleQuota("/apps");
    ExpectOutcome(st, c.error, c.name);
    EXPECT_EQ(f.runner.Commands(), c.commands) << c.name;
    EXPECT_EQ(f.rec.requests.size(), c.requested ? 1u : 0u) << c.name;
    if (c.disable) {
      // Index 2 is the disable, after findmnt and cat. It gets an hour where the other timed
      // commands here get 120 seconds.
      EXPECT_EQ(f.runner.Calls()[2].limit, 3600s) << c.name;
    }
  }
}

}  // namespace
}  // namespace vennic::btrfs
