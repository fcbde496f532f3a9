// The Nextcloud client: server address rules, OCS calls over the network
// layer's transport, the browser login (Login Flow v2), the trade of a login
// password for an app password, the account check, the server's
// capabilities and conversation creation. One Client serves the whole
// process; every operation is safe to call from many threads at once and
// keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "nextcloud/errors.h"
#include "net/proxy.h"
#include "net/transport.h"
#include "store/credentials.h"

namespace nextcloud {

// Normalises a server address to "scheme://host[:port][/base]" or fails with
// a plain error ("empty server address", "invalid server address %q",
// "server address %q must use https"). When libcurl, which parses the
// address, cannot be loaded, the error is a NetworkError "check server
// address: %v" that wraps the load failure: no fault of the address.
base::Result<std::string> NormalizeServer(std::string_view address);

// NormalizeServer for an address read back from storage, with the same
// result and errors. The plain normal forms that most servers have
// ("https://cloud.example.com", "https://cloud.example.com:8443/nextcloud",
// "http://localhost:8080") are given back as they stand without loading
// libcurl, so that a plug-in with a saved account starts as quickly and as
// small as one without.
base::Result<std::string> NormalizeSavedServer(std::string_view address);

// An address as people paste it from the browser's address bar, where a
// Nextcloud page shows ".../index.php/apps/spreed/", ".../apps/files/?dir=/"
// or ".../call/TOKEN": cut in front of the first "/index.php", "/apps/",
// "/call/", "/login", "/s/" or "/f/" of its path ("/index.php" and "/login"
// as whole segments), with what follows, query and fragment included. Any
// other text comes back as it is.
std::string CutPageAddress(std::string_view typed);

// The addresses that may be the root of the Nextcloud that the address in
// normal form points into: that address, then each folder above it, up to
// the host; at most max of them.
std::vector<std::string> ServerRootCandidates(const std::string& server, std::size_t max);

struct Response {
  std::int64_t Status = 0;
  std::string Body;  // at most 4 MiB; longer bodies are cut
  // A 503 whose "X-Nextcloud-Maintenance-Mode" header is there and not "0".
  bool Maintenance = false;
};

// The error for an answer that cannot be used: a ServerError with the
// answer's status, message and reason, behind "%w: %w" with errMaintenance
// when the answer says that the server is in maintenance mode.
base::Error answerError(const Response& resp, std::string message, std::string reason = "");

struct LoginFlow {
  std::string LoginURL;
  std::string PollEndpoint;
  std::string PollToken;
  // The server the flow was started on (normal form), against which the
  // addresses that the flow names are judged; empty: the poll endpoint's.
  std::string Server;
};

struct RoomSettings {
  std::string Name;
  std::string Description;
  std::string Password;
  std::optional<std::int64_t> Lobby;  // seconds since the Unix epoch; unset: no lobby
};

struct Room {
  std::string Token;
  std::string URL;
  base::Error DescriptionErr;
  base::Error LobbyErr;
};

// What a server's capabilities tell about it, as far as the plug-in needs
// it to choose the form of a request or of a link. A default record stands
// for capabilities that are not known: short links off, the creation
// request with name and type alone, descriptions of up to 2000 characters.
// Settings that allow or refuse something (such as Talk's "force
// passwords") are not among them: an administrator may change them at any
// time, and only the server's answer tells what holds now.
struct Capabilities {
  bool Talk = false;              // a member "spreed" is there
  bool PrettyURLs = false;        // core "mod-rewrite-working" is true: /call/TOKEN works
  bool PasswordOnCreate = false;  // spreed "features" lists "conversation-creation-password" (Talk 21)
  // spreed "features" lists "conversation-creation-all" (Talk 21.1 and
  // later): password, description and lobby go with the creation request.
  bool CreateWithAll = false;
  // spreed "config" "conversations" "description-length" when it is a
  // positive whole number (Talk 21 and later); 0: not reported.
  std::int64_t DescriptionLength = 0;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Decodes the "data" of an OCS answer into a caller's record.
using DataReader = std::function<base::Error(const base::json::Value& data)>;

struct ClientOptions {
  std::string UserAgent;
  std::chrono::milliseconds Timeout{30000};  // per exchange, redirects and body included
  std::string ExtraCAFile;                   // tests only: a CA bundle to trust instead of the system's
  // Asked for the proxy of every request and of every redirect target;
  // unset: the platform's (platformProxies, with Log).
  std::shared_ptr<net::ProxyResolver> Proxies;
  // Where the client's warnings go (a failed automatic proxy look-up); may
  // be unset.
  net::LogFunc Log;
  // Carries every exchange; unset: the libcurl transport with the options
  // above, which then serve nothing else.
  std::shared_ptr<net::Transport> Transport;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& UserAgent() const;

