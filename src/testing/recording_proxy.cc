/*
 * Acts as an HTTP proxy on a loopback port: it records each request whose head it has read in
 * full, then answers it itself or passes it on to a loopback address. The listener thread accepts
 * connections and starts a worker for each, which reads a head, applies the refusal and sign-in
 * settings, finds the destination, and from then on only copies bytes both ways. Settings, records
 * and the set of open sockets are shared between the test and the workers under one mutex.
 * Stopping sets a flag, shuts the sockets down, and joins the listener before the workers.
 */
#include "testing/recording_proxy.h"

// httplib.h brings the system's socket headers and, on Windows, starts
// Winsock for the whole program.
#include <httplib.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif
#ifdef __linux__
#include <net/if.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "testing/socket_util.h"

namespace fake {
namespace {

using namespace std::chrono_literals;

// An idle client connection, and a tunnel or forwarded exchange without
// traffic either way, is closed after this long.
constexpr auto kIdleLimit = 30s;
// The head of a request must arrive within this once it has begun, and may
// be this long at most.
constexpr auto kHeadLimit = 10s;
// Also the largest body that is read and dropped after an answer of the proxy's own.
constexpr std::size_t kMaxHead = 64 * 1024;
// Waits look at the stop flag this often: shutting a socket down wakes a
// waiting poll on Linux but not under Wine.
constexpr int kSliceMs = 50;

// Ends the whole test process, as a proxy that is set up wrongly leaves nothing sensible to go on
// with.
[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "recording proxy: %s\n", what.c_str());
  std::abort();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits "host:port", "[v6]:port" or, with a default port, "host" into
// its parts; the host in lower case without brackets. nullopt when it is
// not of that form.
std::optional<std::pair<std::string, int>> splitAuthority(std::string_view a, int defaultPort) {
  std::string_view host;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    // "[::1]:8080" gives "::1" and 8080; "[::1]" alone takes the default port.
    if (close == std::string_view::npos) return std::nullopt;
    host = a.substr(1, close - 1);
    std::string_view rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) {
      host = a;
    } else {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
      // The split is at the last colon. Another one before it means an IPv6 address without
      // brackets, such as "::1", where host and port cannot be told apart.
      if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  int p = defaultPort;
  if (!port.empty()) {
    // Five digits keep p at 99999 or less, so it cannot overflow; the range check below turns away
    // what exceeds 65535.
    if (port.size() > 5) return std::nullopt;
    p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
  }
  // A default of 0 fails here, which is how a caller makes the port compulsory.
  if (p <= 0 || p > 65535) return std::nullopt;
  return std::make_pair(lowerASCII(host), p);
}

// A numeric loopback address: 127.0.0.0/8 or ::1.
bool loopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr one = IN6ADDR_LOOPBACK_INIT;
    return std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(one.s6_addr));
  }
  return false;
}

// Connects to a numeric address; never looks a name up.
socket_t connectNumeric(const std::string& address, int port) {
  // The family is left open, so IPv4 and IPv6 addresses both work. The caller owns the socket it
  // gets; INVALID_SOCKET stands for any failure.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return INVALID_SOCKET;
  socket_t s = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (s != INVALID_SOCKET && ::connect(s, found->ai_addr, static_cast<socklen_t>(found->ai_addrlen)) != 0) {
    closeSocket(s);
    s = INVALID_SOCKET;
  }
  ::freeaddrinfo(found);
  return s;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "Connection established";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Reached for a status that a test passes to refuse() and that is not listed: 500 gives
    // "HTTP/1.1 500 Status".
    default: return "Status";
  }
}

// One request head as read.
struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order

  // Returns the first match, whatever the case of the name. A missing header and an empty one look
  // the same to the caller.
  std::string header(std::string_view name) const {
    for (auto& [n, v] : headers) {
      if (lowerASCII(n) == lowerASCII(name)) return v;
    }
    return "";
  }
};

// Splits the first line at its first and last space, so a target with spaces inside stays whole.
// Headers keep their order, their spelling and their repeats, because they are later sent on from
// this list. Versions other than HTTP/1.x give nullopt.
std::optional<Head> parseHead(std::string_view text) {
  Head h;
  auto eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  // A line with a single space has sp1 equal to sp2 and so lacks one of the three parts.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  h.version = std::string(line.substr(sp2 + 1));
  if (h.method.empty() || h.target.empty() || h.version.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  // Each turn takes the line after the last line end; the empty line that closes the head stops
  // the loop.
  while (eol != std::string_view::npos) {
    std::size_t start = eol + 2;
    eol = text.find("\r\n", start);
    std::string_view l = text.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (l.empty()) break;
    auto colon = l.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trim(l.substr(colon + 1))));
  }
  return h;
}

}  // namespace

