// The transport: one HTTP exchange, request in, answer out. The Nextcloud
// client speaks to its server only through this interface; the plug-in uses
// the libcurl transport, and tests may hand the requests to a simulation
// instead. Every transport is safe to use from many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/errors.h"
#include "net/proxy.h"

namespace net {

// An HTTP Basic sign-in.
struct BasicAuth {
  std::string User;
  std::string Password;
};

struct Request {
  std::string Method;  // an HTTP token: "GET", "POST", ...
  std::string URL;     // absolute, http or https
  // "Name: value" lines sent as they are, beside the transport's own
  // (User-Agent, and Content-Type when ContentType is set).
  std::vector<std::string> Headers;
  // Sent with ContentType. Without one, POST and PUT send an empty body.
  std::optional<std::string> Body;
  std::string ContentType;
  // Sent to the URL's server only: never along a redirect to another one.
  std::optional<BasicAuth> Auth;
};

struct Response {
  std::int64_t Status = 0;
  std::string Body;  // at most 4 MiB; longer bodies are cut
  // The final answer's headers: names in lower case, a repeated header
  // keeps its last value, values without the blanks around them.
  std::map<std::string, std::string> Headers;

  // The value of the header name (lower case), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange. Redirects are followed: up to ten, from https to https
  // only (from http to either), and a request with a body only within its
  // own server. Errors: "invalid method %q", "parse %q: %s", "unsupported
  // protocol scheme %q" for a request that cannot go out; a NetworkError
  // when no answer came (also when libcurl cannot be loaded; it wraps the
  // loader's error); "read response: %w" around one when the body could not
  // be read.
  virtual base::Result<Response> exchange(const base::Context& ctx, const Request& request) = 0;
};

struct CurlTransportOptions {
  std::string UserAgent;
  std::chrono::milliseconds Timeout{30000};  // per exchange, redirects and body included
  std::string ExtraCAFile;                   // tests only: a CA bundle to trust instead of the system's
  // Asked for the proxy of every request, and again for a redirect to
  // another server; unset: the platform's (platformProxies, with Log).
  // A server on this machine never goes through a proxy.
  std::shared_ptr<ProxyResolver> Proxies;
  // Where the transport's warnings go (a failed automatic proxy look-up);
  // may be unset.
  LogFunc Log;
};

// The transport on libcurl. libcurl is loaded by the first exchange, not
// here: a plug-in that has not gone to the network yet has not paid for it.
std::shared_ptr<Transport> curlTransport(CurlTransportOptions options);

}  // namespace net
