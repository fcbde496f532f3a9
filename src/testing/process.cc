/*
 * Runs a child through posix_spawn with a pipe for each standard stream and collects its output on
 * a background thread. start() builds the pipes, the argument and the environment arrays, then
 * gives the parent's ends to a Process, whose reader thread appends what arrives to two strings
 * under mu_ and signals changed_. The read functions wait on that condition and take text from the
 * strings. A fourth pipe leads from the owning thread to the reader: a byte in it means that the
 * child has been reaped, and closing it ends the thread.
 */
#include "testing/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <utility>

#include "base/format.h"

extern char** environ;

namespace testing_process {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Leaves -1 behind, so a second call does nothing instead of closing a number that may by then
// belong to another file.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Pipe ends that no child inherits by accident: each child gets only the
// ends it is given through dup2.
bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// Names in setEnv are dropped from the inherited entries too, so each appears once in the result.
// With A=1 and B=2 inherited, setEnv A=5 and unsetEnv B give just A=5; a name in both options ends
// up set.
std::vector<std::string> childEnvironment(const Options& options) {
  std::set<std::string> drop(options.unsetEnv.begin(), options.unsetEnv.end());
  for (const auto& [name, value] : options.setEnv) drop.insert(name);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string name(entry.substr(0, entry.find('=')));
    if (!drop.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [name, value] : options.setEnv) env.push_back(name + "=" + value);
  return env;
}

// The result points into texts, which must stay alive and unchanged until the spawn has returned.
// The null at the end is how exec finds the length.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

base::Result<std::unique_ptr<Process>> Process::start(const Options& options) {
  static std::once_flag ignoreSigpipe;
  // Once per process, so a later start() does not override a disposition that a test has set in
  // between.
  std::call_once(ignoreSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  auto fail = [&](int err) { return base::errorf("start %s: %s", options.program, errnoText(err)); };

  int in[2], out[2], err[2], wake[2];
  if (!makePipe(in)) return fail(errno);
  if (!makePipe(out)) {
    // Saved first, because the closes below may overwrite errno.
    const int e = errno;
    ::close(in[0]), ::close(in[1]);
    return fail(e);
  }
  if (!makePipe(err)) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return fail(e);
  }
  if (!makePipe(wake)) {
    const int e = errno;
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
    return fail(e);
  }

  SpawnSetup setup;
  // The copies made by dup2 lack the close-on-exec flag of the originals, which is what lets these
  // three survive the exec.
  posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err[1], 2);
  // Has to follow the dup2 actions, as it closes the very pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingDir.c_str());
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // An ignored signal stays ignored across exec, so without this the child would inherit the
  // SIGPIPE setting made above.
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argTexts{options.program};
  argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envTexts = childEnvironment(options);
  std::vector<char*> argv = pointers(argTexts);
  std::vector<char*> envp = pointers(envTexts);

  pid_t pid = -1;
  // The error comes back as the result, not in errno. Whatever it is, the child's ends are closed
  // next: a write end kept here would stop the reader from ever seeing the end of the output.
  const int rc = posix_spawn(&pid, options.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]), ::close(wake[0]), ::close(wake[1]);
    return fail(rc);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdinFd_ = in[1];
  p->stdoutFd_ = out[0];
  p->stderrFd_ = err[0];
  p->wakeRead_ = wake[0];
  p->wakeWrite_ = wake[1];
  p->stderrEndsWithChild_ = options.stderrEndsWithChild;
  // Started last, because the thread uses the descriptors set above. The raw pointer stays valid
  // for it, since the destructor joins the thread.
  p->reader_ = std::thread([raw = p.get()] { raw->readOutputs(); });
  return p;
}

