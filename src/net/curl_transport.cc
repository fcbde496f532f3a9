// The transport on libcurl.
//
// Each exchange runs on its own easy handle through its own multi handle, so
// the caller's context can end it at once: the context's end wakes the poll
// with curl_multi_wakeup. A multi handle keeps the connections of the
// transfers it ran, so finished (multi, easy) pairs go back to a small pool
// and the next exchange to the same server reuses a warm connection. A pair
// is only ever used by one exchange at a time; DNS results are shared between
// all pairs through a share handle with locks. TLS sessions are not: with
// OpenSSL, libcurl before 8.10 hands one session object to handshakes on
// several threads at once, and the library races on it (ThreadSanitizer
// shows it in TlsRoomTest.CreationsAtOnce); each pair keeps its own sessions
// instead.
//
// libcurl follows no redirect. An exchange is a row of legs, one transfer
// each: the request, then each redirect target in turn, each with its own
// proxy choice. A target is the one libcurl reads from the answer
// (CURLINFO_REDIRECT_URL), judged before anything is sent there: against the
// first URL's origin (leadRefusal: this computer and plain http only for a
// server on this computer), never from https to http, never to another
// origin with the Basic credentials or a body, and never from an answer that
// names more than one target; a target's user information is dropped. One
// time budget, the options' Timeout, holds for all legs together.
//
// No text that leaves the transport holds a proxy's credentials: user
// information in any address is hidden, and so are the user information of
// the proxy settings in use and its pieces, wherever libcurl's messages
// quote them.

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
#include <map>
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
constexpr int kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 4;
// Upper bound of one wait in the transfer loop; the context's end and curl's
// own timers wake it earlier.
constexpr std::chrono::milliseconds kMaxPollWait{5000};
// The proxy variables that libcurl reads for http and https.
constexpr std::array<std::string_view, 5> kProxyAddressVariables{"http_proxy", "https_proxy", "HTTPS_PROXY",
                                                                 "all_proxy", "ALL_PROXY"};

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

