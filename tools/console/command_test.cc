/*
 * Runs tables of typed lines through splitWords, parseLobby and parseCommand and compares the
 * results exactly, down to the JSON text and the wording of errors. The tests follow a line
 * inward: first its words, then the lobby time that a setting may hold, then the whole command.
 * Time and server address come in as arguments, so relative times and default servers have fixed
 * expected values. A change to a message or to the order of JSON keys therefore has to be made
 * here too.
 */
#include "console/command.h"

#include <ctime>

#include <gtest/gtest.h>

namespace console {
namespace {

// A fixed clock gives relative times one right answer: lobby=+1h must come out as 1900000000 +
// 3600 = 1900003600.
constexpr std::int64_t kNow = 1'900'000'000;

TEST(SplitWords, QuotesAndEscapes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"", {}},
      {"  a \t b  ", {"a", "b"}},
      {R"("Team sync" x)", {"Team sync", "x"}},
      {R"(description="two words" y)", {"description=two words", "y"}},
      {R"('it''s' "say \"hi\" \\ \n")", {"its", R"(say "hi" \ \n)"}},
      {R"('a "b" \c')", {R"(a "b" \c)"}},
      {R"(a\ b \"c)", {"a b", "\"c"}},
      {R"(x="" '')", {"x=", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<std::vector<std::string>> words = splitWords(c.line);
    // Stops this test before the dereference below, which needs a successful result.
    ASSERT_TRUE(words.ok()) << words.error().text();
    EXPECT_EQ(*words, c.words);
  }
  EXPECT_EQ(splitWords(R"(a "b)").error().text(), "unclosed \" quote");
  EXPECT_EQ(splitWords("a 'b").error().text(), "unclosed ' quote");
}

TEST(ParseLobby, Forms) {
  // The form without Z means local time, so the expected value is computed through mktime in the
  // zone of the machine that runs the test instead of being written as a number.
  std::tm tm{};
  // struct tm counts years from 1900 and months from 0, so 130 and 4 stand for May 2030.
  tm.tm_year = 2030 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 30;
  // A negative value lets mktime find out whether summer time applies on that date. The 0 left by
  // the initializer would claim standard time and be an hour off in zones that have summer time in
  // May.
  tm.tm_isdst = -1;
  const std::int64_t localAt = static_cast<std::int64_t>(std::mktime(&tm));

  struct Case {
    std::string text;
    std::int64_t want;
  };
  // 1893456000 is 2030-01-01 00:00:00 UTC, so the rows with Z check the calendar forms against a
  // plain number, and the one with seconds must give 30 more.
  const Case cases[] = {
      {"off", 0},
      {"NONE", 0},
      {"0", 0},
      {"+90", kNow + 90},
      {"+90s", kNow + 90},
      {"+30m", kNow + 1800},
      {"+2h", kNow + 7200},
      {"+1d", kNow + 86400},
      {"1", 1},
      {"1893456000", 1893456000},
      {"2030-01-01T00:00Z", 1893456000},
      {"2030-01-01 00:00:30Z", 1893456030},
      {"2030-05-01T14:30", localAt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<std::int64_t> t = parseLobby(c.text, kNow);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(*t, c.want);
  }

  // The calendar rows must be refused and not rolled over, as mktime would do by turning 30
  // February into 2 March. The last row exceeds the range of a 64-bit integer and must fail
  // instead of wrapping.
  for (std::string bad : {"", "soon", "+", "+h", "+5w", "-5", "+-5", "2030-02-30T10:00", "2030-01-01T24:00",
                          "2030-01-01", "2030-1-01T10:00", "2030-01-01T10:00Zx", "+99999999999999999999"}) {
    SCOPED_TRACE(bad);
    base::Result<std::int64_t> t = parseLobby(bad, kNow);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text(), "lobby: \"" + bad +
                                    "\" is not a time (use +30m, +2h, +1d, 2030-05-01T14:30, Unix seconds, or off)");
  }
}

TEST(ParseCommand, Requests) {
  const ParseEnv env{"https://cloud.example.com", kNow};
  struct Case {
    std::string line;
    std::string method;
    std::string params;
  };
  // Params are compared as text, so key order and compact form count. A create request carries all
  // four keys even when nothing was typed for them. Command words ignore case, but send passes its
  // method on as typed, so Status keeps its capital.
  const Case cases[] = {
      {"status", "status", ""},
      {"  STATUS  ", "status", ""},
      {"cancel", "login.cancel", ""},
      {"logout", "logout", ""},
      {"login", "login.start", R"({"server":"https://cloud.example.com"})"},
      {"login http://localhost:8080", "login.start", R"({"server":"http://localhost:8080"})"},
      {"connect alice 'app pass'", "login.password",
       R"({"server":"https://cloud.example.com","user":"alice","password":"app pass"})"},
      {"connect https://other.example bob pw", "login.password",
       R"({"server":"https://other.example","user":"bob","password":"pw"})"},
      {"language de", "configure", R"({"language":"de"})"},
      {"lang ''", "configure", R"({"language":""})"},
      {"create", "room.create", R"({"name":"","description":"","password":"","lobbyUntil":0})"},
      {"create Team   sync", "room.create", R"({"name":"Team sync","description":"","password":"","lobbyUntil":0})"},
      {R"(create "  Team sync " password='a b' Description="x<y" lobby=+1h)", "room.create",
       R"({"name":"  Team sync ","description":"x\u003cy","password":"a b","lobbyUntil":1900003600})"},
      {R"(create name="a=b" lobby=off)", "room.create",
       R"({"name":"a=b","description":"","password":"","lobbyUntil":0})"},
      {"send status", "status", ""},
      {R"(send room.create { "name" : "x", "lobbyUntil": 12 } )", "room.create", R"({"name":"x","lobbyUntil":12})"},
      {"send Status []", "Status", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<Command> cmd = parseCommand(c.line, env);
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    EXPECT_EQ(cmd->kind, Command::Kind::request);
    EXPECT_EQ(cmd->method, c.method);
    EXPECT_EQ(cmd->params, c.params);
  }
}

TEST(ParseCommand, LocalCommands) {
  // No server is set, because none of these commands may depend on one.
  const ParseEnv env{"", kNow};
  struct Case {
    std::string line;
    Command::Kind kind;
    std::chrono::seconds limit;
  };
  // A bare wait gets 120 seconds; the kinds that do not wait must leave limit at zero.
  const Case cases[] = {
      {"", Command::Kind::none, {}},
      {"   # a comment", Command::Kind::none, {}},
      {"help", Command::Kind::help, {}},
      {"?", Command::Kind::help, {}},
      {"quit", Command::Kind::quit, {}},
      {"exit", Command::Kind::quit, {}},
      {"wait", Command::Kind::wait, std::chrono::seconds(120)},
      {"wait 15", Command::Kind::wait, std::chrono::seconds(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<Command> cmd = parseCommand(c.line, env);
    ASSERT_TRUE(cmd.ok()) << cmd.error().text();
    EXPECT_EQ(cmd->kind, c.kind);
    EXPECT_EQ(cmd->limit, c.limit);
  }
}

TEST(ParseCommand, Mistakes) {
  const ParseEnv withServer{"https://cloud.example.com", kNow};
  const ParseEnv noServer{"", kNow};
  struct Case {
    std::string line;
    // Points to one of the two environments above, since connect with two words is valid with a
    // default server and an error without one.
    const ParseEnv* env;
    std::string error;
  };
  const Case cases[] = {
      {"frobnicate", &withServer, "unknown command \"frobnicate\" (type help for the list)"},
      {"status now", &withServer, "usage: status"},
      {"quit now", &withServer, "usage: quit"},
      {"connect alice", &withServer, "usage: connect [SERVER] USER APP-PASSWORD"},
      {"connect a b c d", &withServer, "usage: connect [SERVER] USER APP-PASSWORD"},
      {"connect alice pw", &noServer,
       "no server address: use connect SERVER USER APP-PASSWORD or start the console with --server URL"},
      {"login", &noServer, "no server address: use login SERVER or start the console with --server URL"},
      {"login a b", &withServer, "usage: login [SERVER]"},
      {"language", &withServer, "usage: language de|en"},
      {"create x color=red", &withServer,
       "unknown setting \"color\" (settings are name=, password=, description= and lobby=; quote a name that holds "
       "\"=\" as name=\"...\")"},
      {"create x password=a password=b", &withServer, "password is given twice"},
      {"create x name=y", &withServer, "the name is given twice (as words and as name=)"},
      {"create lobby=tomorrow", &withServer,
       "lobby: \"tomorrow\" is not a time (use +30m, +2h, +1d, 2030-05-01T14:30, Unix seconds, or off)"},
      {"create \"x", &withServer, "unclosed \" quote"},
      {"wait 0", &withServer, "wait: \"0\" is not a number of seconds"},
      {"wait soon", &withServer, "wait: \"soon\" is not a number of seconds"},
      {"send", &withServer, "usage: send METHOD [PARAMS-JSON]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    base::Result<Command> cmd = parseCommand(c.line, *c.env);
    ASSERT_FALSE(cmd.ok());
    EXPECT_EQ(cmd.error().text(), c.error);
  }
  base::Result<Command> notJson = parseCommand("send status {oops", withServer);
  ASSERT_FALSE(notJson.ok());
  // rfind with position 0 matches only at the start, so this checks the fixed beginning of the
  // message and leaves the rest open.
  EXPECT_EQ(notJson.error().text().rfind("params are not JSON: ", 0), 0u) << notJson.error().text();
}

}  // namespace
}  // namespace console
