// The process environment, read as UTF-8 on every platform: Windows keeps it
// in UTF-16 and its narrow C calls would give the ANSI code page instead.
// Safe from any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The value of the variable name in UTF-8; "" when it is unset. Fails only
// where the system holds the value in UTF-16 and it is not valid UTF-16
// (an unpaired surrogate), with "environment variable NAME: invalid UTF-16
// at unit N".
Result<std::string> getenv(std::string_view name);

}  // namespace base