// The listener and the workers use this object through plain references, so stop() has to join
// them before it is destroyed.
struct RecordingProxy::Impl {
  // A socket that the proxy serves, known so that stop() can shut it down.
  class Tracked {
   public:
    // Takes ownership of s. When the proxy is already stopping, the socket is closed at once and
    // ok() is false, so a connection that opens during stop() does not outlive it.
    Tracked(Impl& impl, socket_t s) : impl_(impl), s_(s) {
      if (s_ != INVALID_SOCKET && !impl_.track(s_)) {
        closeSocket(s_);
        s_ = INVALID_SOCKET;
      }
    }
    ~Tracked() {
      if (s_ == INVALID_SOCKET) return;
      // Untracked before it is closed: the system may reuse the number right after the close, and
      // a shutdown of all tracked sockets would then hit a stranger.
      impl_.untrack(s_);
      closeSocket(s_);
    }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    socket_t get() const { return s_; }
    bool ok() const { return s_ != INVALID_SOCKET; }

   private:
    Impl& impl_;
    socket_t s_;
  };

  bool track(socket_t s) {
    std::lock_guard l(mu);
    // Checked under the lock that stop() holds while it sets the flag and walks the set, so a
    // socket is either shut down there or refused here.
    if (stopping) return false;
    sockets.insert(s);
    return true;
  }

  void untrack(socket_t s) {
    std::lock_guard l(mu);
    sockets.erase(s);
  }

