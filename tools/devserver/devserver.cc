/*
 * Turns command-line arguments into checked settings, text lines into changes of a running
 * simulation, and conversations into JSON and then into a listing for people. Nothing is kept
 * between calls: parseOptions and parseSwitch return a value or an error, and applySwitch changes
 * only the simulation it is handed. A switch goes through parseSwitch first, whose result
 * applySwitch takes as already checked. roomsJson and describeRooms are two ends of one format, so
 * a key renamed in one has to be renamed in readJson as well.
 */
#include "devserver/devserver.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/format.h"
#include "base/json.h"
#include "testing/fake_nextcloud.h"

namespace devserver {

namespace {

// Accepts a string only if the whole of it is a decimal number: "12x" fails because the conversion
// stops at the x, and a value too large for long long fails through ec. A minus sign is accepted,
// so callers check the lower bound themselves.
std::optional<long long> number(std::string_view s) {
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at the first two colons only. In "bob:pw1:Bob: The Builder" they are at 3 and 7, which
// gives "bob", "pw1" and "Bob: The Builder".
base::Result<User> parseUser(const std::string& text) {
  // LOGIN:APP-PASSWORD[:DISPLAY NAME]; the display name may hold colons.
  std::size_t first = text.find(':');
  // A colon at position 0 would mean an empty login.
  if (first == std::string::npos || first == 0) {
    return base::errorf("--user %q: use LOGIN:APP-PASSWORD[:DISPLAY NAME]", text);
  }
  User u;
  u.login = text.substr(0, first);
  std::size_t second = text.find(':', first + 1);
  // Without a second colon the count is npos and the password runs to the end of the text; a
  // password can therefore hold no colon itself.
  u.appPassword = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (second != std::string::npos) u.displayName = text.substr(second + 1);
  // Catches both "alice:" and "alice::Alice".
  if (u.appPassword.empty()) return base::errorf("--user %q: the app password is empty", text);
  return u;
}

// Strips the unit, reads the rest as a whole number and scales it to milliseconds; a number
// without a unit is milliseconds already.
base::Result<std::chrono::milliseconds> parseDelay(const std::string& text) {
  std::string_view s = text;
  long long unit = 1;
  // "ms" has to be tried before "s": "500ms" also ends in s and would otherwise leave "500m",
  // which is no number.
  if (s.size() > 2 && s.substr(s.size() - 2) == "ms") {
    s.remove_suffix(2);
  } else if (s.size() > 1 && s.back() == 's') {
    s.remove_suffix(1);
    unit = 1000;
  }
  std::optional<long long> n = number(s);
  // The limit is divided by the unit instead of multiplying the input, so a huge number cannot
  // overflow before it is refused. With seconds the limit is 3600, so "3600s" passes and "3601s"
  // does not.
  if (!n || *n < 0 || *n > 3'600'000 / unit) {
    return base::errorf("--delay %q: use milliseconds or a unit, e.g. 500ms or 3s (at most an hour)", text);
  }
  return std::chrono::milliseconds(*n * unit);
}

// One conversation as describeRooms reads it back from the JSON.
struct RoomRecord {
  std::string token, name, owner, password, description, url;
  std::int64_t type = 0, lobbyState = 0, lobbyTimer = 0;
};

// The keys must match those that roomsJson writes.
base::Error readJson(const base::json::Value& v, RoomRecord& r, std::string_view) {
  return base::json::readObject(v, "conversation",
                                {base::json::field("token", r.token), base::json::field("name", r.name),
                                 base::json::field("type", r.type), base::json::field("owner", r.owner),
                                 base::json::field("password", r.password),
                                 base::json::field("description", r.description),
                                 base::json::field("lobbyState", r.lobbyState),
                                 base::json::field("lobbyTimer", r.lobbyTimer), base::json::field("url", r.url)});
}

// Falls back to the plain number of seconds when the time cannot be converted or formatted, so the
// listing still shows a value.
std::string localTime(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::to_string(unixSeconds);
  char buf[64];
  // A result of 0 means that the text did not fit, and the buffer's content is then unspecified.
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm) == 0) return std::to_string(unixSeconds);
  return buf;
}

}  // namespace

// Serves both parseOptions and usageText, so the account named in the help is the one that exists.
User defaultUser() { return User{"alice", "demo-app-password", "Alice Demo"}; }

