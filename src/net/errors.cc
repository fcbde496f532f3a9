/*
 * Builds the network layer's errors as base::Error values: a general failure with an optional
 * cause, and a refused address.
 */
#include "net/errors.h"

#include <utility>

#include "base/format.h"
#include "net/url.h"

namespace net {

std::span<const base::Error> NetworkError::wrapped() const {
  if (!cause_) return {};
  // Views the member in place, so the span must not outlive this error.
  return std::span<const base::Error>(&cause_, 1);
}

base::Error newNetworkError(std::string message, bool timeout, base::Error cause) {
  return base::makeError<NetworkError>(std::move(message), timeout, std::move(cause));
}

std::string RefusedAddressError::text() const { return base::sprintf("%s %q refused: %s", What, Address, Why); }

base::Error newRefusedAddress(std::string what, std::string address, std::string why) {
  // The address passes through hideUserInfo before it is stored, so text() prints that result
  // rather than the raw argument.
  return base::makeError<RefusedAddressError>(std::move(what), hideUserInfo(address), std::move(why));
}

}  // namespace net
