/*
 * Drives the fake server through real HTTP requests on loopback and then compares the answers with
 * the state that sim() reports, so both the wire format and the stored data are checked. Tests on
 * the SimTest fixture get a fresh server with two users and send most requests through its ocs()
 * helper, which signs in, sends and parses the JSON. The FakeServer tests build their own servers
 * because they need other options or destroy the server midway. Switches set on sim() take effect
 * on the running server, so within a test the order of switch, request and check matters.
 */
#include "testing/fake_nextcloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <thread>

namespace fake {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// An HTTP client for one fake server, with the CA of the test certificate
// trusted for HTTPS.
std::unique_ptr<httplib::Client> clientFor(const Server& server) {
  auto c = std::make_unique<httplib::Client>(server.url().substr(0, server.url().find('/', 8)));
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // Must be set before the first request, because the certificate is checked during the handshake.
  // A plain HTTP server is not affected by it.
  c->set_ca_cert_path(Server::caFile().c_str());
  c->enable_server_certificate_verification(true);
#endif
  // Tests that count connections rely on this: without keep-alive each request would open a
  // connection of its own and connections() would grow with every call.
  c->set_keep_alive(true);
  // Sends small requests at once instead of letting the TCP stack hold them back to merge them,
  // which can add noticeable waits on a reused connection.
  c->set_tcp_nodelay(true);
  // The two limits turn a server that does not answer into a failed request instead of a stuck
  // test. A test that delays answers on this client has to stay below the 10 seconds.
  c->set_connection_timeout(5s);
  c->set_read_timeout(10s);
  return c;
}

// Result of one OCS call. A status of 0 with a null body means that no HTTP answer came at all; a
// body that is not JSON is held as nlohmann's "discarded" value.
struct Ocs {
  int status;
  Json body;
};

// Gives each test its own server on a free port, so users, conversations and switches do not leak
// from one test to the next.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Alice's id and display name differ from her login name, so a test can tell which of them an
    // answer carries. Bob has neither and falls back to the login name.
    server_.sim().addUser("alice", "secret-pw", "Alice A.", "alice-id");
    server_.sim().addUser("bob", "bob-pw");
    client_ = clientFor(server_);
  }

  // Sends one request as the given user and waits for the answer. The calls share client_, so they
  // run one after the other on one kept-alive connection, and path may include a query.
  Ocs ocs(const std::string& method, const std::string& path, const std::string& user,
          const std::string& password, const std::string& body = "") {
    httplib::Headers headers = {{"OCS-APIRequest", "true"}, {"Accept", "application/json"}};
    // The credentials stay on client_ after the call. A later request made directly on client_
    // therefore still signs in as this user, unless the test clears them first.
    client_->set_basic_auth(user.c_str(), password.c_str());  // none when both are empty
    std::string full = base_ + path;
    auto send = [&]() -> httplib::Result {
      if (method == "GET") return client_->Get(full.c_str(), headers);
      if (method == "POST") return client_->Post(full.c_str(), headers, body, "application/json");
      if (method == "PUT") return client_->Put(full.c_str(), headers, body, "application/json");
      // Any method other than the three above ends up here as a DELETE, and body is not sent with
      // it, nor with GET.
      return client_->Delete(full.c_str(), headers);
    };
    httplib::Result res = send();
    // The result is empty when the transfer itself failed, for example on a timeout; an HTTP error
    // status is still a result. ADD_FAILURE is used because the fatal ASSERT macros need a
    // function returning void, so the test goes on with status 0.
    if (!res) {
      ADD_FAILURE() << method << " " << path << ": " << httplib::to_string(res.error());
      return {0, Json()};
    }
    // The last argument turns exceptions off: a body that is not JSON gives a discarded value, and
    // the test can still report the status.
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // Declared before client_, so it is destroyed after it: the client closes its connection while
  // the server is still running.
  Server server_;
  std::string base_;
  std::unique_ptr<httplib::Client> client_;
};

