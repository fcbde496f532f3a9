#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

// The owner's end stops the tasks and waits for them: a task that runs until
// the group stops, and then still works a little, has finished all of it
// when the group is gone.
TEST(TaskGroupTest, DestructorStopsAndJoinsTheTasks) {
  std::atomic<int> finished{0};
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(group.go([&finished](const Context& ctx) {
        ctx.wait();
        std::this_thread::sleep_for(20ms);
        ++finished;
      }));
    }
  }
  EXPECT_EQ(finished.load(), 3);
}

// waitFor reports whether tasks still run, without stopping them.
TEST(TaskGroupTest, WaitForWaitsWithoutStopping) {
  TaskGroup group;
  EXPECT_TRUE(group.waitFor(0ms));
  auto [release, releaseNow] = withCancel(Context::background());
  ASSERT_FALSE(group.go([release = release](const Context&) { release.wait(); }));
  EXPECT_FALSE(group.waitFor(30ms));
  EXPECT_FALSE(group.context().done());
  releaseNow();
  EXPECT_TRUE(group.waitFor(10s));
  EXPECT_FALSE(group.context().done());
}

// A task may stop its own group and start another task in it, also while
// the owner joins; join waits for that one too.
TEST(TaskGroupTest, TasksMayStopTheGroupAndStartTasks) {
  std::atomic<bool> secondRan{false};
  TaskGroup group;
  auto [release, releaseNow] = withCancel(Context::background());
  ASSERT_FALSE(group.go([&group, &secondRan, release = release](const Context&) {
    release.wait();
    group.stop();
    EXPECT_FALSE(group.go([&secondRan](const Context& ctx) {
      // Started after stop: its context has already ended.
      EXPECT_TRUE(ctx.done());
      std::this_thread::sleep_for(20ms);
      secondRan = true;
    }));
  }));
  std::thread releaser([releaseNow = releaseNow] {
    std::this_thread::sleep_for(20ms);
    releaseNow();
  });
  group.join();
  releaser.join();
  EXPECT_TRUE(group.context().done());
  EXPECT_TRUE(secondRan);
}

}  // namespace
}  // namespace base
