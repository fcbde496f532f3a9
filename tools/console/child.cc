/*
 * Starts a program with its three standard streams on pipes and manages it until it has been
 * reaped. Start() builds the environment, spawns the child and keeps the parent's pipe ends in a
 * Child; write() feeds the input, and readLines() cuts either output stream into lines until it
 * ends. wait() and kill() share reaped_ and status_, so that the process is collected once and
 * later calls get the stored result.
 */
#include "console/child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"

extern char** environ;

namespace console {

namespace {

base::Error posixError(std::string_view what, int code) {
  return base::newError(base::sprintf("%s: %s", what, std::string(strerror(code))));
}

// Resets fd to -1, so closing the same member or pipe end twice does nothing the second time.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

base::Result<std::unique_ptr<Child>> Child::Start(const std::string& path,
                                                  const std::vector<std::pair<std::string, std::string>>& env) {
  // Every pipe end is close-on-exec; the three the child needs are
  // duplicated onto 0, 1 and 2, which clears the flag on those copies only.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first, because the close() calls in closeAll may overwrite errno.
    int code = errno;
    closeAll();
    return posixError("pipe", code);
  }

  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : env) {
      // The "=" must follow the name directly, so an entry for PATH does not replace PATHEXT.
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into the strings of entries, so entries must not change from here until the spawn.
  for (std::string& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  // posix_spawn returns the error code itself, hence rc rather than errno below; it does not
  // search PATH.
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    closeAll();
    return posixError(base::sprintf("start %s", path), rc);
  }

  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  // The parent keeps only these ends. Its copies of the child's ends are closed below; with a
  // write end of the output still open here, readLines would never see the end of the stream.
  child->in_ = in[1];
  child->out_ = out[0];
  child->err_ = err[0];
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return child;
}

Child::~Child() {
  closeFd(in_);
  if (!reaped_) {
    kill();
  }
  closeFd(out_);
  closeFd(err_);
}

base::Error Child::write(std::string_view data) {
  while (!data.empty()) {
    // Checked inside the loop, so writing empty data succeeds even after closeInput().
    if (in_ < 0) return base::newError("write to the plug-in: input closed");
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return posixError("write to the plug-in", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

void Child::closeInput() { closeFd(in_); }

void Child::readOutput(const std::function<void(const std::string&)>& onLine) { readLines(out_, onLine); }
void Child::readErrors(const std::function<void(const std::string&)>& onLine) { readLines(err_, onLine); }

void Child::readLines(int fd, const std::function<void(const std::string&)>& onLine) {
  std::string pending;
  char buf[65536];
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    onLine(line);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Emits the complete lines and keeps the rest for the next read: "a\nb\nc" gives "a" and "b"
    // and leaves "c" in pending.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      emit(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) emit(pending);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (reaped_) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    // WNOHANG makes this a poll, repeated every 10 ms. It runs before the deadline is tested, so a
    // limit of zero still checks once.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // An exit code of 3 gives 3; an end by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      reaped_ = true;  // not our child any more; nothing to wait for
      status_ = 255;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Child::kill() {
  // Once reaped, the pid may belong to another process and must not be signalled.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)wait(std::chrono::seconds(10));
}

}  // namespace console
