#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "main/stdio.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace hostlink {
namespace {

#if defined(__SANITIZE_ADDRESS__) && defined(__linux__)
// The leak check stops the threads with ptrace from a helper process, which
// the kernel refuses for a process that is not dumpable unless the user may
// trace any process (root here, mostly not in CI containers).
void allowLeakCheck() { (void)prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }
#endif

}  // namespace

void preparePlatform() {
  std::signal(SIGPIPE, SIG_IGN);
#if defined(__linux__)
  // The app password lies in memory in plain form. Not dumpable, the process
  // leaves no core file after a crash, and other programs of the user cannot
  // attach to it or read its memory (as ssh-agent does it).
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer checks at exit after the handlers registered later, this
  // one among them.
  std::atexit(allowLeakCheck);
#endif
#endif
}

base::Result<std::size_t> StdinInput::read(char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::newError(std::string("read /dev/stdin: ") + std::strerror(errno));
  }
}

base::Error StdoutOutput::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::newError(std::string("write /dev/stdout: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void exitProcess(int status) {
#if defined(__SANITIZE_ADDRESS__)
#if defined(__linux__)
  allowLeakCheck();
#endif
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace hostlink
