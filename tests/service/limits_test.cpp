#include "service/limits.h"

#include <gtest/gtest.h>

#include <utility>

namespace asr_service {
namespace {

TEST(SlotLimit, TakesAmountsUpToTheLimitAndNoMore) {
  SlotLimit limit(100);
  EXPECT_TRUE(limit.TryAcquire(60));
  EXPECT_FALSE(limit.TryAcquire(41));  // refused whole: nothing of it is taken
  EXPECT_EQ(limit.held(), 60);
  EXPECT_TRUE(limit.TryAcquire(40));
  EXPECT_FALSE(limit.TryAcquire());
  limit.Release(30);
  limit.SetLimit(50);  // what is held stays held, only later takes see the new limit
  EXPECT_EQ(limit.held(), 70);
  EXPECT_FALSE(limit.TryAcquire());
  limit.Release(70);
  EXPECT_TRUE(limit.TryAcquire(50));
}

TEST(LimitHold, GivesBackWhatItStillHoldsWhenItEnds) {
  SlotLimit limit(100);
  {
    LimitHold first(limit);
    EXPECT_TRUE(first.Grow(70));
    EXPECT_FALSE(first.Grow(31));
    EXPECT_EQ(first.held(), 70);
    first.Shrink(20);
    EXPECT_EQ(limit.held(), 50);
    first.Shrink(1000);  // at most what it holds
    EXPECT_EQ(first.held(), 0);
    EXPECT_TRUE(first.Grow(40));

    // A moved hold passes its share on; the share goes back once, when the last owner ends.
    LimitHold second(std::move(first));
    EXPECT_EQ(second.held(), 40);
    EXPECT_EQ(first.held(), 0);
    { LimitHold gone(std::move(first)); }
    EXPECT_EQ(limit.held(), 40);
  }
  EXPECT_EQ(limit.held(), 0);
}

}  // namespace
}  // namespace asr_service
