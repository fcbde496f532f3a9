// The transport on libcurl.
//
// Each exchange runs its own easy handle through its own multi handle, so the
// caller's context can end it at once: the context's end wakes the poll with
// curl_multi_wakeup. A multi handle keeps the connections of the transfers it
// ran, so finished (multi, easy) pairs go back to a small pool and the next
// exchange to the same server reuses a warm connection. A pair is only ever
// used by one exchange at a time; DNS results are shared between all pairs
// through a share handle with locks. TLS sessions are not: with OpenSSL,
// libcurl before 8.10 hands one session object to handshakes on several
// threads at once, and the library races on it (ThreadSanitizer shows it in
// TlsRoomTest.CreationsAtOnce); each pair keeps its own sessions instead.

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/text.h"
#include "net/curl.h"
#include "net/transport.h"
#include "net/url.h"

namespace net {

namespace {

constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 4;
// Upper bound of one wait in the transfer loop; the context's end and curl's
// own timers wake it earlier.
constexpr std::chrono::milliseconds kMaxPollWait{5000};

// One (multi, easy) pair. The multi owns the connection cache.
struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  Handle() : multi(curl::multi_init()), easy(curl::easy_init()) {}
  ~Handle() {
    if (easy != nullptr) {
      // easy_reset turned NOSIGNAL off again, and without it the clean-up
      // sets SIGPIPE to ignored and back: three sigaction calls, each of
      // which walks every thread of the process under the kernel's signal
      // lock. At the end of a burst that is a thousand pairs and as many
      // threads. The exchanges themselves run with NOSIGNAL as well.
      curl::easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl::easy_cleanup(easy);
    }
    if (multi != nullptr) curl::multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

struct SlistDelete {
  void operator()(curl_slist* list) const { curl::slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDelete>;

// The origin of target, read relative to base; nullopt when either cannot
// be parsed.
std::optional<Origin> originOf(const std::string& base, const std::string& target) {
  base::Result<URL> u = URL::parse(base, target, {.AnyScheme = true});
  if (!u.ok()) return std::nullopt;
  return u->origin();
}

// State of one transfer; only the exchanging thread touches it.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool cut = false;       // the body reached the limit; the rest was not read
  bool answered = false;  // the final answer's head is complete
  bool location = false;  // the answer being read names a redirect target
  // Set for a request with a body: curl would send the body along to where
  // a redirect points, so only redirects within this origin are followed.
  std::optional<Origin> bodyOrigin;
  std::string target;         // the Location of the answer being read
  bool redirectRefused = false;  // the transfer ended at a redirect to target
  std::map<std::string, std::string> headers;  // of the answer being read
  // Set when the proxy was chosen for this server alone: a redirect to
  // another server ends the transfer, and the request goes on there with
  // that server's own choice.
  std::optional<Origin> rerouteFrom;
  long redirectsLeft = 0;   // how many redirects this transfer may follow
  bool httpAllowed = false;  // redirects may lead to plain http
  std::string rerouteURL;   // the absolute URL of a redirect that ended the transfer so
  long rerouteStatus = 0;   // and its status
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::size_t room = kBodyLimit - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  t->body.append(data, room);
  t->cut = true;
  return 0;  // stops the transfer; the result is recognised by `cut`
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// Whether the redirect that t's answer names leads to another server that
// the transfer would follow to; if so, notes where. A redirect that curl
// refuses (a scheme it may not follow to, one redirect too many) is left to
// curl, which ends the transfer with its own error.
bool rerouteTo(Transfer& t, long code) {
  const char* current = nullptr;
  curl::easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current);
  if (current == nullptr) return false;
  base::Result<URL> u = URL::parse(current, t.target, {.AnyScheme = true});
  if (!u.ok()) return false;
  const std::optional<Origin> to = u->origin();
  if (!to || *to == *t.rerouteFrom) return false;
  if (to->Scheme != "https" && !(to->Scheme == "http" && t.httpAllowed)) return false;
  long followed = 0;
  curl::easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &followed);
  if (followed >= t.redirectsLeft) return false;
  std::optional<std::string> url = u->part(URL::Part::full);
  if (!url) return false;
  t.rerouteURL = std::move(*url);
  t.rerouteStatus = code;
  t.redirectsLeft -= followed + 1;
  return true;
}

// Tells when the answer has arrived: its head is complete and it is not a
// redirect that curl is about to follow. A failure after that point happened
// while reading the body.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (startsWithFold(line, "HTTP/")) {
    t->answered = false;
    t->location = false;
    t->target.clear();
    t->headers.clear();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl::easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    const bool redirect = code >= 300 && code < 400 && t->location;
    if (redirect && t->bodyOrigin) {
      const char* current = nullptr;
      curl::easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      if (current == nullptr || originOf(current, t->target) != t->bodyOrigin) {
        t->redirectRefused = true;
        return 0;  // ends the transfer before curl follows
      }
    }
    if (redirect && t->rerouteFrom && !t->bodyOrigin && rerouteTo(*t, code)) return 0;
    if (code >= 200 && !redirect) t->answered = true;
  } else if (startsWithFold(line, "Location:")) {
    t->location = true;
    t->target = std::string(base::trimSpace(line.substr(std::string_view("Location:").size())));
  }
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && !startsWithFold(line, "HTTP/")) {
    t->headers[base::lowerASCII(line.substr(0, colon))] = std::string(base::trimSpace(line.substr(colon + 1)));
  }
  return len;
}

