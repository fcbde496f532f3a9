/*
 * Runs an HTTP or HTTPS server on the loopback address that imitates the parts of Nextcloud and
 * its Talk app a client talks to: login flow, OCS endpoints, conversations and a few HTML pages.
 * Each connection gets its own thread, which reads requests in a loop and passes them to
 * Impl::handle. That records the request, then answers from a route set by the test or, without
 * one, from the Nextcloud simulation. Two locks split the state: Impl::mu_ guards connections,
 * requests and routes, State::mu guards the simulated accounts, flows and rooms. Stopping sets a
 * flag, shuts the open sockets down and wakes sleeping handlers before the listener thread is
 * joined.
 */
#include "testing/fake_nextcloud.h"

// httplib.h brings the system's socket headers (Winsock on Windows). HTTPS
// needs OpenSSL, which only the POSIX build has (CPPHTTPLIB_OPENSSL_SUPPORT);
// the Windows build serves plain HTTP.
#include <httplib.h>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include <openssl/err.h>
#include <openssl/ssl.h>
#else
struct ssl_st;
using SSL = ssl_st;
using SSL_CTX = struct ssl_ctx_st;
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "base/text.h"
#include "testing/socket_util.h"

#ifndef FAKE_NEXTCLOUD_CERT_DIR
#error "FAKE_NEXTCLOUD_CERT_DIR must name the folder with the test certificates"
#endif

namespace fake {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Waiting for the next request on an idle keep-alive connection, and for the
// rest of a request that has begun. The server's stop cuts both short.
constexpr int kIdleLimitMs = 30000;
constexpr int kIoLimitMs = 10000;
// A hanging answer gives up after this long even if the server never stops.
constexpr auto kHangLimit = 10min;

// The connection that the current thread serves (one thread per connection).
thread_local std::size_t currentConnection = 0;

// Ends the whole process, so code after a call can rely on the setup step having worked.
[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "fake nextcloud: %s\n", what.c_str());
  std::abort();
}

// substr clamps its length, so a text shorter than the prefix just compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Decodes %XX sequences and leaves malformed ones as they stand: "a%2Fb" gives "a/b", while "%zz"
// and a trailing "%4" are copied unchanged. plusIsSpace is for form data; in a path a '+' is an
// ordinary character.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound i + 2 < size makes sure both digits exist before they are read. For "%41" the
    // digits give 4 * 16 + 1 = 65, the letter A, and i then skips the two digits.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Form fields of an application/x-www-form-urlencoded text; a repeated field
// keeps its first value.
std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = percentDecode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    out.emplace(std::move(key), std::move(value));
  }
  return out;
}

// Quotes are escaped too, since loginPage puts the result inside a double-quoted attribute.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The title is escaped here, but bodyHtml goes in as it is, so callers must pass text from users
// or requests through htmlEscape first.
Reply html(int status, std::string_view title, std::string_view bodyHtml) {
  Reply r;
  r.status = status;
  r.contentType = "text/html; charset=utf-8";
  r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
           "</title></head>\n<body>\n<h1>" + htmlEscape(title) + "</h1>\n" + std::string(bodyHtml) +
           "</body></html>\n";
  return r;
}

// Sends the bare JSON without the OCS envelope, as the login flow and status.php need it;
// Reply::ocs adds the envelope. The content type is left at Reply's default.
Reply jsonReply(int status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// The members of a request body: a JSON object, or form fields as strings.
Json requestParams(const Request& r) {
  // The content type alone decides how the body is read. With exceptions turned off, a broken JSON
  // text yields a discarded value, which is not an object, so it ends up as an empty object like
  // an array or a bare number does.
  if (lowerASCII(r.header("content-type")).find("json") != std::string::npos) {
    Json j = Json::parse(r.body, nullptr, false);
    return j.is_object() ? j : Json::object();
  }
  Json out = Json::object();
  for (auto& [k, v] : parseForm(r.body)) out[k] = v;
  return out;
}

// Absent, null and values of another type all come back as nullopt, so callers can't tell them
// apart. Whole numbers are accepted and written in decimal: 123 becomes "123".
std::optional<std::string> stringParam(const Json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

// A whole number, also written as a decimal string (PHP reads form fields so).
std::optional<std::int64_t> intParam(const Json& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // At most 18 characters are accepted, and any number of 18 digits fits into 64 bits, so stoll
    // below can't throw for being out of range. A lone "-" is refused by the next check; a leading
    // "+" or a space fails the digit loop.
    if (s.empty() || s.size() > 18) return std::nullopt;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j) {
      if (s[j] < '0' || s[j] > '9') return std::nullopt;
    }
    return std::stoll(s);
  }
  return std::nullopt;
}

// The body of a socket-level answer stream for httplib: a plain TCP socket
// or a TLS session on it. Waits are bounded and end soon after the server
// stops: shutting the socket down wakes a waiting poll on Linux but not
// under Wine, so the waits also look at the server's stop flag at short
// intervals.
class SocketStream final : public httplib::Stream {
 public:
  // Owns neither the socket nor the TLS session; Http::serve frees the session and
  // process_and_close_socket closes the socket. The stop flag is held by reference and must
  // outlive the stream.
  SocketStream(socket_t sock, SSL* ssl, const std::atomic<bool>& stopping)
      : sock_(sock), ssl_(ssl), stopping_(stopping) {}

  bool waitReadable(int ms) const {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    // OpenSSL may already have decrypted bytes in its buffer that poll on the socket can't see.
    // Without this check a request that arrived in the same TLS record as the previous one would
    // wait until the time-out.
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
#endif
    return wait(POLLIN, ms);
  }

  bool is_readable() const override { return waitReadable(kIoLimitMs); }

  bool is_writable() const override { return wait(POLLOUT, kIoLimitMs); }

  ssize_t read(char* ptr, size_t size) override {
    // A read that times out or is cut off by the server's stop counts as an error, not as the end
    // of the data.
    if (!is_readable()) return -1;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (ssl_ != nullptr) {
      // OpenSSL takes the length as an int, so larger sizes are capped. Only the peer's orderly
      // TLS close is reported as 0, the end of the stream; other failures give -1.
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
    }
#endif
    for (;;) {
      ssize_t n = recvSome(sock_, ptr, size);
      // A call broken off by a signal is repeated and not taken for a lost connection.
      if (n < 0 && interrupted()) continue;
      return n;
    }
  }

  using httplib::Stream::write;
  ssize_t write(const char* ptr, size_t size) override {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    if (ssl_ != nullptr) {
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      return n > 0 ? n : -1;
    }
#endif
    for (;;) {
      ssize_t n = sendSome(sock_, ptr, size);
      if (n < 0 && interrupted()) continue;
      return n;
    }
  }