// Reads the arguments in one pass and stops at the first mistake. An option given again replaces
// its earlier value, except --user, which adds an account. What depends on the complete list of
// users is settled after the loop.
base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    std::optional<std::string> inlineValue;
    // Splits at the first "=", so the value may hold more of them: "--user=bob:a=b" gives the
    // password "a=b". Arguments without leading dashes stay whole.
    if (std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Gives the attached value or else takes the next argument, moving i so that the loop does not
    // read it again as an option. It takes that argument whatever it looks like, and must be
    // called once at most for each option.
    auto value = [&]() -> base::Result<std::string> {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= args.size()) return base::errorf("%s needs a value", arg);
      return args[++i];
    };
    // An attached value is refused even when it is empty, as in "--quiet=", because inlineValue is
    // then set.
    auto noValue = [&]() -> base::Error {
      if (inlineValue) return base::errorf("%s takes no value", arg);
      return base::Error();
    };

    if (arg == "--port") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      std::optional<long long> n = number(*v);
      // The range is checked on the wide type, before the cast to int could change the value.
      if (!n || *n < 0 || *n > 65535) return base::errorf("--port %q: use a number from 0 to 65535", *v);
      o.port = static_cast<int>(*n);
    } else if (arg == "--host") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      // The text is compared as it stands and no name is looked up, so other spellings of a
      // loopback address are refused too.
      if (*v != "127.0.0.1" && *v != "localhost" && *v != "::1") {
        return base::errorf("--host %q: the development server listens on loopback only (127.0.0.1, localhost or ::1)",
                            *v);
      }
      o.host = *v;
    } else if (arg == "--base-path") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      // Trailing slashes go first, so "/nextcloud/" becomes "/nextcloud" and "/" becomes empty,
      // which equals no base path. Paths can then be appended without a double slash.
      std::string p = *v;
      while (!p.empty() && p.back() == '/') p.pop_back();
      // An empty path is valid and must skip the look at p[0]. A "?" or "#" would end the path
      // part of a URL, and a blank is not allowed in one.
      if (!p.empty() && (p[0] != '/' || p.find_first_of("?# ") != std::string::npos)) {
        return base::errorf("--base-path %q: use a path such as /nextcloud", *v);
      }
      o.basePath = p;
    } else if (arg == "--user") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      base::Result<User> u = parseUser(*v);
      if (!u.ok()) return u.error();
      // A login has to identify one account, since --auto-grant refers to users by login.
      for (const User& other : o.users) {
        if (other.login == u->login) return base::errorf("--user %q: the user is given twice", u->login);
      }
      o.users.push_back(*u);
    } else if (arg == "--auto-grant") {
      // The value is optional, so only the attached form counts and the next argument is left
      // alone. Empty stands for the first user, who may not be known yet because --user can still
      // follow.
      o.autoGrant = inlineValue.value_or("");
    } else if (arg == "--no-talk") {
      if (base::Error err = noValue()) return err;
      o.talk = false;
    } else if (arg == "--talk-version") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      std::optional<long long> n = number(*v);
      if (!n || *n < 1 || *n > 99) return base::errorf("--talk-version %q: use a major version such as 20 or 22", *v);
      o.talkVersion = static_cast<int>(*n);
    } else if (arg == "--talk-forbidden") {
      if (base::Error err = noValue()) return err;
      o.talkForbidden = true;
    } else if (arg == "--force-passwords") {
      if (base::Error err = noValue()) return err;
      o.forcePasswords = true;
    } else if (arg == "--maintenance") {
      if (base::Error err = noValue()) return err;
      o.maintenance = true;
    } else if (arg == "--no-rewrite") {
      if (base::Error err = noValue()) return err;
      o.rewriting = false;
    } else if (arg == "--status") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      // Without a colon the whole value is the code. "503:maintenance" gives the code "503" and,
      // from position 4, the message "maintenance".
      std::string code = v->substr(0, v->find(':'));
      std::optional<long long> n = number(code);
      if (!n || *n < 100 || *n > 599) return base::errorf("--status %q: use an HTTP status such as 401 or 503", *v);
      o.forcedStatus = static_cast<int>(*n);
      if (v->size() > code.size()) o.forcedMessage = v->substr(code.size() + 1);
    } else if (arg == "--delay") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      base::Result<std::chrono::milliseconds> d = parseDelay(*v);
      if (!d.ok()) return d.error();
      o.delay = *d;
    } else if (arg == "--min-password") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      std::optional<long long> n = number(*v);
      if (!n || *n < 0 || *n > 1000) return base::errorf("--min-password %q: use a number of characters", *v);
      o.minPasswordLength = static_cast<std::size_t>(*n);
    } else if (arg == "--url-file") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      o.urlFile = *v;
    } else if (arg == "--quiet") {
      if (base::Error err = noValue()) return err;
      o.quiet = true;
    } else if (arg == "--list") {
      base::Result<std::string> v = value();
      if (!v.ok()) return v.error();
      o.listURL = *v;
    } else if (arg == "-h" || arg == "--help") {
      // Parsing goes on, so a mistake elsewhere on the line is still reported as an error.
      o.help = true;
    } else {
      // Names the argument as it was typed, including any "=value" that was cut from arg.
      return base::errorf("unknown argument %q (see --help)", args[i]);
    }
  }
  // Has to come before the --auto-grant step, which takes the first user and needs the list not to
  // be empty.
  if (o.users.empty()) o.users.push_back(defaultUser());
  if (o.autoGrant) {
    if (o.autoGrant->empty()) o.autoGrant = o.users.front().login;
    bool known = false;
    // Checked only now, so --auto-grant=carol may stand before the --user that defines carol.
    for (const User& u : o.users) known = known || u.login == *o.autoGrant;
    if (!known) return base::errorf("--auto-grant: there is no user %q", *o.autoGrant);
  }
  return o;
}

