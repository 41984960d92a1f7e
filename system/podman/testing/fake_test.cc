// Tests of the podman fake itself.

#include "system/podman/testing/fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vennic::podman {
namespace {

using namespace std::chrono_literals;

TEST(FakePodman, ContainersFollowTheirCommands) {
  FakePodman p;
  p.AddImage("localhost/vennic-workspace:0123456789ab");
  ASSERT_TRUE(p.Create({"create", "--name", "vennic-app-a", "localhost/vennic-workspace:0123456789ab"}).ok());
  // The second create fails on the name alone; Create does not check that "img" exists.
  EXPECT_FALSE(p.Create({"create", "--name", "vennic-app-a", "img"}).ok());
  EXPECT_EQ(*p.Names(true), "vennic-app-a\n");
  EXPECT_EQ(*p.Names(false), "");
  // Created but not yet started, so Exec refuses.
  EXPECT_FALSE(p.Exec(5s, "vennic-app-a", "/", {"true"}).ok());
  ASSERT_TRUE(p.Create({"start", "vennic-app-a"}).ok());
  p.SetExec([](const std::string&, const std::string&, const run::Args& cmd) {
    return run::Output{.text = cmd.back() + "\n"};
  });
  EXPECT_EQ(p.Exec(5s, "vennic-app-a", "/", {"echo", "hi"}).text, "hi\n");
  ASSERT_TRUE(p.Kill("vennic-app-a", "SIGKILL").ok());
  EXPECT_FALSE(p.Get("vennic-app-a")->running);

  auto id = p.CreateFrom("localhost/vennic-workspace:0123456789ab", {});
  ASSERT_TRUE(id.ok());
  // The container from CreateFrom holds the image, although it never ran.
  EXPECT_FALSE(p.RemoveImage("localhost/vennic-workspace:0123456789ab").ok());
  ASSERT_TRUE(p.RemoveForce(*id).ok());

  p.FailNext("Stats", Error::New("Error: timed out"));
  EXPECT_FALSE(p.Stats(2s).ok());
  // The injected failure was used up by the call before, so this one returns the default "[]",
  // which parses to an empty list.
  EXPECT_TRUE(ParseStats(*p.Stats(2s))->empty());
  // AddImage is test setup and is not logged, so the first entry is the first Create.
  EXPECT_EQ(p.Calls().front(), "Create create --name vennic-app-a localhost/vennic-workspace:0123456789ab");
}

}  // namespace
}  // namespace vennic::podman
