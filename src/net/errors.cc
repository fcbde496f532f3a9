#include "net/errors.h"

#include <utility>

namespace net {

std::span<const base::Error> NetworkError::wrapped() const {
  if (!cause_) return {};
  return std::span<const base::Error>(&cause_, 1);
}

base::Error newNetworkError(std::string message, bool timeout, base::Error cause) {
  return base::makeError<NetworkError>(std::move(message), timeout, std::move(cause));
}

}  // namespace net