  // One HTTP exchange (Go's "do") through the transport, with Accept and
  // OCS-APIRequest, Content-Type when contentType is not empty, and Basic
  // auth when creds is given (to the URL's server only). The errors of the
  // transport's exchange unchanged.
  base::Result<Response> exchange(const base::Context& ctx, std::string_view method, const std::string& url,
                                  const store::Credentials* creds, const std::optional<std::string>& body,
                                  std::string_view contentType) const;

  // One OCS call to creds.Server + path. jsonBody is sent with content type
  // application/json; readData, when set, gets the answer's "data".
  // Errors: errUnauthorized (401), ServerError, "decode %s: %w", and the
  // errors of exchange unchanged.
  base::Error ocs(const base::Context& ctx, const store::Credentials& creds, std::string_view method,
                  std::string_view path, const std::optional<std::string>& jsonBody,
                  const DataReader& readData) const;

  // Starts a browser login on server (normal form). The login page and the
  // poll endpoint must pass the address rules ("login flow: %w" with their
  // error) and lead where server may send the plug-in (net::leadRefusal):
  // else "login flow: %w" around a RefusedAddressError. A status other than
  // 200 is a ServerError, as is an answer without the three members.
  base::Result<LoginFlow> StartLogin(const base::Context& ctx, std::string_view server) const;
  // errLoginPending while the user has not granted access yet. The server
  // of a granted login is judged as StartLogin judges the login page,
  // against flow.Server.
  base::Result<store::Credentials> PollLogin(const base::Context& ctx, const LoginFlow& flow) const;
  // Trades the password in creds (the account's login password) for a new
  // app password, which it returns; the server lists it under the user's
  // devices. The errors of ocs unchanged: errUnauthorized for a wrong
  // password, a ServerError 403 when the password is an app password
  // already, 404 where the server is too old to trade. An answer without an
  // app password is a ServerError with its status.
  base::Result<std::string> GetAppPassword(const base::Context& ctx, const store::Credentials& creds) const;
  // Checks the account and that Talk is there; fills UserID and DisplayName,
  // and *caps when given, on success only. Where the account's capabilities
  // lack Talk, the server's public ones (asked for without credentials)
  // tell whether Talk is there but not for this account
  // (errTalkForbidden) or not there at all (errTalkNotAvailable, also when
  // that second request fails).
  base::Error Verify(const base::Context& ctx, store::Credentials& creds, Capabilities* caps = nullptr) const;
  // The server's capabilities; the errors of ocs unchanged. A server
  // without Talk is no error here (Talk false).
  base::Result<Capabilities> GetCapabilities(const base::Context& ctx, const store::Credentials& creds) const;
  // The capabilities that server (normal form) shows anyone, asked for
  // without credentials; the errors of ocs unchanged.
  base::Result<Capabilities> GetPublicCapabilities(const base::Context& ctx, const std::string& server) const;
  // Whether a Nextcloud is installed at root (normal form): its status.php
  // answers 200 with JSON holding "installed": true. Any other answer is
  // false; the errors of exchange unchanged.
  base::Result<bool> IsNextcloud(const base::Context& ctx, const std::string& root) const;
  // Creates a public conversation with its settings. caps decide the form
  // of the requests and of the link:
  //  - CreateWithAll: one request with name, type, password, description
  //    and lobby. A refusal that names the description ("description") or
  //    the lobby ("lobby", "lobby-timer") is kept in DescriptionErr or
  //    LobbyErr, and the creation is sent again without that setting, once
  //    per setting.
  //  - else PasswordOnCreate: the password with the creation, description
  //    and lobby in a request each afterwards;
  //  - else the password in a request of its own after the creation, with
  //    the conversation deleted again when it is refused.
  // A refused description or lobby leaves the conversation and fills
  // DescriptionErr or LobbyErr. The description, without blanks around it,
  // is cut to the server's DescriptionLength, else to 500 code points where
  // Talk reports no limit (Talk 20 and older), else (capabilities not
  // known) to 2000. Errors: errPasswordRejected wrapped around the server's
  // refusal of the password (and the failed clean-up's error, if any);
  // errPasswordRequired wrapped around it when a creation without a
  // password (or with one that the request could not carry) is refused for
  // want of one; errTalkNotAvailable for a 404; the errors of ocs.
  base::Result<Room> CreateRoom(const base::Context& ctx, const store::Credentials& creds, const Capabilities& caps,
                                const RoomSettings& settings) const;

 private:
  // ocs to server + path, signed in with creds when given.
  base::Error ocsAt(const base::Context& ctx, const std::string& server, const store::Credentials* creds,
                    std::string_view method, std::string_view path, const std::optional<std::string>& jsonBody,
                    const DataReader& readData) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nextcloud
