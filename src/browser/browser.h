// Opens web addresses in the user's default browser. Only http and https
// addresses with a host are handed to the system; the program is started
// directly (no shell) with the null device as its standard streams, and a
// background task waits for it to end. The launcher owns those tasks. Safe
// from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/tasks.h"

namespace browser {

class Launcher {
 public:
  Launcher() = default;
  // Stops waiting for the programs that still run and joins the tasks that
  // waited for them; the programs run on, and the system collects them once
  // the plug-in has ended.
  ~Launcher() = default;
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // Returns once the program has started, without waiting for it. Errors:
  // "refusing to open %q" (the address as passed in), "open browser: %w"
  // when the program cannot be started or libcurl, which checks the
  // address, cannot be loaded.
  base::Error openBrowser(std::string_view address);

 private:
  base::TaskGroup waits_;  // one task for each program that may still run
};

}  // namespace browser
