// Error values of the network layer that the rest of the plug-in tests for:
// NetworkError (an exchange that brought no answer) and the sentinels that
// name a cause someone has to put right, matched by identity.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace net {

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
// The proxy opened the tunnel to the server, but what came through it was
// not the server's TLS. Wrapped together with errProxyFailed, whose text
// and rules apply; it only lets the failure be told apart in the log.
inline const base::Error errProxyTunnelBroken = base::newError("proxy tunnel carried no server answer");

// An exchange that brought no answer: name resolution, connection, TLS,
// sending or receiving, the transport's own time limit, or the caller's
// context ending. When the context ended, its error (base::errCanceled or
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

// A server sent the plug-in somewhere it does not go: a redirect, or an
// address in a login answer, that leads off the server the user chose or
// that would carry the request's secrets elsewhere. Nothing was sent there.
// No try mends it. Text: "<What> <Address> refused: <Why>", the address in
// double quotes with escapes, without any user information.
class RefusedAddressError : public base::ErrorNode {
 public:
  RefusedAddressError(std::string what, std::string address, std::string why)
      : What(std::move(what)), Address(std::move(address)), Why(std::move(why)) {}
  std::string text() const override;

  std::string What;     // "redirect to", "login page", ...
  std::string Address;  // as the server named it, user information hidden
  std::string Why;
};

base::Error newRefusedAddress(std::string what, std::string address, std::string why);

}  // namespace net