  // If the system can't name the peer, ip and port keep the values the caller passed in.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describe(addr, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  // Ports are stored in network byte order, hence ntohs. For another address family ip becomes
  // empty and port keeps its value.
  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      port = ntohs(a->sin6_port);
    }
    ip = text;
  }

  // True when the socket is ready for events within ms; false on time-out,
  // error, hang-up while writing, or once the server stops.
  bool wait(short events, int ms) const {
    // Each poll lasts at most 50 ms, so a connection idling for up to 30000 ms still notices the
    // stop flag within about one slice. The end time is fixed before the loop, so neither slices
    // nor interrupted polls extend the total wait.
    constexpr int kSliceMs = 50;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (stopping_.load()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{};
      p.fd = sock_;
      p.events = events;
      const int r = pollSockets(&p, 1, static_cast<int>(std::min<long long>(left.count(), kSliceMs)));
      if (r < 0 && interrupted()) continue;
      if (r < 0) return false;
      if (r == 0) continue;
      // While writing, an error or hang-up means the data can't be delivered. While reading, they
      // count as ready, so that the read that follows reports the end or the error itself.
      if (events == POLLOUT) return (p.revents & (POLLERR | POLLHUP)) == 0;
      return true;
    }
  }

  socket_t sock_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
};

// httplib's task queue as a thread per connection (see ConnectionThreads).
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  // One thread per connection means that an answer which sleeps or hangs holds up only its own
  // connection, where a pool of fixed size could run out of workers.
  void enqueue(std::function<void()> fn) override { threads_.start(std::move(fn)); }
  void shutdown() override { threads_.joinAll(); }

 private:
  ConnectionThreads threads_;
};

std::string certDir() { return FAKE_NEXTCLOUD_CERT_DIR; }

}  // namespace

// ---- Request, Reply ---------------------------------------------------------

std::string Request::header(std::string_view name) const {
  // The map is searched with a lower-case name, so keys must be stored in lower case, as
  // Impl::handle does. An absent header gives an empty string, the same as an empty one.
  auto it = headers.find(lowerASCII(name));
  return it == headers.end() ? std::string() : it->second;
}

// Wraps data in the OCS envelope and uses status both as the HTTP status and as the statuscode in
// the body. dataJson is inserted as text, so it must already be valid JSON; an empty one becomes
// an empty list. Only a success gets the default message "OK", a failure without a message keeps
// an empty one.
Reply Reply::ocs(int status, std::string dataJson, std::string message) {
  bool ok = status >= 200 && status <= 299;
  if (message.empty() && ok) message = "OK";
  Json meta = Json::object();
  meta["status"] = ok ? "ok" : "failure";
  meta["statuscode"] = status;
  meta["message"] = message;
  Reply r;
  r.status = status;
  r.body = R"({"ocs":{"meta":)" + meta.dump() + R"(,"data":)" + (dataJson.empty() ? "[]" : dataJson) + "}}";
  return r;
}

// ---- Nextcloud ---------------------------------------------------------------

namespace {

// A user can sign in with the password or with an entry of appPasswords; an empty password never
// matches, which leaves only app passwords. Revoked ones are remembered because they get a
// different refusal from passwords that were never valid.
struct User {
  std::string login;
  std::string password;
  std::string displayName;
  std::string id;
  std::vector<std::string> appPasswords;
  std::vector<std::string> revokedAppPasswords;  // by revokeAppPasswords
};

// One run of the browser login. The client polls with token while the browser opens the page named
// by id, so neither side needs the other's secret. login and appPassword are filled in by grant()
// and mean nothing before granted is true.
struct Flow {
  std::string token;  // the poll token
  std::string id;     // the login page's part of the address
  bool granted = false;
  std::string login;
  std::string appPassword;
};

// Pairs a room with the numeric id that appears in its JSON but is not part of Room.
struct StoredRoom {
  std::int64_t id = 0;
  Room room;
};

constexpr std::string_view kAlnum = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kRoomAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

// The simulation's data and its request logic. These methods take no lock themselves: the caller,
// a Nextcloud method, already holds mu. As the mutex is not recursive, they must not call back
// into Nextcloud's public methods.
struct Nextcloud::State {
  mutable std::mutex mu;
  // Constant while the server runs (set by Server before it listens, or by
  // setURL); read under mu.
  std::string url;
  // Either empty or the path in front of every address, such as "/cloud". serve() strips it before
  // it looks at the rest.
  std::string basePath;
  // Guarded by mu.
  std::vector<User> users;
  // A flow stays here from startFlow until pollFlow hands over its result. Pointers returned by
  // findFlow point into this vector and end with the next insertion or removal.
  std::vector<Flow> flows;
  // Login that new flows are granted to at once; empty turns this off.
  std::string autoGrant;
  std::vector<StoredRoom> rooms;
  // Counts up and is never set back, so a deleted room's id is not used again.
  std::int64_t nextRoomId = 1;
  bool talk = true;
  std::size_t minPasswordLength = 10;
  // Zero means no forced answer. Any other value makes serveOcs answer everything with it.
  int forcedStatus = 0;
  std::string forcedMessage;
  // Read and waited for by Impl::handle, so a direct call of Nextcloud::serve answers without it.
  std::chrono::milliseconds delay{0};
  int talkMajor = 22;
  bool talkForbidden = false;
  bool forcePasswords = false;
  bool prettyURLs = true;
  bool canCreate = true;
  bool maintenance = false;
  std::mt19937_64 rng{std::random_device{}()};

  // Both bounds of the distribution are inclusive, hence size - 1; the alphabet must not be empty.
  // Drawing changes rng, so this too needs mu.
  std::string random(std::string_view alphabet, std::size_t n) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(alphabet[pick(rng)]);
    return out;
  }

  User* findUser(std::string_view login) {
    for (auto& u : users) {
      if (u.login == login) return &u;
    }
    return nullptr;
  }

  // Finds a flow by either of its two secrets. An empty argument is left out of the comparison, so
  // callers that know just one pass "" for the other.
  Flow* findFlow(std::string_view token, std::string_view id) {
    for (auto& f : flows) {
      if ((!token.empty() && f.token == token) || (!id.empty() && f.id == id)) return &f;
    }
    return nullptr;
  }

  // Matches token and owner together, so another user's room looks the same as one that doesn't
  // exist.
  StoredRoom* findRoom(std::string_view token, std::string_view owner) {
    for (auto& r : rooms) {
      if (r.room.token == token && r.room.owner == owner) return &r;
    }
    return nullptr;
  }

  // Gives the flow a fresh app password and adds it to the user's list, so it works for signing in
  // even before the client polls. A second grant is refused and leaves the first user and password
  // in place.
  bool grant(Flow& flow, User& user) {
    if (flow.granted) return false;
    flow.granted = true;
    flow.login = user.login;
    flow.appPassword = random(kAlnum, 72);
    user.appPasswords.push_back(flow.appPassword);
    return true;
  }

  Reply serve(const Request& r);
  Reply startFlow();
  Reply pollFlow(const Request& r);
  Reply loginPage(const Request& r, std::string_view id);
  Reply roomsPage();
  Reply conversationPage(std::string_view token);
  std::optional<Reply> refusedPassword(const std::string& password) const;
  // Talk 21 raised the limit from 500 to 2000 characters. The same value is checked on writing and
  // announced in the capabilities.
  std::size_t descriptionLimit() const { return talkMajor >= 21 ? 2000 : 500; }
  Reply status() const;
  Reply serveOcs(const Request& r, std::string_view sub);
  Reply serveRoom(const Request& r, const User& user, std::string_view rest);
  Json roomJson(const StoredRoom& r) const;
  Json capabilities(bool forUser) const;
};

