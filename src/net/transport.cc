/*
 * Finds a header by exact name; the view points into Headers' own string.
 */
#include "net/transport.h"

namespace net {

std::optional<std::string_view> Response::header(std::string_view name) const {
  const auto it = Headers.find(std::string(name));
  if (it == Headers.end()) return std::nullopt;
  return it->second;
}

}  // namespace net
