#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "browser/launch.h"

extern char** environ;

namespace browser {
namespace {

#if defined(__APPLE__)
constexpr char kProgram[] = "open";
#else
constexpr char kProgram[] = "xdg-open";
#endif

// glibc 2.34 and later can close every other descriptor in the child; macOS
// has POSIX_SPAWN_CLOEXEC_DEFAULT. Elsewhere only descriptors opened with
// O_CLOEXEC stay out of the child.
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
#define HNT_SPAWN_CLOSEFROM 1
#endif
#endif

std::string errnoText(int e) { return std::generic_category().message(e); }

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Finds name on PATH like execvp, but only in absolute entries: an empty or
// relative entry means the working folder, which may hold anything (the
// Windows launcher searches the same way). A name with a slash is taken as
// it is. Looking first (instead of trusting posix_spawnp) makes a missing
// program an error on every libc, including those that only notice it in
// the child after the fork.
base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return base::errorf("%q is not an executable file", name);
  }
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "/bin:/usr/bin";
  std::string_view rest = path;
  while (true) {
    const std::size_t end = rest.find(':');
    const std::string_view dir = rest.substr(0, end);
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return base::errorf("%q not found on the search path", name);
}

base::Error spawnError(const std::string& what, const std::string& program, int rc) {
  return base::errorf("%s %q: %s", what, program, errnoText(rc));
}

base::Result<pid_t> spawn(const std::string& program, const std::string& address) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return spawnError("start", program, rc);
  base::Defer freeActions([&] { posix_spawn_file_actions_destroy(&actions); });
  // The plug-in's own streams carry the host's messages; the child must never
  // write into them or read from them.
  int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
#ifdef HNT_SPAWN_CLOSEFROM
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  if (rc != 0) return spawnError("start", program, rc);

  posix_spawnattr_t attr;
  if (rc = posix_spawnattr_init(&attr); rc != 0) return spawnError("start", program, rc);
  base::Defer freeAttr([&] { posix_spawnattr_destroy(&attr); });
  // The plug-in ignores SIGPIPE and its threads may block signals; neither
  // belongs in the browser's process.
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  rc = posix_spawnattr_setsigmask(&attr, &noSignals);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc != 0) return spawnError("start", program, rc);

  std::string arg0 = kProgram;
  std::string arg1 = address;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  if (rc != 0) return spawnError("start", program, rc);
  return pid;
}

// Collects the child once it has ended, so that it leaves no zombie.
void reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

#if defined(__linux__) && defined(SYS_pidfd_open)
// Waits on a process descriptor (Linux 5.3 and later), which becomes readable
// when the child ends, and on an event that the end of ctx sets. False when
// no descriptor could be had.
bool waitOnDescriptor(const base::Context& ctx, pid_t pid) {
  const int child = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (child < 0) return false;
  base::Defer closeChild([child] { close(child); });
  const int ended = eventfd(0, EFD_CLOEXEC);
  if (ended < 0) return false;
  base::Defer closeEnded([ended] { close(ended); });
  // Goes before the event's descriptor is closed.
  base::Subscription onEnd = ctx.onEnd([ended] {
    const std::uint64_t one = 1;
    if (write(ended, &one, sizeof one) < 0) {
      // Cannot fail for a counter this far from its limit.
    }
  });
  pollfd fds[2] = {{child, POLLIN, 0}, {ended, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if ((fds[0].revents & POLLIN) != 0) reap(pid);
  return true;
}
#endif

// Waits until the child ends and collects it, or until ctx ends: the child
// is then left running, and the system collects it after the plug-in.
void waitForExit(const base::Context& ctx, pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  if (waitOnDescriptor(ctx, pid)) return;
#endif
  // Without a process descriptor: look once a second.
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got < 0 && errno == EINTR) continue;
    if (got != 0 || ctx.sleepFor(std::chrono::seconds(1))) return;
  }
}

}  // namespace

base::Error launch(const std::string& address, base::TaskGroup& waits) {
  base::Result<std::string> program = lookPath(kProgram);
  if (!program.ok()) return program.error();
  base::Result<pid_t> pid = spawn(*program, address);
  if (!pid.ok()) return pid.error();
  if (waits.go([pid = *pid](const base::Context& ctx) { waitForExit(ctx, pid); })) {
    // The program runs; without a thread to wait for it, it stays a zombie
    // after it ends, which is better than blocking the caller for the
    // browser's lifetime.
  }
  return {};
}

}  // namespace browser
