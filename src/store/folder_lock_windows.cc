// Windows half of the data folder's lock: LockFileEx on the file ".lock" in
// the folder. The path goes to the wide-character call, so any folder name
// works.
#include <windows.h>

#include <system_error>

#include "base/text.h"
#include "store/file.h"
#include "store/folder_lock.h"

namespace store {
namespace {

constexpr std::string_view kLockFileName = ".lock";

class FileLock final : public FolderLock {
 public:
  explicit FileLock(HANDLE handle) : handle_(handle) {}
  // The handle is the only one of its file object (it is never duplicated
  // nor inherited), so closing it releases the lock. The empty file stays
  // for the next process: removing it could let two processes lock two
  // different files of the same name.
  ~FileLock() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

base::Error systemError(std::string_view op, const std::string& path, DWORD code) {
  return base::makeError<file::OSError>(std::string(op), path,
                                        std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace

namespace internal {

base::Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& folder) {
  const std::string path = file::join(folder, kLockFileName);
  base::Result<std::wstring> wide = base::toWide(path);
  if (!wide.ok()) return file::osError("open", path, static_cast<int>(std::errc::illegal_byte_sequence));
  // No security attributes: the handle is not inheritable, so a started
  // program (the browser) cannot keep the lock after the plug-in has ended.
  // Read access is enough for a lock, and every kind of sharing lets the
  // next process open the file to try.
  HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return systemError("open", path, GetLastError());
  OVERLAPPED from{};  // the first byte of the file, which need not exist
  if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &from)) {
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION) return std::unique_ptr<FolderLock>();
    return systemError("lock", path, code);
  }
  return std::unique_ptr<FolderLock>(new FileLock(handle));
}

}  // namespace internal
}  // namespace store
