// Error values of the Nextcloud client that the rest of the plug-in tests
// for: ServerError (an unusable HTTP answer), the network layer's
// NetworkError (an exchange that brought no answer) and the sentinels,
// matched by identity.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/errors.h"

namespace nextcloud {

inline const base::Error errUnauthorized = base::newError("unauthorized");
inline const base::Error errTalkNotAvailable = base::newError("talk not available");
// Talk is there, but not for this account: the administrator has limited it
// to groups that the user is not in.
inline const base::Error errTalkForbidden = base::newError("talk not allowed for this account");
inline const base::Error errLoginPending = base::newError("login pending");
inline const base::Error errPasswordRejected = base::newError("password rejected");
// The server takes public conversations only with a password, and none was
// given.
inline const base::Error errPasswordRequired = base::newError("password required");
// The server is in maintenance mode (during an upgrade, say): it answered
// 503 with the header "X-Nextcloud-Maintenance-Mode". Wrapped together with
// that answer's ServerError, so the error stays a temporary one.
inline const base::Error errMaintenance = base::newError("server in maintenance mode");

// Text: "HTTP %d: %s", or "HTTP %d" when Message is empty.
class ServerError : public base::ErrorNode {
 public:
  ServerError(std::int64_t status, std::string message, std::string reason = "")
      : Status(status), Message(std::move(message)), Reason(std::move(reason)) {}
  std::string text() const override;

  std::int64_t Status;
  std::string Message;
  // The "error" member of an OCS failure's "data" as sent (Talk names the
  // cause there: "password", "permissions", ...); empty when there was none.
  // Not part of the text.
  std::string Reason;
};

base::Error newServerError(std::int64_t status, std::string message, std::string reason = "");

// True when err holds Talk's refusal of an account that may not use it: a
// 403 whose message says so ("Can not use Talk").
bool isTalkForbidden(const base::Error& err);

// The network layer's errors belong to the client's contract: every call
// that exchanges with the server may fail with them.
using net::errProxyAuthRequired;
using net::errProxyFailed;
using net::errProxyTunnelBroken;
using net::errUntrustedCertificate;
using net::NetworkError;
using net::newNetworkError;
using net::newRefusedAddress;
using net::RefusedAddressError;

}  // namespace nextcloud
