// The plug-in binary against hostile and broken input: host lines, server
// answers and credentials files that are deep, cut, damaged or planted, and
// a network or search path set up to lure secrets away.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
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
using Json = nlohmann::json;

constexpr char kRoomPath[] = "/ocs/v2.php/apps/spreed/api/v4/room";
constexpr char kUserPath[] = "/ocs/v2.php/cloud/user";
// Two pieces of the secret in the tests' lines and files; neither may show.
constexpr char kSecret[] = "SECRET";
constexpr char kSecretDigits[] = "5678";
const std::string kNotConnected = R"({"connected":false})";

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A credentials file with the app password in plain text, for server.
std::string plainCredentials(const std::string& server, const std::string& login, const std::string& appPassword) {
  return Json{{"server", server}, {"loginName", login}, {"appPassword", appPassword}}.dump();
}

// The "error" member of an error answer line; null when the line is none.
Json errorOf(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return Json();
  return j["error"];
}

struct HostLineCase {
  std::string name;
  std::string line;         // written with an LF after it
  std::string wantInWarning;  // the warning's message contains it
};

// Lines that are not one JSON text within the nesting limit get the warning
// for an unreadable line and no answer, and the plug-in reads on (the
// deepest lines come last, so that a crash on them hides no other case). The
// warning names what is wrong but quotes nothing of a secret on the line.
TEST(HostileE2E, BrokenAndDeepHostLines) {
  const std::string warn =
      R"({"jsonrpc":"2.0","method":"log","params":{"level":"warn","message":"invalid message from Halvern: )";
  const std::string tooDeep = "nesting deeper than 512 levels";
  const std::vector<HostLineCase> cases = {
      {"a NUL byte and trailing garbage",
       std::string(R"({"jsonrpc":"2.0","id":2,"method":"status"})") + std::string(1, '\0') + R"( trailing garbage "\)",
       "invalid character NUL"},
      {"a broken escape in a password",
       R"({"jsonrpc":"2.0","id":4,"method":"login.password","params":{"server":"https://x","user":"u","password":"pw-SECRET-5678\q"}})",
       "forbidden character after backslash"},
      {"a password cut short",
       R"({"jsonrpc":"2.0","id":5,"method":"login.password","params":{"server":"https://x","user":"u","password":"pw-SECRET-5678)",
       "missing closing quote"},
      {"a password without quotes",
       R"({"jsonrpc":"2.0","id":6,"method":"login.password","params":{"password":5678-SECRET}})",
       "invalid number"},
      {"a tab in a password",
       "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"login.password\",\"params\":{\"password\":\"pw-SECRET-5678\t\"}}",
       "control character must be escaped"},
      {"id nested 50,000 deep", R"({"jsonrpc":"2.0","id":)" + nested(50000) + R"(,"method":"status"})", tooDeep},
      {"configure with a member nested 50,000 deep",
       R"({"jsonrpc":"2.0","id":3,"method":"configure","params":{"language":)" + nested(50000) + "}}", tooDeep},
      {"id nested one level too deep", R"({"jsonrpc":"2.0","id":)" + nested(512) + R"(,"method":"status"})", tooDeep},
  };
  Sandbox box;
  Plugin p(box);
  for (const HostLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    p.writeLine(c.line);
    std::optional<std::string> line = p.readLine();
    ASSERT_TRUE(line);
    EXPECT_THAT(*line, StartsWith(warn));
    EXPECT_THAT(*line, HasSubstr(c.wantInWarning));
    EXPECT_THAT(*line, Not(HasSubstr(kSecret)));
    EXPECT_THAT(*line, Not(HasSubstr(kSecretDigits)));
    EXPECT_TRUE(p.expectQuiet());
  }
  // At the limit (the message itself is the first level) the id is still
  // one the host may use.
  const std::string deepestId = nested(511);
  p.writeLine(R"({"jsonrpc":"2.0","id":)" + deepestId + R"(,"method":"initialize"})");
  EXPECT_EQ(p.readLine(), R"({"jsonrpc":"2.0","id":)" + deepestId + R"(,"result":{}})");
  EXPECT_THAT(p.call(8, "status"), ElementsAre(answer(8, kNotConnected)));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A server answer nested 60,000 levels deep (far below the body limit) is an
