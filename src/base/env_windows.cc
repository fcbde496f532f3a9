#include <windows.h>

#include <string>

#include "base/env.h"
#include "base/format.h"
#include "base/text.h"

namespace base {

Result<std::string> getenv(std::string_view name) {
  Result<std::wstring> wideName = toWide(name);
  if (!wideName.ok()) return errorf("environment variable %s: %w", name, wideName.error());
  std::wstring value;
  // The value may change between the two calls; try again until it fits.
  for (DWORD size = 256;;) {
    value.resize(size);
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName->c_str(), value.data(), size);
    if (n == 0) {
      // Unset, or set to the empty string: both read as "".
      return std::string();
    }
    if (n < size) {
      value.resize(n);
      break;
    }
    size = n;
  }
  Result<std::string> utf8 = fromWide(value);
  if (!utf8.ok()) return errorf("environment variable %s: %w", name, utf8.error());
  return utf8;
}

}  // namespace base
