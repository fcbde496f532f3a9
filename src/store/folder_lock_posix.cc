// POSIX half of the data folder's lock: flock on the folder itself.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/file.h"
#include "store/folder_lock.h"

namespace store {
namespace {

class FlockLock final : public FolderLock {
 public:
  explicit FlockLock(int fd) : fd_(fd) {}
  // The descriptor is the only one of its open file description (it is
  // never duplicated nor inherited), so closing it releases the lock.
  ~FlockLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

namespace internal {

base::Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& folder) {
  // Close-on-exec: a started program (the browser) that kept the descriptor
  // would hold the lock after the plug-in has ended.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return file::osError("open", folder, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::unique_ptr<FolderLock>();
    return file::osError("lock", folder, e);
  }
  return std::unique_ptr<FolderLock>(new FlockLock(fd));
}

}  // namespace internal
}  // namespace store
