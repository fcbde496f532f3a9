// The plug-in binary over pipes: the message channel's exact bytes, the
// rules for odd lines, the method table's errors, and start-up and exit.
#include <sys/stat.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/e2e_fixture.h"
#include "testing/fake_nextcloud.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kNotSet[] = "no data folder (HALVERN_PLUGIN_DATA is not set)\n";

// One line written to the plug-in and the lines it answers with before the
// next request. Lines that come back must match exactly, or, where the rest
// is the JSON reader's own wording, begin with the given text.
struct LineCase {
  std::string name;
  std::string input;  // written as it stands (with its own line end)
  std::vector<std::string> exact;
  std::string prefix;  // when set: exactly one line that begins with it
};

TEST(ChannelE2E, LinesAndAnswers) {
  const std::string warn = R"({"jsonrpc":"2.0","method":"log","params":{"level":"warn","message":"invalid message from Halvern: )";
  const std::vector<LineCase> cases = {
      {"number id", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"status\"}\n",
       {R"({"jsonrpc":"2.0","id":7,"result":{"connected":false}})"}, ""},
      {"string id with <>&", "{\"jsonrpc\":\"2.0\",\"id\":\"a<b>&c\",\"method\":\"status\"}\n",
       {R"({"jsonrpc":"2.0","id":"a\u003cb\u003e\u0026c","result":{"connected":false}})"}, ""},
      {"string id keeps its escapes", R"({"jsonrpc":"2.0","id":"a\u00e9\/\n","method":"status"})" "\n",
       {R"({"jsonrpc":"2.0","id":"a\u00e9\/\n","result":{"connected":false}})"}, ""},
      {"invalid UTF-8 in params reads as U+FFFD", "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"configure\",\"params\":{\"language\":\"d\xff\"}}\n",
       {R"({"jsonrpc":"2.0","id":9,"result":true})"}, ""},
      {"null id", "{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"status\"}\n",
       {R"({"jsonrpc":"2.0","id":null,"result":{"connected":false}})"}, ""},
      {"big number id", "{\"jsonrpc\":\"2.0\",\"id\":123456789012345678901234567890123,\"method\":\"initialize\"}\n",
       {R"({"jsonrpc":"2.0","id":123456789012345678901234567890123,"result":{}})"}, ""},
      {"number id written with exponent", "{\"jsonrpc\":\"2.0\",\"id\":1.50E+3,\"method\":\"initialize\"}\n",
       {R"({"jsonrpc":"2.0","id":1.50E+3,"result":{}})"}, ""},
      {"array id with blanks", "{\"jsonrpc\":\"2.0\",\"id\": [ 1 , \"x y\" , { \"k\" : null } ] ,\"method\":\"status\"}\n",
       {R"({"jsonrpc":"2.0","id":[1,"x y",{"k":null}],"result":{"connected":false}})"}, ""},
      {"member names in capitals", "{\"JSONRPC\":\"2.0\",\"ID\":4,\"Method\":\"status\"}\n",
       {R"({"jsonrpc":"2.0","id":4,"result":{"connected":false}})"}, ""},
      {"CR LF", "{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"status\"}\r\n",
       {R"({"jsonrpc":"2.0","id":8,"result":{"connected":false}})"}, ""},
      {"blanks around the message", "  {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"initialize\"}  \n",
       {R"({"jsonrpc":"2.0","id":9,"result":{}})"}, ""},
      {"unknown method escaped", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a<b>&c\"}\n",
       {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method a\u003cb\u003e\u0026c"}})"}, ""},
      {"Initialize in capitals", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"Initialize\"}\n",
       {R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"unknown method Initialize"}})"}, ""},
      {"Status in capitals", "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"Status\"}\n",
       {R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method Status"}})"}, ""},
      {"initialize", "{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"initialize\",\"params\":[1]}\n",
       {R"({"jsonrpc":"2.0","id":5,"result":{}})"}, ""},
      {"status ignores any params", "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"status\",\"params\":\"x\"}\n",
       {R"({"jsonrpc":"2.0","id":6,"result":{"connected":false}})"}, ""},
      {"configure without params: true, no event", "{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"configure\"}\n",
       {R"({"jsonrpc":"2.0","id":10,"result":true})"}, ""},
      {"configure with params null", "{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"configure\",\"params\":null}\n",
       {R"({"jsonrpc":"2.0","id":11,"result":true})"}, ""},
      {"configure params array", "{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"configure\",\"params\":[\"de\"]}\n",
       {}, R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"invalid parameters: )"},
      {"configure language of wrong type", "{\"jsonrpc\":\"2.0\",\"id\":13,\"method\":\"configure\",\"params\":{\"language\":1}}\n",
       {}, R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"invalid parameters: )"},
      {"login.start params string", "{\"jsonrpc\":\"2.0\",\"id\":14,\"method\":\"login.start\",\"params\":\"https://x\"}\n",
       {}, R"({"jsonrpc":"2.0","id":14,"error":{"code":-32602,"message":"invalid parameters: )"},
      {"login.password params array", "{\"jsonrpc\":\"2.0\",\"id\":15,\"method\":\"login.password\",\"params\":[]}\n",
       {}, R"({"jsonrpc":"2.0","id":15,"error":{"code":-32602,"message":"invalid parameters: )"},
      {"room.create params string", "{\"jsonrpc\":\"2.0\",\"id\":16,\"method\":\"room.create\",\"params\":\"x\"}\n",
       {}, R"({"jsonrpc":"2.0","id":16,"error":{"code":-32602,"message":"invalid parameters: )"},
      {"room.create lobbyUntil as string", "{\"jsonrpc\":\"2.0\",\"id\":17,\"method\":\"room.create\",\"params\":{\"lobbyUntil\":\"5\"}}\n",
       {}, R"({"jsonrpc":"2.0","id":17,"error":{"code":-32602,"message":"invalid parameters: )"},
      {"room.create lobbyUntil with a fraction", "{\"jsonrpc\":\"2.0\",\"id\":18,\"method\":\"room.create\",\"params\":{\"lobbyUntil\":1.5}}\n",
       {}, R"({"jsonrpc":"2.0","id":18,"error":{"code":-32602,"message":"invalid parameters: )"},
      {"bare word", "hello\n", {}, warn},
      {"markup", "<html>&amp;</html>\n", {}, warn},
      {"bytes that are not UTF-8", "\xff\xfe{\n", {}, warn},
      {"empty line", "\n", {}, warn},
      {"CR alone", "\r\n", {}, warn},
      {"two messages on one line", "{\"id\":1,\"method\":\"status\"} {\"id\":2,\"method\":\"status\"}\n", {}, warn},
      {"method of wrong type, id present", "{\"jsonrpc\":\"2.0\",\"id\":19,\"method\":5}\n", {}, warn},
      {"top-level array", "[{\"jsonrpc\":\"2.0\",\"id\":20,\"method\":\"status\"}]\n", {}, warn},
      {"null line", "null\n", {}, ""},
      {"no id", "{\"jsonrpc\":\"2.0\",\"method\":\"status\"}\n", {}, ""},
      {"no id on an unknown method", "{\"jsonrpc\":\"2.0\",\"method\":\"nope\"}\n", {}, ""},
      {"no method", "{\"jsonrpc\":\"2.0\",\"id\":21}\n", {}, ""},
      {"empty method", "{\"jsonrpc\":\"2.0\",\"id\":22,\"method\":\"\"}\n", {}, ""},
      {"an answer from the host", "{\"jsonrpc\":\"2.0\",\"id\":23,\"result\":true}\n", {}, ""},
      {"login.cancel with nothing pending: one event, then the answer",
       "{\"jsonrpc\":\"2.0\",\"id\":24,\"method\":\"login.cancel\"}\n",
       {R"({"jsonrpc":"2.0","method":"emit","params":{"data":{"connected":false},"event":"status"}})",
        R"({"jsonrpc":"2.0","id":24,"result":{"connected":false}})"},
       ""},
      {"logout with no account: one event, then the answer", "{\"jsonrpc\":\"2.0\",\"id\":25,\"method\":\"logout\"}\n",
       {R"({"jsonrpc":"2.0","method":"emit","params":{"data":{"connected":false},"event":"status"}})",
        R"({"jsonrpc":"2.0","id":25,"result":{"connected":false}})"},
       ""},
  };

  Sandbox box;
  Plugin p(box);
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    p.write(c.input);
    for (const std::string& want : c.exact) EXPECT_EQ(p.readLine(), want);
    if (!c.prefix.empty()) {
      std::optional<std::string> line = p.readLine();
      ASSERT_TRUE(line);
      EXPECT_THAT(*line, StartsWith(c.prefix));
      // Whatever the reader's error says, the line is valid JSON in UTF-8,
      // with <, > and & escaped and no CR.
      EXPECT_FALSE(nlohmann::json::parse(*line, nullptr, false).is_discarded()) << *line;
      EXPECT_EQ(line->find_first_of("<>&\r"), std::string::npos) << *line;
    }
    // Nothing more may follow: no answer to a warned or dropped line.
    EXPECT_TRUE(p.expectQuiet());
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "");
}

