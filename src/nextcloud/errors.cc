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

std::span<const base::Error> NetworkError::wrapped() const {
  if (!cause_) return {};
  return std::span<const base::Error>(&cause_, 1);
}

base::Error newNetworkError(std::string message, bool timeout, base::Error cause) {
  return base::makeError<NetworkError>(std::move(message), timeout, std::move(cause));
}

}  // namespace nextcloud