// Follows one browser login from start to collection, below a base path. Each poll happens at a
// chosen point, because a successful one uses the flow up.
TEST(FakeServer, LoginFlowIsPendingThenGrantedOnceThenGone) {
  Options options;
  // The trailing slash is deliberate: url() must come out as ".../nextcloud" without it, or every
  // address built from it would contain "//".
  options.basePath = "/nextcloud/";
  Server server(options);
  server.sim().addUser("alice", "pw");
  auto client = clientFor(server);
  ASSERT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/nextcloud");

  auto start = client->Post("/nextcloud/index.php/login/v2");
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 200);
  Json flow = Json::parse(start->body);
  std::string token = flow["poll"]["token"];
  EXPECT_EQ(flow["poll"]["endpoint"], server.url() + "/index.php/login/v2/poll");
  std::string login = flow["login"];
  ASSERT_THAT(login, ::testing::StartsWith(server.url() + "/index.php/login/v2/flow/"));
  EXPECT_THAT(server.sim().pendingLogins(), ElementsAre(token));

  // Captures the token by reference and polls anew on every call, so the same lambda shows the
  // flow pending, granted and gone.
  auto poll = [&] {
    return client->Post("/nextcloud/index.php/login/v2/poll", "token=" + token,
                         "application/x-www-form-urlencoded");
  };
  EXPECT_EQ(poll()->status, 404);
  // Neither refused grant, one for an unknown token and one for an unknown user, may change the
  // flow; it has to be pending still when the form is posted below.
  EXPECT_FALSE(server.sim().grantLogin("no-such-token"));
  EXPECT_FALSE(server.sim().grantLogin(token, "nobody"));

  // The login page offers a button; pressing it grants access to the user
  // named in the form.
  std::string page = login.substr(server.url().size() - std::string("/nextcloud").size());
  auto html = client->Get(page);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_THAT(html->body, HasSubstr("Grant access"));
  // Opening the page must not grant anything; only posting its form does.
  EXPECT_EQ(poll()->status, 404);
  auto granted = client->Post(page, "user=alice", "application/x-www-form-urlencoded");
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->status, 200);
  // The flow has not been collected yet, but it is no longer pending, so naming its token again
  // finds nothing to grant.
  EXPECT_FALSE(server.sim().grantLogin(token)) << "a flow is granted only once";

  auto result = poll();
  ASSERT_EQ(result->status, 200);
  Json creds = Json::parse(result->body);
  EXPECT_EQ(creds["server"], server.url());
  EXPECT_EQ(creds["loginName"], "alice");
  // Exactly one entry proves two things: the password handed to the client is registered for
  // alice, and the refused grants above left none behind.
  EXPECT_THAT(server.sim().appPasswords("alice"), ElementsAre(creds["appPassword"].get<std::string>()));

  EXPECT_EQ(poll()->status, 404) << "the result is handed out once";
  EXPECT_THAT(server.sim().pendingLogins(), IsEmpty());
  // Collecting the result also removes the login page, so an old link cannot be granted again.
  EXPECT_EQ(client->Get(page)->status, 404);
}

// Uses the short login paths without "/index.php" and grants flows through sim() instead of the
// form.
TEST(FakeServer, LoginFlowGrantedFromTestsOrAutomatically) {
  Server server;
  server.sim().addUser("alice", "pw");
  server.sim().addUser("bob", "pw");
  auto client = clientFor(server);
  auto start = [&] { return Json::parse(client->Post("/login/v2")->body)["poll"]["token"].get<std::string>(); };
  auto poll = [&](const std::string& token) {
    return client->Post("/login/v2/poll", "token=" + token, "application/x-www-form-urlencoded");
  };

  // The order of the two starts matters, since an empty token in grantLogin picks the flow started
  // last, which is second.
  std::string first = start();
  std::string second = start();
  ASSERT_TRUE(server.sim().grantLogin("", "bob")) << "grants the latest pending flow";
  // first stays pending, which shows that the grant went to one flow only.
  EXPECT_EQ(poll(first)->status, 404);
  auto res = poll(second);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["loginName"], "bob");

  // Takes effect for flows started after this call. start() runs inside the next poll, so that
  // flow is granted already at its first poll, while first remains untouched.
  server.sim().setAutoGrant("alice");
  res = poll(start());
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)["loginName"], "alice");
}

TEST_F(SimTest, UserAndCapabilitiesNeedAValidLogin) {
  Ocs user = ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", "secret-pw");
  ASSERT_EQ(user.status, 200);
  EXPECT_EQ(user.body["ocs"]["meta"]["status"], "ok");
  EXPECT_EQ(user.body["ocs"]["data"]["id"], "alice-id");
  EXPECT_EQ(user.body["ocs"]["data"]["displayname"], "Alice A.");

  // A wrong password, no login at all, an unknown user with a password that exists, and a known
  // user with someone else's password. The last one fails only if passwords are checked per user.
  struct Case {
    std::string user, password;
  } refused[] = {{"alice", "wrong"}, {"", ""}, {"nobody", "secret-pw"}, {"bob", "secret-pw"}};
  for (auto& c : refused) {
    SCOPED_TRACE(c.user + ":" + c.password);
    Ocs r = ocs("GET", "/ocs/v2.php/cloud/user?format=json", c.user, c.password);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body["ocs"]["meta"]["status"], "failure");
    EXPECT_EQ(r.body["ocs"]["meta"]["statuscode"], 401);
  }

  Ocs caps = ocs("GET", "/ocs/v2.php/cloud/capabilities?format=json", "alice", "secret-pw");
  ASSERT_EQ(caps.status, 200);
  EXPECT_TRUE(caps.body["ocs"]["data"]["capabilities"].contains("spreed"));
  // With Talk off the capabilities must still answer 200 and list "core"; only "spreed" goes,
  // which is how a client can tell that Talk is missing.
  server_.sim().setTalk(false);
  caps = ocs("GET", "/ocs/v2.php/cloud/capabilities?format=json", "alice", "secret-pw");
  ASSERT_EQ(caps.status, 200);
  EXPECT_TRUE(caps.body["ocs"]["data"]["capabilities"].contains("core"));
  EXPECT_FALSE(caps.body["ocs"]["data"]["capabilities"].contains("spreed"));
}