// "shutdown" answers true and does not end the plug-in; later requests are
// still read and answered, and the end of the input ends it with status 0.
TEST(ChannelE2E, ShutdownThenMoreRequests) {
  Sandbox box;
  Plugin p(box);
  EXPECT_THAT(p.call(1, "shutdown"), ElementsAre(R"({"jsonrpc":"2.0","id":1,"result":true})"));
  EXPECT_THAT(p.call(2, "status"), ElementsAre(R"({"jsonrpc":"2.0","id":2,"result":{"connected":false}})"));
  EXPECT_THAT(p.call(3, "initialize"), ElementsAre(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  EXPECT_THAT(p.call(4, "configure", R"({"language":"de"})"), ElementsAre(R"({"jsonrpc":"2.0","id":4,"result":true})"));
  EXPECT_THAT(p.call(5, "shutdown"), ElementsAre(R"({"jsonrpc":"2.0","id":5,"result":true})"));
  // A request that needs the network fails at once on the cancelled context
  // or for want of an account; either way it is answered.
  std::vector<std::string> lines = p.call(6, "room.create");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","id":6,"error":{"code":-32000,"message":")"));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "");
}

// A last line without a line end is still read and answered.
TEST(ChannelE2E, LastLineWithoutLineEnd) {
  Sandbox box;
  Plugin p(box);
  p.write(R"({"jsonrpc":"2.0","id":"last","method":"status"})");
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "{\"jsonrpc\":\"2.0\",\"id\":\"last\",\"result\":{\"connected\":false}}\n");
  EXPECT_EQ(e.err, "");
}