Nextcloud::Nextcloud() : state_(std::make_unique<State>()) {}
Nextcloud::~Nextcloud() = default;

void Nextcloud::addUser(const std::string& login, const std::string& password,
                        const std::string& displayName, const std::string& id) {
  std::lock_guard l(state_->mu);
  User u;
  u.login = login;
  u.password = password;
  u.id = id.empty() ? login : id;
  u.displayName = displayName.empty() ? u.id : displayName;
  // An existing user is replaced in place: the app passwords stay valid, and the position in the
  // list is kept, which matters because the first user is the default for logins that name nobody.
  if (User* old = state_->findUser(login)) {
    u.appPasswords = std::move(old->appPasswords);
    *old = std::move(u);
  } else {
    state_->users.push_back(std::move(u));
  }
}

// An empty appPassword asks for a random one of 72 characters. Returns the password now in force,
// or an empty string when there is no such user.
std::string Nextcloud::addAppPassword(const std::string& login, const std::string& appPassword) {
  std::lock_guard l(state_->mu);
  User* u = state_->findUser(login);
  if (u == nullptr) return "";
  std::string pw = appPassword.empty() ? state_->random(kAlnum, 72) : appPassword;
  u->appPasswords.push_back(pw);
  return pw;
}

// An empty login revokes the app passwords of all users. The result is the number of entries moved
// to the revoked lists; the users' own passwords go on working.
std::size_t Nextcloud::revokeAppPasswords(const std::string& login) {
  std::lock_guard l(state_->mu);
  std::size_t n = 0;
  for (User& u : state_->users) {
    if (!login.empty() && u.login != login) continue;
    n += u.appPasswords.size();
    for (std::string& pw : u.appPasswords) u.revokedAppPasswords.push_back(std::move(pw));
    u.appPasswords.clear();
  }
  return n;
}

std::vector<std::string> Nextcloud::appPasswords(const std::string& login) const {
  std::lock_guard l(state_->mu);
  User* u = state_->findUser(login);
  return u == nullptr ? std::vector<std::string>() : u->appPasswords;
}

bool Nextcloud::grantLogin(const std::string& token, const std::string& login) {
  std::lock_guard l(state_->mu);
  Flow* flow = nullptr;
  if (token.empty()) {
    // Without a token the newest flow not yet granted is taken, hence the search from the back.
    // This spares a test from having to learn the token of the login it has just started.
    for (auto it = state_->flows.rbegin(); it != state_->flows.rend(); ++it) {
      if (!it->granted) {
        flow = &*it;
        break;
      }
    }
  } else {
    flow = state_->findFlow(token, "");
  }
  // An empty login stands for the user added first. False comes back when there is no flow or user
  // to match, and also when the flow was already granted.
  User* user = login.empty() ? (state_->users.empty() ? nullptr : &state_->users.front())
                             : state_->findUser(login);
  if (flow == nullptr || user == nullptr) return false;
  return state_->grant(*flow, *user);
}

// The name is looked up each time a flow starts, so the user may be added later. While no such
// user exists, flows simply wait for a grant.
void Nextcloud::setAutoGrant(const std::string& login) {
  std::lock_guard l(state_->mu);
  state_->autoGrant = login;
}

// Returns the poll tokens in the order the flows began. A granted flow is still listed until the
// client has collected its result.
std::vector<std::string> Nextcloud::pendingLogins() const {
  std::lock_guard l(state_->mu);
  std::vector<std::string> out;
  for (auto& f : state_->flows) out.push_back(f.token);
  return out;
}

std::vector<Room> Nextcloud::rooms() const {
  std::lock_guard l(state_->mu);
  std::vector<Room> out;
  for (auto& r : state_->rooms) out.push_back(r.room);
  return out;
}

// Searches by token alone, whoever owns the room, unlike the requests of a client.
std::optional<Room> Nextcloud::room(const std::string& token) const {
  std::lock_guard l(state_->mu);
  for (auto& r : state_->rooms) {
    if (r.room.token == token) return r.room;
  }
  return std::nullopt;
}

void Nextcloud::setTalk(bool on) {
  std::lock_guard l(state_->mu);
  state_->talk = on;
}

void Nextcloud::setMinPasswordLength(std::size_t n) {
  std::lock_guard l(state_->mu);
  state_->minPasswordLength = n;
}

// Applies to requests below /ocs/v2.php until it is called again with 0. The login pages and
// status.php keep their normal answers.
void Nextcloud::forceStatus(int status, const std::string& message) {
  std::lock_guard l(state_->mu);
  state_->forcedStatus = status;
  state_->forcedMessage = message;
}

void Nextcloud::setDelay(std::chrono::milliseconds delay) {
  std::lock_guard l(state_->mu);
  state_->delay = delay;
}

// Versions 21 and 22 are the thresholds: 21 brings the password at creation and the longer
// description, 22 the description and lobby at creation.
void Nextcloud::setTalkVersion(int major) {
  std::lock_guard l(state_->mu);
  state_->talkMajor = major;
}

void Nextcloud::setTalkForbidden(bool on) {
  std::lock_guard l(state_->mu);
  state_->talkForbidden = on;
}

void Nextcloud::setForcePasswords(bool on) {
  std::lock_guard l(state_->mu);
  state_->forcePasswords = on;
}

void Nextcloud::setPrettyURLs(bool on) {
  std::lock_guard l(state_->mu);
  state_->prettyURLs = on;
}

void Nextcloud::setCanCreate(bool on) {
  std::lock_guard l(state_->mu);
  state_->canCreate = on;
}

void Nextcloud::setMaintenance(bool on) {
  std::lock_guard l(state_->mu);
  state_->maintenance = on;
}

void Nextcloud::setURL(const std::string& url) {
  const std::size_t authority = url.find("://");
  const std::size_t path = authority == std::string::npos ? std::string::npos : url.find('/', authority + 3);
  std::lock_guard l(state_->mu);
  state_->url = url;
  state_->basePath = path == std::string::npos ? "" : url.substr(path);
}

// Holds the lock for the whole request, so requests are answered one after another and each sees a
// consistent state.
Reply Nextcloud::serve(const Request& request) {
  std::lock_guard l(state_->mu);
  return state_->serve(request);
}