  // Waits until one of the sockets is readable (or has hung up); the index
  // of the first such, or -1 on time-out, error or stop.
  int waitReadable(std::initializer_list<socket_t> socks, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Room for two sockets, so callers pass one or two.
    pollfd p[2]{};
    unsigned n = 0;
    for (socket_t s : socks) {
      p[n].fd = s;
      p[n].events = POLLIN;
      ++n;
    }
    for (;;) {
      if (stopFlag.load()) return -1;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      // With 120 ms left this waits 50, 50 and then about 20 ms, looking at the stop flag in
      // between. The end is fixed beforehand, so the slices do not lengthen the wait.
      int r = pollSockets(p, n, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
      if (r < 0 && interrupted()) continue;
      if (r < 0) return -1;
      for (unsigned i = 0; i < n && r > 0; ++i) {
        // Errors and hang-ups count as readable as well; the caller's next receive then reports
        // them.
        if (p[i].revents != 0) return static_cast<int>(i);
      }
    }
  }

  static bool sendAll(socket_t s, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = sendSome(s, bytes.data(), bytes.size());
      // A send cut short by a signal is tried again; other failures, and a send of nothing, give
      // up.
      if (n < 0 && interrupted()) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request head from s into *head; what came after it stays in
  // buf. False when the client closed, stayed idle, sent too much or the
  // proxy stops.
  bool readHead(socket_t s, std::string& buf, std::string& head) const {
    // Bytes left from the previous read mean that the next head has already begun, so the shorter
    // limit applies.
    auto limit = buf.empty() ? std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit)
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kHeadLimit);
    for (;;) {
      // Searched before waiting, since buf may already hold a whole request that came together
      // with the one before.
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        return true;
      }
      if (buf.size() > kMaxHead) return false;
      if (waitReadable({s}, limit) != 0) return false;
      char chunk[16384];
      ssize_t n = recvSome(s, chunk, sizeof chunk);
      if (n < 0 && interrupted()) continue;
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHeadLimit);
    }
  }

  // Copies bytes both ways until either side closes, the traffic stops for
  // kIdleLimit or the proxy stops.
  void relay(socket_t a, socket_t b) const {
    char chunk[16384];
    for (;;) {
      // The idle time starts anew with each piece copied, in either direction. When both sides are
      // readable, a goes first.
      int which = waitReadable({a, b}, std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit));
      if (which < 0) return;
      socket_t from = which == 0 ? a : b;
      socket_t to = which == 0 ? b : a;
      ssize_t n = recvSome(from, chunk, sizeof chunk);
      if (n < 0 && interrupted()) continue;
      if (n <= 0) return;
      if (!sendAll(to, std::string_view(chunk, static_cast<std::size_t>(n)))) return;
    }
  }

  void record(const ProxyRequest& r) {
    {
      // The lock is released before the notification, so a woken waiter can take it straight away.
      std::lock_guard l(mu);
      requests.push_back(r);
    }
    changed.notify_all();
  }

  // Where a target goes: a mapped name's address, or a loopback literal as
  // it is; nullopt for anything else, which is never looked up.
  std::optional<std::pair<std::string, int>> destination(const std::string& host, int port) {
    {
      std::lock_guard l(mu);
      // The map comes first, so a test can redirect "localhost" too. Keys and host are both in
      // lower case. A mapped entry replaces the port as well: a name mapped to port 9000 goes
      // there even when 443 was asked for.
      auto it = hostMap.find(host);
      if (it != hostMap.end()) return it->second;
    }
    // Replaced by its number because connectNumeric takes no names.
    if (host == "localhost") return std::make_pair(std::string("127.0.0.1"), port);
    if (loopbackLiteral(host)) return std::make_pair(host, port);
    return std::nullopt;
  }

  static std::string answerText(int status, const std::vector<std::string>& challenges = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    for (auto& c : challenges) out += "Proxy-Authenticate: " + c + "\r\n";
    // A 200 opens a tunnel, where whatever follows the empty line is tunnel data and not a body.
    // The other answers need a length of 0, so that the client knows the answer is over and can
    // use the connection again.
    if (status != 200) out += "Content-Length: 0\r\n";
    return out + "\r\n";
  }

  // Runs on the connection's own thread and owns client. The loop comes round again only after a
  // request that the proxy answered itself; a tunnel or a forwarded request uses the connection
  // up.
  void serve(socket_t client, std::size_t id) {
    Tracked own(*this, client);
    if (!own.ok()) return;
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setSendLimit(client);
    std::string buf;
    std::string text;
    while (readHead(client, buf, text)) {
      ProxyRequest r;
      r.connection = id;
      auto head = parseHead(text);
      // The start of the next request cannot be found after a broken head, so the connection ends
      // here.
      if (!head) {
        r.answer = 400;
        record(r);
        sendAll(client, answerText(400));
        return;
      }
      r.method = head->method;
      r.target = head->target;
      std::string auth = head->header("proxy-authorization");
      if (!auth.empty()) {
        r.hasProxyAuth = true;
        std::string_view v = trim(auth);
        auto sp = v.find(' ');
        // Without a space the whole value is the scheme.
        r.proxyAuthScheme = std::string(v.substr(0, sp));
        if (lowerASCII(r.proxyAuthScheme) == "basic" && sp != std::string_view::npos) {
          if (auto decoded = decodeBase64(trim(v.substr(sp + 1)))) {
            // Splits at the first colon, because a password may contain more: "bob:a:b" is user
            // "bob" with password "a:b". Text that cannot be decoded or has no colon leaves both
            // fields as they were.
            auto colon = decoded->find(':');
            if (colon != std::string::npos) {
              r.basicUser = decoded->substr(0, colon);
              r.basicPassword = decoded->substr(colon + 1);
            }
          }
        }
      }

      // The target: an authority for CONNECT, an absolute http:// address
      // otherwise, whose path goes on to the server.
      const bool tunnel = r.method == "CONNECT";
      std::string path;
      std::optional<std::pair<std::string, int>> authority;
      if (tunnel) {
        // The default port of 0 makes "CONNECT host" without a port invalid.
        authority = splitAuthority(r.target, 0);
      } else if (lowerASCII(r.target.substr(0, 7)) == "http://") {
        std::string_view rest = std::string_view(r.target).substr(7);
        auto slash = rest.find_first_of("/?");
        authority = splitAuthority(rest.substr(0, slash), 80);
        path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
        if (!path.empty() && path.front() == '?') path.insert(path.begin(), '/');
      }
      // Filled in before the refusal and sign-in checks, so the records of turned-away requests
      // name their target too.
      if (authority) {
        r.host = authority->first;
        r.port = authority->second;
      }
      // A body that the proxy answers itself instead of passing it on is
      // read and dropped, so the connection can carry the next request.
      auto dropBody = [&] {
        std::size_t length = 0;
        std::string cl = head->header("content-length");
        for (char c : cl) {
          // The size test before each further digit also keeps the multiplication from
          // overflowing.
          if (c < '0' || c > '9' || length > kMaxHead) return false;
          length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // A body with a transfer encoding does not announce its length, so its end is not known
        // here. False means that the connection cannot be used again.
        if (length > kMaxHead || !head->header("transfer-encoding").empty()) return false;
        while (buf.size() < length) {
          if (waitReadable({client}, std::chrono::duration_cast<std::chrono::milliseconds>(kHeadLimit)) != 0) {
            return false;
          }
          char chunk[16384];
          ssize_t n = recvSome(client, chunk, sizeof chunk);
          if (n < 0 && interrupted()) continue;
          if (n <= 0) return false;
          buf.append(chunk, static_cast<std::size_t>(n));
        }
        // Removes just the body. With a length of 2 and "{}GET ..." in buf, the next request
        // stays.
        buf.erase(0, length);
        return true;
      };
      // Records before sending, so a test that has received the answer finds the request in the
      // list. False tells the caller to end the connection.
      auto answerOnly = [&](int status, const std::vector<std::string>& challenges = {}) {
        r.answer = status;
        record(r);
        return sendAll(client, answerText(status, challenges)) && dropBody();
      };

      int refusal;
      std::vector<std::string> challenges;
      std::string user, password;
      bool acceptsBasic;
      {
        // Copied in one go, so the request is judged by one consistent set of settings and the
        // lock is not held while sending or connecting.
        std::lock_guard l(mu);
        refusal = refuseStatus;
        challenges = authChallenges;
        acceptsBasic = basicAccepted;
        user = basicUser;
        password = basicPassword;
      }
      // The refusal comes before the sign-in and the check of the target, so it also hits requests
      // that would fail those.
      if (refusal != 0) {
        if (!answerOnly(refusal)) return;
        continue;
      }
      // Without challenges, credentials are recorded but not checked. With challenges and no
      // acceptBasic(), each request gets a 407.
      if (!challenges.empty()) {
        bool accepted = acceptsBasic && lowerASCII(r.proxyAuthScheme) == "basic" && r.basicUser == user &&
                        r.basicPassword == password;
        if (!accepted) {
          if (!answerOnly(407, challenges)) return;
          continue;
        }
      }
      if (!authority) {
        answerOnly(400);
        return;
      }
      auto to = destination(r.host, r.port);
      // A destination that is not allowed and one that does not accept the connection take the
      // same way out, a 502.
      Tracked upstream(*this, to ? connectNumeric(to->first, to->second) : INVALID_SOCKET);
      if (!upstream.ok()) {
        if (!answerOnly(502)) return;
        continue;
      }
      ::setsockopt(upstream.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      setSendLimit(upstream.get());

      if (tunnel) {
        r.answer = 200;
        record(r);
        if (!sendAll(client, answerText(200))) return;
        // The client may send its first tunnel bytes along with the CONNECT. They are already in
        // buf, and relay() reads only from the sockets, so they would be lost.
        if (!buf.empty() && !sendAll(upstream.get(), buf)) return;
      } else {
        // No answer is set for a forwarded request: the server's status passes through relay()
        // unread.
        record(r);
        // The server answers this one request and closes; the client sees
        // its "Connection: close" and opens a new connection for the next.
        std::string out = r.method + " " + path + " " + head->version + "\r\n";
        for (auto& [name, value] : head->headers) {
          std::string n = lowerASCII(name);
          // These concern only the link between client and proxy. Leaving them out also keeps the
          // proxy's credentials from the server and makes room for the Connection header added
          // below.
          if (n == "proxy-authorization" || n == "proxy-connection" || n == "connection" || n == "keep-alive") {
            continue;
          }
          out += name + ": " + value + "\r\n";
        }
        out += "Connection: close\r\n\r\n";
        // The part of the body that came with the head; relay() carries the rest.
        out += buf;
        if (!sendAll(upstream.get(), out)) return;
      }
      relay(client, upstream.get());
      return;
    }
  }

  void stop() {
    {
      std::lock_guard l(mu);
      if (stopping) return;
      stopping = true;
      stopFlag = true;
      // Shut down but not closed: closing is left to the Tracked object that owns each socket.
      for (socket_t s : sockets) shutdownSocket(s);
    }
    // The lock has been released by now. Workers need it to record and to untrack their sockets,
    // so joining them while holding it would deadlock.
    changed.notify_all();
    if (listener.joinable()) listener.join();
    // The listener has ended, so no worker is added any more.
    workers.joinAll();
  }

  // The listening socket is not in the tracked set, so the flag, looked at once per slice, is what
  // ends this loop.
  void listen() {
    for (;;) {
      pollfd p{};
      p.fd = listenSocket;
      p.events = POLLIN;
      if (stopFlag.load()) return;
      int r = pollSockets(&p, 1, kSliceMs);
      if (r < 0 && interrupted()) continue;
      // A time-out and an error both lead back to the look at the flag.
      if (r <= 0) continue;
      socket_t client = ::accept(listenSocket, nullptr, nullptr);
      if (client == INVALID_SOCKET) continue;
      std::size_t id;
      {
        std::lock_guard l(mu);
        // Counted before the worker starts, so connections() already includes a connection when
        // its first request is recorded. The first id is 1.
        id = ++connectionCount;
      }
      workers.start([this, client, id] { serve(client, id); });
    }
  }

  // Constant after construction.
  socket_t listenSocket = INVALID_SOCKET;
  int port = 0;
  std::thread listener;
  // Started by the listener thread, joined in stop().
  ConnectionThreads workers;
  // Set with stopping, read by the waits without the lock.
  std::atomic<bool> stopFlag{false};

  // Guarded by mu.
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request was recorded
  bool stopping = false;
  // Client and upstream sockets alike; the Tracked objects own them.
  std::set<socket_t> sockets;
  std::size_t connectionCount = 0;
  std::vector<ProxyRequest> requests;
  std::map<std::string, std::pair<std::string, int>> hostMap;
  // Empty: no sign-in is asked for.
  std::vector<std::string> authChallenges;
  bool basicAccepted = false;
  std::string basicUser;
  std::string basicPassword;
  // 0: requests are not refused.
  int refuseStatus = 0;
};

RecordingProxy::RecordingProxy() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  // The socket listens before the thread exists, so a client can connect as soon as the
  // constructor returns.
  m.listenSocket = listenOnLoopback(&m.port);
  if (m.listenSocket == INVALID_SOCKET) fatal("cannot listen on 127.0.0.1");
  m.listener = std::thread([&m] { m.listen(); });
}

