// Creation of a public Talk conversation and its optional settings.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "net/url.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"

namespace nextcloud {

namespace {

constexpr std::string_view kRoomPath = "/ocs/v2.php/apps/spreed/api/v4/room";
constexpr std::int64_t kPublicRoomType = 3;
constexpr std::int64_t kLobbyOn = 1;
constexpr std::size_t kMaxNameRunes = 255;
constexpr std::size_t kMaxDescriptionRunes = 2000;
// The clean-up of a refused password gets its own time, also when the
// caller's context has already ended.
constexpr auto kCleanupTimeout = std::chrono::seconds(15);

// Request bodies are key-value tables, so their keys come out sorted.
std::string body(const nlohmann::json& table) { return base::json::encode(table); }

}  // namespace

base::Result<Room> Client::CreateRoom(const base::Context& ctx, const store::Credentials& creds,
                                      const Capabilities& caps, const RoomSettings& settings) const {
  const std::string name = base::truncateRunes(settings.Name, kMaxNameRunes);
  const bool hasPassword = !settings.Password.empty();
  // Talk 21 and later take the password with the creation, so the
  // conversation never exists without it; older versions would ignore it.
  const bool passwordOnCreate = hasPassword && caps.PasswordOnCreate;

  nlohmann::json create = {{"roomName", name}, {"roomType", kPublicRoomType}};
  if (passwordOnCreate) create["password"] = settings.Password;
  std::string token;
  base::Error err = ocs(ctx, creds, "POST", kRoomPath, body(create), [&token](const base::json::Value& data) {
    return base::json::readObject(data, "room", {base::json::field("token", token)});
  });
  if (err) {
    const ServerError* se = base::findError<ServerError>(err);
    // Without Talk the room endpoint doesn't exist.
    if (se != nullptr && se->Status == 404) return errTalkNotAvailable;
    // Talk names a password that it refuses, or misses, as the cause.
    if (se != nullptr && se->Status == 400 && se->Reason == "password") {
      if (passwordOnCreate) return base::errorf("%w: %w", errPasswordRejected, err);
      return base::errorf("%w: %w", errPasswordRequired, err);
    }
    return err;
  }
  if (token.empty()) return newServerError(200, "no conversation token in response");

  const std::string escaped = net::percentEncode(token, net::keep::segment);
  const std::string roomPath = std::string(kRoomPath) + "/" + escaped;
  Room room;
  room.Token = token;
  // Without URL rewriting only the long form of the link works; it works on
  // every server.
  room.URL = creds.Server + (caps.PrettyURLs ? "/call/" : "/index.php/call/") + escaped;

  if (hasPassword && !passwordOnCreate) {
    base::Error pwErr = ocs(ctx, creds, "PUT", roomPath + "/password", body({{"password", settings.Password}}), nullptr);
    if (pwErr) {
      // A conversation without its password would be open to anyone with the
      // link, so it goes away again, also when the request has been
      // cancelled or has run out of time.
      auto [cleanupCtx, cancel] = base::withTimeout(base::detached(ctx), kCleanupTimeout);
      base::Defer release(cancel);
      base::Error delErr = ocs(cleanupCtx, creds, "DELETE", roomPath, std::nullopt, nullptr);
      if (delErr) return base::errorf("%w: %w (%w)", errPasswordRejected, pwErr, delErr);
      return base::errorf("%w: %w", errPasswordRejected, pwErr);
    }
  }

  const std::string_view description = base::trimSpace(settings.Description);
  if (!description.empty()) {
    room.DescriptionErr = ocs(ctx, creds, "PUT", roomPath + "/description",
                              body({{"description", base::truncateRunes(description, kMaxDescriptionRunes)}}), nullptr);
  }

  if (settings.Lobby.has_value()) {
    room.LobbyErr = ocs(ctx, creds, "PUT", roomPath + "/webinar/lobby",
                        body({{"state", kLobbyOn}, {"timer", *settings.Lobby}}), nullptr);
  }
  return room;
}

}  // namespace nextcloud