// An HTTP method is a token (RFC 9110).
bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  return std::all_of(method.begin(), method.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// Checks the URL before anything is sent; gives its origin.
base::Result<Origin> requestOrigin(const std::string& url) {
  // curl refuses control characters itself; URL::parse refuses NUL, before
  // which curl would read the URL as a C string.
  base::Result<URL> u = URL::parse(url, {.AnyScheme = true});
  if (!u.ok()) return u.error();
  std::optional<std::string> scheme = u->part(URL::Part::scheme);
  if (!scheme) return base::errorf("parse %q: missing scheme", url);
  if (*scheme != "http" && *scheme != "https") return base::errorf("unsupported protocol scheme %q", *scheme);
  std::optional<Origin> origin = u->origin();
  if (!origin) return base::errorf("parse %q: missing host", url);
  return *origin;
}


// ---- Why an exchange failed ---------------------------------------------------

// The value of an environment variable as libcurl reads it: an empty or
// unreadable one counts as unset.
std::string proxyVariable(std::string_view name) {
  base::Result<std::string> v = base::getenv(name);
  return v.ok() ? *v : std::string();
}

// True when the IP address host lies in range ("192.0.2.0/24", "2001:db8::/32"
// or a single address); false when either is no address of one family.
bool inAddressRange(const std::string& host, std::string_view range) {
  const std::size_t slash = range.find('/');
  const std::string network(range.substr(0, slash));
  unsigned char a[16] = {};
  unsigned char b[16] = {};
  const bool v4 = inet_pton(AF_INET, host.c_str(), a) == 1 && inet_pton(AF_INET, network.c_str(), b) == 1;
  if (!v4 && (inet_pton(AF_INET6, host.c_str(), a) != 1 || inet_pton(AF_INET6, network.c_str(), b) != 1)) return false;
  const unsigned size = v4 ? 32 : 128;
  unsigned bits = size;
  if (slash != std::string_view::npos) {
    const std::string_view digits = range.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    bits = static_cast<unsigned>(std::stoi(std::string(digits)));
    if (bits > size) return false;
  }
  if (std::memcmp(a, b, bits / 8) != 0) return false;
  const unsigned rest = bits % 8;
  return rest == 0 || ((a[bits / 8] ^ b[bits / 8]) & (0xFF << (8 - rest)) & 0xFF) == 0;
}

// True when the no-proxy list names host: "*" alone names every host; else
// each entry (separated by commas or blanks) names a host and the domain
// below it, leading and trailing dots aside and in any case, or, for a host
// that is an IP address, that address or a range of them.
bool noProxyNames(std::string_view list, std::string host) {
  if (base::trimSpace(list) == "*") return true;
  bool ip = false;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    ip = true;
  } else {
    unsigned char probe[4];
    ip = inet_pton(AF_INET, host.c_str(), probe) == 1;
    if (!ip && !host.empty() && host.back() == '.') host.pop_back();
  }
  std::string entries(list);
  std::replace(entries.begin(), entries.end(), ',', ' ');
  for (std::string_view entry : base::splitFields(entries)) {
    if (ip) {
      if (inAddressRange(host, entry)) return true;
      continue;
    }
    if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    const std::string_view tail = std::string_view(host).substr(host.size() - entry.size());
    if (base::equalFoldASCII(tail, entry) && (entry.size() == host.size() || host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// True when libcurl's reading of the environment sends a request to origin
// through a proxy: <scheme>_proxy (https_proxy, then HTTPS_PROXY; http_proxy
// in lower case only), else all_proxy, then ALL_PROXY, unless no_proxy (else
// NO_PROXY) names the host. Loopback hosts never go through one here. This
// decides nothing about the request: it tells a connection failure at the
// proxy from one at the server, which libcurl reports alike.
bool environmentProxyFor(const Origin& origin) {
  if (isLoopbackHost(origin.Host)) return false;
  std::string proxy = proxyVariable(origin.Scheme + "_proxy");
  if (proxy.empty() && origin.Scheme == "https") proxy = proxyVariable("HTTPS_PROXY");
  if (proxy.empty()) proxy = proxyVariable("all_proxy");
  if (proxy.empty()) proxy = proxyVariable("ALL_PROXY");
  if (proxy.empty()) return false;
  std::string noProxy = proxyVariable("no_proxy");
  if (noProxy.empty()) noProxy = proxyVariable("NO_PROXY");
  return !noProxyNames(noProxy, origin.Host);
}

// What a person has to put right before the exchange can work, when that is
// what failed: the proxy (errProxyFailed, errProxyAuthRequired) or the
// server's certificate (errUntrustedCertificate). Empty for any other
// failure, which a later try may get past. connectCode is the proxy's answer
// to the tunnel request, 0 when none came; viaProxy tells whether the
// connection that failed was to go to a proxy.
base::Error failureCause(CURLcode result, long connectCode, bool viaProxy) {
  if (connectCode == 407) return errProxyAuthRequired;
  if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) return errProxyFailed;
  switch (result) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:  // a SOCKS or HAProxy handshake
      return errProxyFailed;
    case CURLE_COULDNT_CONNECT:
      return viaProxy ? errProxyFailed : base::Error();
    case CURLE_PEER_FAILED_VERIFICATION:  // unknown issuer, expired, another host's name
    case CURLE_SSL_CACERT_BADFILE:        // the trusted authorities could not be read
      return errUntrustedCertificate;
    default:
      return base::Error();
  }
}

// One transfer of an exchange: to the first server, or to the server that a
// redirect to another one named when the proxy was chosen per server.
struct Leg {
  std::string url;
  Origin origin;
  std::string method;
  const BasicAuth* auth = nullptr;  // only ever for the first server
  long redirectsLeft = kMaxRedirects;
};

// The target a proxy is chosen for.
ProxyTarget proxyTarget(const Leg& leg) {
  return ProxyTarget{leg.url, leg.origin.Scheme, leg.origin.Host, leg.origin.Port};
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlTransportOptions o) : options(withProxies(std::move(o))) {}

  static CurlTransportOptions withProxies(CurlTransportOptions o) {
    if (!o.Proxies) o.Proxies = platformProxies(o.Log);
    return o;
  }

  base::Result<Response> exchange(const base::Context& ctx, const Request& request) override;

  ~CurlTransport() override {
    idle.clear();  // the easy handles let go of the share first
    if (share != nullptr) curl::share_cleanup(share);
  }

  // The DNS cache of all pairs, made by the first exchange (libcurl is
  // loaded by then); nullptr when it could not be made, and the exchanges
  // then resolve on their own.
  CURLSH* sharedCache() {
    std::call_once(shareOnce, [this] {
      share = curl::share_init();
      if (share == nullptr) return;
      // Shared without its locks, the cache would be written by several
      // exchanges at once: then none is used.
      if (curl::share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlTransport::lockShare) != CURLSHE_OK ||
          curl::share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlockShare) != CURLSHE_OK ||
          curl::share_setopt(share, CURLSHOPT_USERDATA, static_cast<void*>(this)) != CURLSHE_OK ||
          curl::share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
        curl::share_cleanup(share);
        share = nullptr;
      }
    });
    return share;
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlTransport*>(user)->shareLocks[static_cast<std::size_t>(data)].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlTransport*>(user)->shareLocks[static_cast<std::size_t>(data)].unlock();
  }

  // The most recently used pair first: its connections are the warmest.
  std::unique_ptr<Handle> take() {
    {
      std::lock_guard l(mu);
      if (!idle.empty()) {
        std::unique_ptr<Handle> h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    if (h->multi == nullptr || h->easy == nullptr) return nullptr;
    return h;
  }

  // An idle pair keeps its connections but no pointer into a finished
  // exchange.
  void give(std::unique_ptr<Handle> h) {
    curl::easy_reset(h->easy);
    std::unique_ptr<Handle> surplus;  // closed outside the lock
    std::lock_guard l(mu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(std::move(h));
    } else {
      surplus = std::move(h);
    }
  }

  // Constant after construction
  const CurlTransportOptions options;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

  // Set once, under shareOnce
  std::once_flag shareOnce;
  CURLSH* share = nullptr;

  // Guarded by mu
  std::mutex mu;
  std::vector<std::unique_ptr<Handle>> idle;
};
base::Result<Response> CurlTransport::exchange(const base::Context& ctx, const Request& request) {
  const std::string& method = request.Method;
  const std::string& url = request.URL;
  const std::optional<std::string>& body = request.Body;
  const BasicAuth* auth = request.Auth ? &*request.Auth : nullptr;
  if (!validMethod(method)) return base::errorf("invalid method %q", method);
  const auto networkError = [&](const std::string& detail, bool timeout, const base::Error& cause) {
    return newNetworkError(base::sprintf("%s %q: %s", method, url, detail), timeout, cause);
  };
  // Without libcurl nothing can be sent, as without a network.
  if (base::Error err = curl::load()) return networkError(err.text(), false, err);
  base::Result<Origin> origin = requestOrigin(url);
  if (!origin.ok()) return origin.error();

  Leg leg{url, *origin, method, auth};
  const Origin first = *origin;
  for (;;) {
    if (base::Error err = ctx.err()) return networkError(err.text(), err == base::errDeadlineExceeded, err);

    // Plain http is allowed only to this machine, and only because nothing
    // leaves it. Through a proxy, the Basic auth would travel in the clear
    // and "this machine" would be the proxy's; so no proxy ever stands in
    // for it, whatever the settings say.
    std::optional<net::ProxyChoice> choice;
    if (!isLoopbackHost(leg.origin.Host)) choice = options.Proxies->choose(ctx, proxyTarget(leg));

    std::unique_ptr<Handle> handle = take();
    if (!handle) return base::newError("cannot create a transfer handle");
    CURL* easy = handle->easy;
    handle->errorBuffer[0] = '\0';

    Transfer t;
    t.easy = easy;
    if (body) t.bodyOrigin = leg.origin;
    // Where this transfer's proxy was chosen for this server alone (or, on
    // this machine, none), a redirect to another server goes on with that
    // server's own choice. libcurl's own rule looks at every host itself.
    if (!choice || choice->How != net::ProxyChoice::Kind::environment) t.rerouteFrom = leg.origin;
    t.redirectsLeft = leg.redirectsLeft;
    t.httpAllowed = first.Scheme == "http";
    const std::string userAgent = options.UserAgent;
    Slist headers;
    {
      // "Content-Type:" without a value keeps curl from adding its own form
      // type to a POST; "Expect:" keeps it from waiting for "100 Continue".
      std::vector<std::string> lines = request.Headers;
      lines.push_back(request.ContentType.empty() ? std::string("Content-Type:")
                                                  : "Content-Type: " + request.ContentType);
      lines.push_back("Expect:");
      curl_slist* list = nullptr;
      for (const std::string& line : lines) {
        curl_slist* next = curl::slist_append(list, line.c_str());
        if (next == nullptr) {
          curl::slist_free_all(list);
          give(std::move(handle));
          return base::newError("out of memory");
        }
        list = next;
      }
      headers.reset(list);
    }

    // Only a cache: without it each exchange resolves names on its own.
    if (CURLSH* share = sharedCache(); share != nullptr) curl::easy_setopt(easy, CURLOPT_SHARE, share);
    // Every other option is checked: the protocol and redirect limits, the
    // proxy choice, the trust settings and the callbacks that hold the body
    // limit and the redirect rule must not silently go missing (an older
    // libcurl refuses options it does not know), so a refused one ends the
    // exchange before anything is sent.
    curl::OptionSetter opts(easy);
    opts.set(CURLOPT_NOSIGNAL, 1L);
    opts.set(CURLOPT_ERRORBUFFER, handle->errorBuffer);
    opts.set(CURLOPT_URL, leg.url.c_str());
    opts.set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the caller built it
    opts.set(CURLOPT_PROTOCOLS_STR, "http,https");
    opts.set(CURLOPT_FOLLOWLOCATION, 1L);
    opts.set(CURLOPT_MAXREDIRS, leg.redirectsLeft);
    // A redirect from https to plain http would send the app password in the
    // clear. Credentials never go to another host: curl sends them to the
    // first host only (CURLOPT_UNRESTRICTED_AUTH stays off).
    opts.set(CURLOPT_REDIR_PROTOCOLS_STR, first.Scheme == "https" ? "https" : "http,https");
    if (!choice) {
      opts.set(CURLOPT_NOPROXY, "*");
    } else if (choice->How == net::ProxyChoice::Kind::direct) {
      opts.set(CURLOPT_PROXY, "");  // "" is no proxy, whatever the environment says
    } else if (choice->How == net::ProxyChoice::Kind::proxy) {
      opts.set(CURLOPT_PROXY, choice->Proxy.c_str());
      opts.set(CURLOPT_NOPROXY, "");
      // A proxy of the system settings signs in as the logged-on user, the
      // way other programs of the organisation do: Negotiate (Kerberos) or
      // NTLM, with the empty user and password that stand for the user's own
      // logon. Basic is not offered: it would need a password the plug-in
      // does not have, and would send it in the clear.
      opts.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
      opts.set(CURLOPT_PROXYUSERNAME, "");
      opts.set(CURLOPT_PROXYPASSWORD, "");
    }
    // Kind::environment: libcurl reads the variables, and a user and
    // password written into them, itself.
    opts.set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.Timeout.count()));
    if (!userAgent.empty()) opts.set(CURLOPT_USERAGENT, userAgent.c_str());
    opts.set(CURLOPT_HTTPHEADER, headers.get());
    opts.set(CURLOPT_WRITEFUNCTION, &onBody);
    opts.set(CURLOPT_WRITEDATA, &t);
    opts.set(CURLOPT_HEADERFUNCTION, &onHeader);
    opts.set(CURLOPT_HEADERDATA, &t);
    // A proxy's answer to CONNECT is not the server's answer.
    opts.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // libcurl's defaults, set so that a refusal is seen like any other.
    opts.set(CURLOPT_SSL_VERIFYPEER, 1L);
    opts.set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ExtraCAFile.empty()) {
      opts.set(CURLOPT_CAINFO, options.ExtraCAFile.c_str());
      opts.set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    }
