// "room.create": a Talk conversation for the connected account.
#include <chrono>

#include "base/text.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"
#include "service/service.h"

namespace service {

base::Result<RoomResult> Service::createRoom(const base::Context& ctx, const std::string& name,
                                             const std::string& description, const std::string& password,
                                             std::int64_t lobbyUntil) {
  std::shared_ptr<const store::Credentials> account;
  std::shared_ptr<const nextcloud::Capabilities> caps;
  {
    std::lock_guard l(mu_);
    account = creds_;
    caps = caps_;
  }
  if (!account) return base::newError(text("not.connected"));

  nextcloud::RoomSettings settings;
  for (std::string_view word : base::splitFields(name)) {
    if (!settings.Name.empty()) settings.Name += ' ';
    settings.Name += word;
  }
  if (settings.Name.empty()) settings.Name = text("room.defaultName");
  settings.Description = description;
  settings.Password = password;
  if (lobbyUntil >= 1) settings.Lobby = lobbyUntil;

  auto [roomCtx, cancel] = base::withTimeout(ctx, std::chrono::seconds(45));
  base::Defer release(cancel);
  // Known from the account check; after a restart asked for once, here.
  // Unknown capabilities give the forms that work on every server.
  if (!caps) caps = capabilities(roomCtx, account);
  base::Result<nextcloud::Room> room =
      client_.CreateRoom(roomCtx, *account, caps ? *caps : nextcloud::Capabilities{}, settings);
  noteAccountAnswer(account, room.ok() ? base::Error() : room.error());
  if (!room.ok()) {
    const base::Error err = room.error();
    logf_("error", "create conversation: %v", {err});
    // The server wanted the given password in the creation request, which
    // its capabilities didn't offer: Talk has changed since they were read.
    if (!password.empty() && base::isError(err, nextcloud::errPasswordRequired)) fetchCapabilities(roomCtx, account);
    return userError(err);
  }
  RoomResult result{room->URL, room->Token, {}};
  if (room->DescriptionErr) {
    logf_("warn", "conversation description: %v", {room->DescriptionErr});
    result.Warnings.push_back(text("warn.description"));
  }
  if (room->LobbyErr) {
    logf_("warn", "conversation lobby: %v", {room->LobbyErr});
    result.Warnings.push_back(text("warn.lobby"));
  }
  return result;
}

struct Service::capsRequest {
  std::shared_ptr<const store::Credentials> account;
  // Guarded by capsMu_.
  bool done = false;
  std::shared_ptr<const nextcloud::Capabilities> caps;  // null when the request failed
};

std::shared_ptr<const nextcloud::Capabilities> Service::capabilities(
    const base::Context& ctx, const std::shared_ptr<const store::Credentials>& account) {
  std::shared_ptr<capsRequest> request;
  bool asks = false;
  {
    std::lock_guard l(capsMu_);
    if (capsRequest_ && capsRequest_->account == account) {
      request = capsRequest_;
    } else {
      // A request that ended after the caller looked has left its answer.
      {
        std::lock_guard m(mu_);
        if (creds_ == account && caps_) return caps_;
      }
      request = std::make_shared<capsRequest>();
      request->account = account;
      capsRequest_ = request;
      asks = true;
    }
  }
  if (asks) {
    std::shared_ptr<const nextcloud::Capabilities> caps = fetchCapabilities(ctx, account);
    {
      std::lock_guard l(capsMu_);
      request->done = true;
      request->caps = caps;
      // A failure is not kept: the next creation asks again.
      if (capsRequest_ == request) capsRequest_.reset();
    }
    capsReady_.notify_all();
    return caps;
  }
  base::Subscription wake = ctx.onEnd([this] {
    std::lock_guard l(capsMu_);
    capsReady_.notify_all();
  });
  std::unique_lock l(capsMu_);
  capsReady_.wait(l, [&] { return request->done || ctx.done(); });
  return request->caps;
}

std::shared_ptr<const nextcloud::Capabilities> Service::fetchCapabilities(
    const base::Context& ctx, const std::shared_ptr<const store::Credentials>& account) {
  base::Result<nextcloud::Capabilities> fetched = client_.GetCapabilities(ctx, *account);
  noteAccountAnswer(account, fetched.ok() ? base::Error() : fetched.error());
  if (!fetched.ok()) {
    logf_("warn", "server capabilities: %v", {fetched.error()});
    std::lock_guard l(mu_);
    if (creds_ == account) caps_.reset();  // asked for again next time
    return nullptr;
  }
  auto caps = std::make_shared<const nextcloud::Capabilities>(std::move(*fetched));
  std::lock_guard l(mu_);
  // Only for the account they were asked for; a new login brings its own.
  if (creds_ == account) caps_ = caps;
  return caps;
}

void Service::noteAccountAnswer(const std::shared_ptr<const store::Credentials>& account, const base::Error& err) {
  // Only a refusal of the app password counts, and only an answer clears
  // it: a request that brought none says nothing about the account.
  const bool refused = base::isError(err, nextcloud::errUnauthorized);
  if (err && !refused) return;
  const std::string refusal = refused ? text("unauthorized") : std::string();
  {
    std::lock_guard l(mu_);
    // A sign-out or a new login has made this answer old news.
    if (creds_ != account) return;
    if (refused == !accountError_.empty()) return;  // already so: no second event
    accountError_ = refusal;
  }
  publish();
}

}  // namespace service