// State of one transfer; only the exchanging thread touches it.
struct Transfer {
  std::string body;
  bool cut = false;       // the body reached the limit; the rest was not read
  bool answered = false;  // the head of an answer other than 1xx is complete
  CURL* easy = nullptr;
  // Of the answer being read: its Location lines, the first one's value,
  // and its headers.
  int locations = 0;
  std::string firstLocation;
  std::map<std::string, std::string> headers;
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

// Keeps the headers of the answer being read (a 1xx answer's are replaced
// by the next one's) and tells when an answer's head is complete: a failure
// after that point happened while reading its body.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  const std::string_view line(data, len);
  if (startsWithFold(line, "HTTP/")) {
    t->answered = false;
    t->locations = 0;
    t->firstLocation.clear();
    t->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl::easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->answered = true;
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string name = base::lowerASCII(line.substr(0, colon));
  const std::string value(base::trimSpace(line.substr(colon + 1)));
  if (name == "location" && t->locations++ == 0) t->firstLocation = value;
  t->headers[name] = value;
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


// ---- Why a transfer failed -----------------------------------------------------

// Failures of a connection that was open: the only ones a tunnel that
// carries something other than the server's TLS can give before the
// handshake has completed.
bool brokenConnection(CURLcode result) {
  return result == CURLE_SSL_CONNECT_ERROR || result == CURLE_RECV_ERROR || result == CURLE_SEND_ERROR ||
         result == CURLE_GOT_NOTHING;
}

// What a person has to put right before the exchange can work, when that is
// what failed: the proxy (errProxyFailed, errProxyAuthRequired) or the
// server's certificate (errUntrustedCertificate). Empty for any other
// failure, which a later try may get past. connectCode is the proxy's answer
// to the tunnel request, 0 when none came; viaProxy tells whether the
// connection that failed was to go to a proxy; emptyTunnel whether the
// tunnel was opened but did not carry the server's answer.
base::Error failureCause(CURLcode result, long connectCode, bool viaProxy, bool emptyTunnel) {
  if (connectCode == 407) return errProxyAuthRequired;
  if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) return errProxyFailed;
  if (emptyTunnel) return base::errorf("%w: %w", errProxyTunnelBroken, errProxyFailed);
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

// ---- One exchange, leg by leg ------------------------------------------------

// One transfer of an exchange: the request, or a redirect target.
struct Leg {
  std::string url;
  Origin origin;
  std::string method;
  bool withBody = false;  // the request's body goes along

  // POST and PUT send a body, an empty one when the request has none.
  bool sendsBody() const { return withBody || method == "POST" || method == "PUT"; }
};

// The target a proxy is chosen for.
ProxyTarget proxyTarget(const Leg& leg) {
  return ProxyTarget{leg.url, leg.origin.Scheme, leg.origin.Host, leg.origin.Port};
}

// The statuses whose Location is followed.
bool redirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// How one transfer ended.
struct Outcome {
  bool done = false;  // libcurl finished the transfer, with result
  CURLcode result = CURLE_OK;
  base::Error ended;         // the context's error when it ended the transfer
  std::string multiFailure;  // the multi interface's own failure
  std::string curlMessage;   // libcurl's error buffer
  long status = 0;
  long connectCode = 0;        // the proxy's answer to the tunnel request; 0 when none came
  bool handshakeDone = false;  // a TLS handshake with the server completed
  std::optional<std::string> redirectURL;  // the absolute target of a redirect, as libcurl read it
};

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

// One exchange on one (multi, easy) pair: its legs one after another, each
// set up, run, and then judged as a failure, an answer or a redirect.
class Exchange {
 public:
  Exchange(CurlTransport& transport, const base::Context& ctx, const Request& request, Origin first)
      : transport_(transport),
        ctx_(ctx),
        request_(request),
        first_(std::move(first)),
        deadline_(base::Clock::now() + transport.options.Timeout),
        prefix_(base::sprintf("%s %q", request.Method, hideUserInfo(request.URL))) {}

  base::Result<Response> run(Handle& handle);

 private:
  base::Result<Outcome> transfer(Handle& handle, Transfer& t, const Leg& leg, const std::optional<ProxyChoice>& choice,
                                 std::chrono::milliseconds timeLeft);
  Slist headerList(const Leg& leg) const;
  base::Error setOptions(Handle& handle, Transfer& t, const Leg& leg, const std::optional<ProxyChoice>& choice,
                         curl_slist* headers, std::chrono::milliseconds timeLeft) const;
  Outcome perform(Handle& handle) const;
  base::Error failure(const Leg& leg, const Outcome& o, const std::optional<ProxyChoice>& choice,
                      const Transfer& t) const;
  base::Error transferFailure(const Leg& leg, const Outcome& o, const std::optional<ProxyChoice>& choice) const;
  base::Result<Leg> follow(const Leg& leg, const Outcome& o, const Transfer& t) const;

  // The errors, each with the request in front and no credentials inside.
  base::Error networkError(const std::string& detail, bool timeout, const base::Error& cause) const {
    return newNetworkError(hide(prefix_ + ": " + detail), timeout, cause);
  }
  base::Error refused(const std::string& target, const std::string& why) const {
    return base::errorf("%s: %w", hide(prefix_), newRefusedAddress("redirect to", hide(target), why));
  }
  // text without user information, and without the credentials of the
  // proxy settings in use (the proxy variables libcurl reads, and each proxy
  // chosen for a leg) wherever a message quotes them or a piece of them.
  std::string hide(const std::string& text) const;

  CurlTransport& transport_;
  const base::Context& ctx_;
  const Request& request_;
  const Origin first_;
  const base::Clock::time_point deadline_;
  const std::string prefix_;  // "METHOD "URL""
  std::vector<std::string> chosenProxies_;
};

std::string Exchange::hide(const std::string& text) const {
  std::vector<std::string> secrets;
  for (const std::string_view name : kProxyAddressVariables) {
    for (std::string& s : userInfoSecrets(proxyVariable(name))) secrets.push_back(std::move(s));
  }
  for (const std::string& proxy : chosenProxies_) {
    for (std::string& s : userInfoSecrets(proxy)) secrets.push_back(std::move(s));
  }
  return hideSecrets(hideUserInfo(text), std::move(secrets));
}

base::Result<Response> Exchange::run(Handle& handle) {
  Leg leg{request_.URL, first_, request_.Method, request_.Body.has_value()};
  for (int redirects = 0;; ++redirects) {
    if (base::Error err = ctx_.err()) return networkError(err.text(), err == base::errDeadlineExceeded, err);
    // Plain http is allowed only to this machine, and only because nothing
    // leaves it. Through a proxy, the Basic auth would travel in the clear
    // and "this machine" would be the proxy's; so no proxy ever stands in
    // for it, whatever the settings say.
    std::optional<ProxyChoice> choice;
    if (!isLoopbackHost(leg.origin.Host)) {
      choice = transport_.options.Proxies->choose(ctx_, proxyTarget(leg));
      if (choice->How == ProxyChoice::Kind::proxy) chosenProxies_.push_back(choice->Proxy);
    }
    const auto timeLeft = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - base::Clock::now());
    if (timeLeft.count() <= 0) {
      return networkError(
          base::sprintf("no answer within %d ms", static_cast<long long>(transport_.options.Timeout.count())), true,
          base::Error());
    }

    Transfer t;
    base::Result<Outcome> outcome = transfer(handle, t, leg, choice, timeLeft);
    if (!outcome.ok()) return outcome.error();
    if (base::Error err = failure(leg, *outcome, choice, t)) return err;
    if (!redirectStatus(outcome->status) || t.locations == 0) {
      return Response{static_cast<std::int64_t>(outcome->status), std::move(t.body), std::move(t.headers)};
    }
    if (redirects == kMaxRedirects) {
      return networkError(base::sprintf("stopped after %d redirects", kMaxRedirects), false, base::Error());
    }
    base::Result<Leg> next = follow(leg, *outcome, t);
    if (!next.ok()) return next.error();
    leg = std::move(*next);
    curl::easy_reset(handle.easy);
  }
}

// Sets up and runs one leg's transfer. Errors: the options libcurl refused,
// as a NetworkError; a failure of the multi interface to take the transfer.
base::Result<Outcome> Exchange::transfer(Handle& handle, Transfer& t, const Leg& leg,
                                         const std::optional<ProxyChoice>& choice,
                                         std::chrono::milliseconds timeLeft) {
  handle.errorBuffer[0] = '\0';
  t.easy = handle.easy;
  Slist headers = headerList(leg);
  if (!headers) return base::newError("out of memory");
  if (base::Error err = setOptions(handle, t, leg, choice, headers.get(), timeLeft)) {
    return networkError(err.text(), false, err);
  }
  if (CURLMcode mc = curl::multi_add_handle(handle.multi, handle.easy); mc != CURLM_OK) {
    return base::newError(curl::multi_strerror(mc));
  }
  Outcome o = perform(handle);
  curl::multi_remove_handle(handle.multi, handle.easy);
  o.curlMessage = handle.errorBuffer;
  curl::easy_getinfo(handle.easy, CURLINFO_RESPONSE_CODE, &o.status);
  curl::easy_getinfo(handle.easy, CURLINFO_HTTP_CONNECTCODE, &o.connectCode);
  curl_off_t handshake = 0;
  if (curl::easy_getinfo(handle.easy, CURLINFO_APPCONNECT_TIME_T, &handshake) == CURLE_OK) {
    o.handshakeDone = handshake > 0;
  }
  if (const char* target = nullptr;
      curl::easy_getinfo(handle.easy, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
    o.redirectURL = target;
  }
  return o;
}

// The caller's header lines and the transport's own.
Slist Exchange::headerList(const Leg& leg) const {
  // "Content-Type:" without a value keeps curl from adding its own form
  // type to a POST; "Expect:" keeps it from waiting for "100 Continue".
  std::vector<std::string> lines = request_.Headers;
  lines.push_back(request_.ContentType.empty() || !leg.sendsBody() ? std::string("Content-Type:")
                                                                  : "Content-Type: " + request_.ContentType);
  lines.push_back("Expect:");
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* next = curl::slist_append(list, line.c_str());
    if (next == nullptr) {
      curl::slist_free_all(list);
      return nullptr;
    }
    list = next;
  }
  return Slist(list);
}

base::Error Exchange::setOptions(Handle& handle, Transfer& t, const Leg& leg, const std::optional<ProxyChoice>& choice,
                                 curl_slist* headers, std::chrono::milliseconds timeLeft) const {
  CURL* easy = handle.easy;
  const CurlTransportOptions& options = transport_.options;
  // Only a cache: without it each exchange resolves names on its own.
  if (CURLSH* share = transport_.sharedCache(); share != nullptr) curl::easy_setopt(easy, CURLOPT_SHARE, share);
  // Every other option is checked: the protocol limits, the redirect rule,
  // the proxy choice, the trust settings and the callbacks that hold the
  // body limit must not silently go missing (an older libcurl refuses
  // options it does not know), so a refused one ends the exchange before
  // anything is sent.
  curl::OptionSetter opts(easy);
  opts.set(CURLOPT_NOSIGNAL, 1L);
  opts.set(CURLOPT_ERRORBUFFER, handle.errorBuffer);
  opts.set(CURLOPT_URL, leg.url.c_str());
  opts.set(CURLOPT_PATH_AS_IS, 1L);  // the path goes out as the caller built it
  opts.set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are the exchange's to follow (run, follow). Should a libcurl
  // follow one all the same, it would stay within these limits.
  opts.set(CURLOPT_FOLLOWLOCATION, 0L);
  // libcurl counts its own second sending of a request for a sign-in
  // (NTLM, Negotiate) among the redirects.
  opts.set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  opts.set(CURLOPT_REDIR_PROTOCOLS_STR, first_.Scheme == "https" ? "https" : "http,https");
  if (!choice) {
    opts.set(CURLOPT_NOPROXY, "*");
  } else if (choice->How == ProxyChoice::Kind::direct) {
    opts.set(CURLOPT_PROXY, "");  // "" is no proxy, whatever the environment says
  } else if (choice->How == ProxyChoice::Kind::proxy) {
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
  opts.set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeLeft.count()));
  if (!options.UserAgent.empty()) opts.set(CURLOPT_USERAGENT, options.UserAgent.c_str());
  opts.set(CURLOPT_HTTPHEADER, headers);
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
  // The Basic credentials go to the first URL's server only; follow
  // refuses a signed-in request's redirect to any other.
  if (request_.Auth && leg.origin == first_) {
    opts.set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    opts.set(CURLOPT_USERNAME, request_.Auth->User.c_str());
    opts.set(CURLOPT_PASSWORD, request_.Auth->Password.c_str());
  }
  if (leg.sendsBody()) {
    const std::string& data = leg.withBody ? *request_.Body : std::string();
    opts.set(CURLOPT_POST, 1L);
    opts.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    opts.set(CURLOPT_COPYPOSTFIELDS, data.c_str());
    if (leg.method != "POST") opts.set(CURLOPT_CUSTOMREQUEST, leg.method.c_str());
  } else {
    opts.set(CURLOPT_HTTPGET, 1L);
    if (leg.method == "HEAD") {
      opts.set(CURLOPT_NOBODY, 1L);  // the answer has no body to wait for
    } else if (leg.method != "GET") {
      opts.set(CURLOPT_CUSTOMREQUEST, leg.method.c_str());
    }
  }
  return opts.err();
}

