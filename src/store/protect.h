// Per-user protection of a small secret (the app password): the protected
// form can be turned back only by the same user account on the same machine.
// Each platform has its own implementation, chosen at build time. Protectors
// are immutable after construction and safe to use from several threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace store {

class Protector {
 public:
  virtual ~Protector() = default;

  // Protects secret and returns the text to keep in the credentials file in
  // its place (base64 in the standard alphabet, padded, for the
  // implementations that keep the protected bytes in the file). Errors carry
  // the platform's cause; the store adds its prefix.
  virtual base::Result<std::string> protect(std::string_view secret) const = 0;

  // Turns a text made by protect back into the secret. Fails for a damaged
  // text and for one protected by another user account or on another machine.
  virtual base::Result<std::string> unprotect(std::string_view text) const = 0;
};

// The platform's protector, bound to the current user at its default
// locations.
std::shared_ptr<const Protector> platformProtector();

}  // namespace store