TEST(ChannelE2E, InputClosedAtOnce) {
  Sandbox box;
  Plugin p(box);
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "");
}

// A line of exactly 16,777,216 bytes before its LF is read; one byte more
// ends the plug-in with "read: ..." on standard error and status 1, and the
// rest of the input is not read.
TEST(ChannelE2E, LineLengthLimit) {
  constexpr std::size_t kLimit = 16777216;
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"status"})";
  {
    Sandbox box;
    Plugin p(box);
    std::string line = request + std::string(kLimit - request.size(), ' ') + "\n";
    p.write(line);
    EXPECT_EQ(p.readLine(), R"({"jsonrpc":"2.0","id":1,"result":{"connected":false}})");
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
  }
  {
    Sandbox box;
    Plugin p(box);
    std::string line = request + std::string(kLimit + 1 - request.size(), ' ') + "\n";
    p.write(line);
    p.write("{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"status\"}\n");
    Exit e = p.finish();
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "");
    EXPECT_THAT(e.err, StartsWith("read: "));
    EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err;
  }
}

// The plug-in runs in the background all day: once a burst is over, none of
// its threads wakes up until the host writes again.
TEST(ChannelE2E, NoThreadWakesWhenIdle) {
  if (windowsPlugin()) GTEST_SKIP() << "counts wake-ups in Linux's /proc";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread wakes up on its own";
#endif
  Sandbox box;
  Plugin p(box);
  constexpr int kRequests = 200;
  for (int id = 1; id <= kRequests; ++id) p.request(id, "status");
  for (int answered = 0; answered < kRequests;) {
    const std::optional<std::string> line = p.readLine();
    ASSERT_TRUE(line);
    if (line->find("\"id\":") != std::string::npos) ++answered;
  }
  // Long enough for the threads of the burst to end and its memory to go
  // back, which comes 3 s after the last answer.
  std::this_thread::sleep_for(4s);
  const std::map<std::string, long> before = p.threadSleeps();
  ASSERT_FALSE(before.empty());
  std::this_thread::sleep_for(3s);
  // A thread that has slept again since has woken up in between.
  EXPECT_EQ(p.threadSleeps(), before);
  EXPECT_EQ(p.finish().status, 0);
}

struct StartFailure {
  std::string name;
  EnvChanges env;
  std::string errPrefix;  // standard error begins with it; exact when it ends in LF
};

TEST(StartupE2E, DataFolderFailures) {
  Sandbox box;
  writeFile(box.root() + "/plain-file", "x");
  const std::vector<StartFailure> cases = {
      {"unset", {{"HALVERN_PLUGIN_DATA", std::nullopt}}, kNotSet},
      {"empty", {{"HALVERN_PLUGIN_DATA", ""}}, kNotSet},
      {"below a regular file", {{"HALVERN_PLUGIN_DATA", box.root() + "/plain-file/data"}}, "create data folder: "},
  };
  for (const StartFailure& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin p(box, c.env);
    // A request already waiting is not answered: nothing reaches stdout.
    p.request(1, "status");
    Exit e = p.finish();
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "");
    if (c.errPrefix.back() == '\n') {
      EXPECT_EQ(e.err, c.errPrefix);
    } else {
      EXPECT_THAT(e.err, StartsWith(c.errPrefix));
      EXPECT_GT(e.err.size(), c.errPrefix.size());
      EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err;
    }
  }
}