// Runs the transfer that the pair holds until it ends, the context ends or
// the multi interface fails.
Outcome Exchange::perform(Handle& handle) const {
  Outcome o;
  CURLM* multi = handle.multi;
  // Unregistered on return, before the pair can serve anyone else.
  base::Subscription wake = ctx_.onEnd([multi] { curl::multi_wakeup(multi); });
  const std::optional<base::Clock::time_point> deadline = ctx_.deadline();
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl::multi_perform(multi, &running); mc != CURLM_OK) {
      o.multiFailure = curl::multi_strerror(mc);
      return o;
    }
    int queued = 0;
    while (CURLMsg* msg = curl::multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handle.easy) {
        o.done = true;
        o.result = msg->data.result;
      }
    }
    if (o.done) return o;
    if (base::Error err = ctx_.err()) {
      o.ended = err;
      return o;
    }
    auto wait = kMaxPollWait;
    if (deadline) {
      const auto now = base::Clock::now();
      // The timer that ends the context may fire a little late.
      if (now >= *deadline) {
        o.ended = base::errDeadlineExceeded;
        return o;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
    }
    if (CURLMcode mc = curl::multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr); mc != CURLM_OK) {
      o.multiFailure = curl::multi_strerror(mc);
      return o;
    }
  }
}

