#include "base/thread.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <utility>

namespace base {
namespace {

TEST(ThreadTest, RunsTheFunctionAndJoinWaitsForIt) {
  std::atomic<int> ran{0};
  Thread t([&ran] { ran = 1; }, 256 * 1024);
  Thread moved(std::move(t));
  EXPECT_FALSE(t.joinable());
  ASSERT_TRUE(moved.joinable());
  moved.join();
  EXPECT_FALSE(moved.joinable());
  EXPECT_EQ(ran, 1);
}

#ifndef _WIN32
// The point of the class: the stack has the size asked for, not the
// platform's default (8 MiB on Linux).
TEST(ThreadTest, StackHasTheSizeAskedFor) {
  constexpr std::size_t kAsked = 256 * 1024;
  std::size_t size = 0;
  Thread t(
      [&size] {
        pthread_attr_t attr;
        ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      },
      kAsked);
  t.join();
  EXPECT_GE(size, kAsked);
  // A sanitizer may add room for its own data (ThreadSanitizer makes it
  // about 900 KiB).
  EXPECT_LT(size, 2 * 1024 * 1024);
}
#endif

}  // namespace
}  // namespace base
