/*
 * Turns method calls with JSON parameters into work on the account and gives the outcome back as
 * JSON or as an error. Handle decodes the parameters into a small struct, calls the matching
 * operation and encodes what it returns. The account, the pending browser login and the last
 * errors are shared with the polling task under mu_; status copies them into one snapshot, which
 * publish emits as an event. Load takes the saved account into use, and Close ends a pending
 * login.
 */
#include "service/service.h"

#include <utility>

#include "nextcloud/client.h"
#include "store/store.h"

namespace service {
namespace {

struct configureParams {
  std::string Language;
};
base::Error readJson(const base::json::Value& v, configureParams& p, std::string_view) {
  return base::json::readObject(v, "configureParams", {base::json::field("language", p.Language)});
}

struct loginStartParams {
  std::string Server;
};
base::Error readJson(const base::json::Value& v, loginStartParams& p, std::string_view) {
  return base::json::readObject(v, "loginStartParams", {base::json::field("server", p.Server)});
}

struct loginPasswordParams {
  std::string Server;
  std::string User;
  std::string Password;
};
base::Error readJson(const base::json::Value& v, loginPasswordParams& p, std::string_view) {
  return base::json::readObject(v, "loginPasswordParams",
                                {base::json::field("server", p.Server), base::json::field("user", p.User),
                                 base::json::field("password", p.Password)});
}

struct roomCreateParams {
  std::string Name;
  std::string Description;
  std::string Password;
  // Stays 0 when the caller gives no time; createRoom sets a lobby only from 1 upwards.
  std::int64_t LobbyUntil = 0;
};
base::Error readJson(const base::json::Value& v, roomCreateParams& p, std::string_view) {
  return base::json::readObject(v, "roomCreateParams",
                                {base::json::field("name", p.Name), base::json::field("description", p.Description),
                                 base::json::field("password", p.Password),
                                 base::json::field("lobbyUntil", p.LobbyUntil)});
}

template <class T>
Answer encoded(const T& value) {
  return base::json::RawValue{base::json::encode(value)};
}

// A failed result passes its error on unencoded, so that an Answer holds either JSON or the error
// itself.
template <class T>
Answer encoded(const base::Result<T>& result) {
  if (!result.ok()) return result.error();
  return encoded(*result);
}

}  // namespace

base::Error newRequestError(RequestError::Reason why, std::string message) {
  return base::makeError<RequestError>(why, std::move(message));
}

// Empty texts are left out, while "connected" is written in every case: with no account, login or
// error the result is {"connected":false}.
void writeJson(base::json::Writer& w, const Status& s) {
  w.beginObject();
  w.key("connected").boolean(s.Connected);
  if (!s.Server.empty()) w.key("server").string(s.Server);
  if (!s.User.empty()) w.key("user").string(s.User);
  if (!s.DisplayName.empty()) w.key("displayName").string(s.DisplayName);
  if (!s.LoginURL.empty()) w.key("loginUrl").string(s.LoginURL);
  if (!s.Error.empty()) w.key("error").string(s.Error);
  w.endObject();
}

void writeJson(base::json::Writer& w, const RoomResult& r) {
  w.beginObject();
  w.key("url").string(r.URL);
  w.key("token").string(r.Token);
  // Warnings mean that the conversation exists but its description or lobby could not be set, so
  // they accompany the address instead of replacing it.
  if (!r.Warnings.empty()) {
    w.key("warnings");
    writeJson(w, r.Warnings);
  }
  w.endObject();
}

Service::Service(nextcloud::Client& client, store::Store& store, EmitFunc emit, LogFunc logf,
                 OpenBrowserFunc openBrowser, std::chrono::milliseconds pollInterval)
    : client_(client),
      store_(store),
      emit_(std::move(emit)),
      logf_(std::move(logf)),
      openBrowser_(std::move(openBrowser)),
      pollInterval_(pollInterval) {}

// The order matters: Close cancels a pending login so that its polling task wakes, and join comes
// last because the tasks use this object's members until they return.
Service::~Service() {
  Close();
  tasks_.stop();
  tasks_.join();
}

Answer Service::Handle(const base::Context& ctx, const std::string& method, const std::string& params) {
  if (method == "initialize") return base::json::RawValue{"{}"};
  if (method == "status") return encoded(status());
  if (method == "configure") {
    configureParams p;
    if (base::Error err = decode(params, p)) return err;
    std::lock_guard l(mu_);
    lang_ = p.Language;
    return base::json::RawValue{"true"};
  }
  if (method == "login.start") {
    loginStartParams p;
    if (base::Error err = decode(params, p)) return err;
    return encoded(startLogin(ctx, p.Server));
  }
  if (method == "login.password") {
    loginPasswordParams p;
    if (base::Error err = decode(params, p)) return err;
    return encoded(loginWithPassword(ctx, p.Server, p.User, p.Password));
  }
  if (method == "login.cancel") {
    // Close emits nothing, and the cancelled task's finish returns early because login_ is no
    // longer its own, so the event has to be published here.
    Close();
    publish();
    return encoded(status());
  }
  if (method == "logout") return encoded(logout(ctx));
  if (method == "room.create") {
    roomCreateParams p;
    if (base::Error err = decode(params, p)) return err;
    return encoded(createRoom(ctx, p.Name, p.Description, p.Password, p.LobbyUntil));
  }
  if (method == "shutdown") {
    Close();
    return base::json::RawValue{"true"};
  }
  return newRequestError(RequestError::Reason::unknownMethod, "unknown method " + method);
}

// Takes mu_ itself, so callers release it first, as finish does before publish. The copy can then
// be encoded without the lock.
Status Service::status() {
  std::lock_guard l(mu_);
  Status s;
  // A failed browser login is the newer news than a refused account.
  s.Error = lastError_.empty() ? accountError_ : lastError_;
  if (creds_) {
    s.Connected = true;
    s.Server = creds_->Server;
    s.User = creds_->LoginName;
    s.DisplayName = creds_->DisplayName;
  }
  // Independent of creds_: an account stays connected while a new browser login is pending, and
  // both then appear.
  if (login_) s.LoginURL = login_->url;
  return s;
}

void Service::publish() {
  const Status s = status();
  emit_("status", base::json::RawValue{base::json::encode(s)});
}

base::Error Service::Load() {
  base::Result<std::optional<store::Credentials>> saved = store_.Load();
  if (!saved.ok()) return saved.error();
  // Any program of the user can write the file. An address that the rules
  // refuse (plain http to another host, say) would take the app password
  // there, so such a file counts as damaged. An accepted one is used in its
  // normal form, as every address that the plug-in saves itself is.
  if (*saved) {
    base::Result<std::string> server = nextcloud::NormalizeSavedServer((*saved)->Server);
    if (!server.ok()) return base::errorf("decode credentials: %w", server.error());
    (*saved)->Server = std::move(*server);
  }
  std::shared_ptr<const store::Credentials> account;
  // Requests compare this pointer, not the contents, with creds_, so an answer for an account
  // object replaced here no longer changes the state.
  if (*saved) account = std::make_shared<const store::Credentials>(std::move(**saved));
  std::lock_guard l(mu_);
  creds_ = std::move(account);
  // With no capabilities held, the next createRoom asks the server for them.
  caps_.reset();
  return base::Error();
}

// Cancelling wakes the polling task, which polls once more to withdraw a password granted late.
// Clearing login_ under the same lock keeps that task from changing the state. Without a pending
// login nothing happens, so a second call, such as the destructor's after "shutdown", does no
// harm.
void Service::Close() {
  std::lock_guard l(mu_);
  if (login_) {
    login_->cancel();
    login_.reset();
  }
}

// After Close a cancelled login may still need up to about 20 s: 5 s for the last poll, then 15 s
// to withdraw the password.
bool Service::WaitForCleanups(std::chrono::milliseconds limit) { return tasks_.waitFor(limit); }

}  // namespace service