// Picks the answer by path, and the order of the checks matters: status.php comes before
// maintenance, maintenance before everything else, and the base path is stripped before the
// remaining comparisons. These use the path as sent, without percent-decoding.
Reply Nextcloud::State::serve(const Request& r) {
  std::string_view path = r.path;
  // Answered without a login, and during maintenance too.
  if (path.size() == basePath.size() + std::string_view("/status.php").size() && startsWith(path, basePath) &&
      path.substr(basePath.size()) == "/status.php") {
    if (r.method == "GET" || r.method == "HEAD") return status();
    return html(405, "Method not allowed", "");
  }
  if (maintenance) {
    // As Nextcloud's ocs/v2.php and its front controller answer while
    // "maintenance" is on in its config.
    static constexpr std::string_view kOcsPrefix = "/ocs/";
    // substr throws when its start lies beyond the end, so the offset is capped for paths shorter
    // than the base path. Such a path leaves an empty rest and gets the HTML page.
    Reply reply = startsWith(path.substr(std::min(path.size(), basePath.size())), kOcsPrefix)
                      ? Reply::ocs(503, "", "Service unavailable")
                      : html(503, "Maintenance mode",
                             "<p>This Nextcloud server is currently in maintenance mode. This may take a while.</p>\n");
    reply.headers["X-Nextcloud-Maintenance-Mode"] = "1";
    return reply;
  }
  if (!basePath.empty()) {
    // The prefix must end at a path boundary: with the base path "/cloud", "/cloud/ocs" passes and
    // "/cloudy" gets 404.
    if (!startsWith(path, basePath) || (path.size() > basePath.size() && path[basePath.size()] != '/')) {
      return html(404, "Page not found", "<p>The page could not be found on the server.</p>\n");
    }
    path.remove_prefix(basePath.size());
  }
  if (path.empty() || path == "/" || path == "/index.php" || path == "/index.php/") {
    if (r.method == "GET" || r.method == "HEAD") return roomsPage();
    return html(405, "Method not allowed", "");
  }
  static constexpr std::string_view kOcs = "/ocs/v2.php";
  // The slash is required after the prefix but stays part of sub, so serveOcs compares with paths
  // such as "/cloud/user".
  if (startsWith(path, std::string(kOcs) + "/")) return serveOcs(r, path.substr(kOcs.size()));

  // The login pages answer with and without "/index.php" in front, like a
  // server with pretty addresses; a conversation's page answers without it
  // only while URL rewriting works.
  const bool viaIndex = startsWith(path, "/index.php/");
  // Only "/index.php" is removed and the slash behind it stays, so "/index.php/login/v2" continues
  // as "/login/v2".
  if (viaIndex) path.remove_prefix(std::string_view("/index.php").size());
  static constexpr std::string_view kCall = "/call/";
  if (startsWith(path, kCall) && path.size() > kCall.size() && (viaIndex || prettyURLs)) {
    if (r.method == "GET" || r.method == "HEAD") return conversationPage(path.substr(kCall.size()));
    return html(405, "Method not allowed", "");
  }
  static constexpr std::string_view kFlow = "/login/v2/flow/";
  if (path == "/login/v2") {
    return r.method == "POST" ? startFlow() : html(405, "Method not allowed", "");
  }
  if (path == "/login/v2/poll") {
    return r.method == "POST" ? pollFlow(r) : html(405, "Method not allowed", "");
  }
  if (startsWith(path, kFlow) && path.size() > kFlow.size()) {
    return loginPage(r, path.substr(kFlow.size()));
  }
  return html(404, "Page not found", "<p>The page could not be found on the server.</p>\n");
}

Reply Nextcloud::State::startFlow() {
  Flow f;
  do {
    // Both secrets are drawn again should either match an existing flow, since findFlow reports a
    // hit on one of them.
    f.token = random(kAlnum, 128);
    f.id = random(kAlnum, 128);
  } while (findFlow(f.token, f.id) != nullptr);
  flows.push_back(f);
  if (!autoGrant.empty()) {
    // The grant must go to the stored flow, as f is only a copy by now. The answer below can still
    // use f, because granting changes neither token nor id.
    if (User* u = findUser(autoGrant)) grant(flows.back(), *u);
  }
  Json body = Json::object();
  body["poll"] = {{"token", f.token}, {"endpoint", url + "/index.php/login/v2/poll"}};
  body["login"] = url + "/index.php/login/v2/flow/" + f.id;
  return jsonReply(200, body);
}

// An unknown token, an empty one and a flow still waiting all get the same 404, so the client just
// keeps polling.
Reply Nextcloud::State::pollFlow(const Request& r) {
  auto form = parseForm(r.body);
  auto it = form.find("token");
  Flow* flow = it == form.end() || it->second.empty() ? nullptr : findFlow(it->second, "");
  // Like the real server: 404 with an empty list until access is granted,
  // the result exactly once, then 404 again.
  if (flow == nullptr || !flow->granted) return jsonReply(404, Json::array());
  Json body = Json::object();
  body["server"] = url;
  body["loginName"] = flow->login;
  body["appPassword"] = flow->appPassword;
  // The result is copied into body first, because erasing ends the life of what flow points to.
  // The pointer's distance from data() is the index to erase.
  flows.erase(flows.begin() + (flow - flows.data()));
  return jsonReply(200, body);
}

// Finds the flow by the id from the address. GET shows the form, POST grants access, which the
// client's next poll picks up. Once that poll has removed the flow, the page answers 404; between
// grant and poll it says that access was already granted.
Reply Nextcloud::State::loginPage(const Request& r, std::string_view id) {
  Flow* flow = findFlow("", id);
  if (flow == nullptr) {
    return html(404, "Token expired", "<p>This login link has expired or was already used.</p>\n");
  }
  if (r.method == "POST") {
    auto form = parseForm(r.body);
    std::string login = form.count("user") ? form["user"] : "";
    // A form without a user name, or with an empty one, grants access for the first user, the same
    // default as in grantLogin. The flow stays open when the name is unknown.
    User* user = login.empty() ? (users.empty() ? nullptr : &users.front()) : findUser(login);
    if (user == nullptr) {
      return html(400, "Unknown user", "<p>There is no user " + htmlEscape(login) + ".</p>\n");
    }
    if (!grant(*flow, *user)) {
      return html(409, "Already granted", "<p>Access was already granted.</p>\n");
    }
    return html(200, "Account connected",
                "<p>Access granted to " + htmlEscape(user->login) +
                    ". You can close this window and return to the application.</p>\n");
  }
  if (r.method != "GET" && r.method != "HEAD") return html(405, "Method not allowed", "");
  if (flow->granted) return html(200, "Already granted", "<p>Access was already granted.</p>\n");
  std::string user = users.empty() ? "" : users.front().login;
  return html(200, "Connect to your account",
              "<p>An application asks for access to your account.</p>\n"
              "<form method=\"post\">\n<label>User <input name=\"user\" value=\"" +
                  htmlEscape(user) +
                  "\"></label>\n<button type=\"submit\">Grant access</button>\n</form>\n");
}

// Lists the rooms of all owners without asking for a login. A password appears only as "yes", and
// the lobby time only while the lobby is on.
Reply Nextcloud::State::roomsPage() {
  std::string body;
  if (rooms.empty()) {
    body = "<p>No conversations.</p>\n";
  } else {
    body =
        "<table border=\"1\">\n<tr><th>Token</th><th>Name</th><th>Type</th><th>Owner</th>"
        "<th>Password</th><th>Description</th><th>Lobby until</th></tr>\n";
    for (auto& s : rooms) {
      const Room& r = s.room;
      body += "<tr><td>" + htmlEscape(r.token) + "</td><td>" + htmlEscape(r.name) + "</td><td>" +
              std::to_string(r.type) + "</td><td>" + htmlEscape(r.owner) + "</td><td>" +
              (r.password.empty() ? "" : "yes") + "</td><td>" + htmlEscape(r.description) + "</td><td>" +
              (r.lobbyState == 1 ? std::to_string(r.lobbyTimer) : "") + "</td></tr>\n";
    }
    body += "</table>\n";
  }
  return html(200, "Conversations", body);
}

