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
  // Sent to the URL's origin only: a redirect to another one is refused.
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
  // One exchange. Redirects (301, 302, 303, 307 and 308 with a Location)
  // are followed, up to ten; 301, 302 and 303 turn a POST into a GET
  // without a body, other methods keep theirs. Each target is judged before
  // anything is sent there, against the request's URL: http or https only,
  // this computer and plain http only when that URL is on this computer
  // itself (leadRefusal), never from https to http, and for a request with
  // Auth or a Body the same origin only; a user name or password in a
  // target is dropped, never used. Errors:
  // "invalid method %q", "parse %q: %s", "unsupported protocol scheme %q"
  // for a request that cannot go out; a NetworkError when no answer came
  // (also when libcurl cannot be loaded, wrapping the loader's error, and
  // after ten redirects); "read response: %w" around one when the body
  // could not be read; "METHOD "URL": %w" around a RefusedAddressError
  // ("redirect to") for a redirect that is not followed, also for an answer
  // that names more than one target or none that can be read. No text holds
  // user information of an address or the credentials of a proxy setting.
  virtual base::Result<Response> exchange(const base::Context& ctx, const Request& request) = 0;
};

struct CurlTransportOptions {
  std::string UserAgent;
  std::chrono::milliseconds Timeout{30000};  // per exchange, every redirect and body included
  std::string ExtraCAFile;                   // tests only: a CA bundle to trust instead of the system's
  // Asked for the proxy of every request and of every redirect target;
  // unset: the platform's (platformProxies, with Log).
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
