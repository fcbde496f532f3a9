// The plug-in's central object: the connection state (language, connected
// account, pending browser login, last login error), the host's methods
// through Handle, and "status" events. One mutex (mu_) guards the state; it
// is never held during a network request, a file access, a log or emit call,
// or the opening of the browser. Handle may run on many threads at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/tasks.h"
#include "store/credentials.h"

namespace nextcloud {
class Client;
struct Capabilities;
struct LoginFlow;
}  // namespace nextcloud
namespace store {
class Store;
}

namespace service {

// The connection state as the host sees it; empty members are left out
// except "connected".
struct Status {
  bool Connected = false;
  std::string Server;
  std::string User;
  std::string DisplayName;
  std::string LoginURL;
  std::string Error;
  friend bool operator==(const Status&, const Status&) = default;
};
void writeJson(base::json::Writer& w, const Status& s);

// The result of "room.create"; "warnings" is left out when empty.
struct RoomResult {
  std::string URL;
  std::string Token;
  std::vector<std::string> Warnings;
};
void writeJson(base::json::Writer& w, const RoomResult& r);

// A request refused as asked, before anything was done: its method is not
// known, or its parameters cannot be used (not readable as the method's
// record, an invalid server address, a missing user name or password). The
// host link answers it with the code for its reason. Its text is the
// message alone.
class RequestError : public base::ErrorNode {
 public:
  enum class Reason { unknownMethod, invalidParams };
  RequestError(Reason why, std::string message) : Why(why), Message(std::move(message)) {}
  std::string text() const override { return Message; }

  Reason Why;
  std::string Message;
};
base::Error newRequestError(RequestError::Reason why, std::string message);

// What Handle gives: the result as JSON text, or an error.
using Answer = base::Result<base::json::RawValue>;

using EmitFunc = std::function<void(std::string_view event, const base::json::RawValue& data)>;
using LogFunc = std::function<void(std::string_view level, std::string_view format, const base::FormatArgs& args)>;
using OpenBrowserFunc = std::function<base::Error(std::string_view address)>;

// Decodes "params" (empty or null: nothing to do) into a record with a
// readJson overload; a failure is a RequestError (invalidParams) "invalid
// parameters: %v".
template <class T>
base::Error decode(const std::string& params, T& record) {
  if (params.empty() || params == "null") return base::Error();
  if (base::Error err = base::json::decode(params, record)) {
    return newRequestError(RequestError::Reason::invalidParams, base::sprintf("invalid parameters: %v", err));
  }
  return base::Error();
}

// The user texts: one table per language ("de" and "en"), each with the
// same keys, made at compile time and never changed.
struct UserText {
  std::string_view key;
  std::string_view text;
};
struct TextTable {
  std::string_view language;
  std::span<const UserText> texts;
};
std::span<const TextTable> textTables();

// True when a later try of the same request may succeed: a network error of
// any kind (the time-limit error included), or a ServerError of status 500+.
bool isTemporary(const base::Error& err);

struct pendingLogin {
  std::string url;
  base::CancelFunc cancel;
};

class Service {
 public:
  Service(nextcloud::Client& client, store::Store& store, EmitFunc emit, LogFunc logf, OpenBrowserFunc openBrowser,
          std::chrono::milliseconds pollInterval);
  // Cancels a pending login, then stops the background tasks (a last poll
  // or a withdrawal still under way ends at once) and joins them.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The message channel's handler. A method it does not know is a
  // RequestError (unknownMethod) "unknown method " followed by the name.
  Answer Handle(const base::Context& ctx, const std::string& method, const std::string& params);
  // Reads the saved account, its server address in normal form: the store's
  // error unchanged, or "decode credentials: %w" when the rules refuse the
  // saved server address.
  base::Error Load();
  // Ends a pending browser login without a status event.
  void Close();
  // Waits, at most limit, until the tasks of ended browser logins have
  // finished, among them the last poll after a cancellation and the
  // withdrawal of what it found; true when none is left. The process's end
  // calls it after Close.
  bool WaitForCleanups(std::chrono::milliseconds limit);

  Status status();
  void publish();

  // The text for key in the current language ("de" or "en").
  std::string text(std::string_view key);
  // Maps an error to what a person reads (plain error), or passes it on.
  base::Error userError(const base::Error& err);

