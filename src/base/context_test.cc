#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  const Context bg = Context::background();
  EXPECT_EQ(bg.cause(), EndCause::none);
  EXPECT_FALSE(bg.err());
  EXPECT_FALSE(bg.deadline());
  EXPECT_FALSE(bg.sleepFor(1ms));
}

TEST(ContextTest, CancelEndsChildrenWithTheParentsCause) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withTimeout(parent, 1h);
  cancelParent();
  EXPECT_EQ(parent.cause(), EndCause::canceled);
  EXPECT_EQ(child.cause(), EndCause::canceled);
  EXPECT_EQ(child.err(), errCanceled);
  cancelChild();  // idempotent, keeps the first cause
  EXPECT_EQ(child.cause(), EndCause::canceled);
}

TEST(ContextTest, DeadlineEndsWithTheTimeLimitErrorAndFiresCallbacks) {
  auto [ctx, cancel] = withTimeout(Context::background(), 30ms);
  std::atomic<bool> fired{false};
  Subscription sub = ctx.onEnd([&] { fired = true; });
  auto [child, cancelChild] = withCancel(ctx);
  ctx.wait();
  EXPECT_EQ(ctx.err(), errDeadlineExceeded);
  EXPECT_EQ(child.err(), errDeadlineExceeded);
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
}

TEST(ContextTest, ChildDeadlineIsTheEarlierOne) {
  auto [parent, cp] = withTimeout(Context::background(), 1s);
  auto [child, cc] = withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

// The timer ends a context at its deadline on its own, also when that
// deadline comes before others that were set earlier.
TEST(ContextTest, TimerEndsAnEarlierDeadlineSetAfterALaterOne) {
  auto [later, cancelLater] = withTimeout(Context::background(), 1h);
  auto [sooner, cancelSooner] = withTimeout(Context::background(), 20ms);
  std::promise<void> fired;
  std::future<void> firedFuture = fired.get_future();
  Subscription sub = sooner.onEnd([&fired] { fired.set_value(); });
  ASSERT_EQ(firedFuture.wait_for(60s), std::future_status::ready);  // bounds a hang only
  EXPECT_EQ(later.cause(), EndCause::none);
}

TEST(ContextTest, DetachedContextOutlivesTheCallersContext) {
  auto [caller, cancelCaller] = withCancel(Context::background());
  cancelCaller();
  auto [cleanup, cancelCleanup] = withTimeout(Context::background(), 15s);
  EXPECT_EQ(cleanup.cause(), EndCause::none);
  cancelCleanup();
  EXPECT_EQ(cleanup.cause(), EndCause::canceled);
}

TEST(ContextTest, SleepWakesAtOnceOnCancel) {
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(ctx.sleepFor(1h));
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
}

TEST(ContextTest, OnEndOfEndedContextRunsAtOnceAndUnsubscribeStopsIt) {
  auto [ctx, cancel] = withCancel(Context::background());
  int runs = 0;
  { Subscription s = ctx.onEnd([&] { ++runs; }); }
  cancel();
  EXPECT_EQ(runs, 0);
  Subscription late = ctx.onEnd([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, TickerDropsMissedTicksAndStopsWithContext) {
  auto [ctx, cancel] = withCancel(Context::background());
  // Periods long enough that a busy machine's late wake-up from the sleep
  // does not land the first wait right before the next slot.
  Ticker ticker(200ms);
  std::this_thread::sleep_for(450ms);  // two periods pass while "busy"
  EXPECT_TRUE(ticker.wait(ctx));       // one pending tick, at once
  const auto start = Clock::now();
  EXPECT_TRUE(ticker.wait(ctx));       // the next one waits for its slot
  EXPECT_GT(Clock::now() - start, 1ms);
  cancel();
  EXPECT_FALSE(ticker.wait(ctx));
}

}  // namespace
}  // namespace base
