#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "main/stdio.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace hostlink {

void preparePlatform() { std::signal(SIGPIPE, SIG_IGN); }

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
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

}  // namespace hostlink