// answer without usable OCS JSON, for the account check and for creating a
// conversation alike; the plug-in answers and serves on.
TEST(HostileE2E, DeepServerAnswers) {
  fake::Server srv;
  srv.sim().addUser("alice", "login-password");
  const std::string appPassword = srv.sim().addAppPassword("alice", "alice-app-password-0001");
  const std::string deep = R"({"ocs":{"meta":{},"data":)" + nested(60000) + "}}";
  fake::Reply deepAnswer;
  deepAnswer.body = deep;
  srv.route("POST", kRoomPath, deepAnswer);
  srv.route("GET", kUserPath, deepAnswer);
  Sandbox box;
  ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
  writeFile(box.credentialsPath(), plainCredentials(srv.url(), "alice", appPassword));

  Plugin p(box);
  std::vector<std::string> lines = p.call(1, "room.create", R"({"name":"deep"})");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(errorOf(lines.back())["code"], -32000) << lines.back();
  lines = p.call(2, "login.password", Json{{"server", srv.url()}, {"user", "alice"}, {"password", appPassword}}.dump());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(errorOf(lines.back())["code"], -32000) << lines.back();
  lines = p.call(3, "status");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith(R"({"jsonrpc":"2.0","id":3,"result":)"));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

struct FileCase {
  std::string name;
  // Puts something at the credentials path of a data folder that exists.
  std::function<void(const Sandbox& box)> plant;
  std::string errPrefix;  // standard error: exactly one line, beginning so
  std::string errHas;     // and holding this
};

// A credentials file that is deep, not a regular file, too large, not the
// user's own or names an address the rules refuse is reported on standard
// error without a piece of the password, and start-up goes on without an
// account, at once.
TEST(HostileE2E, DamagedAndPlantedCredentialsFiles) {
  const auto write = [](const std::string& content) {
    return [content](const Sandbox& box) { writeFile(box.credentialsPath(), content); };
  };
  std::vector<FileCase> cases = {
      {"a value nested 50,000 deep", write(R"({"server":)" + nested(50000) + R"(,"loginName":"a"})"),
       "decode credentials: ", "nesting deeper than 512 levels"},
      {"a FIFO", [](const Sandbox& box) { ASSERT_EQ(mkfifo(box.credentialsPath().c_str(), 0600), 0); },
       "read credentials: ", "not a regular file"},
      {"a link to /dev/zero",
       [](const Sandbox& box) { ASSERT_EQ(symlink("/dev/zero", box.credentialsPath().c_str()), 0); },
       "read credentials: ", "not a regular file"},
      {"larger than 1 MiB", write(std::string(1024 * 1024, ' ') + "{}"), "read credentials: ",
       "larger than 1048576 bytes"},
      {"a plain password with a broken escape",
       write(R"({"server":"https://x","loginName":"a","appPassword":"pw-SECRET-5678\q"})"), "decode credentials: ",
       "forbidden character after backslash"},
      {"a plain-http address that is not loopback",
       write(plainCredentials("http://127.0.0.2:8080", "a", "pw-SECRET-5678")), "decode credentials: ",
       R"(server address "http://127.0.0.2:8080" must use https)"},
      {"an address cut by a NUL", write(R"({"server":"https://cloud.example.com\u0000.evil.org/x","loginName":"a","appPassword":"p"})"),
       "decode credentials: ", "invalid server address"},
  };
  if (geteuid() == 0 && !windowsPlugin()) {
    // Only root can give a file away; as anyone else the case cannot be set up.
    // Windows compares no owner: the data folder below the user's profile
    // admits the user alone.
    cases.push_back({"a link to a file of another user",
                     [](const Sandbox& box) {
                       const std::string other = box.root() + "/other.json";
                       writeFile(other, plainCredentials("https://cloud.example.com", "a", "pw-SECRET-5678"));
                       ASSERT_EQ(chown(other.c_str(), 4242, 4242), 0);
                       ASSERT_EQ(symlink(other.c_str(), box.credentialsPath().c_str()), 0);
                     },
                     "read credentials: ", "owned by another user"});
  }
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
    c.plant(box);
    Plugin p(box);
    EXPECT_THAT(p.call(1, "status"), ElementsAre(answer(1, kNotConnected)));
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_THAT(e.err, StartsWith(c.errPrefix));
    EXPECT_THAT(e.err, HasSubstr(c.errHas));
    EXPECT_THAT(e.err, Not(HasSubstr(kSecret)));
    EXPECT_THAT(e.err, Not(HasSubstr(kSecretDigits)));
    EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err;
  }
}

// Basic authentication to a plain-http server on this machine never goes to
// a proxy, whatever the environment names: the proxy would see it in clear,
// and "this machine" would then be the proxy's.
TEST(HostileE2E, LoopbackServersBypassProxies) {
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    fake::Server proxy;
    fake::Options options;
    options.host = host;
    fake::Server srv(options);
    srv.sim().addUser("alice", "login-password");
    const std::string appPassword = srv.sim().addAppPassword("alice", "alice-app-password-0001");
    Sandbox box;
    Plugin p(box, {{"http_proxy", proxy.url()},
                   {"HTTPS_PROXY", proxy.url()},
                   {"https_proxy", proxy.url()},
                   {"ALL_PROXY", proxy.url()},
                   {"all_proxy", proxy.url()},
                   {"no_proxy", std::nullopt},
                   {"NO_PROXY", std::nullopt}});
    std::vector<std::string> lines =
        p.call(1, "login.password", Json{{"server", srv.url()}, {"user", "alice"}, {"password", appPassword}}.dump());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), answer(1, statusJson({true, srv.url(), "alice", "alice", "", ""})));
    EXPECT_TRUE(proxy.requests().empty());
    EXPECT_FALSE(srv.requests().empty());
    p.finish();
  }
}

