// Socket and text helpers shared by the test servers of src/testing (the
// fake Nextcloud and the recording proxy) and by tests that run a raw server
// of their own: the few socket calls whose names or types differ between
// Winsock and POSIX, a listening socket on loopback, and the ASCII helpers
// that reading an HTTP head needs. Every function is safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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
// Makes a write to a connection whose peer has gone an error instead of a
// signal, for the calling thread (libraries such as OpenSSL write without
// MSG_NOSIGNAL). Nothing to do on Windows, which has no such signal.
void blockSigpipe();

// A TCP socket listening on 127.0.0.1 at a port the system picks, which goes
// to *port; kInvalidSocket when any step fails. The caller owns the socket.
Socket listenOnLoopback(int* port);

// s with ASCII A-Z in lower case; other bytes unchanged.
std::string lowerASCII(std::string_view s);
// Standard base64 (RFC 4648, "+" and "/"); trailing "=" may be left out.
// nullopt on any other character.
std::optional<std::string> decodeBase64(std::string_view in);

}  // namespace fake