// Two app passwords are made so that the test can see that a revocation hits the one used for
// signing in and spares the other.
TEST_F(SimTest, AppPasswordIsRevokedByItsOwnRequest) {
  std::string keep = server_.sim().addAppPassword("alice");
  std::string revoked = server_.sim().addAppPassword("alice", "given-app-password");
  EXPECT_EQ(revoked, "given-app-password");
  // An unknown user gets an empty string and no new entry, rather than being created.
  EXPECT_EQ(server_.sim().addAppPassword("nobody"), "");
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", revoked).status, 200);

  // A session made with the login password cannot revoke anything.
  EXPECT_EQ(ocs("DELETE", "/ocs/v2.php/core/apppassword", "alice", "secret-pw").status, 403);
  // The request names no password to revoke: the one it signs in with is the one that goes.
  EXPECT_EQ(ocs("DELETE", "/ocs/v2.php/core/apppassword", "alice", revoked).status, 200);
  EXPECT_THAT(server_.sim().appPasswords("alice"), ElementsAre(keep));
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", revoked).status, 401);
  // A second revocation already fails at sign-in, hence 401 and not the 403 that a login password
  // gets.
  EXPECT_EQ(ocs("DELETE", "/ocs/v2.php/core/apppassword", "alice", revoked).status, 401);
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", keep).status, 200);
}

// The login password is traded for a new app password; an app password, a
// wrong password and no password are refused.
TEST_F(SimTest, LoginPasswordTradedForAnAppPassword) {
  const std::string trade = "/ocs/v2.php/core/getapppassword";
  Ocs got = ocs("GET", trade, "alice", "secret-pw");
  ASSERT_EQ(got.status, 200);
  const std::string appPassword = got.body["ocs"]["data"]["apppassword"];
  // The length belongs to generated app passwords; one passed to addAppPassword is stored as
  // given.
  EXPECT_EQ(appPassword.size(), 72u);
  EXPECT_THAT(server_.sim().appPasswords("alice"), ElementsAre(appPassword));
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", appPassword).status, 200);

  // Repeats the trade with the password just received, which must be refused although it signs in
  // correctly elsewhere.
  Ocs again = ocs("GET", trade, "alice", appPassword);
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body["ocs"]["meta"]["message"], "You cannot request an new apppassword with an apppassword");
  EXPECT_EQ(ocs("GET", trade, "alice", "wrong").status, 401);
  EXPECT_EQ(ocs("GET", trade, "", "").status, 401);
  // None of the three refused trades may have added an app password.
  EXPECT_THAT(server_.sim().appPasswords("alice"), ElementsAre(appPassword));
}

