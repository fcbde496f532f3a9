// Platform half of the browser launcher: starts the system's URL handler on
// an address that has already been checked and normalised. Used only inside
// the browser module. Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "base/tasks.h"

namespace browser {

// Starts the platform's URL handler with address as its one address
// argument, the null device as its standard streams and no other inherited
// handles, and a task in waits that waits until the program ends or the
// group's context does. Returns at once. The error (empty on success)
// describes why the program could not be found or started; the caller adds
// the prefix.
base::Error launch(const std::string& address, base::TaskGroup& waits);

}  // namespace browser
