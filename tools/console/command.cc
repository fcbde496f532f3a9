/*
 * Turns one line typed at the console into a Command, or into an error that tells the user what to
 * type instead. parseCommand cuts off the first word and picks the command by it. "send" passes
 * the raw rest of the line to parseSend; for other commands splitWords resolves the quotes first.
 * Commands for the plug-in end in request(), which pairs a method name with its params as JSON
 * text, while help, quit and wait only set a kind. Nothing is sent from here and no state is kept
 * between lines.
 */
#include "console/command.h"

#include <charconv>
#include <ctime>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace console {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Changes ASCII letters only, so the bytes of UTF-8 text pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whole non-negative number made only of digits; nullopt otherwise or on overflow.
std::optional<std::int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character that does not fit, so its end is compared as
  // well: "12x" yields 12 but is refused. Overflow shows up in ec.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Reads exactly n digits at pos and advances; nullopt when they are not there.
std::optional<int> fixedDigits(std::string_view s, std::size_t& pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  // Advances only on success; after a failure pos is where it was.
  pos += n;
  return v;
}

// Steps over one character if it is among choices; otherwise pos stays and the result is false,
// also at the end of the text.
bool expectChar(std::string_view s, std::size_t& pos, std::string_view choices) {
  if (pos >= s.size() || choices.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

// "YYYY-MM-DD[T ]HH:MM[:SS][Z]" in Unix seconds; nullopt when the text has
// another form or names no real time.
std::optional<std::int64_t> parseDateTime(std::string_view s) {
  std::size_t pos = 0;
  auto year = fixedDigits(s, pos, 4);
  if (!year || !expectChar(s, pos, "-")) return std::nullopt;
  auto month = fixedDigits(s, pos, 2);
  if (!month || !expectChar(s, pos, "-")) return std::nullopt;
  auto day = fixedDigits(s, pos, 2);
  if (!day || !expectChar(s, pos, "T ")) return std::nullopt;
  auto hour = fixedDigits(s, pos, 2);
  if (!hour || !expectChar(s, pos, ":")) return std::nullopt;
  auto minute = fixedDigits(s, pos, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  // Seconds may be left out, but a colon here must be followed by two digits.
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    auto sec = fixedDigits(s, pos, 2);
    if (!sec) return std::nullopt;
    second = *sec;
  }
  bool utc = false;
  if (pos < s.size() && s[pos] == 'Z') {
    utc = true;
    ++pos;
  }
  if (pos != s.size()) return std::nullopt;
  // fixedDigits checks only the form, so the ranges are checked here: 24:00 and a second of 60 are
  // refused. ymd.ok() does the same for the date, including the length of the month, and refuses
  // 2030-02-30.
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.ok()) return std::nullopt;

  if (utc) {
    // With Z the time is computed without any time zone: 1970-01-02T00:01Z is 1 * 86400 + 60 =
    // 86460.
    auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + second;
  }
  // Without Z the text means local time, which mktime converts by the time zone of the process. tm
  // counts years from 1900 and months from 0, so 2030-05 becomes 130 and 4.
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // let the C library decide whether summer time applies
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

base::Error usage(std::string_view synopsis) { return base::newError(base::sprintf("usage: %s", synopsis)); }

base::Error noServer(std::string_view synopsis) {
  return base::newError(
      base::sprintf("no server address: use %s or start the console with --server URL", synopsis));
}

// An empty params string stands for a request given without params.
Command request(std::string method, std::string params) {
  Command c;
  c.kind = Command::Kind::request;
  c.method = std::move(method);
  c.params = std::move(params);
  return c;
}

// Sorts the words into settings, which hold a "=", and plain words, which together form the name
// wherever they stand. create Team lobby=+2h sync gives the name "Team sync" and a lobby two hours
// after env.now. The order of settings does not matter, but each may come only once.
base::Result<Command> parseCreate(const std::vector<std::string>& args, const ParseEnv& env) {
  std::string name, password, description;
  std::int64_t lobbyUntil = 0;
  bool haveName = false, havePassword = false, haveDescription = false, haveLobby = false;
  std::string words;  // the name given as plain words

  for (const std::string& arg : args) {
    // Only the first "=" separates, so a value may hold more of them: password=a=b sets "a=b".
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      if (!words.empty()) words += ' ';
      words += arg;
      continue;
    }
    std::string key = lower(std::string_view(arg).substr(0, eq));
    std::string value = arg.substr(eq + 1);
    // Points at the flag of the setting just matched, so that one check after the chain catches a
    // repeat of any of them. The unknown-key branch returns, so the pointer is set when it is
    // read.
    bool* seen = nullptr;
    if (key == "name") {
      seen = &haveName;
      name = value;
    } else if (key == "password") {
      seen = &havePassword;
      password = value;
    } else if (key == "description") {
      seen = &haveDescription;
      description = value;
    } else if (key == "lobby") {
      seen = &haveLobby;
      base::Result<std::int64_t> t = parseLobby(value, env.now);
      if (!t.ok()) return t.error();
      lobbyUntil = *t;
    } else {
      return base::newError(base::sprintf(
          "unknown setting %q (settings are name=, password=, description= and lobby=; quote a name "
          "that holds \"=\" as name=\"...\")",
          key));
    }
    if (*seen) return base::newError(base::sprintf("%s is given twice", key));
    *seen = true;
  }
  if (!words.empty()) {
    if (haveName) return base::newError("the name is given twice (as words and as name=)");
    name = words;
  }

  // All four keys are written even when not given: texts as "" and lobbyUntil as 0, the same value
  // that lobby=off yields.
  base::json::Writer w;
  w.beginObject();
  w.key("name").string(name);
  w.key("description").string(description);
  w.key("password").string(password);
  w.key("lobbyUntil").integer(lobbyUntil);
  w.endObject();
  return request("room.create", w.take());
}

// "send METHOD [PARAMS]": the params are the rest of the line, as JSON.
base::Result<Command> parseSend(std::string_view rest) {
  rest = base::trimSpace(rest);
  std::size_t end = 0;
  while (end < rest.size() && !isBlank(rest[end])) ++end;
  // The method keeps its case, unlike the command name, which parseCommand lowercases.
  std::string method(rest.substr(0, end));
  if (method.empty()) return usage("send METHOD [PARAMS-JSON]");
  std::string_view params = base::trimSpace(rest.substr(end));
  if (params.empty()) return request(method, "");
  // The params never go through splitWords, which would strip the quotes that JSON needs:
  // {"a":"b"} would become {a:b}.
  base::Result<std::string> compact = base::json::compact(params);
  if (!compact.ok()) return base::errorf("params are not JSON: %v", compact.error());
  return request(method, *compact);
}

}  // namespace

