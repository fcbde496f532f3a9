// The development server's command line and its conversation listing: the
// parts of halvern-devserver that hold rules of their own. Pure functions,
// safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fake {
class Nextcloud;
struct Room;
}

namespace devserver {

// One simulated account, with one app password that is known in advance.
struct User {
  std::string login;
  std::string appPassword;
  std::string displayName;
  friend bool operator==(const User&, const User&) = default;
};

// The demo account that exists when no --user is given.
User defaultUser();

struct Options {
  int port = 0;  // 0: a free port
  std::string host = "127.0.0.1";
  std::string basePath;  // "" or "/name", without a trailing "/"
  std::vector<User> users;  // never empty after parsing
  std::optional<std::string> autoGrant;  // grant browser logins at once to this login
  bool talk = true;
  int talkVersion = 22;        // 22: every setting with the creation; 21: the password; before: none
  bool talkForbidden = false;  // Talk limited to groups the users are not in
  bool forcePasswords = false;  // Talk's "force passwords"
  bool maintenance = false;     // Nextcloud's maintenance mode
  bool rewriting = true;        // URL rewriting: short conversation links work
  int forcedStatus = 0;  // 0: off
  std::string forcedMessage;
  std::chrono::milliseconds delay{0};
  std::optional<std::size_t> minPasswordLength;
  std::string urlFile;  // written with the server's address once it listens
  bool quiet = false;   // no request log
  std::string listURL;  // --list: print that server's conversations and end
  bool help = false;
};

// Reads the arguments (without the program name). Errors name the faulty
// argument.
base::Result<Options> parseOptions(const std::vector<std::string>& args);

// The usage text for --help.
std::string usageText();

// A setting switched while the server runs: a line on its standard input or
// the body of a POST to kSwitchPath, "maintenance on", "force-passwords off"
// (blanks around and between the words are free; "on"/"off" also as
// "1"/"0"), or "revoke" (every app password of every user) or "revoke LOGIN"
// (those of one user).
struct Switch {
  enum class Name { maintenance, forcePasswords, revoke } name;
  bool on = false;     // maintenance and forcePasswords
  std::string login;   // revoke: empty for every user
  friend bool operator==(const Switch&, const Switch&) = default;
};
base::Result<Switch> parseSwitch(std::string_view line);
// Sets it in the simulation; gives a line for the server's output, such as
// "maintenance mode on" or "3 app passwords revoked".
std::string applySwitch(fake::Nextcloud& sim, const Switch& s);
inline constexpr const char* kSwitchPath = "/devserver/switch";

// The path, below the base path, where the server lists its conversations
// as JSON for tools and tests.
inline constexpr const char* kRoomsPath = "/devserver/rooms";

// The conversations as a JSON array of objects with "token", "name", "type",
// "owner", "password", "description", "lobbyState", "lobbyTimer" and "url"
// (serverURL + "/call/" + token).
std::string roomsJson(const std::vector<fake::Room>& rooms, const std::string& serverURL);

// A listing for people of the JSON that roomsJson wrote; lobby times in
// local time.
base::Result<std::string> describeRooms(const std::string& json);

}  // namespace devserver