Reply Nextcloud::State::conversationPage(std::string_view token) {
  for (auto& s : rooms) {
    if (s.room.token == token) {
      const std::string what = s.room.password.empty() ? "A Talk conversation" : "A Talk conversation with a password";
      return html(200, s.room.name, "<p>" + what + ".</p>\n");
    }
  }
  return html(404, "Conversation not found", "<p>This conversation does not exist.</p>\n");
}

// The refusal of a conversation password by the password policy, or nullopt
// when it passes. Talk names the cause "password" in both ways of setting it.
std::optional<Reply> Nextcloud::State::refusedPassword(const std::string& password) const {
  // An empty password means none, so the minimum length doesn't apply to it; only forcePasswords
  // refuses it. With the default minimum of 10, a password of 9 characters is refused and one of
  // 10 passes.
  if (password.empty()) {
    if (!forcePasswords) return std::nullopt;
    return Reply::ocs(400, Json({{"error", "password"}, {"message", "Password needs to be set"}}).dump());
  }
  if (base::runeCount(password) >= minPasswordLength) return std::nullopt;
  Json data = {{"error", "password"},
               {"message", "Password needs to be at least " + std::to_string(minPasswordLength) + " characters long."}};
  return Reply::ocs(400, data.dump());
}

// Fixed values apart from "maintenance", which follows the setting. serve() calls this before its
// maintenance check, so a client can read the flag at that time.
Reply Nextcloud::State::status() const {
  Json body = Json::object();
  body["installed"] = true;
  body["maintenance"] = maintenance;
  body["needsDbUpgrade"] = false;
  body["version"] = "32.0.1.2";
  body["versionstring"] = "32.0.1";
  body["edition"] = "";
  body["productname"] = "Nextcloud";
  body["extendedSupport"] = false;
  return jsonReply(200, body);
}

// Those of a signed-in user (forUser), or the public ones: Talk limited to
// groups leaves "spreed" out only for a user outside them.
Json Nextcloud::State::capabilities(bool forUser) const {
  Json caps = Json::object();
  caps["core"] = {{"pollinterval", 60},
                  {"webdav-root", "remote.php/webdav"},
                  {"reference-api", true},
                  {"mod-rewrite-working", prettyURLs}};
  if (talk && !(forUser && talkForbidden)) {
    Json features = {"audio", "video", "chat-v2", "conversation-v4", "webinary-lobby", "room-description"};
    // The feature list has to agree with what serveRoom accepts at creation, so a new version
    // threshold must be changed in both places.
    if (talkMajor >= 21) features.push_back("conversation-creation-password");
    if (talkMajor >= 22) features.push_back("conversation-creation-all");
    Json conversations = {{"can-create", canCreate}, {"force-passwords", forcePasswords}};
    // Older versions don't announce a limit, though serveRoom still applies the one of 500.
    if (talkMajor >= 21) conversations["description-length"] = descriptionLimit();
    caps["spreed"] = {{"features", features},
                      {"config", {{"conversations", conversations}, {"chat", {{"max-length", 32000}}}}},
                      {"version", std::to_string(talkMajor) + ".0.0"}};
  }
  Json data = Json::object();
  data["version"] = {{"major", 32}, {"minor", 0}, {"micro", 1}, {"string", "32.0.1"}, {"edition", ""}};
  data["capabilities"] = caps;
  return data;
}

// The JSON tells only whether a password is set, not the password itself. name and displayName
// carry the same text.
Json Nextcloud::State::roomJson(const StoredRoom& s) const {
  const Room& r = s.room;
  Json j = Json::object();
  j["id"] = s.id;
  j["token"] = r.token;
  j["type"] = r.type;
  j["name"] = r.name;
  j["displayName"] = r.name;
  j["description"] = r.description;
  j["hasPassword"] = !r.password.empty();
  j["participantType"] = 1;
  j["readOnly"] = 0;
  j["lobbyState"] = r.lobbyState;
  j["lobbyTimer"] = r.lobbyTimer;
  return j;
}

// Works in three steps: find the endpoint, check the credentials, answer. An unknown endpoint or a
// wrong method therefore gets 404 even without a login, and so do the room addresses while Talk is
// off.
Reply Nextcloud::State::serveOcs(const Request& r, std::string_view sub) {
  if (forcedStatus != 0) return Reply::ocs(forcedStatus, "", forcedMessage);

  enum class Endpoint { none, user, capabilities, getAppPassword, appPassword, room };
  Endpoint e = Endpoint::none;
  static constexpr std::string_view kRoom = "/apps/spreed/api/v4/room";
  if (sub == "/cloud/user" && r.method == "GET") {
    e = Endpoint::user;
  } else if (sub == "/cloud/capabilities" && r.method == "GET") {
    e = Endpoint::capabilities;
  } else if (sub == "/core/getapppassword" && r.method == "GET") {
    e = Endpoint::getAppPassword;
  } else if (sub == "/core/apppassword" && r.method == "DELETE") {
    // The character behind the prefix must be a slash or the end, so that
    // "/apps/spreed/api/v4/rooms" isn't taken for the room endpoint.
    e = Endpoint::appPassword;
  } else if (talk && startsWith(sub, kRoom) && (sub.size() == kRoom.size() || sub[kRoom.size()] == '/')) {
    e = Endpoint::room;
  }
  if (e == Endpoint::none) {
    return Reply::ocs(404, "",
                      "Invalid query, please check the syntax. API specifications are here: "
                      "http://www.freedesktop.org/wiki/Specifications/open-collaboration-services.");
  }

  User* user = nullptr;
  bool viaAppPassword = false;
  if (r.hasAuth) {
    user = findUser(r.authUser);
    if (user != nullptr) {
      auto& pws = user->appPasswords;
      // App passwords are checked first, and viaAppPassword is remembered because two endpoints
      // below depend on which kind was used. A password that is valid again after being revoked is
      // accepted here, before the revoked list is looked at.
      viaAppPassword = std::find(pws.begin(), pws.end(), r.authPassword) != pws.end();
      const auto& revoked = user->revokedAppPasswords;
      if (!viaAppPassword && std::find(revoked.begin(), revoked.end(), r.authPassword) != revoked.end()) {
        // As Nextcloud answers a session whose app password was revoked.
        Reply reply = Reply::ocs(401, "", "Unauthorised");
        // Replaces the envelope built above because its statuscode, 997, differs from the HTTP
        // status, which stays 401.
        reply.body = R"({"ocs":{"meta":{"status":"failure","statuscode":997,"message":"Unauthorised"},"data":[]}})";
        return reply;
      }
      // Setting user to null sends a wrong password down the same way as an unknown user or a
      // request without credentials.
      if (!viaAppPassword && (user->password.empty() || user->password != r.authPassword)) user = nullptr;
    }
  }
  // The capabilities are public, but failed credentials are refused anyway.
  bool publicPage = e == Endpoint::capabilities && !r.hasAuth;
  // From here on user is not null, except for capabilities asked for without credentials. The
  // other cases below dereference it without a check.
  if (user == nullptr && !publicPage) return Reply::ocs(401, "", "Current user is not logged in");

  switch (e) {
    case Endpoint::user: {
      Json data = Json::object();
      data["enabled"] = true;
      data["id"] = user->id;
      data["backend"] = "Database";
      data["email"] = nullptr;
      data["displayname"] = user->displayName;
      return Reply::ocs(200, data.dump());
    }
    case Endpoint::capabilities:
      return Reply::ocs(200, capabilities(user != nullptr).dump());
    case Endpoint::getAppPassword: {
      // Only the user's own password can be exchanged for an app password.
      if (viaAppPassword) return Reply::ocs(403, "", "You cannot request an new apppassword with an apppassword");
      // A new entry under the user's devices (named after the User-Agent
      // on a real server).
      const std::string pw = random(kAlnum, 72);
      user->appPasswords.push_back(pw);
      return Reply::ocs(200, Json({{"apppassword", pw}}).dump());
    }
    case Endpoint::appPassword: {
      // Only a session made with an app password can end itself this way.
      if (!viaAppPassword) return Reply::ocs(403, "", "");
      auto& pws = user->appPasswords;
      // find can't fail here: viaAppPassword was set from the same list under the same lock. The
      // entry doesn't move to the revoked list, so a later request with it gets the plain 401 and
      // not the one with 997.
      pws.erase(std::find(pws.begin(), pws.end(), r.authPassword));
      return Reply::ocs(200);
    }
    case Endpoint::room:
      // Talk limited to groups that the user is not in.
      if (talkForbidden) return Reply::ocs(403, "", "Can not use Talk");
      return serveRoom(r, *user, sub.substr(kRoom.size()));
    case Endpoint::none:
      break;
  }
  return Reply::ocs(404);
}

