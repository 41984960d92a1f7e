// Tests of the fake runner itself.

#include "system/run/testing/fake.h"

#include <gtest/gtest.h>

namespace vennic::run {
namespace {

using namespace std::chrono_literals;

TEST(FakeRunner, RecordsCallsAndReplaysScriptInOrder) {
  FakeRunner f;
  // Two one-shot rules share a prefix, and the kept rule also fits those calls, so both the order
  // of adding and the precedence over Always are put to the test.
  f.On({"btrfs", "subvolume"}, Printed("first\n"))
      .On({"btrfs", "subvolume"}, Failed(1, "ERROR: busy\n"))
      .Always({"btrfs"}, Printed("kept"));
  EXPECT_EQ(f.Run({"btrfs", "subvolume", "list", "/a"}).text, "first\n");
  Output second = f.RunTimeout(5s, {"btrfs", "subvolume", "delete", "/a"});
  ASSERT_FALSE(second.ok());
  // The message joins the command, the cause and the printed text, whose final newline is gone.
  EXPECT_EQ(second.status.error().message(), "btrfs subvolume delete /a failed: exit status 1: ERROR: busy");
  EXPECT_EQ(second.status.error().ExitStatus(), 1);
  EXPECT_EQ(f.Run({"btrfs", "x"}).text, "kept");
  EXPECT_EQ(f.Run({"btrfs", "y"}).text, "kept");
  // No rule fits this call, yet it counts as the fifth in the log below.
  EXPECT_EQ(f.Run({"podman"}).text, "");

  auto calls = f.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].op, "RunTimeout");
  EXPECT_EQ(calls[1].limit, 5s);
  EXPECT_EQ(f.Commands()[4], Args{"podman"});
}

TEST(FakeRunner, StreamRecordsInputAndWritesScriptedOutput) {
  FakeRunner f;
  f.On({"btrfs", "send"}, Reply{.stream = "STREAM"});
  StringReader in("payload");
  StringWriter out;
  ASSERT_TRUE(f.Stream(Context(), &in, &out, {"btrfs", "send", "/a"}).ok());
  EXPECT_EQ(out.data(), "STREAM");
  EXPECT_EQ(f.Calls()[0].input, "payload");
  EXPECT_TRUE(f.Calls()[0].has_output);

  // The context is cancelled before the call and no rule is left for it, so the failure can come
  // from the context alone.
  Context done = Context().WithCancel();
  done.Cancel();
  Status st = f.Stream(done, nullptr, nullptr, {"btrfs", "receive"});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(ErrCanceled));
}

TEST(FakeRunner, SplitOutputDefaultsToText) {
  FakeRunner f;
  // The first reply sets out apart from text; the second leaves it unset, so RunSplit must fall
  // back to text.
  f.On({"a"}, Reply{.text = "id\nwarning\n", .out = "id\n"}).On({"b"}, Printed("x"));
  EXPECT_EQ(f.RunSplit(0s, {"a"}).out, "id\n");
  EXPECT_EQ(f.RunSplit(0s, {"b"}).out, "x");
}

}  // namespace
}  // namespace vennic::run
