// Connecting and disconnecting the account: the browser login with its
// polling task, the direct login with a password, logout and the withdrawal
// of an app password.
#include <chrono>
#include <cstdint>

#include "base/text.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"
#include "service/service.h"
#include "store/store.h"

namespace service {

using namespace std::chrono_literals;

namespace {

constexpr auto kRequestLimit = 45s;
constexpr auto kLoginLimit = 1200s;
constexpr auto kRevokeLimit = 15s;
// The last poll of a cancelled browser login.
constexpr auto kLastPollLimit = 5s;

// Calls fn with a context limited to limit on parent and releases that
// context as soon as fn has returned; gives what fn gives.
template <class F>
auto callLimited(const base::Context& parent, base::Clock::duration limit, F fn) {
  auto [ctx, cancel] = base::withTimeout(parent, limit);
  base::Defer release(cancel);
  return fn(ctx);
}

// Whether err is the server's answer with this status, outside maintenance.
bool answered(const base::Error& err, std::int64_t status) {
  const auto* server = base::findError<nextcloud::ServerError>(err);
  return server != nullptr && server->Status == status && !base::isError(err, nextcloud::errMaintenance);
}

// The trade's refusal of a password that is an app password already: 403
// (Nextcloud: "You cannot request an new apppassword with an apppassword").
bool isAppPasswordAlready(const base::Error& err) { return answered(err, 403); }

// The first request to an address answered 404: perhaps no Nextcloud is
// there, but in a folder above it.
bool isNotFound(const base::Error& err) { return answered(err, 404); }

// How many addresses a search for the server's root asks at most.
constexpr std::size_t kMaxRootTries = 4;

}  // namespace

base::Result<std::string> Service::findServer(const base::Context& ctx, const std::string& server,
                                              const base::Error& notFound) {
  for (const std::string& candidate : nextcloud::ServerRootCandidates(server, kMaxRootTries)) {
    base::Result<bool> found = client_.IsNextcloud(ctx, candidate);
    if (!found.ok()) return found.error();
    if (!*found) continue;
    // A Nextcloud where the user said: the 404 was its own.
    if (candidate == server) return notFound;
    logf_("info", "Nextcloud found at %s for %s", {candidate, server});
    return candidate;
  }
  return base::newError(base::sprintf("%s (%s)", text("server.notfound"), server));
}

base::Error Service::loginError(const base::Error& err) {
  // The user name and password were refused: perhaps the account signs in
  // with a second factor or elsewhere, which the browser login handles.
  if (base::isError(err, nextcloud::errUnauthorized)) return base::newError(text("login.rejected"));
  return userError(err);
}

void Service::logRefusal(std::string_view what, const base::Error& err) {
  // The server led elsewhere than the user agreed to go, or the proxy's
  // tunnel carried something else: worth a line for whoever looks into it,
  // beside the text that the host shows.
  if (base::findError<nextcloud::RefusedAddressError>(err) != nullptr ||
      base::isError(err, nextcloud::errProxyTunnelBroken)) {
    logf_("error", "%s: %v", {what, err});
  }
}

base::Error Service::addressError(const base::Error& err) {
  // libcurl, which the rules parse with, could not be loaded: no server can
  // be reached, whatever the address. That is reported as the network
  // failure it is, and logged, since the user can do nothing about it.
  if (base::findError<nextcloud::NetworkError>(err) != nullptr) {
    logf_("error", "%v", {err});
    return userError(err);
  }
  return newRequestError(RequestError::Reason::invalidParams, text("server.invalid"));
}

base::Result<Status> Service::startLogin(const base::Context& ctx, const std::string& server) {
  base::Result<std::string> normalized = nextcloud::NormalizeServer(nextcloud::CutPageAddress(server));
  if (!normalized.ok()) return addressError(normalized.error());

  base::Result<nextcloud::LoginFlow> flow = callLimited(ctx, kRequestLimit, [&](const base::Context& c) {
    base::Result<nextcloud::LoginFlow> started = client_.StartLogin(c, *normalized);
    if (started.ok() || !isNotFound(started.error())) return started;
    base::Result<std::string> root = findServer(c, *normalized, started.error());
    if (!root.ok()) return base::Result<nextcloud::LoginFlow>(root.error());
    return client_.StartLogin(c, *root);
  });
  if (!flow.ok()) {
    logRefusal("login flow", flow.error());
    return userError(flow.error());
  }

  // The login outlives the request that started it, but not the service.
  auto [pollCtx, pollCancel] = base::withTimeout(tasks_.context(), kLoginLimit);
  auto login = std::make_shared<pendingLogin>(pendingLogin{flow->LoginURL, pollCancel});
  {
    std::lock_guard l(mu_);
    if (login_) login_->cancel();
    login_ = login;
    lastError_.clear();
  }

  if (base::Error err = openBrowser_(flow->LoginURL)) logf_("warn", "open browser: %v", {err});

  if (base::Error err = tasks_.go([this, ctx = pollCtx, login, f = *flow](const base::Context&) {
        pollLogin(ctx, login, f);
      })) {
    // No thread to poll with: the login cannot complete, so end it now.
    logf_("error", "login flow: %v", {err});
    finish(login, nullptr, nullptr, userError(err).text());
    pollCancel();
  }

  publish();
  return status();
}

void Service::pollLogin(base::Context ctx, std::shared_ptr<pendingLogin> login, nextcloud::LoginFlow flow) {
  base::Defer release([&] { login->cancel(); });
  base::Ticker ticker(pollInterval_);
  for (;;) {
    if (!ticker.wait(ctx)) {
      if (ctx.cause() == base::EndCause::deadline) {
        finish(login, nullptr, nullptr, text("login.expired"));
      } else {
        collectAbandoned(flow);
      }
      return;
    }
    base::Result<store::Credentials> polled =
        callLimited(ctx, kRequestLimit, [&](const base::Context& c) { return client_.PollLogin(c, flow); });
    if (!polled.ok()) {
      const base::Error err = polled.error();
      if (base::isError(err, nextcloud::errLoginPending)) continue;
      if (ctx.done()) continue;  // the next wait ends the task
      if (isTemporary(err)) {
        logf_("warn", "login flow poll: %v", {err});
        continue;
      }
      logf_("error", "login flow: %v", {err});
      finish(login, nullptr, nullptr, userError(err).text());
      return;
    }

    auto account = std::make_shared<store::Credentials>(std::move(*polled));
    auto caps = std::make_shared<nextcloud::Capabilities>();
    base::Error err = callLimited(ctx, kRequestLimit,
                                  [&](const base::Context& c) { return client_.Verify(c, *account, caps.get()); });
    if (!err) err = store_.Save(*account);
    if (err) {
      logf_("error", "login flow: %v", {err});
      revoke(*account);
      finish(login, nullptr, nullptr, userError(err).text());
      return;
    }
    logf_("info", "connected to %s as %s", {account->Server, account->LoginName});
    finish(login, std::move(account), std::move(caps), "");
    return;
  }
}

void Service::collectAbandoned(const nextcloud::LoginFlow& flow) {
  // The user may have granted access after the last poll: the server then
  // holds a new app password that it hands out once, at the next poll, and
  // that nobody would hold. One more poll fetches it, to withdraw it at
  // once. No state changes and nothing is published.
  base::Result<store::Credentials> polled = callLimited(
      tasks_.context(), kLastPollLimit, [&](const base::Context& c) { return client_.PollLogin(c, flow); });
  if (polled.ok()) revoke(*polled);
}

void Service::finish(const std::shared_ptr<pendingLogin>& login, std::shared_ptr<const store::Credentials> creds,
                     std::shared_ptr<const nextcloud::Capabilities> caps, const std::string& text) {
  {
    std::lock_guard l(mu_);
    // A cancelled or replaced login changes nothing.
    if (login_ != login) return;
    login_.reset();
    if (creds) {
      creds_ = std::move(creds);
      accountError_.clear();
      caps_ = std::move(caps);
    }
    lastError_ = text;
  }
  publish();
}

base::Result<Status> Service::loginWithPassword(const base::Context& ctx, const std::string& server,
                                                const std::string& user, const std::string& password) {
  base::Result<std::string> normalized = nextcloud::NormalizeServer(nextcloud::CutPageAddress(server));
  if (!normalized.ok()) return addressError(normalized.error());
  const std::string_view name = base::trimSpace(user);
  const std::string_view secret = base::trimSpace(password);
  if (name.empty() || secret.empty()) {
    return newRequestError(RequestError::Reason::invalidParams, text("credentials.missing"));
  }

  auto account = std::make_shared<store::Credentials>();
  account->Server = *normalized;
  account->LoginName = std::string(name);
  account->AppPassword = std::string(secret);
  account->FromLoginFlow = false;

  // The trade and the account check are one operation with one limit.
  auto [loginCtx, cancel] = base::withTimeout(ctx, kRequestLimit);
  base::Defer release(cancel);

  // The server takes the account's login password as well as an app
  // password. A login password is never kept: it is traded for an app
  // password of the plug-in's own, which logout withdraws. An app password
  // cannot be traded (403) and is kept as typed. Any other failure of the
  // trade ends the login: a wrong password (each further try counts against
  // the server's brute-force protection), a server in maintenance, or no
  // usable answer, after which nothing else goes out with what was typed.
  base::Result<std::string> traded = client_.GetAppPassword(loginCtx, *account);
  if (!traded.ok() && isNotFound(traded.error())) {
    // Every Nextcloud since 15 trades: a 404 is an address beside the
    // server's root, as pasted from the browser.
    base::Result<std::string> root = findServer(loginCtx, account->Server, traded.error());
    if (!root.ok()) {
      logRefusal("login", root.error());
      return loginError(root.error());
    }
    account->Server = *root;
    traded = client_.GetAppPassword(loginCtx, *account);
  }
  if (traded.ok()) {
    account->AppPassword = std::move(*traded);
    account->FromLoginFlow = true;
  } else if (!isAppPasswordAlready(traded.error())) {
    logRefusal("login", traded.error());
    return loginError(traded.error());
  }

  auto caps = std::make_shared<nextcloud::Capabilities>();
  base::Error err = client_.Verify(loginCtx, *account, caps.get());
  if (err) {
    logRefusal("login", err);
    if (account->FromLoginFlow) revoke(*account);
    return loginError(err);
  }
  if (base::Error saveErr = store_.Save(*account)) {
    logf_("error", "%v", {saveErr});
    if (account->FromLoginFlow) revoke(*account);
    return userError(saveErr);
  }
  {
    std::lock_guard l(mu_);
    if (login_) {
      login_->cancel();
      login_.reset();
    }
    creds_ = std::move(account);
    accountError_.clear();
    caps_ = std::move(caps);
    lastError_.clear();
  }
  publish();
  return status();
}

base::Result<Status> Service::logout(const base::Context&) {
  std::shared_ptr<const store::Credentials> old;
  {
    std::lock_guard l(mu_);
    old = creds_;
  }
  if (base::Error err = store_.Delete()) return userError(err);
  {
    std::lock_guard l(mu_);
    creds_.reset();
    accountError_.clear();
    caps_.reset();
    lastError_.clear();
  }
  if (old && old->FromLoginFlow) revoke(*old);
  publish();
  return status();
}

void Service::revoke(const store::Credentials& creds) {
  // Its own limit: neither the request's end nor shutdown stops it, only
  // the service's end.
  const base::Error err = callLimited(tasks_.context(), kRevokeLimit, [&](const base::Context& c) {
    return client_.ocs(c, creds, "DELETE", "/ocs/v2.php/core/apppassword", std::nullopt, nullptr);
  });
  if (err) logf_("warn", "revoke app password on %s: %v", {creds.Server, err});
}

}  // namespace service