// A redirect that would carry a request body to another server (here the
// same host on another port) ends the request with the server's error; one
// that stays on the server is followed.
TEST(HostileE2E, BodiesFollowNoRedirectToAnotherServer) {
  fake::Server other;
  fake::Server srv;
  srv.sim().addUser("alice", "login-password");
  const std::string appPassword = srv.sim().addAppPassword("alice", "alice-app-password-0001");
  Sandbox box;
  ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
  writeFile(box.credentialsPath(), plainCredentials(srv.url(), "alice", appPassword));
  Plugin p(box);

  fake::Reply away;
  away.status = 307;
  away.headers["Location"] = other.url() + kRoomPath;
  srv.route("POST", kRoomPath, away);
  std::vector<std::string> lines =
      p.call(1, "room.create", R"({"name":"moved","password":"room-password-SECRET-5678"})");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(errorOf(lines.back())["code"], -32000) << lines.back();
  // The server's doing, not a network that cannot reach it.
  EXPECT_THAT(errorOf(lines.back()).value("message", ""),
              StartsWith("The Nextcloud server reports an error (redirect to "))
      << lines.back();
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(srv.sim().rooms().empty());

  srv.route("POST", kRoomPath, [&srv](const fake::Request& r) {
    if (!r.query.empty()) return srv.sim().serve(r);
    fake::Reply again;
    again.status = 307;
    again.headers["Location"] = srv.url() + kRoomPath + "?again=1";
    return again;
  });
  lines = p.call(2, "room.create", R"({"name":"moved on the server"})");
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)"));
  ASSERT_EQ(srv.sim().rooms().size(), 1u);
  EXPECT_EQ(srv.sim().rooms()[0].name, "moved on the server");
  EXPECT_TRUE(other.requests().empty());
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
}

// Relative and empty PATH entries name the working folder, which anyone may
// have filled; the browser program is only looked for in absolute ones.
TEST(HostileE2E, BrowserIsNotTakenFromTheWorkingFolder) {
  if (windowsPlugin()) {
    GTEST_SKIP() << "Windows starts rundll32, looked for in absolute PATH entries only (launch_windows_test); "
                    "it never searches for xdg-open";
  }
  fake::Server srv;
  srv.sim().addUser("alice", "login-password");
  Sandbox box;
  // The working folder holds the fake browser too (bin/ has the other); the
  // one absolute entry has what the fake needs, but no browser.
  writeFile(box.root() + "/xdg-open", *readFile(box.binFolder() + "/xdg-open"));
  ASSERT_EQ(chmod((box.root() + "/xdg-open").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((box.root() + "/tools").c_str(), 0700), 0);
  ASSERT_EQ(symlink("/usr/bin/dirname", (box.root() + "/tools/dirname").c_str()), 0);
  Plugin p(box, {{"PATH", "bin::" + box.root() + "/tools"}});
  std::vector<std::string> lines = p.call(1, "login.start", Json{{"server", srv.url()}}.dump());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], logLine("warn", R"(open browser: open browser: "xdg-open" not found on the search path)"));
  EXPECT_THAT(lines[2], StartsWith(R"({"jsonrpc":"2.0","id":1,"result":{"connected":false,"loginUrl":)"));
  p.finish();
  EXPECT_TRUE(box.browserCalls().empty());
}

}  // namespace
}  // namespace e2e
