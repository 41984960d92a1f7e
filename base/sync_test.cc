/*
 * Checks that a latch stays fired and that Wait tells firing from a context's end.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

namespace vennic {
namespace {

TEST(LatchTest, FiresOnceAndWaitEndsWithTheContext) {
  Latch l;
  Context ctx = Context().WithCancel();
  ctx.Cancel();
  // The context has already ended, so this returns without blocking.
  EXPECT_FALSE(l.Wait(ctx));
  l.Fire();
  l.Fire();
  EXPECT_TRUE(l.Fired());
  EXPECT_TRUE(l.Wait(Context()));
}

}  // namespace
}  // namespace vennic
