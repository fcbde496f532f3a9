/*
 * Runs small shell scripts, cat and a missing program through Process and checks lines, leftover
 * text, exit statuses, time-outs, inherited descriptors and error texts. Where something is
 * expected to happen the limit is a generous 10 s, which costs time only on failure; the short
 * limits of 50 and 200 ms stand where the time-out itself is the expected result.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace testing_process {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. The result is null
// after a failure, so callers check it before going on.
std::unique_ptr<Process> mustStart(const Options& options) {
  base::Result<std::unique_ptr<Process>> p = Process::start(options);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p.ok() ? std::move(*p) : nullptr;
}

TEST(ProcessTest, ShellSeesArgumentsEnvironmentAndStdinAndReportsItsExitStatus) {
  ::setenv("HNT_PROCESS_TEST_REMOVED", "still here", 1);
  // With sh -c the first argument after the script becomes $0, so "zero" is $0 and "one two" is
  // $1, its space intact. ${NAME-unset} prints "unset" only for a variable that is absent, not for
  // an empty one.
  Options options{
      .program = "/bin/sh",
      .args = {"-c",
               R"(read line; echo "got $line"; echo "arg $0 $1"; echo "set ${HNT_PROCESS_TEST_SET}"; )"
               R"(echo "removed ${HNT_PROCESS_TEST_REMOVED-unset}"; echo oops >&2; printf 'no end'; exit 3)",
               "zero", "one two"},
      .setEnv = {{"HNT_PROCESS_TEST_SET", "a b"}},
      .unsetEnv = {"HNT_PROCESS_TEST_REMOVED"},
  };
  std::unique_ptr<Process> p = mustStart(options);
  ASSERT_TRUE(p);
  // An Error is true when it holds a failure, so this expects the write to succeed.
  ASSERT_FALSE(p->write("hello\n"));
  const std::vector<std::string> want = {"got hello", "arg zero one two", "set a b", "removed unset"};
  for (const std::string& w : want) {
    base::Result<std::string> line = p->readLine(10s);
    ASSERT_TRUE(line.ok()) << line.error().text();
    EXPECT_EQ(*line, w);
  }
  // The last text has no line end: no line, but readStdout has it.
  EXPECT_EQ(p->readLine(10s).error(), errEndOfOutput);
  EXPECT_EQ(*p->readStdout(10s), "no end");
  EXPECT_EQ(*p->readStderr(10s), "oops\n");
  base::Result<int> status = p->wait(10s);
  ASSERT_TRUE(status.ok()) << status.error().text();
  EXPECT_EQ(*status, 3);
  ::unsetenv("HNT_PROCESS_TEST_REMOVED");
}

TEST(ProcessTest, CatEchoesUntilStdinClosesAndWaitsAreBounded) {
  std::unique_ptr<Process> p = mustStart({.program = "/bin/cat"});
  ASSERT_TRUE(p);
  // cat has no input yet and its stdin is open, so it neither prints nor ends, and both waits must
  // run out.
  EXPECT_EQ(p->readLine(50ms).error(), errTimeout);
  EXPECT_EQ(p->wait(50ms).error(), errTimeout);
  // Both lines arrive in one write, yet each readLine takes just one and keeps the CR.
  ASSERT_FALSE(p->write("one\r\ntwo\n"));
  EXPECT_EQ(*p->readLine(10s), "one\r");
  EXPECT_EQ(*p->readLine(10s), "two");
  p->closeStdin();
  EXPECT_EQ(*p->wait(10s), 0);
  EXPECT_EQ(p->readLine(10s).error(), errEndOfOutput);
  EXPECT_EQ(*p->readStderr(10s), "");
  EXPECT_EQ(p->write("late").text(), "write stdin: closed");
}

TEST(ProcessTest, KillEndsTheChildAndWritingToItThenFails) {
  std::unique_ptr<Process> p = mustStart({.program = "/bin/cat"});
  ASSERT_TRUE(p);
  p->kill();
  // Reaping the child first makes sure that the read end of its stdin is gone, so the write below
  // must fail.
  EXPECT_EQ(*p->wait(10s), 128 + SIGKILL);
  EXPECT_EQ(p->write("x\n").text(), "write stdin: Broken pipe");
}

TEST(ProcessTest, ChildGetsOnlyTheThreeStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  // A lower number would be one of the standard streams, which the child is meant to have.
  ASSERT_GE(leaked, 3);
  const std::string fd = std::to_string(leaked);
  // The shell prints those of the four numbers that it has open, so the leaked one would show up
  // as a fourth line.
  std::unique_ptr<Process> p = mustStart(
      {.program = "/bin/sh",
       .args = {"-c", "for fd in 0 1 2 " + fd + "; do if [ -e /proc/self/fd/$fd ]; then echo $fd; fi; done"}});
  ::close(leaked);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p->readStdout(10s), "0\n1\n2\n");
  EXPECT_EQ(*p->wait(10s), 0);
}

// A process the child started keeps standard error open after the child
// has ended; with stderrEndsWithChild the child's own text is still read in
// full, without waiting for that process.
TEST(ProcessTest, StderrCanEndWithTheChild) {
  for (const bool endsWithChild : {false, true}) {
    SCOPED_TRACE(endsWithChild);
    std::unique_ptr<Process> p = mustStart(
        {.program = "/bin/sh",
         .args = {"-c", "echo before >&2; sleep 30 </dev/null >/dev/null & echo $!; echo after >&2"},
         .stderrEndsWithChild = endsWithChild});
    ASSERT_TRUE(p);
    // The script prints the pid of its background sleep, needed to kill it at the end. That sleep
    // has only stderr in common with the shell.
    base::Result<std::string> sleeper = p->readLine(10s);
    ASSERT_TRUE(sleeper.ok()) << sleeper.error().text();
    EXPECT_EQ(*p->wait(10s), 0);
    base::Result<std::string> err = p->readStderr(endsWithChild ? 10s : 200ms);
    if (endsWithChild) {
      ASSERT_TRUE(err.ok()) << err.error().text();
      EXPECT_EQ(*err, "before\nafter\n");
    } else {
      // The sleep holds the pipe, so no end comes, though the text itself has been collected.
      EXPECT_EQ(err.error(), errTimeout);
      EXPECT_EQ(p->stderrSoFar(), "before\nafter\n");
    }
    ::kill(std::stoi(*sleeper), SIGKILL);
  }
}

TEST(ProcessTest, StartFailsForAMissingProgram) {
  // The failed exec is reported by start() itself, not as an exit status of a child.
  base::Result<std::unique_ptr<Process>> p = Process::start({.program = "/nonexistent/program"});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "start /nonexistent/program: No such file or directory");
}

}  // namespace
}  // namespace testing_process
