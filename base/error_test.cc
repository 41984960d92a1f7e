/*
 * Checks that wrapped errors keep their identity, errno and exit status, and that the Result
 * macros pass an error on unchanged. Find and UseFind form a small call chain for the macros, with
 * ErrThing as the shared error to recognise at its end.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace vennic {
namespace {

const Error ErrThing = Error::Shared("thing not found");

Result<int> Find(bool ok) {
  if (!ok) return Error::Detail(ErrThing, "no such row");
  return 7;
}

Status UseFind(bool ok) {
  // On failure this returns from UseFind, turning the error of a Result<int> into a Status around
  // the same node.
  VN_ASSIGN_OR_RETURN(int v, Find(ok));
  if (v != 7) return Error::New("bad value");
  return Ok();
}

TEST(Error, IdentitySurvivesWrapping) {
  Error e = Wrapf(Wrapf(Error::Detail(ErrThing, "x"), "inner {}", 1), "outer");
  EXPECT_EQ(e.message(), "outer: inner 1: thing not found: x");
  EXPECT_TRUE(e.Is(ErrThing));
  EXPECT_FALSE(e.Is(Error::Shared("thing not found")));  // same text, other value
  EXPECT_FALSE(Error::New("thing not found").Is(ErrThing));
}

TEST(Error, ErrnoAndExitStatusAlongTheChain) {
  Error sys = Error::Sys("open /x", ENOENT);
  EXPECT_EQ(sys.message(), "open /x: no such file or directory");
  Error wrapped = Error::Wrap(sys, "cannot read config");
  EXPECT_EQ(wrapped.Errno(), ENOENT);
  EXPECT_FALSE(wrapped.ExitStatus().has_value());

  Error exited = Error::New("exit status 3").WithExitStatus(3);
  // The text is composed by hand; the status 3 below comes from the cause, not from the message.
  Error run = Error::WithCause("btrfs subvolume list failed: exit status 3: oops", exited);
  EXPECT_EQ(run.ExitStatus(), 3);
  EXPECT_TRUE(run.Is(exited));
}

TEST(Result, TryAndAssignPropagate) {
  EXPECT_TRUE(UseFind(true).ok());
  Status s = UseFind(false);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrThing));
  Result<std::string> r = std::string("v");
  EXPECT_EQ(*r, "v");
  EXPECT_EQ(Result<int>(Error::New("x")).value_or(5), 5);
}

}  // namespace
}  // namespace vennic
