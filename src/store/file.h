// The file operations of the credential store, one implementation per
// platform (file_posix.cc, file_windows.cc). Paths are UTF-8. Internal to
// the store module; every function is safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/error.h"

namespace store::file {

// A failed operating-system call on a path. Its text is "<Op> <Path>:
// <cause>", for example "open /data/credentials.json: permission denied".
class OSError : public base::ErrorNode {
 public:
  OSError(std::string op, std::string path, std::error_code code)
      : Op(std::move(op)), Path(std::move(path)), Code(code) {}
  std::string text() const override;

  std::string Op;
  std::string Path;
  std::error_code Code;
};

// An OSError for an errno value.
base::Error osError(std::string_view op, std::string_view path, int errnum);
// True when err's chain holds an OSError whose code means cond.
bool isOSError(const base::Error& err, std::errc cond);

// folder joined with name by the platform's path rules.
std::string join(const std::string& folder, std::string_view name);
// The folder that holds path.
std::string parent(const std::string& path);

// readAll reads no file larger than this. A real credentials file is well
// under 1 KiB.
inline constexpr std::size_t kReadLimit = 1024 * 1024;

// The whole content of the regular file at path (a link is followed). Anyone
// may have put something else there, so the file is opened without waiting
// and looked at before a byte is read: a FIFO, device or socket fails with
// "read <path>: not a regular file", a folder with OSError ("read",
// errc::is_a_directory), a file over kReadLimit with
// "read <path>: larger than 1048576 bytes" (not read), and on POSIX a file
// that another user owns with "read <path>: owned by another user". Other
// errors: OSError ("open", "stat", "read"); a missing file gives
// errc::no_such_file_or_directory.
base::Result<std::string> readAll(const std::string& path);
// Creates path and every missing folder above it with permission 0700; an
// existing folder is fine. Errors: OSError ("mkdir").
base::Error makeFolders(const std::string& path);
// Removes the file. Errors: OSError ("remove").
base::Error remove(const std::string& path);
// Renames from to to, replacing a file at to. Errors: OSError ("rename").
base::Error replace(const std::string& from, const std::string& to);
// Flushes the folder's entries (a rename) to stable storage where the
// platform needs and allows it; failures are ignored.
void syncFolder(const std::string& folder);

// A new file open for writing; closed (outcome ignored) when destroyed.
class WriteFile {
 public:
  // Creates path exclusively, never opening an existing file, with
  // permission 0600. Errors: OSError ("open"), errc::file_exists on a clash.
  static base::Result<std::unique_ptr<WriteFile>> createExclusive(const std::string& path);
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile();

  // Sets permission 0600. errc::operation_not_supported where the platform
  // has no such permission.
  base::Error setOwnerOnly();
  base::Error write(std::string_view data);
  // Flushes the content to stable storage.
  base::Error sync();
  base::Error close();

 private:
  WriteFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

}  // namespace store::file