std::string usageText() {
  User d = defaultUser();
  // The values below fill the five %s in order: three for the default account, then the word
  // ADDRESS and the path, which together read as one URL.
  return base::sprintf(
      "usage: halvern-devserver [options]\n"
      "A Nextcloud with Talk simulated in memory, on loopback, for trying the plug-in.\n"
      "  --port N            port to listen on (default: a free one)\n"
      "  --host HOST         127.0.0.1 (default), localhost or ::1\n"
      "  --base-path PATH    serve below PATH, e.g. /nextcloud\n"
      "  --user LOGIN:APP-PASSWORD[:DISPLAY NAME]\n"
      "                      an account with that app password (repeatable;\n"
      "                      default %s:%s:%s)\n"
      "  --auto-grant[=LOGIN] grant every browser login at once (default: the first user)\n"
      "  --no-talk           behave as a server without the Talk app\n"
      "  --talk-version N    Talk's major version (default 22: every setting of a new\n"
      "                      conversation with its creation; 21: only the password;\n"
      "                      before 21: none, and descriptions of 500 characters at most)\n"
      "  --talk-forbidden    Talk limited to groups the users are not in: no spreed in\n"
      "                      their capabilities, 403 on every Talk request\n"
      "  --force-passwords   public conversations only with a password\n"
      "  --maintenance       start in maintenance mode: 503 with X-Nextcloud-Maintenance-Mode\n"
      "  --no-rewrite        no URL rewriting: /call/TOKEN gives 404, /index.php/call/TOKEN works\n"
      "  --status CODE[:MSG] answer every API request with this HTTP status (401, 503, ...)\n"
      "  --delay TIME        wait before every answer, e.g. 500ms or 3s\n"
      "  --min-password N    shortest conversation password accepted (default 10)\n"
      "  --url-file FILE     write the server's address to FILE once it listens\n"
      "  --quiet             do not print the requests as they arrive\n"
      "  --list URL          print the conversations of the development server at URL and end\n"
      "Runs until Ctrl-C or SIGTERM. Its start page lists the conversations.\n"
      "While it runs, type \"maintenance on|off\", \"force-passwords on|off\" or\n"
      "\"revoke [LOGIN]\" (revoke the app passwords of everyone or of LOGIN) on its\n"
      "input, or POST the same text to %s%s.\n",
      d.login, d.appPassword, d.displayName, "ADDRESS", kSwitchPath);
}

