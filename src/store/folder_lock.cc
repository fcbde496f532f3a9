/*
 * Polls the platform's single non-blocking try until it yields a lock, fails, or the deadline
 * passes.
 */
#include "store/folder_lock.h"

#include <algorithm>
#include <thread>

#include "base/format.h"

namespace store {
namespace {

constexpr std::chrono::milliseconds kRetryPause{50};

}  // namespace

std::string FolderInUse::text() const {
  return base::sprintf("data folder %s is in use by another running plug-in", Folder);
}

base::Result<std::unique_ptr<FolderLock>> LockFolder(const std::string& folder, std::chrono::milliseconds wait) {
  // Monotonic, so setting the system clock cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    base::Result<std::unique_ptr<FolderLock>> lock = internal::tryLockFolder(folder);
    if (!lock.ok()) return base::errorf("lock data folder: %w", lock.error());
    if (*lock) return lock;
    const auto now = std::chrono::steady_clock::now();
    // Checked only after a try, so a zero wait still tries once.
    if (now >= deadline) return base::makeError<FolderInUse>(folder);
    // A 120 ms wait sleeps about 50, 50, then 20 ms, leaving a last try at the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryPause, deadline - now));
  }
}

}  // namespace store