// Talk 21 and later: the password in the creation request, checked by the
// policy; "force passwords" refuses a public conversation without one.
// Older Talk ignores the member, and "can-create" off refuses everything.
TEST_F(SimTest, CreationPasswordsAndPermissions) {
  const std::string rooms = "/ocs/v2.php/apps/spreed/api/v4/room";
  const std::string caps = "/ocs/v2.php/cloud/capabilities?format=json";
  // Asks the server again on each call, so it reflects the switches set just before. The return
  // type is deduced as a Json value, a copy, which is why it outlives the temporary answer it is
  // taken from.
  auto spreed = [&] { return ocs("GET", caps, "alice", "secret-pw").body["ocs"]["data"]["capabilities"]["spreed"]; };
  // s is const, and reading a missing key of a const nlohmann object is undefined, so the
  // capabilities passed in must contain "features".
  auto hasFeature = [](const Json& s, const std::string& f) {
    return std::find(s["features"].begin(), s["features"].end(), f) != s["features"].end();
  };
  EXPECT_TRUE(hasFeature(spreed(), "conversation-creation-password"));
  EXPECT_EQ(spreed()["config"]["conversations"]["force-passwords"], false);

  Ocs made = ocs("POST", rooms, "alice", "secret-pw", R"({"password":"long enough pw","roomName":"A","roomType":3})");
  ASSERT_EQ(made.status, 201);
  // The answer to the client does not show the password, so the stored one is read from the
  // simulation. Dereferencing needs the conversation to exist, which the 201 above has
  // established.
  EXPECT_EQ(server_.sim().room(made.body["ocs"]["data"]["token"])->password, "long enough pw");
  // "short" has 5 characters, below the default minimum of 10.
  Ocs weak = ocs("POST", rooms, "alice", "secret-pw", R"({"password":"short","roomName":"B","roomType":3})");
  EXPECT_EQ(weak.status, 400);
  EXPECT_EQ(weak.body["ocs"]["data"]["error"], "password");
  EXPECT_EQ(weak.body["ocs"]["data"]["message"], "Password needs to be at least 10 characters long.");

  server_.sim().setForcePasswords(true);
  EXPECT_EQ(spreed()["config"]["conversations"]["force-passwords"], true);
  Ocs none = ocs("POST", rooms, "alice", "secret-pw", R"({"roomName":"C","roomType":3})");
  EXPECT_EQ(none.status, 400);
  // Compares the whole data object, so an additional or missing member fails as well.
  EXPECT_EQ(none.body["ocs"]["data"], Json({{"error", "password"}, {"message", "Password needs to be set"}}));
  EXPECT_EQ(ocs("POST", rooms, "alice", "secret-pw", R"({"password":"long enough pw","roomName":"D","roomType":3})")
                .status,
            201);
  // Switched off again so that the refusals and successes below depend only on the Talk version
  // and the creation permission.
  server_.sim().setForcePasswords(false);

  server_.sim().setTalkVersion(20);
  EXPECT_FALSE(hasFeature(spreed(), "conversation-creation-password"));
  // The same password that Talk 22 refused as too short passes here, because version 20 ignores
  // the member and checks nothing; the conversation ends up without a password.
  Ocs old = ocs("POST", rooms, "alice", "secret-pw", R"({"password":"short","roomName":"E","roomType":3})");
  ASSERT_EQ(old.status, 201);
  EXPECT_EQ(server_.sim().room(old.body["ocs"]["data"]["token"])->password, "");

  server_.sim().setCanCreate(false);
  EXPECT_EQ(spreed()["config"]["conversations"]["can-create"], false);
  Ocs refused = ocs("POST", rooms, "alice", "secret-pw", R"({"roomName":"F","roomType":3})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["ocs"]["data"]["error"], "permissions");
  // Conversations A, D and E were made; the refused B, C and F must not have left anything behind.
  EXPECT_EQ(server_.sim().rooms().size(), 3u);
}

// What each Talk version takes with the creation and reports: 22 every
// setting ("conversation-creation-all"), 21 the password alone, 20 neither
// and no description limit, with 500 characters for a description. A
// refused setting makes nothing; a lobby time in the past is taken.
TEST_F(SimTest, CreationByTalkVersion) {
  const std::string rooms = "/ocs/v2.php/apps/spreed/api/v4/room";
  // One request with every setting, as two raw strings that the compiler joins. It is sent
  // unchanged to each version, so differences in the result come from the version alone.
  const std::string all = R"({"roomType":3,"roomName":"A","password":"long enough pw","description":"About",)"
                          R"("lobbyState":1,"lobbyTimer":1700000000})";
  auto spreed = [&] {
    return ocs("GET", "/ocs/v2.php/cloud/capabilities?format=json", "alice", "secret-pw")
        .body["ocs"]["data"]["capabilities"]["spreed"];
  };
  auto hasFeature = [](const Json& s, const std::string& f) {
    return std::find(s["features"].begin(), s["features"].end(), f) != s["features"].end();
  };
  // One row per Talk version: what it reports in the capabilities, then what remains of the full
  // request. Settings that a version does not take show up as empty or 0, not as an error.
  const struct {
    int talk;
    bool allFeature, passwordFeature;
    Json limit;  // spreed config conversations description-length; null: none
    // What a creation with every setting makes.
    std::string password, description;
    int lobbyState;
    std::int64_t lobbyTimer;
  } rows[] = {
      {22, true, true, 2000, "long enough pw", "About", 1, 1700000000},
      {21, false, true, 2000, "long enough pw", "", 0, 0},
      {20, false, false, nullptr, "", "", 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.talk);
    server_.sim().setTalkVersion(row.talk);
    const Json caps = spreed();
    EXPECT_EQ(hasFeature(caps, "conversation-creation-all"), row.allFeature);
    EXPECT_EQ(hasFeature(caps, "conversation-creation-password"), row.passwordFeature);
    // value() gives the null default when the member is absent, so the row for version 20 checks
    // that no limit is reported at all.
    EXPECT_EQ(caps["config"]["conversations"].value("description-length", Json()), row.limit);

    Ocs made = ocs("POST", rooms, "alice", "secret-pw", all);
    ASSERT_EQ(made.status, 201);
    // A reference into made, which therefore has to stay alive as long as data is used.
    const Json& data = made.body["ocs"]["data"];
    EXPECT_EQ(data["hasPassword"], !row.password.empty());
    EXPECT_EQ(data["description"], row.description);
    EXPECT_EQ(data["lobbyState"], row.lobbyState);
    EXPECT_EQ(data["lobbyTimer"], row.lobbyTimer);
    // The answer tells only whether there is a password; the stored conversation shows which one
    // it is.
    std::optional<Room> room = server_.sim().room(data["token"]);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->password, row.password);
    EXPECT_EQ(room->description, row.description);
    EXPECT_EQ(room->lobbyTimer, row.lobbyTimer);

    // The description's limit, with a request of its own.
    const std::string path = rooms + "/" + room->token + "/description";
    // A missing limit in the capabilities does not mean that none applies: Talk 20 still enforces
    // 500. The two requests below test both sides of the edge, for example 500 characters accepted
    // and 501 refused.
    const std::size_t limit = row.limit.is_null() ? 500 : 2000;
    EXPECT_EQ(ocs("PUT", path, "alice", "secret-pw", Json({{"description", std::string(limit, 'x')}}).dump()).status,
              200);
    Ocs tooLong = ocs("PUT", path, "alice", "secret-pw", Json({{"description", std::string(limit + 1, 'x')}}).dump());
    EXPECT_EQ(tooLong.status, 400);
    EXPECT_EQ(tooLong.body["ocs"]["data"], Json({{"error", "description"}}));
  }

  // Talk 22 refuses a setting with the creation, and makes nothing.
  server_.sim().setTalkVersion(22);
  // This is 3 here, one conversation for each row above; the refusals must leave it there.
  const std::size_t before = server_.sim().rooms().size();
  // Each case replaces one member of an otherwise acceptable request, so the refusal can only come
  // from that member. The nested braces of change and data become JSON objects, because each inner
  // pair starts with a string.
  const struct {
    const char* what;
    Json change;
    Json data;
  } refusals[] = {
      {"weak password", {{"password", "short"}},
       {{"error", "password"}, {"message", "Password needs to be at least 10 characters long."}}},
      {"description over the limit", {{"description", std::string(2001, 'x')}}, {{"error", "description"}}},
      {"lobby state", {{"lobbyState", 5}}, {{"error", "lobby"}}},
      {"lobby time", {{"lobbyTimer", -1}}, {{"error", "lobby-timer"}}},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    Json body = Json::parse(all);
    // update() overwrites the members named in change and keeps the rest of the request.
    body.update(c.change);
    Ocs refused = ocs("POST", rooms, "alice", "secret-pw", body.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["ocs"]["data"], c.data);
  }
  EXPECT_EQ(server_.sim().rooms().size(), before);
}