// Splits at blanks outside quotes, roughly as a shell does. Quoted and plain pieces that touch
// form one word, so description="Weekly planning" comes out as description=Weekly planning. An
// unclosed quote is an error.
base::Result<std::vector<std::string>> splitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from word.empty(), so that "" counts as a word, an empty one.
  bool inWord = false;
  std::size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no defined content, so it is cleared before the next word.
      word.clear();
      inWord = false;
      ++i;
      continue;
    }
    inWord = true;
    // Between single quotes nothing is special, not even a backslash; the next single quote ends
    // the piece.
    if (c == '\'') {
      std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return base::newError("unclosed ' quote");
      word.append(line.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < line.size()) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          word += line[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
      if (!closed) return base::newError("unclosed \" quote");
    } else if (c == '\\') {
      // Outside quotes a backslash makes the next character literal, a blank or quote included. At
      // the end of the line it is dropped, and i then passes line.size(), which the loop condition
      // allows for.
      if (i + 1 < line.size()) word += line[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// Gives the lobby's end in Unix seconds, with 0 for none. The forms are tried in turn: the words
// for off, an offset from now, plain Unix seconds, then a date and time.
base::Result<std::int64_t> parseLobby(std::string_view text, std::int64_t now) {
  auto bad = [&] {
    return base::newError(base::sprintf(
        "lobby: %q is not a time (use +30m, +2h, +1d, 2030-05-01T14:30, Unix seconds, or off)", text));
  };
  std::string t = lower(text);
  if (t == "0" || t == "off" || t == "none") return std::int64_t{0};
  if (!t.empty() && t[0] == '+') {
    // "+2h" leaves "2h": the suffix sets unit to 3600 and is removed, and the result is now +
    // 7200. Without a known suffix unit goes through 0 back to 1, so "+90" means 90 seconds, while
    // "+5x" keeps its x and fails in digits(). A lone "+" fails there too, as an empty amount.
    std::string_view amount = std::string_view(t).substr(1);
    std::int64_t unit = 1;
    if (!amount.empty()) {
      switch (amount.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: unit = 0; break;
      }
      if (unit != 0) {
        amount.remove_suffix(1);
      } else {
        unit = 1;
      }
    }
    std::optional<std::int64_t> n = digits(amount);
    // Ten thousand years ahead is far beyond any lobby; the bound keeps the sum in range.
    if (!n || *n > std::int64_t{10000} * 366 * 86400 / unit) return bad();
    return now + *n * unit;
  }
  if (std::optional<std::int64_t> n = digits(t)) return *n;
  // Takes text rather than t: parseDateTime accepts only a capital T and Z, which lowercasing
  // would have changed.
  if (std::optional<std::int64_t> at = parseDateTime(text)) return *at;
  return bad();
}

// An empty line or one that starts with "#" gives a default-constructed Command and no error, so
// callers must expect a result that asks for nothing.
base::Result<Command> parseCommand(std::string_view line, const ParseEnv& env) {
  std::string_view trimmed = base::trimSpace(line);
  if (trimmed.empty() || trimmed[0] == '#') return Command{};

  // The first word is plain; "send" needs the rest of the line untouched.
  std::size_t end = 0;
  while (end < trimmed.size() && !isBlank(trimmed[end])) ++end;
  std::string name = lower(trimmed.substr(0, end));
  if (name == "send") return parseSend(trimmed.substr(end));

  base::Result<std::vector<std::string>> words = splitWords(trimmed.substr(end));
  if (!words.ok()) return words.error();
  const std::vector<std::string>& args = *words;

  // For commands that map straight to a method. The usage text shows the name as typed, which can
  // differ from the method: "cancel" sends login.cancel.
  auto noArgs = [&](std::string_view method) -> base::Result<Command> {
    if (!args.empty()) return usage(name);
    return request(std::string(method), "");
  };

  if (name == "status") return noArgs("status");
  if (name == "cancel") return noArgs("login.cancel");
  if (name == "logout") return noArgs("logout");
  if (name == "help" || name == "?") {
    if (!args.empty()) return usage("help");
    Command c;
    c.kind = Command::Kind::help;
    return c;
  }
  if (name == "quit" || name == "exit") {
    if (!args.empty()) return usage(name);
    Command c;
    c.kind = Command::Kind::quit;
    return c;
  }
  if (name == "login") {
    if (args.size() > 1) return usage("login [SERVER]");
    // An address on the line wins over the one from env; only when both are empty is it an error.
    std::string server = args.empty() ? env.server : args[0];
    if (server.empty()) return noServer("login SERVER");
    base::json::Writer w;
    w.beginObject().key("server").string(server).endObject();
    return request("login.start", w.take());
  }
  if (name == "connect") {
    if (args.size() < 2 || args.size() > 3) return usage("connect [SERVER] USER APP-PASSWORD");
    std::string server = args.size() == 3 ? args[0] : env.server;
    if (server.empty()) return noServer("connect SERVER USER APP-PASSWORD");
    // User and password are the last two words in both forms: first is 1 when a server leads the
    // line and 0 when env.server stands in for it.
    std::size_t first = args.size() - 2;
    base::json::Writer w;
    w.beginObject();
    w.key("server").string(server);
    w.key("user").string(args[first]);
    w.key("password").string(args[first + 1]);
    w.endObject();
    return request("login.password", w.take());
  }
  if (name == "create") return parseCreate(args, env);
  if (name == "language" || name == "lang") {
    if (args.size() != 1) return usage("language de|en");
    base::json::Writer w;
    // The language is passed on as typed; only the number of words is checked here.
    w.beginObject().key("language").string(args[0]).endObject();
    return request("configure", w.take());
  }
  if (name == "wait") {
    Command c;
    c.kind = Command::Kind::wait;
    // helpText names this default as well, so the two must change together.
    c.limit = std::chrono::seconds(120);
    if (args.size() > 1) return usage("wait [SECONDS]");
    if (args.size() == 1) {
      std::optional<std::int64_t> n = digits(args[0]);
      // Zero and more than 86400 seconds (one day) are refused like text that is not a number.
      if (!n || *n == 0 || *n > 86400) return base::newError(base::sprintf("wait: %q is not a number of seconds", args[0]));
      c.limit = std::chrono::seconds(*n);
    }
    return c;
  }
  return base::newError(base::sprintf("unknown command %q (type help for the list)", name));
}

// Written by hand, not derived from parseCommand: a command or setting added there has to be added
// here too. The alternative names "?", "exit" and "lang" are accepted but not listed.
std::string helpText() {
  return "status                               show the connection state\n"
         "login [SERVER]                       connect through the browser login (login.start)\n"
         "connect [SERVER] USER APP-PASSWORD   connect with an app password (login.password)\n"
         "wait [SECONDS]                       wait until a browser login has ended (default 120 s)\n"
         "cancel                               stop a pending browser login (login.cancel)\n"
         "logout                               disconnect the account (logout)\n"
         "create [NAME] [password=P] [description=D] [lobby=TIME]\n"
         "                                     create a public conversation (room.create);\n"
         "                                     TIME: +30m, +2h, +1d, 2030-05-01T14:30, off\n"
         "language de|en                       language of the plug-in's texts (configure)\n"
         "send METHOD [PARAMS-JSON]            send any request, e.g. send status {}\n"
         "help                                 this list\n"
         "quit                                 end the plug-in and the console (also Ctrl-D)\n"
         "SERVER defaults to --server. Quote words with blanks: create \"Team sync\" "
         "description=\"Weekly planning\"\n";
}

}  // namespace console
