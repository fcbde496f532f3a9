// A fake Nextcloud server for tests and local development: plain HTTP or
// HTTPS on loopback, a thread-safe simulation of the parts of Nextcloud and
// its Talk app that the plug-in uses, canned answers for chosen paths, and a
// record of every request. Every operation may be called from any thread
// while the server runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The test servers' namespace, named after what they are rather than their
// folder: ::testing belongs to GoogleTest (see testing/scoped_env.h).
namespace fake {

// One request as it arrived.
struct Request {
  std::string method;
  std::string path;   // below the host, base path included, without the query; as sent
  std::string query;  // the text after "?", without it; empty when there is none
  std::map<std::string, std::string> headers;  // names in lower case; a repeated header keeps its last value
  std::string body;
  bool hasAuth = false;  // a Basic "Authorization" header was sent and could be decoded
  std::string authUser;
  std::string authPassword;
  std::size_t connection = 0;  // 1-based number of the TCP connection that carried it
  // The deadline of the request's context; set by MemoryTransport only,
  // which sees the context.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The value of the header named name (any case), or "" when it is absent.
  std::string header(std::string_view name) const;
};

// One answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";  // none is sent when empty
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};  // wait before answering; cut short when the server stops
  bool hang = false;  // never answer; the connection is dropped when the server stops

  // An answer in the OCS envelope {"ocs":{"meta":{...},"data":...}}: meta
  // status "ok" for 2xx and "failure" otherwise, statuscode = status, the
  // given message (empty: "OK" for 2xx, else ""), and dataJson as "data"
  // (JSON text, "[]" when empty).
  static Reply ocs(int status, std::string dataJson = "", std::string message = "");
};

using Handler = std::function<Reply(const Request&)>;

// A conversation of the simulated Talk app.
struct Room {
  std::string token;  // random [a-z0-9]{8}
  std::string name;
  int type = 0;         // 3 = public
  std::string owner;    // login name of the user who created it
  std::string password;
  std::string description;
  int lobbyState = 0;         // 1 = lobby on
  std::int64_t lobbyTimer = 0;  // seconds since 1970, 0 = none
};

// The simulated Nextcloud behind every path that has no route. It holds
// users, app passwords, browser logins and Talk conversations in memory.
//
// Paths, below the server's address (url()):
//   POST /index.php/login/v2              start a browser login
//   GET  /index.php/login/v2/flow/{id}    login page with a "Grant access" button
//   POST /index.php/login/v2/flow/{id}    grant it (form field "user", default: first user)
//   POST /index.php/login/v2/poll         form "token=T": 404 until granted, then 200 once
//   GET  /ocs/v2.php/cloud/user           the authenticated user
//   GET  /ocs/v2.php/cloud/capabilities   core, plus spreed while Talk is on (also
//                                         without a login: the public ones)
//   GET  /ocs/v2.php/core/getapppassword  trade the login password for a new app password
//   DELETE /ocs/v2.php/core/apppassword   revoke the app password of the request
//   POST /ocs/v2.php/apps/spreed/api/v4/room and PUT .../room/{token}/password,
//        /description, /webinar/lobby, GET and DELETE .../room/{token}
//   GET  /index.php/call/{token}          a conversation's page; /call/{token}
//                                         too while URL rewriting works
//   GET  /status.php                      {"installed":true,"maintenance":...,"version":...}
//                                         without a login, in maintenance mode too
//   GET  /                                an HTML page listing the conversations
// ("/index.php" may be left out of the login paths.) OCS paths take HTTP Basic
// authentication with a user's app password or password; a wrong or missing
// one gives 401, a revoked app password 401 with OCS status 997
// "Unauthorised". Every OCS answer is in the OCS envelope. As on a real
// server: a conversation is seen only by the user who made it (404 for
// others), only public ones take a password (403), a description has at
// most 2000 characters from Talk 21 on and 500 before (400
// {"error":"description"}), revoking needs a session made with an app
// password (403), and so does the trade the other way round: with an app
// password it gives 403 ("You cannot request an new apppassword with an
// apppassword"). Talk 21 and later take the password in the creation
// request, Talk 22 also "description", "lobbyState" and "lobbyTimer" (a time
// in the past is taken); a refusal makes nothing: a weak password gives 400
// {"error":"password","message":...}, a description over the limit 400
// {"error":"description"}, a lobby state other than 0 or 1 400
// {"error":"lobby"}, a negative or unreadable lobby time 400
// {"error":"lobby-timer"}. With "force passwords" on, a public conversation
// without a password is refused with 400
// {"error":"password","message":"Password needs to be set"}.
class Nextcloud {
 public:
  Nextcloud();
  ~Nextcloud();
  Nextcloud(const Nextcloud&) = delete;
  Nextcloud& operator=(const Nextcloud&) = delete;

  // Adds or replaces a user. An empty id means the login name, an empty
  // display name means the id.
  void addUser(const std::string& login, const std::string& password,
               const std::string& displayName = "", const std::string& id = "");
  // Gives login one more app password and returns it; an empty appPassword
  // makes a random one. Returns "" and changes nothing for an unknown user.
  std::string addAppPassword(const std::string& login, const std::string& appPassword = "");
  // The app passwords of login that have not been revoked, oldest first.
  std::vector<std::string> appPasswords(const std::string& login) const;
  // Revokes every app password of login (empty: of every user), as an
  // administrator or the user can in the security settings: from then on
  // each OCS request with one gets 401 {"statuscode":997,"message":
  // "Unauthorised"}. The login password goes on working. Gives the number
  // revoked.
  std::size_t revokeAppPasswords(const std::string& login = "");

