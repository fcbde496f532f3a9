// Socket and text helpers shared by the test servers of src/testing (the
// fake Nextcloud and the recording proxy) and by tests that run a raw server
// of their own: the few socket calls whose names or types differ between
// Winsock and POSIX, a listening socket on loopback, a thread per connection,
// a one-thread server for raw bytes and one that answers with them, and the ASCII helpers that reading an
// HTTP head needs. Every function and every member function is safe from any
// thread. On Windows the program must have started Winsock (including
// httplib.h does that).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/text.h"

struct pollfd;

namespace fake {

// The system's socket handle: Winsock's SOCKET, a file descriptor on POSIX
// (the same type as cpp-httplib's socket_t).
#ifdef _WIN32
using Socket = std::uintptr_t;
#else
using Socket = int;
#endif
inline constexpr Socket kInvalidSocket = static_cast<Socket>(-1);

// poll() over n sockets; WSAPoll on Windows.
int pollSockets(pollfd* p, unsigned n, int ms);
// True when the socket call that just failed was interrupted by a signal
// and should be made again (EINTR; never on Windows).
bool interrupted();
void closeSocket(Socket s);
// Shuts both directions down, which wakes the socket's own waits on Linux
// (not under Wine: waits there look at a stop flag as well).
void shutdownSocket(Socket s);
// One recv() or send() of at most n bytes. sendSome never raises SIGPIPE: a
// peer that has gone makes it fail.
ssize_t recvSome(Socket s, char* p, std::size_t n);
ssize_t sendSome(Socket s, const char* p, std::size_t n);
// A send that cannot go on for 10 seconds fails, so that a peer that stops
// reading cannot hold a server's thread for ever.
void setSendLimit(Socket s);

// A TCP socket listening on 127.0.0.1 at a port the system picks, which goes
// to *port; kInvalidSocket when any step fails. The caller owns the socket.
Socket listenOnLoopback(int* port);

// Serves each connection on a thread of its own, so that a hanging answer or
// an idle keep-alive connection never starves the others. On POSIX the
// threads run with SIGPIPE blocked: a client may close its end while an
// answer is written, and that must be an error, not a signal (OpenSSL writes
// without MSG_NOSIGNAL). Threads that have ended are joined when the next one
// starts, the others by joinAll() or the destructor.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads() { joinAll(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  // Runs serve on a new thread.
  void start(std::function<void()> serve);
  // Waits for every thread started so far. Must not be called from one of them.
  void joinAll();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::list<Worker> threads_;  // guarded by mu_
};

// A server on 127.0.0.1 for tests that work with the bytes on the wire: one
// thread takes the connections one after another, hands each to serve and
// closes it when serve returns. The destructor stops the server and waits
// for that thread; serve should end soon once waitReadable returns false or
// waitUntilStopped returns. Ends the process when it cannot listen.
class LoopbackAcceptor {
 public:
  explicit LoopbackAcceptor(std::function<void(Socket)> serve);
  ~LoopbackAcceptor();
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int port() const { return port_; }
  // Waits until s is readable or has hung up; false on error or once the
  // server stops.
  bool waitReadable(Socket s) const;
  // Waits until the server stops.
  void waitUntilStopped() const;

 private:
  void run();

  // Constant after construction.
  std::function<void(Socket)> serve_;
  Socket listener_ = kInvalidSocket;
  int port_ = 0;
  std::thread thread_;
  // Set with stopping_, read by the waits without the lock.
  std::atomic<bool> stopFlag_{false};

  // Guarded by mu_.
  mutable std::mutex mu_;
  mutable std::condition_variable stopped_;
  bool stopping_ = false;
};

// A server on 127.0.0.1 for tests that need the exact bytes of an answer:
// connections are taken one after another; of each it reads the request's
// head (and the body its Content-Length announces), records the head as it
// came, and writes a fixed answer. With keepOpen the connection then stays
// open, sending nothing more, until the server is destroyed; else it is
// closed. As a proxy it answers a CONNECT alike, and whatever the answer
// holds after its head goes into the tunnel.
class RawServer {
 public:
  RawServer(std::string answer, bool keepOpen);

  int port() const { return acceptor_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  // The request heads read so far, in order.
  std::vector<std::string> heads() const;
  // The connections taken so far, whether a request came on them or not.
  std::size_t connections() const;

 private:
  void serve(Socket conn);

  const std::string answer_;
  const bool keepOpen_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  std::size_t connections_ = 0;     // guarded by mu_
  // Last, so that it stops before the members that serve uses go.
  LoopbackAcceptor acceptor_{[this](Socket conn) { serve(conn); }};
};

using base::lowerASCII;
// Standard base64 (RFC 4648, "+" and "/"); trailing "=" may be left out.
// nullopt on any other character.
std::optional<std::string> decodeBase64(std::string_view in);

}  // namespace fake
