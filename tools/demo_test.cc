// The scripted demo end to end: scripts/demo.sh drives the real plug-in
// through the host console against the development server, without a
// terminal, and the conversation it creates must exist on the server with
// every setting.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "testing/process.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: under the sanitizers every program of the demo runs slowly.
constexpr auto kDemoLimit = 180s;
// Covers only the wait for the server's first output line, not a run of the demo.
constexpr auto kStartLimit = 30s;

// One element of the JSON array at /devserver/rooms. The numbers start at zero, so a member that
// was not filled cannot pass for type 3 or an open lobby.
struct Conversation {
  std::string token, name, owner, password, description, url;
  std::int64_t type = 0, lobbyState = 0, lobbyTimer = 0;
};

// Fills c by key, so the order of the members does not matter. The returned error converts to true
// on failure, which is why the caller asserts that it is false.
base::Error readJson(const base::json::Value& v, Conversation& c, std::string_view) {
  return base::json::readObject(
      v, "conversation",
      {base::json::field("token", c.token), base::json::field("name", c.name), base::json::field("type", c.type),
       base::json::field("owner", c.owner), base::json::field("password", c.password),
       base::json::field("description", c.description), base::json::field("lobbyState", c.lobbyState),
       base::json::field("lobbyTimer", c.lobbyTimer), base::json::field("url", c.url)});
}

// Runs scripts/demo.sh with standard input closed (so not on a terminal);
// gives its exit status and its standard output.
std::pair<int, std::string> runDemo(const std::vector<std::string>& extraArgs) {
  testing_process::Options options;
  options.program = "/bin/bash";
  options.args = {HNT_SOURCE_DIR "/scripts/demo.sh", "--build-dir", HNT_BUILD_DIR};
  // The caller's arguments come after the fixed ones; without any, the script gets just the build
  // directory.
  options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
  base::Result<std::unique_ptr<testing_process::Process>> demo = testing_process::Process::start(options);
  if (!demo.ok()) {
    ADD_FAILURE() << demo.error().text();
    // Both tests assert status 0 right after the call, so -1 ends them before they look at the
    // empty output.
    return {-1, ""};
  }
  (*demo)->closeStdin();
  // The output is read before the exit status is collected: a child that fills its output pipe
  // blocks until somebody reads it, and would then not exit.
  base::Result<std::string> out = (*demo)->readStdout(kDemoLimit);
  EXPECT_TRUE(out.ok()) << "the demo did not end in time; stderr: " << (*demo)->stderrSoFar();
  base::Result<int> status = (*demo)->wait(10s);
  EXPECT_TRUE(status.ok());
  // A status that could not be read counts as -1, so a failed wait fails this check too and shows
  // the script's stderr.
  EXPECT_EQ(status.ok() ? *status : -1, 0) << "stderr: " << (*demo)->stderrSoFar();
  return {status.ok() ? *status : -1, out.ok() ? *out : ""};
}

// The demo's own lines that show the conversation and the log-out.
void expectDemoStory(const std::string& out, const std::string& server) {
  // Each check looks for its text anywhere in the output, so the order of the lines is not tested.
  // A miss does not end the function, and one run reports every missing line.
  EXPECT_THAT(out, HasSubstr("answer to login.password: connected to " + server + " as alice (Alice Demo)"));
  EXPECT_THAT(out, HasSubstr("answer to room.create: conversation " + server + "/call/"));
  // The two blanks, the quoted name and the address have the layout that describeRooms gives the
  // first line of a conversation.
  EXPECT_THAT(out, HasSubstr("  \"Team sync\"  " + server + "/call/"));
  EXPECT_THAT(out, HasSubstr("password:    \"correct horse battery staple\""));
  EXPECT_THAT(out, HasSubstr("description: \"Weekly planning: agenda & notes\""));
  // The time itself is left out because it depends on the moment of the run and on the time zone.
  EXPECT_THAT(out, HasSubstr("lobby:       on until "));
  EXPECT_THAT(out, HasSubstr("answer to status: connected to " + server));  // the restarted plug-in
  EXPECT_THAT(out, HasSubstr("answer to logout: not connected"));
  EXPECT_THAT(out, Not(HasSubstr("\033[")));  // no colours without a terminal
}