RecordingProxy::~RecordingProxy() {
  // Must come before the close, because the listener thread polls that socket until it is joined.
  impl_->stop();
  closeSocket(impl_->listenSocket);
}

int RecordingProxy::port() const { return impl_->port; }

std::string RecordingProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void RecordingProxy::mapHost(const std::string& name, int toPort, const std::string& toAddress) {
  // Together with destination() this keeps the proxy's connections on this machine, whatever a
  // test maps.
  if (!loopbackLiteral(toAddress)) fatal("mapHost wants a numeric loopback address, not " + toAddress);
  std::lock_guard l(impl_->mu);
  impl_->hostMap[lowerASCII(name)] = {toAddress, toPort};
}

void RecordingProxy::requireAuth(std::vector<std::string> challenges) {
  std::lock_guard l(impl_->mu);
  // An empty list turns the sign-in off again; credentials set by acceptBasic() stay in place.
  impl_->authChallenges = std::move(challenges);
}

void RecordingProxy::acceptBasic(const std::string& user, const std::string& password) {
  std::lock_guard l(impl_->mu);
  impl_->basicAccepted = true;
  impl_->basicUser = user;
  impl_->basicPassword = password;
}

void RecordingProxy::refuse(int status) {
  std::lock_guard l(impl_->mu);
  // A status of 0 ends the refusing. Requests that have already copied the settings go on under
  // the old ones.
  impl_->refuseStatus = status;
}