// Talk limited to groups the user is not in: the user's capabilities lack
// "spreed", the public ones (no login) have it, and Talk refuses every
// request with 403.
TEST_F(SimTest, TalkForbiddenToTheUser) {
  const std::string caps = "/ocs/v2.php/cloud/capabilities?format=json";
  const std::string rooms = "/ocs/v2.php/apps/spreed/api/v4/room";
  // Made before the switch, since creating it would be refused afterwards and the GET and DELETE
  // below need an existing conversation.
  Ocs made = ocs("POST", rooms, "alice", "secret-pw", R"({"roomName":"A","roomType":3})");
  ASSERT_EQ(made.status, 201);
  const std::string room = rooms + "/" + made.body["ocs"]["data"]["token"].get<std::string>();

  server_.sim().setTalkForbidden(true);
  EXPECT_FALSE(ocs("GET", caps, "alice", "secret-pw").body["ocs"]["data"]["capabilities"].contains("spreed"));
  // Empty credentials send no login, which selects the public capabilities; these keep "spreed"
  // even though alice's have lost it.
  Ocs anonymous = ocs("GET", caps, "", "");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_TRUE(anonymous.body["ocs"]["data"]["capabilities"].contains("spreed"));
  // The body goes out with the POST only; ocs() drops it for the other two.
  for (const auto& [method, path] : {std::pair{"POST", rooms}, std::pair{"GET", room}, std::pair{"DELETE", room}}) {
    SCOPED_TRACE(std::string(method) + " " + path);
    Ocs refused = ocs(method, path, "alice", "secret-pw", R"({"roomName":"B","roomType":3})");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body["ocs"]["meta"]["message"], "Can not use Talk");
  }
  // Still the one conversation: the refused POST added none and the refused DELETE did not remove
  // it.
  EXPECT_EQ(server_.sim().rooms().size(), 1u);

  server_.sim().setTalkForbidden(false);
  EXPECT_TRUE(ocs("GET", caps, "alice", "secret-pw").body["ocs"]["data"]["capabilities"].contains("spreed"));
  EXPECT_EQ(ocs("GET", room, "alice", "secret-pw").status, 200);
}

// Revoked app passwords get 401 with OCS status 997 on every request; the
// login password and other users' app passwords go on working.
TEST_F(SimTest, RevokedAppPasswords) {
  const std::string first = server_.sim().addAppPassword("alice");
  const std::string second = server_.sim().addAppPassword("alice");
  const std::string bobs = server_.sim().addAppPassword("bob");
  EXPECT_EQ(server_.sim().revokeAppPasswords("alice"), 2u);
  EXPECT_THAT(server_.sim().appPasswords("alice"), IsEmpty());
  for (const std::string& pw : {first, second}) {
    // The capabilities also answer without a login, but a request that presents a revoked password
    // must be refused rather than treated as anonymous.
    for (const char* path : {"/ocs/v2.php/cloud/user?format=json", "/ocs/v2.php/cloud/capabilities?format=json",
                             "/ocs/v2.php/apps/spreed/api/v4/room"}) {
      SCOPED_TRACE(path);
      Ocs refused = ocs("GET", path, "alice", pw);
      EXPECT_EQ(refused.status, 401);
      // The envelope's statuscode is 997 while the HTTP status is 401. A password that was never
      // valid gives 401 in both places, so a client can tell the two cases apart.
      EXPECT_EQ(refused.body["ocs"]["meta"],
                Json({{"status", "failure"}, {"statuscode", 997}, {"message", "Unauthorised"}}));
    }
  }
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", "secret-pw").status, 200);
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "bob", bobs).status, 200);

  // Without a login: every user's.
  EXPECT_EQ(server_.sim().revokeAppPasswords(), 1u);
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "bob", bobs).status, 401);
  EXPECT_EQ(server_.sim().revokeAppPasswords("nobody"), 0u);
}

