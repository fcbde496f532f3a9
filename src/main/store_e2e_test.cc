// The plug-in binary and its credentials file: what start-up does with a
// file it cannot use, and an account that survives a restart.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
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

struct FileCase {
  std::string name;
  std::string content;   // written as credentials.json; "<folder>" makes a folder of that name
  std::string errPrefix;  // the one line on standard error begins with it; empty: nothing there
};

// A file that is not a usable account is reported on standard error (or
// quietly ignored when it is merely incomplete), and the plug-in serves
// without an account.
TEST(StoreE2E, UnusableCredentialsFile) {
  const std::vector<FileCase> cases = {
      {"not JSON", "this is not json", "decode credentials: "},
      {"zero bytes", "", "decode credentials: "},
      {"byte-order mark", "\xEF\xBB\xBF{}", "decode credentials: "},
      {"fromLoginFlow as a string", R"({"server":"https://x","loginName":"a","appPassword":"p","fromLoginFlow":"yes"})",
       "decode credentials: "},
      {"damaged protected password", R"({"server":"https://x","loginName":"a","appPasswordProtected":"!!not base64!!"})",
       "decode credentials: "},
      {"a folder in its place", "<folder>", "read credentials: "},
      {"null", "null", ""},
      {"empty object", "{}", ""},
      {"no password", R"({"server":"https://x","loginName":"a"})", ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
    if (c.content == "<folder>") {
      ASSERT_EQ(mkdir(box.credentialsPath().c_str(), 0700), 0);
    } else {
      writeFile(box.credentialsPath(), c.content);
    }
    Plugin p(box);
    EXPECT_THAT(p.call(1, "status"), ElementsAre(answer(1, R"({"connected":false})")));
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, "");
    if (c.errPrefix.empty()) {
      EXPECT_EQ(e.err, "");
    } else {
      EXPECT_THAT(e.err, StartsWith(c.errPrefix));
      EXPECT_GT(e.err.size(), c.errPrefix.size() + 1);
      EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err;
    }
  }
}

