/*
 * Moves bytes directly between the caller and the Windows standard handles, with no C runtime
 * buffer in between.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "main/stdio.h"

namespace hostlink {

void preparePlatform() {
  // Text mode would turn LF into CR LF and stop reading at Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

base::Result<std::size_t> StdinInput::read(char* buf, std::size_t size) {
  DWORD n = 0;
  // ReadFile counts in 32 bits: uncapped, a size of 0x100000000 would be cast to 0 and the empty
  // read would look like end of input.
  const DWORD want = size > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(size);
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, want, &n, nullptr)) {
    const DWORD code = GetLastError();
    // A pipe whose writer has closed it fails here; 0 bytes reports that as end of input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return base::newError("read standard input: error " + std::to_string(code));
  }
  return static_cast<std::size_t>(n);
}

base::Error StdoutOutput::write(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    // 3221225472 bytes need at least two passes: 2147483647, then 1073741825.
    const DWORD want = bytes.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(bytes.size());
    if (!WriteFile(out, bytes.data(), want, &n, nullptr)) {
      return base::newError("write standard output: error " + std::to_string(GetLastError()));
    }
    bytes.remove_prefix(n);
  }
  return base::Error();
}

void writeStderr(std::string_view text) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// Skips atexit handlers too.
void exitProcess(int status) { ::_exit(status); }

}  // namespace hostlink