// rest is what follows ".../room": empty or "/" for the collection, otherwise "/token" with an
// optional action behind it. The caller has made sure that it begins with a slash when it isn't
// empty. user decides which rooms can be seen, and owns those created here.
Reply Nextcloud::State::serveRoom(const Request& r, const User& user, std::string_view rest) {
  Json params = requestParams(r);
  if (rest.empty() || rest == "/") {
    if (r.method == "GET") {
      Json list = Json::array();
      for (auto& s : rooms) {
        if (s.room.owner == user.login) list.push_back(roomJson(s));
      }
      return Reply::ocs(200, list.dump());
    }
    if (r.method != "POST") return Reply::ocs(405);
    if (!canCreate) return Reply::ocs(403, Json({{"error", "permissions"}}).dump());
    auto type = intParam(params, "roomType");
    // Trimming comes before the checks, so a name made of blanks counts as empty and is refused.
    std::string name(base::trimSpace(stringParam(params, "roomName").value_or("")));
    // Group and public conversations need a name of 1 to 255 characters;
    // one-to-one and other types are beyond this server.
    if (!type || (*type != 2 && *type != 3) || name.empty() || base::runeCount(name) > 255) {
      return Reply::ocs(400);
    }
    // Talk 21 and later set the password of a public conversation in the
    // same request, Talk 22 also the description and the lobby; older
    // versions don't know the members. Nothing is made when one is refused.
    std::string password;
    // For other types and older versions the password member is ignored, not refused, and the room
    // is made without one.
    if (*type == 3 && talkMajor >= 21) {
      password = stringParam(params, "password").value_or("");
      if (auto refused = refusedPassword(password)) return *refused;
    }
    std::string description;
    int lobbyState = 0;
    std::int64_t lobbyTimer = 0;
    if (talkMajor >= 22) {
      description = stringParam(params, "description").value_or("");
      if (base::runeCount(description) > descriptionLimit()) {
        return Reply::ocs(400, Json({{"error", "description"}}).dump());
      }
      // Only an absent member is skipped. One that is null or not a number yields nullopt from
      // intParam and refuses the request.
      if (params.contains("lobbyState")) {
        auto state = intParam(params, "lobbyState");
        if (!state || (*state != 0 && *state != 1)) return Reply::ocs(400, Json({{"error", "lobby"}}).dump());
        lobbyState = static_cast<int>(*state);
      }
      if (params.contains("lobbyTimer")) {
        // A time in the past is taken as it is.
        auto timer = intParam(params, "lobbyTimer");
        if (!timer || *timer < 0) return Reply::ocs(400, Json({{"error", "lobby-timer"}}).dump());
        // The time is kept only with the lobby on. With the lobby off a valid time is accepted but
        // stored as 0, the same rule as for the lobby action below.
        if (lobbyState == 1) lobbyTimer = *timer;
      }
    }
    StoredRoom s;
    // All checks are done by this point, so a refused request uses up no id and leaves no room
    // behind.
    s.id = nextRoomId++;
    s.room.type = static_cast<int>(*type);
    s.room.name = name;
    s.room.owner = user.login;
    s.room.password = password;
    s.room.description = description;
    s.room.lobbyState = lobbyState;
    s.room.lobbyTimer = lobbyTimer;
    do {
      // The token is drawn again until no room has it, whoever the owner is, because room() and
      // conversationPage search by token alone.
      s.room.token = random(kRoomAlphabet, 8);
    } while (std::any_of(rooms.begin(), rooms.end(), [&](auto& o) { return o.room.token == s.room.token; }));
    rooms.push_back(s);
    return Reply::ocs(201, roomJson(s).dump());
  }

  // Removes the leading slash and splits at the next one: "/abc/password" gives the token "abc"
  // and the action "/password". The action keeps its slash, and "/abc" leaves it empty.
  rest.remove_prefix(1);
  auto slash = rest.find('/');
  std::string token = percentDecode(rest.substr(0, slash), false);
  std::string_view action = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  StoredRoom* s = findRoom(token, user.login);
  if (s == nullptr) return Reply::ocs(404);
  Room& room = s->room;

  if (action.empty()) {
    if (r.method == "GET") return Reply::ocs(200, roomJson(*s).dump());
    if (r.method == "DELETE") {
      // After erase, both s and room refer to storage that no longer holds this room, so the
      // answer must not use them.
      rooms.erase(rooms.begin() + (s - rooms.data()));
      return Reply::ocs(200);
    }
    return Reply::ocs(405);
  }
  // All actions on a room are changes made by PUT, so the method is checked once, before the
  // action's name.
  if (r.method != "PUT") return Reply::ocs(405);
  if (action == "/password") {
    if (room.type != 3) return Reply::ocs(403);
    auto pw = stringParam(params, "password");
    if (!pw) return Reply::ocs(400);
    // An empty password gets through here unless passwords are forced, and then removes the room's
    // password.
    if (auto refused = refusedPassword(*pw)) return *refused;
    room.password = *pw;
    return Reply::ocs(200);
  }
  if (action == "/description") {
    auto d = stringParam(params, "description");
    if (!d || base::runeCount(*d) > descriptionLimit()) {
      return Reply::ocs(400, Json({{"error", "description"}}).dump());
    }
    room.description = *d;
    return Reply::ocs(200);
  }
  if (action == "/webinar/lobby") {
    auto state = intParam(params, "state");
    if (!state || (*state != 0 && *state != 1)) return Reply::ocs(400);
    auto timer = intParam(params, "timer");
    room.lobbyState = static_cast<int>(*state);
    // A missing, malformed or non-positive time becomes 0 without an error, unlike at creation,
    // where a bad time is refused. Switching the lobby off also clears the time.
    room.lobbyTimer = *state == 1 && timer && *timer > 0 ? *timer : 0;
    return Reply::ocs(200, roomJson(*s).dump());
  }
  return Reply::ocs(404);
}

