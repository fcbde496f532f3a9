// The process's standard streams and its end, behind a small platform
// interface: POSIX in stdio_posix.cc, Windows in stdio_windows.cc.
#pragma once

#include <string_view>

#include "rpc/conn.h"

// Named after the host link that src/main sets up (start-up and the standard
// streams), not after the folder: main is the name of the program's entry.
namespace hostlink {

// Prepares the process before any thread starts: a write to a closed pipe
// becomes an error instead of a signal, (on Linux) the process cannot be
// dumped or inspected by other programs, since its memory holds the app
// password, and (on Windows) the streams carry bytes unchanged, so lines end
// in LF alone.
void preparePlatform();

// Standard input as the channel's byte source.
class StdinInput : public rpc::Input {
 public:
  base::Result<std::size_t> read(char* buf, std::size_t size) override;
};

// Standard output as the channel's byte sink; one call writes all bytes.
class StdoutOutput : public rpc::Output {
 public:
  base::Error write(std::string_view bytes) override;
};

// Writes one report to standard error, ignoring failures.
void writeStderr(std::string_view text);

// Ends the process at once with status, without running destructors: for
// the failures after which the plug-in ends at once, with no clean-up.
// Under LeakSanitizer the leak check runs first.
[[noreturn]] void exitProcess(int status);

}  // namespace hostlink