  // Browser login. grantLogin grants the pending flow with the poll token
  // token (empty: the most recently started pending flow) to the user login
  // (empty: the first user added); false when there is no such flow or user.
  bool grantLogin(const std::string& token = "", const std::string& login = "");
  // When set, every flow started from now on is granted at once to login.
  void setAutoGrant(const std::string& login);  // empty = off
  // Poll tokens of the flows that have not yet been collected, oldest first.
  std::vector<std::string> pendingLogins() const;

  // Conversations, in order of creation.
  std::vector<Room> rooms() const;
  std::optional<Room> room(const std::string& token) const;

  // Switches. Talk off: no "spreed" capability and 404 on every Talk path.
  void setTalk(bool on);
  // Passwords shorter than n code points are refused with 400 (default 10).
  void setMinPasswordLength(std::size_t n);
  // Every OCS request is answered with status (an OCS failure envelope)
  // before anything else happens; 0 = off.
  void forceStatus(int status, const std::string& message = "");
  // Every answer of the simulation waits this long first (cut short when the
  // server stops).
  void setDelay(std::chrono::milliseconds delay);
  // Talk's major version (default 22): 22 and later list
  // "conversation-creation-all" and "conversation-creation-password" and
  // take every setting with the creation; 21 the password alone; both report
  // spreed config "conversations" "description-length" 2000. Before 21 there
  // is neither, no limit is reported, a description takes 500 characters,
  // and a "password" in the creation request is ignored: the conversation
  // is made without one. Members a version does not know are ignored.
  void setTalkVersion(int major);
  // Talk limited to groups that the users are not in (default off): the
  // capabilities of a signed-in user lack "spreed" (the public ones keep
  // it), and every Talk request gets 403 with the OCS message "Can not use
  // Talk".
  void setTalkForbidden(bool on);
  // Talk's admin setting "force_passwords" (default off): public
  // conversations need a password, in the creation request.
  void setForcePasswords(bool on);
  // URL rewriting (default on): core "mod-rewrite-working" in the
  // capabilities, and whether /call/{token} answers (else 404).
  void setPrettyURLs(bool on);
  // Whether users may create conversations (default on): spreed's
  // "can-create"; off, a creation gets 403 {"error":"permissions"}.
  void setCanCreate(bool on);
  // Maintenance mode (default off): every request of the simulation, OCS or
  // not, is answered with 503 and "X-Nextcloud-Maintenance-Mode: 1" (an OCS
  // failure envelope on OCS paths, an HTML page elsewhere).
  void setMaintenance(bool on);

  // The address that the simulation writes into its answers (the login
  // page, the poll endpoint, the server of a granted login) and whose path
  // is its base path: "scheme://host[:port][/base]". A Server sets its own;
  // set it here for a simulation that is served without one, before the
  // first request.
  void setURL(const std::string& url);

  // Answers one request as the simulated server does (without the delay of
  // setDelay). Routes can call it to pass a request on.
  Reply serve(const Request& request);

 private:
  friend class Server;
  struct State;
  std::unique_ptr<State> state_;
};

// Which certificate an HTTPS server shows (see certs/README.md).
enum class Certificate {
  trusted,     // issued by the test authority (caFile()) for localhost, 127.0.0.1, ::1 and cloud.test
  expired,     // the same, but expired
  wrongName,   // issued by the test authority for elsewhere.test only
  selfSigned,  // the names of the trusted one, issued by no authority
};

struct Options {
  bool tls = false;           // HTTPS with the test certificate (see caFile())
  Certificate certificate = Certificate::trusted;
  std::string basePath;       // e.g. "/nextcloud"; empty for the root
  std::string host = "127.0.0.1";  // name in url(); "::1" listens on IPv6, anything else on 127.0.0.1
  int port = 0;               // 0 = a free port
};

// One fake Nextcloud listening on loopback until it is destroyed. Every
// connection is served on its own thread, with keep-alive.
class Server {
 public:
  explicit Server(Options options = {});
  // Stops listening, releases hanging and delayed answers, closes open
  // connections and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The base address with the base path, e.g. "http://127.0.0.1:34567" or
  // "https://127.0.0.1:34567/nextcloud"; no trailing "/".
  std::string url() const;
  int port() const;

  // Answers method (or "*" for any method) on path (below the host, base
  // path included, without query) with h instead of the simulation. A later
  // route for the same method and path replaces the earlier one.
  void route(const std::string& method, const std::string& path, Handler h);
  void route(const std::string& method, const std::string& path, Reply fixed);
  void unroute(const std::string& method, const std::string& path);

  // The requests received so far, in order of arrival.
  std::vector<Request> requests() const;
  void clearRequests();
  // Waits until at least n requests have arrived since the last
  // clearRequests(); false if timeout passed first.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Accepted TCP connections (each TLS connection is one handshake).
  std::size_t connections() const;

  Nextcloud& sim();

  // PEM files of the test certificate authority, and a server certificate
  // (by default the trusted one) and its key.
  static std::string caFile();
  static std::string certFile(Certificate which = Certificate::trusted);
  static std::string keyFile();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake
