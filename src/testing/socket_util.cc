/*
 * Wraps the socket calls that differ between Winsock and POSIX and builds small loopback servers
 * on them. LoopbackAcceptor's thread loops in run(): wait for a connection, accept it, hand it to
 * serve_, close it. RawServer plugs its own serve() into that loop, where it reads one request,
 * records the head and sends the fixed answer. A stop is signalled twice: through stopFlag_, which
 * waitReadable polls, and through stopping_, which waitUntilStopped awaits on a condition
 * variable. ConnectionThreads stands apart and gives each callback a thread.
 */
#include "testing/socket_util.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

namespace fake {

#ifdef _WIN32
// The header declares Socket without including winsock2.h; this fails the build if it is not
// exactly SOCKET.
static_assert(std::is_same_v<Socket, SOCKET>);

int pollSockets(pollfd* p, unsigned n, int ms) { return ::WSAPoll(p, n, ms); }
bool interrupted() { return false; }
void closeSocket(Socket s) { ::closesocket(s); }
void shutdownSocket(Socket s) { ::shutdown(s, SD_BOTH); }
ssize_t recvSome(Socket s, char* p, std::size_t n) {
  // Winsock takes the length as an int, so a larger n is cut to INT_MAX and the call moves fewer
  // bytes than asked.
  return ::recv(s, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
}
ssize_t sendSome(Socket s, const char* p, std::size_t n) {
  return ::send(s, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)), 0);
}
void setSendLimit(Socket s) {
  DWORD ms = 10000;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
namespace {
void blockSigpipe() {}  // Winsock raises no signal
}  // namespace
#else
int pollSockets(pollfd* p, unsigned n, int ms) { return ::poll(p, n, ms); }
bool interrupted() { return errno == EINTR; }
void closeSocket(Socket s) { ::close(s); }
void shutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }
ssize_t recvSome(Socket s, char* p, std::size_t n) { return ::recv(s, p, n, 0); }
ssize_t sendSome(Socket s, const char* p, std::size_t n) { return ::send(s, p, n, MSG_NOSIGNAL); }
void setSendLimit(Socket s) {
  timeval tv{};
  tv.tv_sec = 10;
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}
namespace {
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // The mask belongs to the calling thread, so a new thread has to call this itself before it
  // serves.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
}  // namespace
#endif

Socket listenOnLoopback(int* port) {
  Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == kInvalidSocket) return kInvalidSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets bind() pick a free port; getsockname() below writes the chosen one back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    closeSocket(s);
    return kInvalidSocket;
  }
  *port = ntohs(addr.sin_port);
  return s;
}

void ConnectionThreads::start(std::function<void()> serve) {
  std::lock_guard l(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    // done is set as the thread's last step, so this join returns almost at once; threads still
    // serving stay in the list.
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([serve = std::move(serve), done] {
                        blockSigpipe();
                        serve();
                        done->store(true);
                      }),
                      done});
}

void ConnectionThreads::joinAll() {
  std::lock_guard l(mu_);
  for (auto& w : threads_) w.thread.join();
  threads_.clear();
}

LoopbackAcceptor::LoopbackAcceptor(std::function<void(Socket)> serve) : serve_(std::move(serve)) {
  listener_ = listenOnLoopback(&port_);
  if (listener_ == kInvalidSocket) {
    std::fprintf(stderr, "loopback acceptor: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  // Started last, because run() uses serve_ and listener_ at once.
  thread_ = std::thread([this] { run(); });
}

LoopbackAcceptor::~LoopbackAcceptor() {
  {
    std::lock_guard l(mu_);
    // Changed under mu_, so that waitUntilStopped cannot test the old value and then miss the
    // notify.
    stopping_ = true;
    stopFlag_ = true;
  }
  stopped_.notify_all();
  // The thread may still be polling listener_, so the socket is closed only after the join.
  thread_.join();
  closeSocket(listener_);
}

bool LoopbackAcceptor::waitReadable(Socket s) const {
  // The wait looks at the stop flag this often: nothing else wakes it when
  // the server stops.
  constexpr int kSliceMs = 50;
  pollfd p{};
  p.fd = s;
  p.events = POLLIN;
  for (;;) {
    if (stopFlag_.load()) return false;
    const int r = pollSockets(&p, 1, kSliceMs);
    if (r < 0 && interrupted()) continue;
    if (r < 0) return false;
    // A hang-up or error sets revents too, and the recv() that follows reports it. A timeout gives
    // r == 0 and goes round to the stop flag again.
    if (r > 0 && p.revents != 0) return true;
  }
}

void LoopbackAcceptor::waitUntilStopped() const {
  std::unique_lock l(mu_);
  stopped_.wait(l, [this] { return stopping_; });
}

void LoopbackAcceptor::run() {
  while (waitReadable(listener_)) {
    const Socket conn = ::accept(listener_, nullptr, nullptr);
    if (conn == kInvalidSocket) return;
    serve_(conn);
    closeSocket(conn);
  }
}

namespace {

// The Content-Length of a request head, 0 when it names none.
std::size_t contentLength(const std::string& head) {
  const std::string lower = lowerASCII(head);
  // The leading CR LF ties the match to the start of a header line, so "x-content-length:" does
  // not match. The searched text is 17 characters long; strtoul starts right after it, skips
  // blanks and stops at the CR.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

RawServer::RawServer(std::string answer, bool keepOpen) : answer_(std::move(answer)), keepOpen_(keepOpen) {}

std::vector<std::string> RawServer::heads() const {
  std::lock_guard l(mu_);
  return heads_;
}

std::size_t RawServer::connections() const {
  std::lock_guard l(mu_);
  return connections_;
}

void RawServer::serve(Socket conn) {
  {
    std::lock_guard l(mu_);
    ++connections_;
  }
  std::string in;
  std::size_t headEnd = std::string::npos;
  char buf[4096];
  const auto readMore = [&] {
    if (!acceptor_.waitReadable(conn)) return false;
    const ssize_t n = recvSome(conn, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  while (headEnd == std::string::npos) {
    if (!readMore()) return;
    // Searches everything read so far, since the blank line may be split between two reads.
    headEnd = in.find("\r\n\r\n");
  }
  const std::string head = in.substr(0, headEnd + 4);
  {
    std::lock_guard l(mu_);
    heads_.push_back(head);
  }
  // Read the body too: closing a socket with unread data would reset the
  // connection under the answer.
  while (in.size() < headEnd + 4 + contentLength(head)) {
    if (!readMore()) return;
  }
  for (std::size_t sent = 0; sent < answer_.size();) {
    const ssize_t n = sendSome(conn, answer_.data() + sent, answer_.size() - sent);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  if (keepOpen_) acceptor_.waitUntilStopped();
}

std::optional<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    // Six bits go in per character and a byte comes out once eight are there. "TWE" gives 19, 22,
    // 4: after 12 bits "M" is taken and 4 bits stay, after 6 more "a" is taken and the last 2 bits
    // are dropped. Bits shifted out at the top of buffer belong to bytes already written.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace fake