// One plug-in per data folder: a second one on the folder of a running one
// ends with status 1 and one line on standard error, without answering the
// request already waiting (after its wait of 2 s for the first to end); the
// first serves on, and once it has ended the next one starts.
TEST(StartupE2E, OnePluginPerDataFolder) {
  Sandbox box;
  Plugin first(box);
  EXPECT_THAT(first.call(1, "status"), ElementsAre(answer(1, R"({"connected":false})")));
  {
    Plugin second(box);
    second.request(1, "status");
    Exit e = second.finish();
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, "data folder " + box.dataFolder() + " is in use by another running plug-in\n");
  }
  EXPECT_THAT(first.call(2, "status"), ElementsAre(answer(2, R"({"connected":false})")));
  Exit e = first.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");

  Plugin next(box);
  EXPECT_THAT(next.call(1, "status"), ElementsAre(answer(1, R"({"connected":false})")));
  e = next.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// libcurl, with TLS and the many libraries it brings, is loaded by the first
// address check or request, not at start: a plug-in without an account that
// the host only asks for its status never loads it.
TEST(StartupE2E, LibcurlLoadedOnFirstUse) {
  if (windowsPlugin()) GTEST_SKIP() << "Windows links libcurl in";
  Sandbox box;
  Plugin p(box);
  EXPECT_THAT(p.call(1, "initialize", "{}"), ElementsAre(answer(1, "{}")));
  EXPECT_THAT(p.call(2, "status"), ElementsAre(answer(2, R"({"connected":false})")));
  const std::string before = p.mappedFiles();
  ASSERT_THAT(before, HasSubstr("libc.so"));
  EXPECT_THAT(before, Not(HasSubstr("libcurl")));
  // The address check parses with libcurl; the address is refused without
  // going to the network.
  const std::vector<std::string> lines =
      p.call(3, "login.password", R"({"server":"ftp://cloud.example.com","user":"u","password":"p"})");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith(R"({"jsonrpc":"2.0","id":3,"error":)"));
  EXPECT_THAT(p.mappedFiles(), HasSubstr("libcurl.so.4"));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// With a saved account the plug-in starts without libcurl too: the saved
// address is checked without it, and the first request loads it.
TEST(StartupE2E, SavedAccountStartsWithoutLibcurl) {
  if (windowsPlugin()) GTEST_SKIP() << "Windows links libcurl in";
  fake::Server srv;
  srv.sim().addUser("bob", "login-password");
  srv.sim().addAppPassword("bob", "plain-app-password");
  Sandbox box;
  ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
  writeFile(box.credentialsPath(), R"({"Server":)" + jsonString(srv.url()) +
                                       R"(,"LoginName":"bob","AppPassword":"plain-app-password"})");
  Plugin p(box);
  EXPECT_THAT(p.call(1, "status"), ElementsAre(answer(1, statusJson({true, srv.url(), "bob", "", "", ""}))));
  EXPECT_THAT(p.mappedFiles(), Not(HasSubstr("libcurl")));
  const std::vector<std::string> lines = p.call(2, "room.create");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)"));
  EXPECT_THAT(p.mappedFiles(), HasSubstr("libcurl.so.4"));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A data folder that does not exist yet is made, with every folder above
// it, accessible by the owner alone (on POSIX); the plug-in starts without
// an account.
TEST(StartupE2E, MissingDataFolderIsCreated) {
  Sandbox box;
  const std::string folder = box.root() + "/a/b/data";
  Plugin p(box, {{"HALVERN_PLUGIN_DATA", folder}});
  EXPECT_THAT(p.call(1, "status"), ElementsAre(R"({"jsonrpc":"2.0","id":1,"result":{"connected":false}})"));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Windows has access rules instead of modes: the folder inherits those of
  // its parent, which below the user's profile admit the user alone.
  if (!windowsPlugin()) {
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A data folder whose name holds letters outside ASCII (a user name such as
// "Ütz" in the profile path) is used under exactly that name. On Windows the
// name reaches the plug-in in UTF-16 and must not pass through the ANSI code
// page; the locale tells Wine how the name is encoded on the Linux side.
TEST(StartupE2E, DataFolderNameOutsideASCII) {
  Sandbox box;
  const std::string folder = box.root() + "/\u00dctz \u4e2d/data";
  Plugin p(box, {{"HALVERN_PLUGIN_DATA", folder}, {"LANG", "C.UTF-8"}});
  EXPECT_THAT(p.call(1, "status"), ElementsAre(R"({"jsonrpc":"2.0","id":1,"result":{"connected":false}})"));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0) << "the folder exists under its own name";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
}  // namespace e2e
