// The host console's command language: one typed line becomes one action,
// usually a JSON-RPC request for the plug-in. Pure functions, safe from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace console {

// What the console does for one line.
struct Command {
  enum class Kind {
    none,     // blank line or comment: nothing
    request,  // send method with params and show the answer
    wait,     // wait until a pending browser login has ended
    help,     // print the command list
    quit,     // end the plug-in and the console
  };
  Kind kind = Kind::none;
  std::string method;  // request: the host method, e.g. "room.create"
  std::string params;  // request: compact JSON text of "params"; empty sends none
  std::chrono::seconds limit{0};  // wait: how long at most
};

// What parsing needs from outside the line.
struct ParseEnv {
  std::string server;    // the default server address (--server); may be empty
  std::int64_t now = 0;  // the current time in Unix seconds, for relative lobby times
};

// Splits a line into words the way a shell does: blanks separate words,
// single quotes keep everything literally, double quotes keep blanks and
// take backslash escapes for \" and \\, and a backslash outside quotes
// escapes the next character. Quotes may start in the middle of a word
// (description="two words"). An unclosed quote is an error.
base::Result<std::vector<std::string>> splitWords(std::string_view line);

// A lobby time as typed: "+30m", "+2h", "+1d", "+90s" or "+90" (from now),
// "2030-05-01T14:30" (local time; seconds optional, "T" or a blank between
// date and time; a trailing "Z" means UTC), whole Unix seconds, or
// "0"/"off"/"none" for no lobby. Gives Unix seconds, 0 for no lobby.
base::Result<std::int64_t> parseLobby(std::string_view text, std::int64_t now);

// Parses one line (see helpText for the commands). Errors are meant for the
// person typing and name what is wrong.
base::Result<Command> parseCommand(std::string_view line, const ParseEnv& env);

// The command list, one command per line, for "help".
std::string helpText();

}  // namespace console