 private:
  // The answer to an address that NormalizeServer did not take.
  base::Error addressError(const base::Error& err);
  // Logs "what: err" when err holds a refused address or a proxy tunnel
  // that carried no server answer, which a request's answer alone would
  // leave unexplained in the log.
  void logRefusal(std::string_view what, const base::Error& err);
  // The root of the Nextcloud that server (normal form) points into, after
  // its first request answered notFound (a 404): server itself or a folder
  // above it whose status.php says a Nextcloud is installed (at most four
  // asked). Errors: notFound when server itself is one, a plain
  // "server.notfound" text with the address when none is, and the
  // exchange's errors.
  base::Result<std::string> findServer(const base::Context& ctx, const std::string& server,
                                       const base::Error& notFound);
  // userError for a login with a password: a refusal of the user name and
  // password says what works instead.
  base::Error loginError(const base::Error& err);
  base::Result<Status> startLogin(const base::Context& ctx, const std::string& server);
  void pollLogin(base::Context ctx, std::shared_ptr<pendingLogin> login, nextcloud::LoginFlow flow);
  void collectAbandoned(const nextcloud::LoginFlow& flow);
  void finish(const std::shared_ptr<pendingLogin>& login, std::shared_ptr<const store::Credentials> creds,
              std::shared_ptr<const nextcloud::Capabilities> caps, const std::string& text);
  base::Result<Status> loginWithPassword(const base::Context& ctx, const std::string& server,
                                         const std::string& user, const std::string& password);
  base::Result<Status> logout(const base::Context& ctx);
  void revoke(const store::Credentials& creds);
  base::Result<RoomResult> createRoom(const base::Context& ctx, const std::string& name,
                                      const std::string& description, const std::string& password,
                                      std::int64_t lobbyUntil);
  // Keeps the status in step with what the server answered a request made
  // with account's app password: a 401 (err holds errUnauthorized) sets the
  // status's error, a success (no err) clears it; each change is published
  // once. Other failures, and an account that is no longer the connected
  // one, change nothing.
  void noteAccountAnswer(const std::shared_ptr<const store::Credentials>& account, const base::Error& err);
  // The capabilities of account's server for a creation: the known ones, or
  // the answer of one request. While that request is under way, other
  // creations for the same account wait for its answer (or for their own
  // context's end) instead of asking again. Null when it failed.
  std::shared_ptr<const nextcloud::Capabilities> capabilities(
      const base::Context& ctx, const std::shared_ptr<const store::Credentials>& account);
  // Asks the server; keeps the answer while account is still the connected
  // one. Null when the request failed (logged as a warning).
  std::shared_ptr<const nextcloud::Capabilities> fetchCapabilities(
      const base::Context& ctx, const std::shared_ptr<const store::Credentials>& account);

  // Constant after construction.
  nextcloud::Client& client_;
  store::Store& store_;
  const EmitFunc emit_;
  const LogFunc logf_;
  const OpenBrowserFunc openBrowser_;
  const std::chrono::milliseconds pollInterval_;

  // Guarded by mu_.
  std::mutex mu_;
  std::string lang_;
  std::shared_ptr<const store::Credentials> creds_;
  // The capabilities of creds_'s server, set and cleared together with
  // creds_; null while not known (after a restart, until the first creation).
  std::shared_ptr<const nextcloud::Capabilities> caps_;
  std::shared_ptr<pendingLogin> login_;
  std::string lastError_;
  // The "unauthorized" text while the server refuses the connected
  // account's app password (revoked, or the user disabled); empty
  // otherwise. Cleared with creds_.
  std::string accountError_;

  // The capabilities request under way, if any. Lock order: capsMu_ before
  // mu_. Context callbacks take capsMu_ alone, since contexts are cancelled
  // under mu_.
  struct capsRequest;
  std::mutex capsMu_;
  std::condition_variable capsReady_;
  std::shared_ptr<capsRequest> capsRequest_;  // guarded by capsMu_

  // The polling tasks of browser logins. Its context is the parent of the
  // clean-up that outlives a cancelled login or its request (the last poll,
  // the withdrawal of an app password): only the service's end stops that.
  base::TaskGroup tasks_;
};

}  // namespace service
