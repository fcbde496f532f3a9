#include "nextcloud/errors.h"

#include <utility>

#include "base/format.h"

namespace nextcloud {

std::string ServerError::text() const {
  if (Message.empty()) return base::sprintf("HTTP %d", Status);
  return base::sprintf("HTTP %d: %s", Status, Message);
}

base::Error newServerError(std::int64_t status, std::string message, std::string reason) {
  return base::makeError<ServerError>(status, std::move(message), std::move(reason));
}

}  // namespace nextcloud
