// Error values of the Nextcloud client that the rest of the plug-in tests
// for: ServerError (an unusable HTTP answer), NetworkError (an exchange that
// brought no answer) and the sentinels, matched by identity.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace nextcloud {

inline const base::Error errUnauthorized = base::newError("unauthorized");
inline const base::Error errTalkNotAvailable = base::newError("talk not available");
inline const base::Error errLoginPending = base::newError("login pending");
inline const base::Error errPasswordRejected = base::newError("password rejected");
// The server takes public conversations only with a password, and none was
// given.
inline const base::Error errPasswordRequired = base::newError("password required");
// The server is in maintenance mode (during an upgrade, say): it answered
// 503 with the header "X-Nextcloud-Maintenance-Mode". Wrapped together with
// that answer's ServerError, so the error stays a temporary one.
inline const base::Error errMaintenance = base::newError("server in maintenance mode");

// Exchanges that brought no answer for a reason that trying again does not
// mend: someone has to change a setting first. The exchange's NetworkError
// wraps the one that applies.
//
// The proxy of the exchange: its name could not be resolved, no connection
// to it could be made, or it refused the tunnel to the server.
inline const base::Error errProxyFailed = base::newError("proxy failed");
// The proxy asked for a sign-in (407) and the one given, if any, did not
// satisfy it.
inline const base::Error errProxyAuthRequired = base::newError("proxy sign-in required");
// The server's certificate was not accepted: no trusted authority issued
// it, it has expired, it names another host, or the trusted authorities
// could not be read.
inline const base::Error errUntrustedCertificate = base::newError("server certificate not trusted");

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

// An exchange that brought no answer: name resolution, connection, TLS,
// sending or receiving, the client's own time limit, or the caller's context
// ending. When the context ended, its error (base::errCanceled or
// base::errDeadlineExceeded) is wrapped, so the time-limit error is found in
// the chain; when the proxy or the server's certificate was the cause,
// errProxyFailed, errProxyAuthRequired or errUntrustedCertificate is.
class NetworkError : public base::ErrorNode {
 public:
  NetworkError(std::string message, bool timeout, base::Error cause = base::Error())
      : Message(std::move(message)), Timeout(timeout), cause_(std::move(cause)) {}
  std::string text() const override { return Message; }
  std::span<const base::Error> wrapped() const override;

  std::string Message;
  bool Timeout;

 private:
  base::Error cause_;
};

base::Error newNetworkError(std::string message, bool timeout, base::Error cause = base::Error());

}  // namespace nextcloud