// What Nextcloud answers without a login: status.php (in maintenance mode
// too, below the base path) and the public capabilities.
TEST_F(SimTest, PublicAnswers) {
  const Json status = {{"installed", true},     {"maintenance", false},   {"needsDbUpgrade", false},
                       {"version", "32.0.1.2"}, {"versionstring", "32.0.1"}, {"edition", ""},
                       {"productname", "Nextcloud"}, {"extendedSupport", false}};
  // Sent directly and before any ocs() call, so client_ holds no credentials yet and the request
  // is truly anonymous.
  httplib::Result res = client_->Get("/status.php");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), status);

  Ocs caps = ocs("GET", "/ocs/v2.php/cloud/capabilities?format=json", "", "");
  EXPECT_EQ(caps.status, 200);
  EXPECT_TRUE(caps.body["ocs"]["data"]["capabilities"].contains("core"));
  EXPECT_TRUE(caps.body["ocs"]["data"]["capabilities"].contains("spreed"));
  server_.sim().setTalk(false);
  caps = ocs("GET", "/ocs/v2.php/cloud/capabilities?format=json", "", "");
  EXPECT_EQ(caps.status, 200);
  EXPECT_FALSE(caps.body["ocs"]["data"]["capabilities"].contains("spreed"));

  // A simulation without a server: requests are handed to serve() directly, and setURL supplies
  // the base path "/nextcloud" that a Server would otherwise set.
  Nextcloud sim;
  sim.setURL("https://cloud.test/nextcloud");
  sim.setMaintenance(true);
  Request r;
  r.method = "GET";
  r.path = "/nextcloud/status.php";
  Reply during = sim.serve(r);
  EXPECT_EQ(during.status, 200);
  // Everything except the maintenance flag must stay the same, so the expectation is copied from
  // the one above.
  Json want = status;
  want["maintenance"] = true;
  EXPECT_EQ(Json::parse(during.body), want);
  r.path = "/nextcloud/index.php/login/v2";
  // The method is still GET although a login is started with POST: maintenance mode answers before
  // the request is looked at any further.
  EXPECT_EQ(sim.serve(r).status, 503);
  r.path = "/status.php";
  // Maintenance mode has to end first, as its 503 could hide the 404 expected for a path outside
  // the base path.
  sim.setMaintenance(false);
  EXPECT_EQ(sim.serve(r).status, 404);
}

// A conversation's page: always below /index.php, without it only where
// URL rewriting works, as the capabilities say.
TEST_F(SimTest, ConversationLinksFollowURLRewriting) {
  Ocs made = ocs("POST", "/ocs/v2.php/apps/spreed/api/v4/room", "alice", "secret-pw", R"({"roomName":"A","roomType":3})");
  ASSERT_EQ(made.status, 201);
  const std::string token = made.body["ocs"]["data"]["token"];
  auto rewriting = [&] {
    return ocs("GET", "/ocs/v2.php/cloud/capabilities?format=json", "alice", "secret-pw")
        .body["ocs"]["data"]["capabilities"]["core"]["mod-rewrite-working"];
  };
  // Gives 0 when no answer came, which matches none of the expected statuses. The requests still
  // carry alice's login from the last ocs() call.
  auto status = [&](const std::string& path) {
    httplib::Result r = client_->Get(path.c_str());
    return r ? r->status : 0;
  };
  EXPECT_EQ(rewriting(), true);
  EXPECT_EQ(status("/call/" + token), 200);
  EXPECT_EQ(status("/index.php/call/" + token), 200);
  // Has the form of a real token, eight characters from a-z, so it is refused for being unknown
  // and not for its shape.
  EXPECT_EQ(status("/index.php/call/nosuchtk"), 404);
  server_.sim().setPrettyURLs(false);
  EXPECT_EQ(rewriting(), false);
  EXPECT_EQ(status("/call/" + token), 404);
  EXPECT_EQ(status("/index.php/call/" + token), 200);
}

