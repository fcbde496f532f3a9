#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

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
  // The caller gave up by cancelling, its time ran out, or it is still live
  // with a limit shorter than the clean-up's.
  auto [cancelled, cancel] = withCancel(Context::background());
  cancel();
  auto [expired, cancelExpired] = withDeadline(Context::background(), Clock::now() - 1ms);
  auto [live, cancelLive] = withTimeout(Context::background(), 50ms);
  const struct {
    const char* name;
    Context caller;
  } cases[] = {{"cancelled", cancelled}, {"expired", expired}, {"live", live}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto [cleanup, cancelCleanup] = withTimeout(detached(c.caller), 15s);
    EXPECT_EQ(cleanup.cause(), EndCause::none);
    ASSERT_TRUE(cleanup.deadline());
    EXPECT_GE(*cleanup.deadline(), start + 15s);  // its own limit, not the caller's
    cancelCleanup();
    EXPECT_EQ(cleanup.cause(), EndCause::canceled);
  }
  // Nor does it end when the live caller ends later.
  auto [cleanup, cancelCleanup] = withTimeout(detached(live), 15s);
  live.wait();
  EXPECT_EQ(live.err(), errDeadlineExceeded);
  cancelLive();
  EXPECT_EQ(cleanup.cause(), EndCause::none);
}

// A context that ends before its deadline, or is dropped without ending,
// takes its deadline out of the timer at once: a burst of requests with
// long limits leaves nothing behind once they have answered.
TEST(ContextTest, EndedAndDroppedContextsLeaveNoDeadlineBehind) {
  const std::size_t before = waitingDeadlines();
  {
    std::vector<Derived> contexts;
    for (int i = 0; i < 100; ++i) contexts.push_back(withTimeout(Context::background(), 1h));
    // Children with deadlines of their own, and one that inherits its
    // parent's earlier deadline and so waits in the timer through it.
    for (int i = 0; i < 100; ++i) contexts.push_back(withTimeout(contexts[static_cast<std::size_t>(i)].ctx, 30min));
    contexts.push_back(withTimeout(contexts[0].ctx, 2h));
    EXPECT_EQ(waitingDeadlines(), before + 200);
    for (int i = 0; i < 50; ++i) contexts[static_cast<std::size_t>(i)].cancel();  // and their children
    EXPECT_EQ(waitingDeadlines(), before + 100);
  }
  EXPECT_EQ(waitingDeadlines(), before);

  // A deadline that has passed leaves the timer too.
  auto [ctx, cancel] = withTimeout(Context::background(), 10ms);
  ctx.wait();
  for (int i = 0; i < 1000 && waitingDeadlines() != before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(waitingDeadlines(), before);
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