// ---- Server --------------------------------------------------------------------

struct Server::Impl {
  // The httplib server with connections of our own: each one is counted,
  // numbered, known by its socket so that stop() can shut it down, and
  // served (TLS included) by the loop below instead of httplib's, whose
  // keep-alive wait cannot be interrupted.
  class Http final : public httplib::Server {
   public:
    explicit Http(Impl& impl) : impl_(impl) {}

   private:
    bool process_and_close_socket(socket_t sock) override {
      // Registers the socket before anything is read from it. An id of 0 means the server is
      // stopping, and the socket is then closed without being served.
      std::size_t id = impl_.openConnection(sock);
      bool ok = false;
      if (id != 0) {
        int one = 1;
        ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        // handle() runs on this thread further down the call and copies the number into the
        // recorded request.
        currentConnection = id;
        ok = serve(sock);
        currentConnection = 0;
      }
      // The socket must leave the set before it is closed. The system may give its number to a new
      // socket right after closing, and stop() would then shut down the wrong one.
      impl_.closeConnection(sock);
      closeSocket(sock);
      return ok;
    }

    bool serve(socket_t sock) {
      SSL* ssl = nullptr;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
      if (impl_.tls_ != nullptr) {
        ssl = SSL_new(impl_.tls_);
        // The handshake fails, for example, when a client rejects the certificate. Such a
        // connection keeps its number but records no request. SSL_free accepts the null left by a
        // failed SSL_new.
        if (ssl == nullptr || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ERR_clear_error();
          return false;
        }
      }
#endif
      SocketStream stream(sock, ssl, impl_.stopFlag_);
      bool ok = true;
      // Each round serves one request on a connection kept alive. The loop ends after 30 seconds
      // without a new request, when the peer closes, on an error or when the server stops.
      while (stream.waitReadable(kIdleLimitMs)) {
        bool closed = false;
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
        ok = process_request(stream, false, closed, [ssl](httplib::Request& r) { r.ssl = ssl; });
#else
        ok = process_request(stream, false, closed, [](httplib::Request&) {});
#endif
        if (!ok || closed) break;
      }
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
      if (ssl != nullptr) {
        // The closing message is sent only after a good last request, since OpenSSL forbids
        // SSL_shutdown after a fatal error on the session.
        if (ok) SSL_shutdown(ssl);
        SSL_free(ssl);
        // OpenSSL keeps its error queue per thread; old entries could distort what later calls on
        // the thread report.
        ERR_clear_error();
      }
#endif
      return ok;
    }

    Impl& impl_;
  };

  explicit Impl(Options o) : options(std::move(o)) {}

  std::size_t openConnection(socket_t sock) {
    std::lock_guard l(mu_);
    // The flag is checked and the socket inserted under one lock, the one stop() takes. A
    // connection is thus either refused here or in the set when stop() shuts the sockets down.
    // Numbers start at 1, which leaves 0 free for the refusal.
    if (stopping_) return 0;
    sockets_.insert(sock);
    return ++connections_;
  }

  void closeConnection(socket_t sock) {
    std::lock_guard l(mu_);
    sockets_.erase(sock);
  }

  // Waits for d or until the server stops; true if it stops.
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock l(mu_);
    // Arriving requests notify the same condition variable, but the predicate looks only at
    // stopping_, so they don't cut a sleep short.
    return changed_.wait_for(l, d, [&] { return stopping_; });
  }

  // Copies the request into our own type, records it, and answers from a route or the simulation.
  // The recording comes before any delay, so waitForRequests can return while the answer is still
  // held back.
  void handle(const httplib::Request& in, httplib::Response& out) {
    Request r;
    r.method = in.method;
    auto q = in.target.find('?');
    // Taken from the raw target, so percent-encoding stays as the client sent it. Routes must be
    // written the same way, base path included.
    r.path = in.target.substr(0, q);
    if (q != std::string::npos) r.query = in.target.substr(q + 1);
    for (auto& [name, value] : in.headers) {
      std::string n = lowerASCII(name);
      // httplib adds the peer's and its own address as pseudo headers.
      if (n == "remote_addr" || n == "remote_port" || n == "local_addr" || n == "local_port") continue;
      r.headers[n] = value;
    }
    r.body = in.body;
    std::string auth = r.header("authorization");
    if (auth.size() > 6 && lowerASCII(auth.substr(0, 6)) == "basic ") {
      // Splits at the first colon, so a password may contain more of them: "ann:a:b" gives the
      // user "ann" and the password "a:b". If the decoding fails or there is no colon, the request
      // counts as one without credentials.
      if (auto decoded = decodeBase64(base::trimSpace(std::string_view(auth).substr(6)))) {
        auto colon = decoded->find(':');
        if (colon != std::string::npos) {
          r.hasAuth = true;
          r.authUser = decoded->substr(0, colon);
          r.authPassword = decoded->substr(colon + 1);
        }
      }
    }
    r.connection = currentConnection;

    Handler route;
    {
      std::lock_guard l(mu_);
      requests_.push_back(r);
      // A route for the exact method goes before one for "*". The handler is copied and called
      // after the lock is released, so it may itself use the server's methods, and a slow one
      // doesn't block other connections.
      auto it = routes_.find({r.method, r.path});
      if (it == routes_.end()) it = routes_.find({"*", r.path});
      if (it != routes_.end()) route = it->second;
    }
    changed_.notify_all();

    Reply reply;
    if (route) {
      reply = route(r);
    } else {
      std::chrono::milliseconds delay;
      {
        // Only the reading of the delay needs the simulation's lock. Sleeping with it held would
        // stall all other requests and the test's own calls.
        std::lock_guard l(sim.state_->mu);
        delay = sim.state_->delay;
      }
      if (delay > 0ms) sleep(delay);
      reply = sim.serve(r);
    }
    if (reply.hang) {
      // The socket is shut down when the server stops, so nothing of this
      // answer reaches the client.
      sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit));
      out.status = 503;
      return;
    }
    if (reply.delay > 0ms) sleep(reply.delay);
    out.status = reply.status;
    for (auto& [name, value] : reply.headers) out.set_header(name, value);
    // An empty content type sends the body without a Content-Type header; set_content would add
    // one.
    if (reply.contentType.empty()) {
      out.body = std::move(reply.body);
    } else {
      out.set_content(std::move(reply.body), reply.contentType.c_str());
    }
  }

  void stop() {
    {
      std::lock_guard l(mu_);
      // A second call returns at once, so the destructor may follow an earlier stop.
      if (stopping_) return;
      stopping_ = true;
      stopFlag_ = true;
      // The flag is set before the sockets are shut down, so a wait that wakes up already sees it
      // and doesn't poll again. Closing is left to each connection's own thread.
      for (socket_t s : sockets_) shutdownSocket(s);
    }
    // Ends the sleeps of delayed and hanging answers; without it their threads would keep running
    // until the time was up, and the join below would wait for them.
    changed_.notify_all();
    http->stop();
    if (listener.joinable()) listener.join();
  }

  // Constant after construction.
  Options options;
  // The public address with scheme, port and base path. The simulation has its own copy, which
  // setURL can change without affecting this one.
  std::string url;
  int port = 0;
  Nextcloud sim;
  SSL_CTX* tls_ = nullptr;
  std::unique_ptr<Http> http;
  std::thread listener;
  // Tells the constructor that the listener returned early, so it needn't wait out its whole
  // limit.
  std::atomic<bool> listenerDone{false};
  // Set with stopping_, read by the connections' waits without the lock.
  std::atomic<bool> stopFlag_{false};

  // Guarded by mu_.
  std::mutex mu_;
  std::condition_variable changed_;  // a request arrived, or the server stops
  bool stopping_ = false;
  std::set<socket_t> sockets_;
  std::size_t connections_ = 0;
  std::vector<Request> requests_;
  // Keyed by method and path, where the method "*" stands for any.
  std::map<std::pair<std::string, std::string>, Handler> routes_;
};