// Takes one conversation from creation through each setting to deletion, and checks that refused
// changes leave the stored values alone.
TEST_F(SimTest, RoomLifecycleWithPasswordPolicy) {
  const std::string rooms = "/ocs/v2.php/apps/spreed/api/v4/room";
  Ocs created = ocs("POST", rooms, "alice", "secret-pw", R"({"roomName":"Team","roomType":3})");
  ASSERT_EQ(created.status, 201);
  std::string token = created.body["ocs"]["data"]["token"];
  // regex_match has to cover the whole token, so a longer one fails too.
  EXPECT_TRUE(std::regex_match(token, std::regex("[a-z0-9]{8}"))) << token;
  EXPECT_EQ(created.body["ocs"]["data"]["name"], "Team");
  const std::string room = rooms + "/" + token;

  // Raises the limit from 10 so that the switch itself is tested: "eleven char" has 11 characters
  // and would pass the default, while "twelve chars" has exactly 12 and is just long enough.
  server_.sim().setMinPasswordLength(12);
  Ocs shortPw = ocs("PUT", room + "/password", "alice", "secret-pw", R"({"password":"eleven char"})");
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.body["ocs"]["data"]["message"], "Password needs to be at least 12 characters long.");
  EXPECT_EQ(server_.sim().room(token)->password, "");

  EXPECT_EQ(ocs("PUT", room + "/password", "alice", "secret-pw", R"({"password":"twelve chars"})").status, 200);
  EXPECT_EQ(ocs("PUT", room + "/description", "alice", "secret-pw", R"({"description":"About"})").status, 200);
  EXPECT_EQ(ocs("PUT", room + "/webinar/lobby", "alice", "secret-pw", R"({"state":1,"timer":1700000000})").status,
            200);
  // Comes after the valid change on purpose: the check below still expects state 1 and the timer,
  // so a refused state must not overwrite them. The same holds for the long description and
  // "About".
  EXPECT_EQ(ocs("PUT", room + "/webinar/lobby", "alice", "secret-pw", R"({"state":5})").status, 400);
  std::string long2001(2001, 'x');
  EXPECT_EQ(ocs("PUT", room + "/description", "alice", "secret-pw", Json({{"description", long2001}}).dump()).status,
            400);

  std::optional<Room> r = server_.sim().room(token);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Team");
  EXPECT_EQ(r->type, 3);
  EXPECT_EQ(r->owner, "alice");
  EXPECT_EQ(r->password, "twelve chars");
  EXPECT_EQ(r->description, "About");
  EXPECT_EQ(r->lobbyState, 1);
  EXPECT_EQ(r->lobbyTimer, 1700000000);

  // Another user does not see the conversation.
  EXPECT_EQ(ocs("DELETE", room, "bob", "bob-pw").status, 404);
  // Bob's attempt got 404, as if the conversation did not exist, and must not have deleted it;
  // otherwise this request could not succeed.
  EXPECT_EQ(ocs("DELETE", room, "alice", "secret-pw").status, 200);
  EXPECT_THAT(server_.sim().rooms(), IsEmpty());
  EXPECT_EQ(ocs("PUT", room + "/description", "alice", "secret-pw", R"({"description":"x"})").status, 404);

  // Names must be given; whitespace alone is none.
  EXPECT_EQ(ocs("POST", rooms, "alice", "secret-pw", R"({"roomName":"  ","roomType":3})").status, 400);

  // The same creation succeeded at the start, so the 404 comes from the switch. It still has the
  // OCS envelope.
  server_.sim().setTalk(false);
  Ocs off = ocs("POST", rooms, "alice", "secret-pw", R"({"roomName":"Team","roomType":3})");
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.body["ocs"]["meta"]["statuscode"], 404);
  EXPECT_THAT(server_.sim().rooms(), IsEmpty());
}

TEST_F(SimTest, FailureSwitches) {
  // Valid credentials and a valid path do not help: the forced status is answered before either is
  // considered, until it is set back to 0.
  server_.sim().forceStatus(503, "maintenance");
  Ocs r = ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", "secret-pw");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body["ocs"]["meta"]["message"], "maintenance");
  server_.sim().forceStatus(0);

  server_.sim().setDelay(300ms);
  // Only a lower bound is checked, on a clock that cannot be set back, so a slow machine does not
  // make the test fail.
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", "secret-pw").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST_F(SimTest, RoutesOverrideTheSimulationAndRequestsAreRecorded) {
  // Routes match the path without its query, so this one also catches the request below that ends
  // in "?format=json". The second argument is JSON text that becomes "data" in the envelope.
  server_.route("GET", "/ocs/v2.php/cloud/user", Reply::ocs(500, R"({"message":"boom"})"));
  // Echoes what the handler was given, so the answer shows the method, query and body as the
  // server recorded them.
  server_.route("*", "/custom", [](const Request& r) {
    Reply reply;
    reply.status = 202;
    reply.body = r.method + " " + r.query + " " + r.body;
    reply.contentType = "text/plain";
    reply.headers["X-Extra"] = "1";
    return reply;
  });
  // A route may hand a request on to the simulation.
  int passed = 0;
  // The handler refers to the local variable passed, while server_ outlives the test body, so no
  // request may reach this route once the body has ended.
  server_.route("GET", "/ocs/v2.php/cloud/capabilities", [&](const Request& r) {
    ++passed;
    return server_.sim().serve(r);
  });

  Ocs user = ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", "secret-pw");
  EXPECT_EQ(user.status, 500);
  EXPECT_EQ(user.body["ocs"]["data"]["message"], "boom");
  EXPECT_EQ(user.body["ocs"]["meta"]["status"], "failure");
  // ocs() has left alice's login on the client. It is cleared so that the recorded PUT has no
  // Authorization header, as checked below.
  client_->set_basic_auth("", "");
  auto custom = client_->Put("/custom?a=1&b=%20", "payload", "text/plain");
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->status, 202);
  // "%20" comes back undecoded: the query is kept as it was sent.
  EXPECT_EQ(custom->body, "PUT a=1&b=%20 payload");
  EXPECT_EQ(custom->get_header_value("X-Extra"), "1");
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/capabilities?format=json", "alice", "secret-pw").status, 200);
  EXPECT_EQ(passed, 1);

  // Without the route the simulation answers this path again, so the same request gives 200
  // instead of 500.
  server_.unroute("GET", "/ocs/v2.php/cloud/user");
  EXPECT_EQ(ocs("GET", "/ocs/v2.php/cloud/user?format=json", "alice", "secret-pw").status, 200);

  // The four requests are the user query, the PUT, the capabilities and the user query again;
  // routed requests are recorded like simulated ones.
  std::vector<Request> seen = server_.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/ocs/v2.php/cloud/user");
  EXPECT_EQ(seen[0].query, "format=json");
  EXPECT_TRUE(seen[0].hasAuth);
  EXPECT_EQ(seen[0].authUser, "alice");
  EXPECT_EQ(seen[0].authPassword, "secret-pw");
  // Names are stored in lower case and header() ignores case, whereas a direct look-up in the map
  // has to use lower case.
  EXPECT_EQ(seen[0].header("OCS-APIREQUEST"), "true");
  EXPECT_EQ(seen[0].headers.count("ocs-apirequest"), 1u);
  // The client did not send this name. An HTTP library may add the peer's address to the headers
  // under it, and the record must not contain such extras.
  EXPECT_EQ(seen[0].headers.count("remote_addr"), 0u);
  EXPECT_EQ(seen[1].method, "PUT");
  EXPECT_EQ(seen[1].path, "/custom");
  EXPECT_EQ(seen[1].body, "payload");
  EXPECT_EQ(seen[1].header("content-type"), "text/plain");
  EXPECT_FALSE(seen[1].hasAuth);
  // One client, one kept-alive connection.
  EXPECT_EQ(seen[3].connection, seen[0].connection);
  EXPECT_EQ(server_.connections(), 1u);

  server_.clearRequests();
  EXPECT_THAT(server_.requests(), IsEmpty());
  // The four earlier requests no longer count after clearRequests(), so this waits the full 50 ms
  // and gives up.
  EXPECT_FALSE(server_.waitForRequests(1, 50ms));
}