// Cuts the line into words at blanks, tabs and line ends, then decides by their number and text.
// An empty line gives no words and ends in the usage error.
base::Result<Switch> parseSwitch(std::string_view line) {
  std::vector<std::string_view> words;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t start = line.find_first_not_of(" \t\r\n", i);
    if (start == std::string_view::npos) break;
    // The last word has no blank after it; the search then gives npos, the largest value, and min
    // turns that into the line's length.
    const std::size_t end = std::min(line.size(), line.find_first_of(" \t\r\n", start));
    words.push_back(line.substr(start, end - start));
    i = end;
  }
  const auto usage = [&] {
    return base::errorf("%q: use \"maintenance on\", \"maintenance off\", \"force-passwords on\", "
                        "\"force-passwords off\" or \"revoke [LOGIN]\"",
                        line);
  };
  // The name has no initial value, so each path that returns s sets it first.
  Switch s;
  // Handled before the others because it takes one or two words, while they need exactly two.
  if (!words.empty() && words[0] == "revoke" && words.size() <= 2) {
    s.name = Switch::Name::revoke;
    if (words.size() == 2) s.login = std::string(words[1]);
    return s;
  }
  // From here on both words[0] and words[1] exist.
  if (words.size() != 2) return usage();
  if (words[0] == "maintenance") {
    s.name = Switch::Name::maintenance;
  } else if (words[0] == "force-passwords") {
    s.name = Switch::Name::forcePasswords;
  } else {
    return usage();
  }
  if (words[1] == "on" || words[1] == "1") {
    s.on = true;
  } else if (words[1] == "off" || words[1] == "0") {
    s.on = false;
  } else {
    return usage();
  }
  return s;
}

std::string applySwitch(fake::Nextcloud& sim, const Switch& s) {
  switch (s.name) {
    case Switch::Name::maintenance:
      sim.setMaintenance(s.on);
      return s.on ? "maintenance mode on: every request gets 503" : "maintenance mode off";
    case Switch::Name::forcePasswords:
      sim.setForcePasswords(s.on);
      return s.on ? "public conversations need a password" : "public conversations need no password";
    case Switch::Name::revoke: {
      // An empty login means every user. The count shapes the answer: 2 for alice gives "2 app
      // passwords of alice revoked", 1 for everyone gives "1 app password revoked".
      const std::size_t n = sim.revokeAppPasswords(s.login);
      return base::sprintf("%d app password%s%s revoked", static_cast<std::int64_t>(n), n == 1 ? "" : "s",
                           s.login.empty() ? std::string() : " of " + s.login);
    }
  }
  // Reached only with a value that is none of the enumerators.
  return "";
}

// Writes every key for every conversation, also when its value is empty or zero, so readers need
// not tell absent from unset. No conversations give an empty array.
std::string roomsJson(const std::vector<fake::Room>& rooms, const std::string& serverURL) {
  base::json::Writer w;
  w.beginArray();
  for (const fake::Room& r : rooms) {
    w.beginObject();
    w.key("token").string(r.token);
    w.key("name").string(r.name);
    w.key("type").integer(r.type);
    w.key("owner").string(r.owner);
    w.key("password").string(r.password);
    w.key("description").string(r.description);
    w.key("lobbyState").integer(r.lobbyState);
    w.key("lobbyTimer").integer(r.lobbyTimer);
    // The parts are simply joined, so serverURL must come without a trailing slash.
    w.key("url").string(serverURL + "/call/" + r.token);
    w.endObject();
  }
  w.endArray();
  return w.take();
}

// Gives the complete listing or an error: one record that cannot be read discards the text built
// so far.
base::Result<std::string> describeRooms(const std::string& json) {
  base::Result<base::json::Value> v = base::json::parse(json);
  if (!v.ok()) return base::errorf("conversation list: %w", v.error());
  // Has to precede the test for emptiness, or an empty object would be reported as "no
  // conversations".
  if (!v->is_array()) return base::newError("conversation list: not a JSON array");
  if (v->empty()) return std::string("no conversations\n");
  std::string out = base::sprintf("%d conversation%s\n", static_cast<std::int64_t>(v->size()),
                                  v->size() == 1 ? "" : "s");
  for (const base::json::Value& item : *v) {
    RoomRecord r;
    if (base::Error err = readJson(item, r, "")) return base::errorf("conversation list: %w", err);
    std::string kind = r.type == 3 ? "public" : base::sprintf("type %d", r.type);
    out += base::sprintf("  %q  %s, %s, by %s\n", r.name, r.url, kind, r.owner);
    out += "    password:    " + (r.password.empty() ? std::string("none") : base::sprintf("%q", r.password)) + "\n";
    out += "    description: " + (r.description.empty() ? std::string("none") : base::sprintf("%q", r.description)) +
           "\n";
    std::string lobby = "off";
    // The time is shown only for a lobby that is on and has an end; a timer left over while the
    // state is not 1 still reads as "off".
    if (r.lobbyState == 1) lobby = r.lobbyTimer > 0 ? "on until " + localTime(r.lobbyTimer) : "on";
    out += "    lobby:       " + lobby + "\n";
  }
  return out;
}

}  // namespace devserver