void RecordingProxy::dropConnections() {
  // The listener and the settings are untouched, so clients can connect again right away.
  std::lock_guard l(impl_->mu);
  // Each connection's thread sees its sockets fail and closes them.
  for (socket_t s : impl_->sockets) shutdownSocket(s);
}

std::vector<ProxyRequest> RecordingProxy::requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

void RecordingProxy::clearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

bool RecordingProxy::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu);
  // Counts what is in the list now, including earlier requests, so a test that wants new ones
  // clears the list first. Returns at once when n is already reached.
  return impl_->changed.wait_for(l, timeout, [&] { return impl_->requests.size() >= n; });
}

std::size_t RecordingProxy::connections() const {
  std::lock_guard l(impl_->mu);
  // Not reset by clearRequests(), so the count covers the proxy's whole life.
  return impl_->connectionCount;
}

// True only when the system lists at least one interface and each is named "lo". A failed query,
// and systems other than Linux, give false.
bool loopbackOnly() {
#ifdef __linux__
  struct if_nameindex* all = ::if_nameindex();
  if (all == nullptr) return false;
  // The list ends with an entry of index 0, so a first entry like that means it is empty.
  bool only = all[0].if_index != 0;
  for (struct if_nameindex* i = all; i->if_index != 0; ++i) {
    if (std::string_view(i->if_name) != "lo") only = false;
  }
  ::if_freenameindex(all);
  return only;
#else
  return false;
#endif
}

}  // namespace fake
