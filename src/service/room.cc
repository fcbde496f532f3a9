// "room.create": a Talk conversation for the connected account.
#include <chrono>

#include "base/text.h"
#include "nextcloud/client.h"
#include "service/service.h"

namespace service {

base::Result<RoomResult> Service::createRoom(const base::Context& ctx, const std::string& name,
                                             const std::string& description, const std::string& password,
                                             std::int64_t lobbyUntil) {
  std::shared_ptr<const store::Credentials> account;
  {
    std::lock_guard l(mu_);
    account = creds_;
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
  base::Result<nextcloud::Room> room = client_.CreateRoom(roomCtx, *account, settings);
  if (!room.ok()) {
    logf_("error", "create conversation: %v", {room.error()});
    return userError(room.error());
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

}  // namespace service