// None when the transfer brought an answer (a body cut at the limit
// included); else the NetworkError, behind "read response: " once the
// answer's head had come.
base::Error Exchange::failure(const Leg& leg, const Outcome& o, const std::optional<ProxyChoice>& choice,
                              const Transfer& t) const {
  base::Error failed;
  if (o.ended) {
    failed = networkError(o.ended.text(), o.ended == base::errDeadlineExceeded, o.ended);
  } else if (!o.done) {
    failed = networkError(o.multiFailure, false, base::Error());
  } else if (o.result != CURLE_OK && !(o.result == CURLE_WRITE_ERROR && t.cut)) {
    failed = transferFailure(leg, o, choice);
  }
  if (failed && t.answered) return base::errorf("read response: %w", failed);
  return failed;
}

// The NetworkError for libcurl's result, with its cause where a setting
// has to change.
base::Error Exchange::transferFailure(const Leg& leg, const Outcome& o,
                                      const std::optional<ProxyChoice>& choice) const {
  std::string detail = curl::easy_strerror(o.result);
  if (!o.curlMessage.empty() && o.curlMessage != detail) detail += " (" + o.curlMessage + ")";
  // libcurl tells a connection that failed at the proxy from one that
  // failed at the server only by its own reading of the variables.
  bool viaProxy = false;
  if (o.result == CURLE_COULDNT_CONNECT && choice) {
    viaProxy = choice->How == ProxyChoice::Kind::proxy ||
               (choice->How == ProxyChoice::Kind::environment && environmentProxyFor(leg.origin));
  }
  // The proxy opened the tunnel, but what came through it was not the
  // server's TLS: the proxy's fault as far as anyone can tell.
  const bool emptyTunnel = leg.origin.Scheme == "https" && o.connectCode >= 200 && o.connectCode <= 299 &&
                           !o.handshakeDone && brokenConnection(o.result);
  if (emptyTunnel) detail = "the tunnel through the proxy did not carry the server's answer (" + detail + ")";
  return networkError(detail, o.result == CURLE_OPERATION_TIMEDOUT,
                      failureCause(o.result, o.connectCode, viaProxy, emptyTunnel));
}