// The order matters: the certificate is loaded and the port bound first, then the address that
// depends on the port is given to the simulation, and only then does the listener start. The
// simulation's fields are set without its lock because no other thread exists yet.
Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  Impl& m = *impl_;
  std::string& base = m.options.basePath;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Together with the loop above this brings the base path to the form serve() expects: "cloud/"
  // becomes "/cloud", and "/" becomes empty.
  if (!base.empty() && base.front() != '/') base.insert(base.begin(), '/');

  if (m.options.tls) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
    fatal("HTTPS needs OpenSSL, which this build of the fake server does not have");
#else
    m.tls_ = SSL_CTX_new(TLS_server_method());
    if (m.tls_ == nullptr || SSL_CTX_set_min_proto_version(m.tls_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(m.tls_, certFile(m.options.certificate).c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m.tls_, keyFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(m.tls_) != 1) {
      fatal("cannot load the test certificate from " + certDir());
    }
#endif
  }

  m.http = std::make_unique<Impl::Http>(m);
  // httplib takes ownership of the queue and deletes it when listening ends.
  m.http->new_task_queue = [] { return new ThreadPerConnection(); };
  // m refers to the object held by impl_, which stays at the same address as long as the server
  // lives.
  auto handler = [&m](const httplib::Request& in, httplib::Response& out) { m.handle(in, out); };
  // httplib sends HEAD requests to the GET handlers too, and in.method still says HEAD, so
  // handle() can tell them apart.
  m.http->Get(".*", handler);
  m.http->Post(".*", handler);
  m.http->Put(".*", handler);
  m.http->Patch(".*", handler);
  m.http->Delete(".*", handler);
  m.http->Options(".*", handler);

  bool v6 = m.options.host == "::1" || m.options.host == "[::1]";
  // Binds to a loopback address whatever host is configured. Another host name appears only in the
  // URL, and the client must resolve it to this machine itself.
  std::string bindHost = v6 ? "::1" : "127.0.0.1";
  if (m.options.port == 0) {
    // Port 0 lets the system choose a free port, so several servers can run side by side. A failed
    // bind gives -1, which the check below turns into an abort.
    m.port = m.http->bind_to_any_port(bindHost);
  } else if (m.http->bind_to_port(bindHost, m.options.port)) {
    m.port = m.options.port;
  } else {
    m.port = -1;
  }
  if (m.port <= 0) fatal("cannot listen on " + bindHost + " port " + std::to_string(m.options.port));

  std::string host = v6 ? "[::1]" : m.options.host;
  m.url = std::string(m.options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(m.port) + base;
  m.sim.state_->url = m.url;
  m.sim.state_->basePath = base;

  m.listener = std::thread([&m] {
    m.http->listen_after_bind();
    m.listenerDone = true;
  });
  // stop() does nothing before httplib marks the server as running.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!m.http->is_running() && !m.listenerDone && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  if (!m.http->is_running()) fatal("the listener did not start");
}

Server::~Server() {
  // The TLS context goes last, after stop() has joined the listener, because connections create
  // their sessions from it.
  impl_->stop();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  if (impl_->tls_ != nullptr) SSL_CTX_free(impl_->tls_);
#endif
}

std::string Server::url() const { return impl_->url; }
int Server::port() const { return impl_->port; }

// Replaces an earlier route for the same method and path. A request that has already picked its
// handler still finishes with the old one.
void Server::route(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard l(impl_->mu_);
  impl_->routes_[{method, path}] = std::move(h);
}

void Server::route(const std::string& method, const std::string& path, Reply fixed) {
  // The lambda owns the reply and returns a copy for every request, so the same answer can be
  // given any number of times.
  route(method, path, [fixed = std::move(fixed)](const Request&) { return fixed; });
}

// The method must be the one used in route(): removing "GET" leaves a "*" route for the same path
// in place. Without a route the simulation answers again.
void Server::unroute(const std::string& method, const std::string& path) {
  std::lock_guard l(impl_->mu_);
  impl_->routes_.erase({method, path});
}

std::vector<Request> Server::requests() const {
  std::lock_guard l(impl_->mu_);
  return impl_->requests_;
}

// Also restarts the count that waitForRequests looks at; the connection numbers go on.
void Server::clearRequests() {
  std::lock_guard l(impl_->mu_);
  impl_->requests_.clear();
}

// Counts all requests recorded since the last clearRequests, not only those arriving during the
// wait, so it returns true at once when n are already there. False means the time ran out first.
bool Server::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu_);
  return impl_->changed_.wait_for(l, timeout, [&] { return impl_->requests_.size() >= n; });
}

std::size_t Server::connections() const {
  std::lock_guard l(impl_->mu_);
  return impl_->connections_;
}

// The reference is valid only as long as the server exists.
Nextcloud& Server::sim() { return impl_->sim; }

std::string Server::caFile() { return certDir() + "/ca.pem"; }
// All of these certificates are loaded together with the single key from keyFile(), so a new one
// must be issued for that key, or the check in the constructor aborts.
std::string Server::certFile(Certificate which) {
  switch (which) {
    case Certificate::expired: return certDir() + "/expired.pem";
    case Certificate::wrongName: return certDir() + "/wrong-name.pem";
    case Certificate::selfSigned: return certDir() + "/self-signed.pem";
    case Certificate::trusted: break;
  }
  return certDir() + "/server.pem";
}
std::string Server::keyFile() { return certDir() + "/server.key"; }

}  // namespace fake
