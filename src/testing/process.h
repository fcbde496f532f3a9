// Starts a program for end-to-end tests, with pipes to its standard input,
// output and error, and bounded waits on all of them (POSIX only). A
// background thread collects both outputs, so a chatty child never blocks on
// a full pipe. A Process is used from one thread at a time.
//
// The first start() makes the test process ignore SIGPIPE, so that writing to
// a child that has gone reports an error instead of ending the test; the
// child starts with every signal at its default action.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "base/error.h"

// Not "testing", after the folder: ::testing belongs to GoogleTest (see
// testing/scoped_env.h).
namespace testing_process {

// A wait ran out of time.
inline const base::Error errTimeout = base::newError("timed out");
// The child closed its standard output before a whole line arrived.
inline const base::Error errEndOfOutput = base::newError("end of output");

struct Options {
  std::string program{};                      // path of the executable; PATH is not searched
  std::vector<std::string> args{};            // the arguments after argv[0] (which is program)
  std::map<std::string, std::string> setEnv{};  // added to the test's environment, or replacing a value
  std::vector<std::string> unsetEnv{};          // removed from it
  std::string workingDir{};                     // the child's working folder; empty: the test's own
  // Standard error ends with the child: once wait() has reaped it, what it
  // wrote is read and readStderr no longer waits for processes it started,
  // which may hold the pipe open for much longer.
  bool stderrEndsWithChild = false;
};

class Process {
 public:
  // Starts the program, with all file descriptors other than the three
  // pipes closed in the child. No shell is involved. Fails with the text
  // "start <program>: <reason>".
  static base::Result<std::unique_ptr<Process>> start(const Options& options);

  // Kills the child if it still runs, reaps it and stops the reader thread.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all bytes to the child's standard input.
  base::Error write(std::string_view bytes);
  // Closes the child's standard input (the child sees its end); idempotent.
  void closeStdin();

  // The next line of standard output without its LF (a CR is kept).
  // errTimeout when none is complete in time; errEndOfOutput when the output
  // ended first (the unfinished rest stays for readStdout).
  base::Result<std::string> readLine(std::chrono::milliseconds timeout);
  // Waits for the end of standard output and returns everything not yet
  // taken by readLine; errTimeout if it does not end in time.
  base::Result<std::string> readStdout(std::chrono::milliseconds timeout);
  // Waits for the end of standard error (see Options::stderrEndsWithChild)
  // and returns all of it; errTimeout if it does not end in time.
  base::Result<std::string> readStderr(std::chrono::milliseconds timeout);
  // What arrived on standard error so far (for messages of failed tests).
  std::string stderrSoFar();

  // Waits for the child to end; its exit status, or 128 + the signal number
  // when a signal ended it; errTimeout if it still runs.
  base::Result<int> wait(std::chrono::milliseconds timeout);
  // Sends SIGKILL unless the child has already been reaped.
  void kill();

 private:
  Process() = default;
  void readOutputs();

  // Constant after start
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  int wakeRead_ = -1;  // the reader thread stops when wakeWrite_ is closed
  int wakeWrite_ = -1;  // one byte written: the child has been reaped
  bool stderrEndsWithChild_ = false;

  // Used by the owning thread only
  int stdinFd_ = -1;
  bool reaped_ = false;
  int status_ = 0;

  // Guarded by mu_
  std::mutex mu_;
  std::condition_variable changed_;
  std::string stdout_;
  std::string stderr_;
  bool stdoutEnded_ = false;
  bool stderrEnded_ = false;

  std::thread reader_;
};

}  // namespace testing_process
