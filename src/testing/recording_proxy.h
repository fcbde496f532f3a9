// A recording HTTP proxy on loopback for tests: CONNECT tunnels and plain
// forwarding of absolute-form requests, a record of what passed through, and
// switches to demand a sign-in (407) or to refuse. It never looks up a name:
// test names such as "cloud.test" are mapped to a loopback port, loopback
// literals are reached as they are, and anything else gets 502, so nothing
// sent through it leaves the machine. Every operation may be called from any
// thread while it runs.
//
//   fake::Server nextcloud({.tls = true, .host = "cloud.test"});
//   fake::RecordingProxy proxy;
//   proxy.mapHost("cloud.test", nextcloud.port());
//   // https_proxy=proxy.url(), then https://cloud.test:PORT/... goes through it
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fake {

// One request the proxy read from a client.
struct ProxyRequest {
  std::string method;  // as sent: "CONNECT", "GET", "POST", ...
  std::string target;  // the request target as sent: "cloud.test:443" or "http://cloud.test/status.php"
  std::string host;    // the target's host in lower case, an IPv6 address without brackets
  int port = 0;        // the target's port (80 for an http:// target that names none)
  bool hasProxyAuth = false;    // a "Proxy-Authorization" header came
  std::string proxyAuthScheme;  // its scheme as sent ("Basic", "Negotiate", "NTLM"); "" without one
  std::string basicUser;        // for a Basic one that could be decoded
  std::string basicPassword;
  // The proxy's own answer: 200 for an opened tunnel, 407 for a sign-in it
  // demanded, the status of refuse(), 400 for a request it cannot read, 502
  // for a target it will not or cannot reach; 0 for a request passed on to
  // the target, which answered it.
  int answer = 0;
  std::size_t connection = 0;  // 1-based number of the client connection that carried it
};

// Listens on 127.0.0.1 on a free port from construction until destruction.
// Each client connection is served on a thread of its own; a connection that
// stays idle for 30 s, and a tunnel without traffic for 30 s, is closed.
class RecordingProxy {
 public:
  // Aborts the test program when it cannot listen.
  RecordingProxy();
  // Stops accepting, closes every connection and tunnel, joins every thread.
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT", for https_proxy and the like.
  std::string url() const;

  // Requests for the host name (any case, any port) go to toPort on
  // toAddress instead, which must be a numeric loopback address. A later
  // call for the same name replaces the earlier one.
  void mapHost(const std::string& name, int toPort, const std::string& toAddress = "127.0.0.1");

  // Sign-in: while challenges is not empty, every request without an
  // accepted "Proxy-Authorization" is answered with 407 and one
  // "Proxy-Authenticate" header per entry, in order (e.g. "Negotiate",
  // "NTLM", "Basic realm=\"proxy\""); the connection stays open. Only the
  // Basic credentials given to acceptBasic are ever accepted.
  void requireAuth(std::vector<std::string> challenges);
  void acceptBasic(const std::string& user, const std::string& password);

  // Answers every request with status (e.g. 403) and passes nothing on;
  // 0 turns it off. Takes precedence over requireAuth.
  void refuse(int status);

  // Closes every client connection and tunnel that is open now, as a proxy
  // that restarts does; new ones are taken as before. A client's next
  // request then opens a new connection and meets the current switches.
  void dropConnections();

  // The requests read so far, in order of arrival.
  std::vector<ProxyRequest> requests() const;
  void clearRequests();
  // Waits until at least n requests have been read since the last
  // clearRequests(); false if timeout passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Client connections accepted so far.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when this process sees no network interface but loopback, as in a
// private network namespace (scripts/netns-run.sh): there a test name that
// reaches the resolver fails at once instead of being asked about outside.
// Tests whose failure could send such a look-up out skip elsewhere. Always
// false outside Linux.
bool loopbackOnly();

}  // namespace fake
