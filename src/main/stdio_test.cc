#include <sys/prctl.h>

#include <csignal>

#include <gtest/gtest.h>

#include "main/stdio.h"

namespace hostlink {
namespace {

// After preparation a crash leaves no core file with the app password in
// it, and a closed pipe is an error rather than the end of the process.
TEST(PreparePlatformTest, NoCoreFileAndNoSignalForAClosedPipe) {
  ASSERT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1) << "the test starts dumpable";
  preparePlatform();
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  struct sigaction action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
  // The leak check at the end of a sanitizer run needs a dumpable process.
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  std::signal(SIGPIPE, SIG_DFL);
}

}  // namespace
}  // namespace hostlink