// The next leg for a redirect answer, or the reason it is not followed.
base::Result<Leg> Exchange::follow(const Leg& leg, const Outcome& o, const Transfer& t) const {
  // The target without user information: libcurl writes the request's own
  // credentials into a relative one, and a server's never become any.
  std::string named = o.redirectURL.value_or(t.firstLocation);
  std::optional<URL> target;
  if (o.redirectURL) {
    if (base::Result<URL> u = URL::parse(*o.redirectURL, {.AnyScheme = true}); u.ok()) {
      u->clearUserInfo();
      if (std::optional<std::string> full = u->part(URL::Part::full)) {
        named = std::move(*full);
        target = std::move(*u);
      }
    }
  }
  if (t.locations > 1) return refused(named, "the answer names more than one target");
  if (!target) return refused(named, "not an address");
  const Origin to{base::lowerASCII(target->part(URL::Part::scheme).value_or("")),
                  base::lowerASCII(target->part(URL::Part::host).value_or("")), target->portOrDefault().value_or("")};
  if (std::string why = leadRefusal(first_, to); !why.empty()) return refused(named, why);
  if (leg.origin.Scheme == "https" && to.Scheme != "https") return refused(named, "from https to plain http");
  if (request_.Auth && to != first_) return refused(named, "a signed-in request is answered by its own server only");
  if (leg.withBody && to != leg.origin) return refused(named, "a request body goes to no other server");
  if (to.Host.empty()) return refused(named, "not an address");
  // 301, 302 and 303 turn a POST into a GET without a body, as browsers
  // do; every other method goes on as it was, with its body.
  Leg next{named, to, leg.method, leg.withBody};
  if (next.method == "POST" && o.status >= 301 && o.status <= 303) {
    next.method = "GET";
    next.withBody = false;
  }
  return next;
}

base::Result<Response> CurlTransport::exchange(const base::Context& ctx, const Request& request) {
  if (!validMethod(request.Method)) return base::errorf("invalid method %q", request.Method);
  // Without libcurl nothing can be sent, as without a network.
  if (base::Error err = curl::load()) {
    return newNetworkError(base::sprintf("%s %q: %s", request.Method, hideUserInfo(request.URL), err.text()), false,
                           err);
  }
  base::Result<Origin> origin = requestOrigin(request.URL);
  if (!origin.ok()) return base::newError(hideUserInfo(origin.error().text()));
  std::unique_ptr<Handle> handle = take();
  if (!handle) return base::newError("cannot create a transfer handle");
  Exchange x(*this, ctx, request, *origin);
  base::Result<Response> resp = x.run(*handle);
  give(std::move(handle));
  return resp;
}

}  // namespace

std::shared_ptr<Transport> curlTransport(CurlTransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace net