Process::~Process() {
  closeStdin();
  if (!reaped_) {
    kill();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // A grandchild may still hold the output pipes open; the wake pipe stops
  // the reader regardless.
  closeFd(wakeWrite_);
  // The join comes before the remaining closes: the reader may still be polling those descriptors.
  if (reader_.joinable()) reader_.join();
  closeFd(wakeRead_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

void Process::readOutputs() {
  char buf[65536];
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    // poll skips negative descriptors. An ended stream left in the set would report its hang-up at
    // once on every turn and make the loop spin.
    pollfd fds[3] = {
        {outOpen ? stdoutFd_ : -1, POLLIN, 0},
        {errOpen ? stderrFd_ : -1, POLLIN, 0},
        {wakeRead_, POLLIN, 0},
    };
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      char notice = 0;
      if (::read(wakeRead_, &notice, 1) != 1) break;
      // The child has been reaped, so all it wrote is in the pipe: read
      // that much, and no more.
      if (errOpen) {
        pollfd err = {stderrFd_, POLLIN, 0};
        ssize_t n = 0;
        // The zero time-out ends the loop when the pipe is empty, where a plain read would block
        // as long as another process holds the write end.
        while (::poll(&err, 1, 0) > 0 && (n = ::read(stderrFd_, buf, sizeof buf)) > 0) {
          std::lock_guard l(mu_);
          stderr_.append(buf, static_cast<std::size_t>(n));
        }
        errOpen = false;
        std::lock_guard l(mu_);
        stderrEnded_ = true;
        changed_.notify_all();
      }
      // The events polled for stderr are stale after the drain, so acting on them could block.
      // Pending stdout is found by the next poll.
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard l(mu_);
      // A hang-up can be reported while data is still in the pipe, so a stream counts as ended
      // only when read returns no more bytes.
      if (n > 0) {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<std::size_t>(n));
      } else {
        (i == 0 ? outOpen : errOpen) = false;
        (i == 0 ? stdoutEnded_ : stderrEnded_) = true;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard l(mu_);
  // Also reached when the loop was left early; waiting readers then see an end instead of using up
  // their time-out.
  stdoutEnded_ = stderrEnded_ = true;
  changed_.notify_all();
}

base::Error Process::write(std::string_view bytes) {
  if (stdinFd_ < 0) return base::newError("write stdin: closed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdinFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::errorf("write stdin: %s", errnoText(errno));
    }
    // A pipe may take only part of the bytes, so the rest goes round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

void Process::closeStdin() { closeFd(stdinFd_); }

base::Result<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  std::size_t lf = std::string::npos;
  // Looks for a line before the end flag, so buffered lines are still handed out after the output
  // has ended. With "a\nb" and the end reached, the first call returns "a" and the next
  // errEndOfOutput, leaving "b".
  const bool ready = changed_.wait_for(l, timeout, [&] {
    lf = stdout_.find('\n');
    return lf != std::string::npos || stdoutEnded_;
  });
  if (!ready) return errTimeout;
  if (lf == std::string::npos) return errEndOfOutput;
  std::string line = stdout_.substr(0, lf);
  stdout_.erase(0, lf + 1);
  return line;
}

base::Result<std::string> Process::readStdout(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // A time-out leaves the collected text in place; a success empties it, so a second call returns
  // an empty string.
  if (!changed_.wait_for(l, timeout, [&] { return stdoutEnded_; })) return errTimeout;
  return std::exchange(stdout_, std::string());
}

base::Result<std::string> Process::readStderr(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  if (!changed_.wait_for(l, timeout, [&] { return stderrEnded_; })) return errTimeout;
  return std::exchange(stderr_, std::string());
}

std::string Process::stderrSoFar() {
  std::lock_guard l(mu_);
  return stderr_;
}

base::Result<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // waitpid has no time limit, hence the polling. The child is checked before the deadline, so a
  // zero timeout still looks once. After the reap the stored status is returned without asking
  // again.
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit with 3 gives 3; SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : status;
      if (stderrEndsWithChild_) {
        const char notice = 'r';
        while (::write(wakeWrite_, &notice, 1) < 0 && errno == EINTR) {
        }
      }
      break;
    }
    if (r < 0 && errno != EINTR) return base::errorf("wait: %s", errnoText(errno));
    if (std::chrono::steady_clock::now() >= deadline) return errTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

void Process::kill() {
  // A reaped pid may already belong to another process. The killed child still has to be reaped,
  // by wait() or the destructor.
  if (!reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace testing_process
