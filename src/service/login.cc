// Connecting and disconnecting the account: the browser login with its
// polling task, the direct login with an app password, logout and the
// withdrawal of an app password.
#include <chrono>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "nextcloud/client.h"
#include "service/service.h"
#include "store/store.h"

namespace service {

using namespace std::chrono_literals;

namespace {

constexpr auto kRequestLimit = 45s;
constexpr auto kLoginLimit = 1200s;
constexpr auto kRevokeLimit = 15s;

}  // namespace

base::Result<Status> Service::startLogin(const base::Context& ctx, const std::string& server) {
  base::Result<std::string> normalized = nextcloud::NormalizeServer(server);
  if (!normalized.ok()) return rpc::newRPCError(-32602, text("server.invalid"));

  base::Result<nextcloud::LoginFlow> flow = [&] {
    auto [startCtx, cancel] = base::withTimeout(ctx, kRequestLimit);
    auto result = client_.StartLogin(startCtx, *normalized);
    cancel();
    return result;
  }();
  if (!flow.ok()) return userError(flow.error());

  // The login outlives the request that started it.
  auto [pollCtx, pollCancel] = base::withTimeout(base::Context::background(), kLoginLimit);
  auto login = std::make_shared<pendingLogin>(pendingLogin{flow->LoginURL, pollCancel});
  {
    std::lock_guard l(mu_);
    if (login_) login_->cancel();
    login_ = login;
    lastError_.clear();
  }

  if (base::Error err = openBrowser_(flow->LoginURL)) logf_("warn", "open browser: %v", {err});

  {
    std::lock_guard l(tasksMu_);
    ++tasks_;
  }
  try {
    std::thread([this, ctx = pollCtx, login, f = *flow] {
      pollLogin(ctx, login, f);
      // Last touch of the service: the destructor may run once this is seen.
      std::lock_guard l(tasksMu_);
      --tasks_;
      tasksDone_.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to poll with: the login cannot complete, so end it now.
    {
      std::lock_guard l(tasksMu_);
      --tasks_;
    }
    const base::Error err = base::newError(e.what());
    logf_("error", "login flow: %v", {err});
    finish(login, nullptr, userError(err).text());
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
      if (ctx.cause() == base::EndCause::deadline) finish(login, nullptr, text("login.expired"));
      return;
    }
    base::Result<store::Credentials> polled = [&] {
      auto [pollCtx, cancel] = base::withTimeout(ctx, kRequestLimit);
      auto result = client_.PollLogin(pollCtx, flow);
      cancel();
      return result;
    }();
    if (!polled.ok()) {
      const base::Error err = polled.error();
      if (base::isError(err, nextcloud::errLoginPending)) continue;
      if (ctx.done()) continue;  // the next wait ends the task
      if (isTemporary(err)) {
        logf_("warn", "login flow poll: %v", {err});
        continue;
      }
      logf_("error", "login flow: %v", {err});
      finish(login, nullptr, userError(err).text());
      return;
    }

    auto account = std::make_shared<store::Credentials>(std::move(*polled));
    base::Error err = [&] {
      auto [verifyCtx, cancel] = base::withTimeout(ctx, kRequestLimit);
      base::Error verifyErr = client_.Verify(verifyCtx, *account);
      cancel();
      return verifyErr;
    }();
    if (!err) err = store_.Save(*account);
    if (err) {
      logf_("error", "login flow: %v", {err});
      revoke(*account);
      finish(login, nullptr, userError(err).text());
      return;
    }
    logf_("info", "connected to %s as %s", {account->Server, account->LoginName});
    finish(login, std::move(account), "");
    return;
  }
}

void Service::finish(const std::shared_ptr<pendingLogin>& login, std::shared_ptr<const store::Credentials> creds,
                     const std::string& text) {
  {
    std::lock_guard l(mu_);
    // A cancelled or replaced login changes nothing.
    if (login_ != login) return;
    login_.reset();
    if (creds) creds_ = std::move(creds);
    lastError_ = text;
  }
  publish();
}

base::Result<Status> Service::loginWithPassword(const base::Context& ctx, const std::string& server,
                                                const std::string& user, const std::string& password) {
  base::Result<std::string> normalized = nextcloud::NormalizeServer(server);
  if (!normalized.ok()) return rpc::newRPCError(-32602, text("server.invalid"));
  const std::string_view name = base::trimSpace(user);
  const std::string_view secret = base::trimSpace(password);
  if (name.empty() || secret.empty()) return rpc::newRPCError(-32602, text("credentials.missing"));

  auto account = std::make_shared<store::Credentials>();
  account->Server = *normalized;
  account->LoginName = std::string(name);
  account->AppPassword = std::string(secret);
  account->FromLoginFlow = false;

  base::Error err = [&] {
    auto [verifyCtx, cancel] = base::withTimeout(ctx, kRequestLimit);
    base::Error verifyErr = client_.Verify(verifyCtx, *account);
    cancel();
    return verifyErr;
  }();
  if (err) return userError(err);
  if (base::Error saveErr = store_.Save(*account)) {
    logf_("error", "%v", {saveErr});
    return userError(saveErr);
  }
  {
    std::lock_guard l(mu_);
    if (login_) {
      login_->cancel();
      login_.reset();
    }
    creds_ = std::move(account);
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
    lastError_.clear();
  }
  if (old && old->FromLoginFlow) revoke(*old);
  publish();
  return status();
}

void Service::revoke(const store::Credentials& creds) {
  // Its own limit: neither the request's end nor shutdown stops it.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), kRevokeLimit);
  if (base::Error err = client_.ocs(ctx, creds, "DELETE", "/ocs/v2.php/core/apppassword", std::nullopt, nullptr)) {
    logf_("warn", "revoke app password on %s: %v", {creds.Server, err});
  }
  cancel();
}

}  // namespace service
