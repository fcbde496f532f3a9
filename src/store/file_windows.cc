// Windows file operations of the credential store. Paths arrive as UTF-8 and
// go to the wide-character calls, so any folder name works; a path that is
// not valid UTF-8 fails with errc::illegal_byte_sequence before any call.
#include <windows.h>

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <wchar.h>

#include <algorithm>
#include <system_error>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "store/file.h"

namespace store::file {
namespace {

// The path for the wide-character calls, or an OSError for op.
base::Result<std::wstring> wide(std::string_view op, const std::string& path) {
  base::Result<std::wstring> w = base::toWide(path);
  if (!w.ok()) return osError(op, path, static_cast<int>(std::errc::illegal_byte_sequence));
  return w;
}

bool isFolder(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

base::Result<std::string> readAll(const std::string& path) {
  base::Result<std::wstring> w = wide("open", path);
  if (!w.ok()) return w.error();
  const int fd = _wopen(w->c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return osError("open", path, errno);
  base::Defer closeFile([fd] { _close(fd); });
  // A pipe or a device in the file's place would block or never end. Files
  // here belong to the user whose profile holds the folder; there is no
  // owner to compare as on POSIX.
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return osError("stat", path, errno);
  if ((st.st_mode & _S_IFMT) != _S_IFREG) return base::errorf("read %s: not a regular file", path);
  const auto tooLarge = [&path] { return base::errorf("read %s: larger than %d bytes", path, kReadLimit); };
  if (static_cast<unsigned long long>(st.st_size) > kReadLimit) return tooLarge();
  // The file may grow after the look; one byte past the limit tells.
  std::string out;
  char buf[4096];
  while (out.size() <= kReadLimit) {
    const unsigned want = static_cast<unsigned>(std::min(sizeof buf, kReadLimit + 1 - out.size()));
    const int n = _read(fd, buf, want);
    if (n < 0) return osError("read", path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return tooLarge();
}

// The folder inherits the access rules of its parent, which under the
// user's profile admit the user alone.
base::Error makeFolders(const std::string& path) {
  base::Result<std::wstring> wideOrErr = wide("mkdir", path);
  if (!wideOrErr.ok()) return wideOrErr.error();
  const std::wstring& w = *wideOrErr;
  if (isFolder(w)) return base::Error();
  if (GetFileAttributesW(w.c_str()) != INVALID_FILE_ATTRIBUTES) return osError("mkdir", path, ENOTDIR);
  if (const std::string up = parent(path); up != path) {
    if (base::Error err = makeFolders(up)) return err;
  }
  if (_wmkdir(w.c_str()) != 0) {
    const int e = errno;
    if (e == EEXIST && isFolder(w)) return base::Error();
    return osError("mkdir", path, e);
  }
  return base::Error();
}

base::Error remove(const std::string& path) {
  base::Result<std::wstring> w = wide("remove", path);
  if (!w.ok()) return w.error();
  if (_wunlink(w->c_str()) != 0) return osError("remove", path, errno);
  return base::Error();
}

base::Error replace(const std::string& from, const std::string& to) {
  base::Result<std::wstring> wideFrom = base::toWide(from);
  base::Result<std::wstring> wideTo = base::toWide(to);
  if (!wideFrom.ok() || !wideTo.ok()) {
    return osError("rename", from + " " + to, static_cast<int>(std::errc::illegal_byte_sequence));
  }
  // While another rename replaces the same file (two saves at once), or a
  // reader or a virus scanner has it open for a moment, the system refuses
  // with "access denied" or a sharing violation. Both pass quickly, so the
  // rename is tried again for a short while before it counts as failed.
  constexpr int kAttempts = 40;
  constexpr DWORD kPauseMs = 25;
  DWORD code = ERROR_SUCCESS;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Write-through: the rename is on disk when the call returns, as the
    // folder flush gives it on POSIX.
    if (MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return base::Error();
    }
    code = GetLastError();
    if ((code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) || isFolder(*wideTo)) break;
    Sleep(kPauseMs);
  }
  return base::makeError<OSError>("rename", from + " " + to,
                                  std::error_code(static_cast<int>(code), std::system_category()));
}

void syncFolder(const std::string&) {}

base::Result<std::unique_ptr<WriteFile>> WriteFile::createExclusive(const std::string& path) {
  base::Result<std::wstring> w = wide("open", path);
  if (!w.ok()) return w.error();
  const int fd = _wopen(w->c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                        _S_IREAD | _S_IWRITE);
  if (fd < 0) return osError("open", path, errno);
  return std::unique_ptr<WriteFile>(new WriteFile(path, fd));
}

WriteFile::~WriteFile() {
  if (fd_ >= 0) _close(fd_);
}

// Windows keeps access rules, not permission bits. The code must be the one
// std::errc names: this C runtime's ENOTSUP (129) is not the value of
// errc::operation_not_supported (EOPNOTSUPP, 130), and the store would treat
// the unsupported call as a failed save.
base::Error WriteFile::setOwnerOnly() {
  return osError("chmod", path_, static_cast<int>(std::errc::operation_not_supported));
}

base::Error WriteFile::write(std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    const int n = _write(fd_, data.data(), chunk);
    if (n < 0) return osError("write", path_, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Error();
}

base::Error WriteFile::sync() {
  if (_commit(fd_) != 0) return osError("sync", path_, errno);
  return base::Error();
}

base::Error WriteFile::close() {
  const int rc = _close(fd_);
  fd_ = -1;
  if (rc != 0) return osError("close", path_, errno);
  return base::Error();
}

}  // namespace store::file