// The test owns the server here, so it outlives the demo and can still be asked what was stored.
TEST(Demo, CreatesTheConversationOnTheDevelopmentServer) {
  testing_process::Options options;
  options.program = HNT_DEVSERVER;
  base::Result<std::unique_ptr<testing_process::Process>> server = testing_process::Process::start(options);
  ASSERT_TRUE(server.ok()) << server.error().text();
  // Waiting for this line keeps the demo from starting before the server has announced its
  // address.
  base::Result<std::string> banner = (*server)->readLine(kStartLimit);
  ASSERT_TRUE(banner.ok()) << (*server)->stderrSoFar();
  const std::string prefix = "Nextcloud development server at ";
  // Searching backwards from position 0 can match only at the start, so this means "begins with".
  ASSERT_EQ(banner->rfind(prefix, 0), 0u) << *banner;
  const std::string url = banner->substr(prefix.size());

  // The moment at which the demo computes the lobby time is unknown, but it lies between these two
  // clock readings. With 1000 before and 1040 after, a lobby of one hour must end between 4600 and
  // 4640.
  const std::int64_t before = std::time(nullptr);
  auto [status, out] = runDemo({"--server", url});
  const std::int64_t after = std::time(nullptr);
  ASSERT_EQ(status, 0) << out;
  expectDemoStory(out, url);

  httplib::Client client(url);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  httplib::Result res = client.Get("/devserver/rooms");
  // The result is empty when no answer came at all, so it must be checked before the status is
  // read through it.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  ASSERT_EQ(res->status, 200);
  std::vector<Conversation> rooms;
  base::Result<base::json::Value> list = base::json::parse(res->body);
  ASSERT_TRUE(list.ok() && list->is_array()) << res->body;
  for (const base::json::Value& item : *list) {
    Conversation c;
    ASSERT_FALSE(readJson(item, c, "")) << item.dump();
    rooms.push_back(c);
  }
  // The server was started for this test alone, so a second conversation would mean that the demo
  // created it twice. The assertion also guards the access to the first element.
  ASSERT_EQ(rooms.size(), 1u) << res->body;
  const Conversation& room = rooms[0];
  EXPECT_EQ(room.name, "Team sync");
  EXPECT_EQ(room.type, 3);
  EXPECT_EQ(room.owner, "alice");
  EXPECT_EQ(room.password, "correct horse battery staple");
  EXPECT_EQ(room.description, "Weekly planning: agenda & notes");
  EXPECT_EQ(room.lobbyState, 1);
  EXPECT_GE(room.lobbyTimer, before + 3600);
  EXPECT_LE(room.lobbyTimer, after + 3600);
  // Ties the link that the demo printed to the token that the server really holds.
  EXPECT_THAT(out, HasSubstr(url + "/call/" + room.token));

  // The development server ends cleanly on SIGTERM, as the demo stops it.
  ASSERT_EQ(::kill((*server)->pid(), SIGTERM), 0);
  base::Result<int> exit = (*server)->wait(30s);
  ASSERT_TRUE(exit.ok()) << "the development server did not stop on SIGTERM";
  EXPECT_EQ(*exit, 0) << (*server)->stderrSoFar();
}

// Without --server the script has to start a server itself, and its address is known only from the
// output.
TEST(Demo, StartsAndStopsItsOwnServer) {
  auto [status, out] = runDemo({});
  ASSERT_EQ(status, 0) << out;
  const std::string prefix = "Nextcloud development server at ";
  std::size_t at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  std::size_t end = out.find('\n', at);
  // The length is what lies between the prefix and the line's end: with the 32-character prefix at
  // 0 and the newline at 53, 21 characters remain.
  const std::string url = out.substr(at + prefix.size(), end - at - prefix.size());
  expectDemoStory(out, url);

  // Gone with the demo: nothing listens there any more.
  httplib::Client client(url);
  client.set_connection_timeout(2, 0);
  // Any HTTP answer, even an error status, would make the result true; only a failed exchange
  // makes it false.
  EXPECT_FALSE(client.Get("/devserver/rooms"));
}

}  // namespace
