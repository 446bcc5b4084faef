/*
 * Exercises cancellation, deadlines, waiting and callbacks through the public interface of
 * Context. Waits of an hour stand where the call must return early, so a broken wake-up hangs
 * instead of passing by luck. Only the test of a wait that runs out spends real time, one
 * millisecond.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace moxel {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellingParentWakesChildWaitInOtherThread) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  std::promise<void> waiting;
  // The async policy is needed: a deferred task would not start before get(), and the wait for the
  // promise below would never end.
  auto result = std::async(std::launch::async, [&] {
    waiting.set_value();
    return child.WaitFor(1h);
  });
  // The promise is set just before WaitFor, so the cancel may land before or during the wait. Both
  // must give false, since the wait checks the flag before it sleeps.
  waiting.get_future().wait();
  parent.Cancel();
  // A missed wake-up shows as a ctest time-out, not a sleep here.
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(child.Done());
  // A Status is true when ok, so this asserts that there is an error for the next lines to read.
  ASSERT_FALSE(child.Err());
  EXPECT_EQ(child.Err().error().Text(), "context canceled");
  EXPECT_TRUE(IsKind(child.Err().error(), kCancelled));
}

TEST(ContextTest, CancellingChildLeavesParentAlone) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(parent.Err());
}

TEST(ContextTest, ChildOfCancelledParentIsCancelledAtOnce) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel();
  // The hour plays no part: the child takes over the parent's cancelled flag when created.
  Context child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(child.WaitFor(1h));
}

TEST(ContextTest, PastDeadlineReportsDeadlineExceededAtOnce) {
  // Nothing cancels this context, so the error must be of the deadline kind.
  Context ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
  ASSERT_FALSE(ctx.Err());
  EXPECT_EQ(ctx.Err().error().Text(), "context deadline exceeded");
  EXPECT_TRUE(IsKind(ctx.Err().error(), kDeadlineExceeded));
  EXPECT_FALSE(ctx.WaitFor(1h));
}

TEST(ContextTest, ChildTakesEarlierDeadline) {
  auto soon = Context::Clock::now() + 1h;
  auto later = soon + 1h;
  Context parent = Context::WithDeadline(Context::Background(), soon);
  // With the parent at 1h, a child asking for 2h gets 1h, one asking for 30 minutes keeps them,
  // and one asking for none inherits 1h.
  EXPECT_EQ(Context::WithDeadline(parent, later).Deadline(), soon);
  auto earlier = soon - 30min;
  EXPECT_EQ(Context::WithDeadline(parent, earlier).Deadline(), earlier);
  EXPECT_EQ(Context::WithCancel(parent).Deadline(), soon);
  EXPECT_FALSE(Context::Background().Deadline().has_value());
}

TEST(ContextTest, WaitForRunsOutWhenNothingHappens) {
  Context ctx = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ctx.WaitFor(1ms));
}

TEST(ContextTest, OnCancelRunsOnceAndUnregistersWhenDestroyed) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  std::atomic<int> calls{0};
  std::atomic<int> dropped_calls{0};
  auto reg = child.OnCancel([&] { ++calls; });
  {
    // The inner scope destroys this registration before the cancel, so its counter must stay at 0.
    auto dropped = child.OnCancel([&] { ++dropped_calls; });
  }
  parent.Cancel();
  // The child was already cancelled through its parent, so this second cancel must not run the
  // callback again.
  child.Cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped_calls.load(), 0);
  // Registering on a cancelled context runs the callback at once.
  auto late = child.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace moxel
