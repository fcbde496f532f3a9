// Opens a web address in the user's default browser. Only http and https
// addresses with a host are handed to the system; the program is started
// directly (no shell) with the null device as its standard streams and is
// reaped by a background thread. Safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"

namespace browser {

// Errors: "refusing to open %q" (the address as passed in),
// "open browser: %w" when the program cannot be started or libcurl, which
// checks the address, cannot be loaded.
base::Error openBrowser(std::string_view address);

}  // namespace browser