// An account saved by one run is loaded by the next: "status" reports it
// and conversations are created with its app password; the server's
// capabilities are asked for once, at the first creation. The file holds the
// password only in protected form; on POSIX the file is readable by the owner
// alone and the key that protects it lives below XDG_CONFIG_HOME.
TEST(StoreE2E, SavedAccountSurvivesRestart) {
  fake::Server srv;
  srv.sim().addUser("alice", "login-password", "Alice <Example>\u2028");
  const std::string appPassword = srv.sim().addAppPassword("alice", "app-password-of-alice");
  Sandbox box;
  const std::string connected =
      statusJson({true, srv.url(), "alice", "Alice <Example>\u2028", "", ""});
  {
    Plugin p(box);
    EXPECT_THAT(p.call(1, "login.password",
                       nlohmann::json{{"server", srv.url()}, {"user", "alice"}, {"password", appPassword}}.dump()),
                ElementsAre(statusEvent(connected), answer(1, connected)));
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
  }
  std::optional<std::string> file = readFile(box.credentialsPath());
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, Not(HasSubstr(appPassword)));
  EXPECT_THAT(*file, HasSubstr("\"displayName\": \"Alice \\u003cExample\\u003e\\u2028\"\n}"));
  const std::string keyFile = box.root() + "/config/halvern-nextcloud-talk/key";
  if (windowsPlugin()) {
    // The system's data protection keeps its key with the user account, and
    // the file's access rules come from the folder: no key file, no mode.
    EXPECT_FALSE(std::filesystem::exists(keyFile));
  } else {
    struct stat st {};
    ASSERT_EQ(stat(box.credentialsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(keyFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  Plugin p(box);
  EXPECT_THAT(p.call(1, "status"), ElementsAre(answer(1, connected)));
  srv.clearRequests();
  std::vector<std::string> lines = p.call(2, "room.create", R"({"name":"after restart"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":")" + srv.url() + "/call/"));
  lines = p.call(3, "room.create", R"({"name":"once more"})");
  ASSERT_EQ(lines.size(), 1u);
  std::vector<fake::Request> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /ocs/v2.php/cloud/capabilities");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "POST /ocs/v2.php/apps/spreed/api/v4/room");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "POST /ocs/v2.php/apps/spreed/api/v4/room");
  for (const fake::Request& r : reqs) {
    EXPECT_EQ(r.authUser, "alice");
    EXPECT_EQ(r.authPassword, appPassword);
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A file written by hand, with member names in other capitals and the app
// password in plain text, is an account too.
TEST(StoreE2E, PlainTextPasswordFile) {
  fake::Server srv;
  srv.sim().addUser("bob", "login-password");
  srv.sim().addAppPassword("bob", "plain-app-password");
  Sandbox box;
  ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
  writeFile(box.credentialsPath(), R"({"Server":)" + jsonString(srv.url()) +
                                       R"(,"LOGINNAME":"bob","appPassword":"plain-app-password","extra":[1]})");
  Plugin p(box);
  EXPECT_THAT(p.call(1, "status"),
              ElementsAre(answer(1, statusJson({true, srv.url(), "bob", "", "", ""}))));
  std::vector<std::string> lines = p.call(2, "room.create");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)"));
  std::vector<fake::Request> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);  // the capabilities, then the creation
  for (const fake::Request& r : reqs) {
    EXPECT_EQ(r.authUser, "bob");
    EXPECT_EQ(r.authPassword, "plain-app-password");
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A saved address that the rules would give in another form (a hand-edited
// file, say) is used in their normal form, with or without libcurl at start:
// "status" shows it, and requests and links start with it.
TEST(StoreE2E, SavedAddressInNormalForm) {
  fake::Server srv;
  srv.sim().addUser("bob", "login-password");
  srv.sim().addAppPassword("bob", "plain-app-password");
  for (const std::string& saved : {srv.url() + "/index.php", srv.url() + "/index.php/", " " + srv.url() + "/"}) {
    SCOPED_TRACE(saved);
    srv.clearRequests();
    Sandbox box;
    ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
    writeFile(box.credentialsPath(), R"({"Server":)" + jsonString(saved) +
                                         R"(,"LoginName":"bob","AppPassword":"plain-app-password"})");
    Plugin p(box);
    EXPECT_THAT(p.call(1, "status"), ElementsAre(answer(1, statusJson({true, srv.url(), "bob", "", "", ""}))));
    std::vector<std::string> lines = p.call(2, "room.create");
    ASSERT_EQ(lines.size(), 1u);
    const std::string link = jsonString(srv.url() + "/call/");
    EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","id":2,"result":{"url":)" + link.substr(0, link.size() - 1)));
    for (const fake::Request& r : srv.requests()) EXPECT_THAT(r.path, StartsWith("/ocs/"));
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
  }
}

// When the credentials file cannot be written or removed, login.password and
// logout fail with the store's own text (logged too, for the save), and
// nothing changes.
TEST(StoreE2E, SaveAndDeleteFailures) {
  fake::Server srv;
  srv.sim().addUser("alice", "login-password");
  srv.sim().addAppPassword("alice", "app-password-of-alice");
  Sandbox box;
  // A folder, not empty, where the file belongs: it can be neither read,
  // nor replaced, nor removed (also for root).
  ASSERT_EQ(mkdir(box.dataFolder().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(box.credentialsPath().c_str(), 0700), 0);
  writeFile(box.credentialsPath() + "/keep", "x");

  Plugin p(box);
  std::vector<std::string> lines = p.call(
      1, "login.password",
      nlohmann::json{{"server", srv.url()}, {"user", "alice"}, {"password", "app-password-of-alice"}}.dump());
  ASSERT_EQ(lines.size(), 2u);
  nlohmann::json log = nlohmann::json::parse(lines[0]);
  nlohmann::json err = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(log["method"], "log");
  EXPECT_EQ(log["params"]["level"], "error");
  EXPECT_EQ(err["error"]["code"], -32000);
  EXPECT_THAT(err["error"]["message"].get<std::string>(), StartsWith("save credentials: "));
  EXPECT_EQ(log["params"]["message"], err["error"]["message"]);
  EXPECT_THAT(p.call(2, "status"), ElementsAre(answer(2, R"({"connected":false})")));

  lines = p.call(3, "logout");
  ASSERT_EQ(lines.size(), 1u);
  err = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(err["error"]["code"], -32000);
  EXPECT_THAT(err["error"]["message"].get<std::string>(), StartsWith("delete credentials: "));

  // A login password traded for an app password that cannot be saved: the
  // new app password is withdrawn again.
  srv.clearRequests();
  lines = p.call(4, "login.password",
                 nlohmann::json{{"server", srv.url()}, {"user", "alice"}, {"password", "login-password"}}.dump());
  ASSERT_EQ(lines.size(), 2u);
  err = nlohmann::json::parse(lines[1]);
  EXPECT_THAT(err["error"]["message"].get<std::string>(), StartsWith("save credentials: "));
  std::vector<fake::Request> reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/ocs/v2.php/core/getapppassword");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "DELETE /ocs/v2.php/core/apppassword");
  EXPECT_EQ(reqs[3].authPassword, reqs[1].authPassword);
  EXPECT_EQ(srv.sim().appPasswords("alice"), std::vector<std::string>{"app-password-of-alice"});

  // No temporary file is left beside the file (on Windows the folder's lock
  // file is there too).
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(box.dataFolder())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  if (windowsPlugin()) {
    EXPECT_THAT(left, ElementsAre(".lock", "credentials.json"));
  } else {
    EXPECT_THAT(left, ElementsAre("credentials.json"));
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_THAT(e.err, StartsWith("read credentials: "));
  EXPECT_EQ(e.err.find('\n'), e.err.size() - 1) << e.err;
}

}  // namespace
}  // namespace e2e