// Destroys a server while one connection is idle, one request hangs and one is delayed, and
// measures how long the destructor takes.
TEST(FakeServer, StopsPromptlyWithHangingAndIdleConnections) {
  auto server = std::make_unique<Server>();
  Reply never;
  never.hang = true;
  server->route("GET", "/hang", never);
  Reply late;
  // Far longer than the 3 seconds allowed below, so the test can pass only if stopping the server
  // cuts the wait short.
  late.delay = 60s;
  server->route("GET", "/slow", late);
  // A copy for the two threads, which then never touch server while it is being destroyed.
  std::string base = server->url();

  // An idle kept-alive connection, a hanging answer and a delayed one.
  auto idle = clientFor(*server);
  ASSERT_EQ(idle->Get("/status.php")->status, 200);
  // The async policy forces a thread of its own. With a deferred start the request would not be
  // sent until get(), and the wait below would time out.
  auto hanging = std::async(std::launch::async, [&] { return static_cast<bool>(httplib::Client(base).Get("/hang")); });
  auto slow = std::async(std::launch::async, [&] { return static_cast<bool>(httplib::Client(base).Get("/slow")); });
  // Counts the status request, "/hang" and "/slow". Without this wait the server could be gone
  // before the two threads have connected, and nothing would be in progress.
  ASSERT_TRUE(server->waitForRequests(3, 10s));

  auto begin = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_FALSE(hanging.get()) << "a hanging request gets no answer";
  // The delayed answer is dropped as well, not sent early: the client ends up without any result.
  EXPECT_FALSE(slow.get());
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// Checks the certificate from three sides: accepted by address, accepted by name, and refused by a
// client that lacks the test authority.
TEST(FakeServer, ServesTlsWithTheTestCertificate) {
  Options options;
  options.tls = true;
  Server server(options);
  server.sim().addUser("alice", "pw");
  ASSERT_THAT(server.url(), ::testing::StartsWith("https://127.0.0.1:"));

  auto trusting = clientFor(server);
  for (int i = 0; i < 3; ++i) {
    auto res = trusting->Get("/ocs/v2.php/cloud/capabilities?format=json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Has to be checked before the clients below connect, because each of them opens a further
  // connection.
  EXPECT_EQ(server.connections(), 1u) << "requests share one TLS connection";

  // Also by name: the certificate covers localhost.
  httplib::Client byName("https://localhost:" + std::to_string(server.port()));
  byName.set_ca_cert_path(Server::caFile().c_str());
  byName.enable_server_certificate_verification(true);
  auto named = byName.Get("/status");
  ASSERT_TRUE(named) << httplib::to_string(named.error());
  // The simulation has no such path. The 404 is still an HTTP answer, which is proof enough that
  // the handshake succeeded.
  EXPECT_EQ(named->status, 404);

  // The system's trust store does not know the test CA.
  httplib::Client untrusting(server.url());
  // No CA file is given, so verification falls back to the system's certificates. The handshake
  // fails and there is no result at all, not an HTTP error status.
  untrusting.enable_server_certificate_verification(true);
  auto refused = untrusting.Get("/ocs/v2.php/cloud/capabilities?format=json");
  EXPECT_FALSE(refused);
}
#else
// Has the same name as the real test, so a build without OpenSSL reports it as skipped instead of
// silently leaving it out.
TEST(FakeServer, ServesTlsWithTheTestCertificate) {
  GTEST_SKIP() << "HTTPS in the fake server needs OpenSSL, which the Windows build does not have";
}
#endif

}  // namespace
}  // namespace fake
