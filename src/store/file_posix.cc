// POSIX file operations of the credential store.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/context.h"
#include "base/format.h"
#include "store/file.h"

namespace store::file {

base::Result<std::string> readAll(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever. On a
  // regular file, the only kind read below, the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return osError("open", path, errno);
  base::Defer closeFile([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0) return osError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return osError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::errorf("read %s: not a regular file", path);
  if (st.st_uid != ::geteuid()) return base::errorf("read %s: owned by another user", path);
  const auto tooLarge = [&path] { return base::errorf("read %s: larger than %d bytes", path, kReadLimit); };
  if (static_cast<std::uint64_t>(st.st_size) > kReadLimit) return tooLarge();
  // The file may grow after the look; one byte past the limit tells.
  std::string out;
  char buf[4096];
  while (out.size() <= kReadLimit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kReadLimit + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return tooLarge();
}

base::Error makeFolders(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return osError("mkdir", path, ENOTDIR);
  }
  if (const std::string up = parent(path); up != path) {
    if (base::Error err = makeFolders(up)) return err;
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    const int e = errno;
    // Another process may have made it in the meantime.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return osError("mkdir", path, e);
  }
  return base::Error();
}

base::Error remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
  return base::Error();
}

base::Error replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osError("rename", from + " " + to, errno);
  return base::Error();
}

void syncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems refuse to sync a folder; the rename stands either way.
  (void)::fsync(fd);
  ::close(fd);
}

base::Result<std::unique_ptr<WriteFile>> WriteFile::createExclusive(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  return std::unique_ptr<WriteFile>(new WriteFile(path, fd));
}

WriteFile::~WriteFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error WriteFile::setOwnerOnly() {
  if (::fchmod(fd_, 0600) != 0) {
    const int e = errno;
    // Some file systems (FAT, some network mounts) keep no permissions.
    return osError("chmod", path_, e == ENOTSUP || e == EOPNOTSUPP ? ENOTSUP : e);
  }
  return base::Error();
}

base::Error WriteFile::write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

base::Error WriteFile::sync() {
  if (::fsync(fd_) != 0) return osError("sync", path_, errno);
  return base::Error();
}

base::Error WriteFile::close() {
  const int rc = ::close(fd_);
  fd_ = -1;  // closed even when close reports a failure
  if (rc != 0) return osError("close", path_, errno);
  return base::Error();
}

}  // namespace store::file