#ifdef _WIN32
    // Schannel checks revocation strictly: a revocation list or responder
    // that cannot be reached fails the handshake, as it does behind proxies
    // that inspect TLS with certificates naming none that is reachable. Best
    // effort is what browsers do; a certificate known to be revoked is still
    // refused.
    long sslOptions = CURLSSLOPT_REVOKE_BEST_EFFORT;
    if (options.ExtraCAFile.empty()) sslOptions |= CURLSSLOPT_NATIVE_CA;
    opts.set(CURLOPT_SSL_OPTIONS, sslOptions);
#endif
    if (leg.auth != nullptr) {
      opts.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
      opts.set(CURLOPT_USERNAME, leg.auth->User.c_str());
      opts.set(CURLOPT_PASSWORD, leg.auth->Password.c_str());
    }

    // POST follows the usual redirect rules (301, 302 and 303 turn it into a
    // GET). Other methods keep their method and body on every redirect.
    const bool sendsBody = body.has_value() || leg.method == "POST" || leg.method == "PUT";
    if (sendsBody) {
      const std::string& data = body ? *body : std::string();
      opts.set(CURLOPT_POST, 1L);
      opts.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
      opts.set(CURLOPT_COPYPOSTFIELDS, data.c_str());
      if (leg.method != "POST") {
        opts.set(CURLOPT_CUSTOMREQUEST, leg.method.c_str());
        opts.set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
      }
    } else {
      opts.set(CURLOPT_HTTPGET, 1L);
      if (leg.method == "HEAD") {
        opts.set(CURLOPT_NOBODY, 1L);  // the answer has no body to wait for
      } else if (leg.method != "GET") {
        opts.set(CURLOPT_CUSTOMREQUEST, leg.method.c_str());
      }
    }
    if (base::Error err = opts.err()) {
      give(std::move(handle));
      return networkError(err.text(), false, err);
    }

    CURLM* multi = handle->multi;
    CURLcode result = CURLE_OK;
    bool done = false;
    base::Error ended;  // the context's error when it ended the transfer
    std::string multiFailure;
    if (CURLMcode mc = curl::multi_add_handle(multi, easy); mc != CURLM_OK) {
      give(std::move(handle));
      return base::newError(curl::multi_strerror(mc));
    }
    {
      base::Subscription wake = ctx.onEnd([multi] { curl::multi_wakeup(multi); });
      const std::optional<base::Clock::time_point> deadline = ctx.deadline();
      for (;;) {
        int running = 0;
        if (CURLMcode mc = curl::multi_perform(multi, &running); mc != CURLM_OK) {
          multiFailure = curl::multi_strerror(mc);
          break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl::multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            done = true;
            result = msg->data.result;
          }
        }
        if (done) break;
        if (base::Error err = ctx.err()) {
          ended = err;
          break;
        }
        auto wait = kMaxPollWait;
        if (deadline) {
          const auto now = base::Clock::now();
          // The timer that ends the context may fire a little late.
          if (now >= *deadline) {
            ended = base::errDeadlineExceeded;
            break;
          }
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
        }
        if (CURLMcode mc = curl::multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
            mc != CURLM_OK) {
          multiFailure = curl::multi_strerror(mc);
          break;
        }
      }
    }  // the wake-up is unregistered before the pair can serve anyone else
    curl::multi_remove_handle(multi, easy);
    const std::string curlMessage = handle->errorBuffer;
    long status = 0;
    curl::easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    long connectCode = 0;
    curl::easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    // After a redirect the failed connection was to the new target.
    std::string lastURL = leg.url;
    if (const char* effective = nullptr;
        curl::easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      lastURL = effective;
    }
    give(std::move(handle));

    if (!ended && done && !t.rerouteURL.empty()) {
      // The request goes on at the other server as curl would have sent it
      // there: 301, 302 and 303 turn a POST into a GET; the app password
      // goes to the first server only.
      base::Result<Origin> next = requestOrigin(t.rerouteURL);
      if (!next.ok()) return networkError(next.error().text(), false, next.error());
      if (leg.method == "POST" && t.rerouteStatus >= 301 && t.rerouteStatus <= 303) leg.method = "GET";
      leg.url = std::move(t.rerouteURL);
      leg.origin = *next;
      leg.auth = leg.origin == first ? auth : nullptr;
      leg.redirectsLeft = t.redirectsLeft;
      continue;
    }

    base::Error failure;
    if (t.redirectRefused) {
      failure = networkError(base::sprintf("redirect to %q refused: a request body goes to no other server", t.target),
                             false, base::Error());
    } else if (ended) {
      failure = networkError(ended.text(), ended == base::errDeadlineExceeded, ended);
    } else if (!done) {
      failure = networkError(multiFailure, false, base::Error());
    } else if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && t.cut)) {
      std::string detail = curl::easy_strerror(result);
      if (!curlMessage.empty() && curlMessage != detail) detail += " (" + curlMessage + ")";
      // A chosen proxy holds for this transfer's server alone; libcurl's own
      // rule may have changed with a redirect.
      bool viaProxy = false;
      if (result == CURLE_COULDNT_CONNECT && choice) {
        if (choice->How == net::ProxyChoice::Kind::proxy) {
          viaProxy = true;
        } else if (choice->How == net::ProxyChoice::Kind::environment) {
          const std::optional<Origin> last = originOf(lastURL, "");
          viaProxy = last && environmentProxyFor(*last);
        }
      }
      failure = networkError(detail, result == CURLE_OPERATION_TIMEDOUT, failureCause(result, connectCode, viaProxy));
    }
    if (failure) {
      if (t.answered) return base::errorf("read response: %w", failure);
      return failure;
    }
    return Response{static_cast<std::int64_t>(status), std::move(t.body), std::move(t.headers)};
  }
}

}  // namespace

std::shared_ptr<Transport> curlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace net
