// A child program with its standard input, output and error on pipes, as a
// host starts the plug-in (POSIX). One thread writes, and each output pipe
// has one reading thread; wait and kill come from the writing thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace console {

class Child {
 public:
  // Starts path (argv[0] = path, no further arguments) with the console's
  // environment, in which each of env's entries is set or replaced.
  static base::Result<std::unique_ptr<Child>> Start(
      const std::string& path, const std::vector<std::pair<std::string, std::string>>& env);
  // Closes the pipes; a child still running is killed and reaped.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of data to the child's standard input; an error once the
  // child has closed it or the input was closed here.
  base::Error write(std::string_view data);
  // Closes the child's standard input (the end of input for the plug-in).
  void closeInput();

  // Reads the child's standard output (or error) until it ends, calling
  // onLine for each line without its LF (and without a CR before it); a last
  // line without LF counts too. Call from one thread per stream.
  void readOutput(const std::function<void(const std::string&)>& onLine);
  void readErrors(const std::function<void(const std::string&)>& onLine);

  // Waits at most limit for the child to end; gives its exit status, or 128
  // plus the signal number when a signal ended it; nullopt when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Ends the child with SIGKILL (no-op once it has been reaped).
  void kill();

 private:
  Child() = default;
  static void readLines(int fd, const std::function<void(const std::string&)>& onLine);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace console
