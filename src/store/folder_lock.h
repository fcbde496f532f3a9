// The lock that keeps a data folder to one plug-in process: a second process
// on the same folder would save its own account beside the first and go on
// with one that the file no longer holds. The lock is the operating system's
// and ends with the process that holds it, also when it is killed; programs
// that the process starts do not inherit it.
//
// Linux: flock(LOCK_EX | LOCK_NB) on the folder itself, opened close-on-exec;
// nothing is created in the folder. Windows: LockFileEx (exclusive, failing
// at once) on the file ".lock" in the folder, created when missing and left
// there, through a handle that is not inheritable.
//
// Safe from any thread. A lock belongs to the open file description (Linux)
// or handle (Windows) it was taken on, not to the process: a second lock on
// the same folder fails inside one process too.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace store {

// Another holder has the folder's lock: as a rule another plug-in process
// that is still running. Text: "data folder <Folder> is in use by another
// running plug-in".
class FolderInUse : public base::ErrorNode {
 public:
  explicit FolderInUse(std::string folder) : Folder(std::move(folder)) {}
  std::string text() const override;

  std::string Folder;
};

// A held lock on a data folder, released when destroyed.
class FolderLock {
 public:
  virtual ~FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 protected:
  FolderLock() = default;
};

// Takes the lock of folder, an existing folder (UTF-8). While another holder
// has it, tries again every 50 ms until wait has passed, so that a process
// that is just ending gives way to the next; then fails with FolderInUse.
// Any other failure ends the tries at once: "lock data folder: %w" with an
// OSError ("open", "lock") of the folder (Linux) or of its ".lock" file
// (Windows). Such a failure means the folder cannot be locked at all, for
// example on a file system without locks (ENOLCK, EOPNOTSUPP on some network
// mounts); the plug-in then runs without the lock rather than not at all,
// and refuses to start only on FolderInUse.
base::Result<std::unique_ptr<FolderLock>> LockFolder(const std::string& folder, std::chrono::milliseconds wait);

namespace internal {

// One try without waiting, the platform's half of LockFolder
// (folder_lock_posix.cc, folder_lock_windows.cc): the lock, or nullptr while
// another holder has it. Errors: the OSError alone.
base::Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& folder);

}  // namespace internal

}  // namespace store
