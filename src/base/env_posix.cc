/*
 * Copies the C library's value byte for byte, reads null as empty and never returns an error.
 */
#include <cstdlib>
#include <string>

#include "base/env.h"

namespace base {

Result<std::string> getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return std::string(value != nullptr ? value : "");
}

}  // namespace base
