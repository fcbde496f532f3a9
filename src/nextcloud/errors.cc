#include "nextcloud/errors.h"

#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace nextcloud {

std::string ServerError::text() const {
  if (Message.empty()) return base::sprintf("HTTP %d", Status);
  return base::sprintf("HTTP %d: %s", Status, Message);
}

base::Error newServerError(std::int64_t status, std::string message, std::string reason) {
  return base::makeError<ServerError>(status, std::move(message), std::move(reason));
}

bool isTalkForbidden(const base::Error& err) {
  const ServerError* server = base::findError<ServerError>(err);
  if (server == nullptr || server->Status != 403) return false;
  // Talk's middleware answers an account outside the allowed groups with
  // "Can not use Talk"; its wording has varied in case and spacing.
  const std::string message = base::lowerASCII(server->Message);
  return message.find("not use talk") != std::string::npos || message.find("cannot use talk") != std::string::npos;
}

}  // namespace nextcloud
