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
// The description's limit where the server reports none: Talk 20 and
// older take 500 characters; where the capabilities are not known, the
// limit of later versions.
constexpr std::size_t kTalk20DescriptionRunes = 500;
constexpr std::size_t kUnknownDescriptionRunes = 2000;
// The clean-up of a refused password gets its own time, also when the
// caller's context has already ended.
constexpr auto kCleanupTimeout = std::chrono::seconds(15);

// Request bodies are key-value tables, so their keys come out sorted.
std::string body(const nlohmann::json& table) { return base::json::encode(table); }

std::size_t descriptionLimit(const Capabilities& caps) {
  if (caps.DescriptionLength > 0) return static_cast<std::size_t>(caps.DescriptionLength);
  return caps.Talk ? kTalk20DescriptionRunes : kUnknownDescriptionRunes;
}

// The error of a refused creation request: Talk names a password that it
// refuses, or misses, as the cause ("password"), and without Talk the
// endpoint does not exist (404).
base::Error creationError(const base::Error& err, bool passwordSent) {
  const ServerError* se = base::findError<ServerError>(err);
  if (se != nullptr && se->Status == 404) return errTalkNotAvailable;
  if (se != nullptr && se->Status == 400 && se->Reason == "password") {
    if (passwordSent) return base::errorf("%w: %w", errPasswordRejected, err);
    return base::errorf("%w: %w", errPasswordRequired, err);
  }
  return err;
}

}  // namespace

base::Result<Room> Client::CreateRoom(const base::Context& ctx, const store::Credentials& creds,
                                      const Capabilities& caps, const RoomSettings& settings) const {
  const std::string name = base::truncateRunes(settings.Name, kMaxNameRunes);
  const std::string description =
      base::truncateRunes(base::trimSpace(settings.Description), descriptionLimit(caps));
  const bool hasPassword = !settings.Password.empty();
  // Talk 21.1 and later take every setting with the creation; Talk 21 the
  // password alone, so the conversation never exists without it. Older
  // versions would ignore what they don't know.
  const bool allAtOnce = caps.CreateWithAll;
  const bool passwordOnCreate = hasPassword && (allAtOnce || caps.PasswordOnCreate);

  nlohmann::json create = {{"roomName", name}, {"roomType", kPublicRoomType}};
  if (passwordOnCreate) create["password"] = settings.Password;
  if (allAtOnce && !description.empty()) create["description"] = description;
  if (allAtOnce && settings.Lobby.has_value()) {
    create["lobbyState"] = kLobbyOn;
    create["lobbyTimer"] = *settings.Lobby;
  }

  Room room;
  std::string token;
  // A refused description or lobby is left out of the next try; each
  // setting is left out at most once, so there are three tries at most.
  for (;;) {
    token.clear();
    const base::Error err =
        ocs(ctx, creds, "POST", kRoomPath, body(create), [&token](const base::json::Value& data) {
          return base::json::readObject(data, "room", {base::json::field("token", token)});
        });
    if (!err) break;
    const ServerError* se = base::findError<ServerError>(err);
    const std::string reason = se != nullptr && se->Status == 400 ? se->Reason : "";
    if (reason == "description" && create.contains("description")) {
      room.DescriptionErr = err;
      create.erase("description");
      continue;
    }
    if ((reason == "lobby" || reason == "lobby-timer") && create.contains("lobbyState")) {
      room.LobbyErr = err;
      create.erase("lobbyState");
      create.erase("lobbyTimer");
      continue;
    }
    return creationError(err, passwordOnCreate);
  }
  if (token.empty()) return newServerError(200, "no conversation token in response");

  const std::string escaped = net::percentEncode(token, net::keep::segment);
  const std::string roomPath = std::string(kRoomPath) + "/" + escaped;
  room.Token = token;
  // Without URL rewriting only the long form of the link works; it works on
  // every server.
  room.URL = creds.Server + (caps.PrettyURLs ? "/call/" : "/index.php/call/") + escaped;
  if (allAtOnce) return room;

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

  if (!description.empty()) {
    room.DescriptionErr =
        ocs(ctx, creds, "PUT", roomPath + "/description", body({{"description", description}}), nullptr);
  }

  if (settings.Lobby.has_value()) {
    room.LobbyErr = ocs(ctx, creds, "PUT", roomPath + "/webinar/lobby",
                        body({{"state", kLobbyOn}, {"timer", *settings.Lobby}}), nullptr);
  }
  return room;
}

}  // namespace nextcloud
