// Proxy choice: which proxy, if any, one request goes through. The transport
// asks a ProxyResolver for every request URL, and again for every redirect
// target, since another host may need another answer.
//
// On Windows the proxy environment variables that libcurl reads decide when
// any of them is set; otherwise the current user's system settings do, as
// WinHTTP reports them: automatic detection and an auto-config script first,
// then the fixed proxy list with its bypass list. Everywhere else libcurl's
// own rule (the environment variables) applies. The rules that read the
// Windows forms and the order of the choice are plain functions here, so
// they are tested on every platform; the system calls sit behind
// SystemProxyAPI. Every resolver is safe to use from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace net {

// Where the network layer's own warnings go, with the host channel's levels
// ("info", "warn", "error").
using LogFunc = std::function<void(std::string_view level, std::string_view format, const base::FormatArgs& args)>;

// How one request reaches its server.
struct ProxyChoice {
  enum class Kind {
    environment,  // libcurl's own rule: the proxy environment variables, looked at per host
    direct,       // no proxy
    proxy,        // through Proxy, with the logged-on user's sign-in where it asks for one
  };
  Kind How = Kind::environment;
  std::string Proxy;  // "http://host:port" for Kind::proxy; empty otherwise
  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// The request a choice is made for: its URL and the parts of it that the
// rules look at, as net::URL gave them (scheme and host in
// lower case, an IPv6 host in brackets, the port always written).
struct ProxyTarget {
  std::string URL;
  std::string Scheme;
  std::string Host;
  std::string Port;
};

class ProxyResolver {
 public:
  virtual ~ProxyResolver() = default;
  // The choice for one request. A look-up that takes time (an auto-config
  // script) ends at the latest when ctx ends; a choice is always given.
  virtual ProxyChoice choose(const base::Context& ctx, const ProxyTarget& target) = 0;
};

// The platform's resolver (see the top of this file). Nothing is loaded or
// looked up before the first choice. log receives the one warning of a
// failed automatic look-up.
std::shared_ptr<ProxyResolver> platformProxies(LogFunc log);

// ---- The rules, on every platform -------------------------------------------

// True when any of the variables that libcurl reads for an http or https
// request has a value (libcurl takes an empty one as unset): http_proxy,
// https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY.
// getenv gives "" for an unset variable.
bool proxyVariablesSet(const std::function<std::string(std::string_view name)>& getenv);

// A proxy entry as Windows writes it ("host:port", "http://host:port",
// "[::1]:8080", "host" for port 80) in the form libcurl takes,
// "http://host:port"; nullopt for an entry the transport cannot use (another
// kind of proxy such as "socks=" or "https://", a malformed host or port).
std::optional<std::string> proxyURL(std::string_view entry);

// The proxy of a fixed proxy list for a URL scheme: the list is either one
// entry for every scheme ("a:8080") or per scheme ("http=a:8080;https=b:8443",
// separated by ";" or blanks); an entry without "scheme=" serves the schemes
// that have none of their own. nullopt when no usable entry serves scheme.
std::optional<std::string> proxyForScheme(std::string_view list, std::string_view scheme);

// True when the bypass list (entries separated by ";" or blanks) names the
// target: "*" stands for any run of characters, case does not count,
// "<local>" names every host without a dot (an IP address is no host name),
// an entry with "scheme://" in front matches that scheme only, and one with
// ":port" behind matches that port only.
bool bypassed(std::string_view bypassList, const ProxyTarget& target);

// The first usable entry of an auto-config answer, in the script's form
// ("PROXY a:3128; DIRECT") or WinHTTP's ("a:3128;b:3128"): "DIRECT" is no
// proxy, "PROXY x" and "HTTP x" and a bare "x" are the proxy x. Entries this
// transport cannot use (SOCKS, HTTPS, malformed) are passed over; nullopt when
// none is left.
std::optional<ProxyChoice> autoProxyChoice(std::string_view answer);

// The current user's proxy settings, as WinHTTP reports them.
struct SystemProxySettings {
  bool AutoDetect = false;    // find a script through the network (WPAD)
  std::string AutoConfigURL;  // the script's address; empty for none
  std::string Proxy;          // the fixed proxy list; empty for none
  std::string Bypass;         // its bypass list
};

// The choice of the fixed settings alone: the proxy for the target's scheme
// unless the bypass list names the target; else no proxy.
ProxyChoice fixedChoice(const SystemProxySettings& settings, const ProxyTarget& target);

// What an automatic look-up found for one URL: the answer's proxy list
// (empty: no proxy) and its own bypass list.
struct AutoProxyAnswer {
  std::string Proxy;
  std::string Bypass;
};

// The system calls behind the system resolver; tests give a fake.
class SystemProxyAPI {
 public:
  virtual ~SystemProxyAPI() = default;
  // The current user's settings. Errors: the system's, as text.
  virtual base::Result<SystemProxySettings> currentUser() = 0;
  // Runs automatic detection (when autoDetect) and the script at
  // configURL (when not empty) for url. May block for long: the resolver
  // calls it on a thread of its own, one call at a time. nullopt when
  // detection found no script; errors for a script that could not be
  // fetched or run.
  virtual base::Result<std::optional<AutoProxyAnswer>> autoProxy(const std::string& url, bool autoDetect,
                                                                 const std::string& configURL) = 0;
};

struct SystemProxyTimes {
  // How long a request waits for an automatic look-up before it goes on
  // with the fixed settings; the request's own context may end it sooner.
  std::chrono::milliseconds LookupLimit{10000};
  // How long a look-up's answer serves the requests to the same server.
  std::chrono::milliseconds KeepAnswer{std::chrono::minutes(5)};
  // How long a failed look-up is not tried again for that server.
  std::chrono::milliseconds KeepFailure{std::chrono::minutes(1)};
};

// The system settings through api, in this order: an automatic look-up
// (detection or script, when the settings name one) for the target's
// server, run on a worker thread and cached per server; when it finds
// nothing, the fixed settings; when it fails or takes longer than the
// limit, the fixed settings too, with one "warn" line through log. The
// resolver's destructor waits for a look-up that is still running.
std::shared_ptr<ProxyResolver> systemProxies(std::shared_ptr<SystemProxyAPI> api, LogFunc log,
                                             SystemProxyTimes times = {});

// libcurl's own rule for every request.
std::shared_ptr<ProxyResolver> environmentProxies();

#ifdef _WIN32
// The current user's settings and the automatic look-up through WinHTTP.
std::shared_ptr<SystemProxyAPI> winHTTPProxyAPI();
#endif

}  // namespace net
