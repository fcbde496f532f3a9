// Browser login, account check and conversation creation against the fake
// Nextcloud server on loopback.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"
#include "store/credentials.h"
#include "testing/fake_nextcloud.h"

namespace nextcloud {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Runs the client against a fake server on loopback and checks both what a call returns and which
// requests the server recorded. The server answers in two ways: from its simulation, which keeps
// users, app passwords, pending logins and rooms, or from a canned reply that route() sets for one
// method and path. Tests of real effects look into sim(), tests of odd answers set routes. The
// recorded requests pile up within a test, so a test that counts them after an earlier call clears
// them first. Most tests share one fixture with a user, credentials, a client and a deadline.
constexpr char kRoomPath[] = "/ocs/v2.php/apps/spreed/api/v4/room";
constexpr char kAppPassword[] = "app-password-0123";

// The TLS fixture passes the fake server's CA file here so that the client can verify its
// certificate; over plain HTTP there is no certificate to verify and the argument is left out.
ClientOptions clientOptions(std::string caFile = "") {
  ClientOptions o;
  o.UserAgent = "Halvern Nextcloud Talk/1.2.0";
  o.ExtraCAFile = std::move(caFile);
  return o;
}

// The body goes out as given, without the OCS envelope that fake::Reply::ocs puts around its data.
// The login routes need this, because StartLogin and PollLogin parse the body directly, and so
// does the case of an HTML error page.
fake::Reply reply(int status, std::string body) {
  fake::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A successful answer that comes late. The caller's deadline has to run out before it, so the
// delay must be clearly longer than that deadline.
fake::Reply delayed(std::chrono::milliseconds delay) {
  fake::Reply r = fake::Reply::ocs(200);
  r.delay = delay;
  return r;
}

// For a request that must still be open when the caller cancels it; a delay would make that depend
// on timing.
fake::Reply hanging() {
  fake::Reply r;
  r.hang = true;
  return r;
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
fake::Options tlsOptions() {
  fake::Options o;
  o.tls = true;
  return o;
}
#endif

// findError looks through wrapped errors, so this passes for a bare ServerError and for one inside
// "password rejected: ..." alike; a test that cares about the wrapping checks it separately. The
// ASSERT leaves just this helper, and the calling test goes on after a failure. Reason isn't
// compared.
void expectServerError(const base::Error& err, std::int64_t status, const std::string& message) {
  const ServerError* se = base::findError<ServerError>(err);
  ASSERT_NE(se, nullptr) << "got: " << err.text();
  EXPECT_EQ(se->Status, status);
  EXPECT_EQ(se->Message, message);
}

// err is "login flow: " wrapping exactly one error with the text inner.
void expectLoginFlowError(const base::Error& err, const std::string& inner) {
  // An Error is true when it holds one. This and the size check below come first because node()
  // and the index 0 need something to read. For the inner text "empty server address" the whole
  // text must be "login flow: empty server address".
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "login flow: " + inner);
  ASSERT_EQ(err.node()->wrapped().size(), 1u);
  EXPECT_EQ(err.node()->wrapped()[0].text(), inner);
}

// "METHOD path" of each request.
std::vector<std::string> lines(const std::vector<fake::Request>& requests) {
  // The path carries no query: the account request goes out as
  // "/ocs/v2.php/cloud/user?format=json" but is listed as "GET /ocs/v2.php/cloud/user". A test
  // that cares about the query reads the request's query member.
  std::vector<std::string> out;
  for (const fake::Request& r : requests) out.push_back(r.method + " " + r.path);
  return out;
}

// GoogleTest builds a new fixture object for each test, so the server, its simulation and its
// recorded requests start fresh and no route or room leaks from one test into the next. Within one
// test they are shared, also between the turns of a table loop.
class LoginRoomTest : public ::testing::Test {
 protected:
  // A derived fixture passes other options, as TlsRoomTest does. The tls flag is read here a
  // second time so that client and server agree: a TLS server gets a client that knows its CA.
  explicit LoginRoomTest(fake::Options options = {})
      : server_(options), client_(clientOptions(options.tls ? fake::Server::caFile() : "")) {
    server_.sim().addUser("alice", "alice-login-password", "Alice Liddell");
    creds_.Server = server_.url();
    creds_.LoginName = "alice";
    // The credentials start with an app password; the login password above is for the test that
    // trades it. UserID and DisplayName are left unset, which lets tests see whether Verify wrote
    // them.
    creds_.AppPassword = server_.sim().addAppPassword("alice", kAppPassword);
  }
  // Ends the context before the members are destroyed, instead of leaving it to run out its 20
  // seconds.
  ~LoginRoomTest() override { limit_.cancel(); }

  // Every call gets a bound, so a fault can't hang the suite.
  const base::Context& ctx() const { return limit_.ctx; }

  // The room answer of the creation, with a token the simulation doesn't know.
  void routeCreate(const std::string& tokenJson) {
    // tokenJson is JSON text and brings its own quotes: the argument "tok1" with its quotes gives
    // {"token":"tok1"}. Because the simulation has no such room, a test must also route the later
    // PUT and DELETE requests that it expects to succeed.
    server_.route("POST", kRoomPath, fake::Reply::ocs(201, R"({"token":)" + tokenJson + "}"));
  }

  // The order of the members counts. They are built from top to bottom, so the server is up before
  // the deadline below starts to run, and destroyed from bottom to top, so the client goes before
  // the server it talks to.
  fake::Server server_;
  Client client_;
  store::Credentials creds_;
  // A server with short links whose creation request takes no password:
  // the password goes in a request of its own.
  Capabilities caps_{.Talk = true, .PrettyURLs = true};
  // One deadline for the whole test, counted from the building of the fixture and not from each
  // call. Tests with several waits share these 20 seconds, and a context derived from it can end
  // earlier but not later.
  base::Derived limit_ = base::withTimeout(base::Context::background(), 20s);
};

// ---- StartLogin ------------------------------------------------------------

TEST_F(LoginRoomTest, StartLoginAgainstServer) {
  base::Result<LoginFlow> flow = client_.StartLogin(ctx(), server_.url());
  ASSERT_TRUE(flow.ok()) << flow.error().text();
  // rfind with position 0 can match at the start alone, which makes it a prefix test. The added
  // "/" keeps a port from matching a longer one: without it, a URL on port 80 would be a prefix of
  // one on port 8080.
  EXPECT_EQ(flow->LoginURL.rfind(server_.url() + "/", 0), 0u) << flow->LoginURL;
  EXPECT_EQ(flow->PollEndpoint.rfind(server_.url() + "/", 0), 0u) << flow->PollEndpoint;
  // The token must be the very one the simulation waits for, and the only one; a changed token
  // could never be granted.
  EXPECT_THAT(server_.sim().pendingLogins(), ElementsAre(flow->PollToken));

  std::vector<fake::Request> got = server_.requests();
  ASSERT_THAT(lines(got), ElementsAre("POST /index.php/login/v2"));
  // StartLogin passes no credentials and no body to exchange, since the user has no login yet.
  // Hence neither an Authorization nor a Content-Type header may show up.
  EXPECT_FALSE(got[0].hasAuth);
  EXPECT_EQ(got[0].header("Authorization"), "");
  EXPECT_EQ(got[0].header("Content-Type"), "");
  EXPECT_EQ(got[0].body, "");
}

TEST(LoginFlowBasePath, StartLoginUsesTheBasePath) {
  // StartLogin appends its path to the server address as text, so a base path in that address must
  // stay in front of "/index.php". The fixture's server has no base path, so this test builds its
  // own server, client and deadline.
  fake::Options options;
  options.basePath = "/nextcloud";
  fake::Server server(options);
  Client client(clientOptions());
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 20s);
  // Runs cancel when the test function ends, also when an ASSERT returns early.
  base::Defer release(cancel);
  base::Result<LoginFlow> flow = client.StartLogin(ctx, server.url());
  ASSERT_TRUE(flow.ok()) << flow.error().text();
  EXPECT_THAT(lines(server.requests()), ElementsAre("POST /nextcloud/index.php/login/v2"));
}

TEST_F(LoginRoomTest, StartLoginAnswers) {
  // No request goes to these addresses. StartLogin checks them as text and origin, and the tests
  // stop there.
  const std::string login = "https://cloud.example.com/login/v2/flow/abc";
  const std::string poll = "https://cloud.example.com/login/v2/poll";
  auto answer = [](const std::string& token, const std::string& endpoint, const std::string& page) {
    return R"({"poll":{"token":")" + token + R"(","endpoint":")" + endpoint + R"("},"login":")" + page + R"("})";
  };
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::int64_t wantStatus;  // 0: not a ServerError
    std::string wantText;     // ServerError message, or the wrapped address error
  };
  // The cases follow the order of the checks in StartLogin. The status comes first, so a 201 or
  // 401 fails despite a complete body. Then the body must parse and its three texts must not be
  // empty. The addresses come last, the login page before the poll endpoint, which is why the case
  // with two bad addresses names the login page.
  const Case cases[] = {
      {"201 is not 200", 201, answer("t", poll, login), 201, "login flow not available"},
      {"401 is no unauthorized here", 401, answer("t", poll, login), 401, "login flow not available"},
      {"empty login", 200, answer("t", poll, ""), 200, "unexpected login flow response"},
      {"empty token", 200, answer("", poll, login), 200, "unexpected login flow response"},
      {"empty endpoint", 200, answer("t", "", login), 200, "unexpected login flow response"},
      {"not JSON", 200, "<html>login</html>", 200, "unexpected login flow response"},
      {"token of wrong type", 200, R"({"poll":{"token":5,"endpoint":"x"},"login":"y"})", 200,
       "unexpected login flow response"},
      {"plain http login page", 200, answer("t", poll, "http://cloud.example.com/login"), 0,
       R"(server address "http://cloud.example.com/login" must use https)"},
      {"poll address with a query", 200, answer("t", poll + "?x=1", login), 0,
       R"(invalid server address "https://cloud.example.com/login/v2/poll?x=1")"},
      {"both bad: the login page is named", 200, answer("t", poll + "?x=1", "http://cloud.example.com/login"), 0,
       R"(server address "http://cloud.example.com/login" must use https)"},
      {"poll address cut by a NUL", 200, answer("t", poll + "\\u0000.evil.example", login), 0,
       R"(invalid server address "https://cloud.example.com/login/v2/poll\x00.evil.example")"},
      {"login page with a line break", 200, answer("t", poll, login + "\\n/x"), 0,
       R"(invalid server address "https://cloud.example.com/login/v2/flow/abc\n/x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each turn sets the same route again, so the newest reply counts.
    server_.route("POST", "/index.php/login/v2", reply(c.status, c.body));
    base::Result<LoginFlow> flow = client_.StartLogin(ctx(), server_.url());
    ASSERT_FALSE(flow.ok());
    if (c.wantStatus != 0) {
      expectServerError(flow.error(), c.wantStatus, c.wantText);
      // The request carried no credentials, so a 401 says nothing about a login. StartLogin uses
      // exchange and judges the status itself; through ocs a 401 would become errUnauthorized.
      EXPECT_FALSE(isError(flow.error(), errUnauthorized));
    } else {
      expectLoginFlowError(flow.error(), c.wantText);
    }
  }
}

TEST_F(LoginRoomTest, StartLoginKeepsAddressesAsSent) {
  // Their normalised forms would lose the trailing "/" and the upper case
  // scheme; the flow keeps what the server sent.
  server_.route("POST", "/index.php/login/v2",
                reply(200, R"({"Poll":{"TOKEN":" tok+en ","endpoint":"HTTPS://cloud.example.com/poll/"},)"
                           R"("login":"https://cloud.example.com/login/flow/"})"));
  // The reply also spells the members "Poll" and "TOKEN", which must match all the same. The token
  // keeps its blanks and its "+", because PollLogin has to hand back the same bytes that the
  // server gave out.
  base::Result<LoginFlow> flow = client_.StartLogin(ctx(), server_.url());
  ASSERT_TRUE(flow.ok()) << flow.error().text();
  EXPECT_EQ(flow->LoginURL, "https://cloud.example.com/login/flow/");
  EXPECT_EQ(flow->PollEndpoint, "HTTPS://cloud.example.com/poll/");
  EXPECT_EQ(flow->PollToken, " tok+en ");
}

// ---- PollLogin -------------------------------------------------------------

TEST_F(LoginRoomTest, BrowserLoginRoundTrip) {
  base::Result<LoginFlow> flow = client_.StartLogin(ctx(), server_.url());
  ASSERT_TRUE(flow.ok()) << flow.error().text();

  // Nobody has granted the login yet, so the server answers 404. PollLogin turns that into
  // errLoginPending, which tells the caller to ask again and not to give up.
  base::Result<store::Credentials> pending = client_.PollLogin(ctx(), *flow);
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error(), errLoginPending);

  // Stands for the user's consent in the browser. The same flow value is polled again afterwards,
  // as PollLogin changes nothing in it.
  ASSERT_TRUE(server_.sim().grantLogin(flow->PollToken, "alice"));
  base::Result<store::Credentials> creds = client_.PollLogin(ctx(), *flow);
  ASSERT_TRUE(creds.ok()) << creds.error().text();
  EXPECT_EQ(creds->Server, server_.url());
  EXPECT_EQ(creds->LoginName, "alice");
  EXPECT_TRUE(creds->FromLoginFlow);
  // PollLogin knows the login name and the app password but not the account's ID or display name.
  // Those stay empty until Verify fills them.
  EXPECT_EQ(creds->UserID, "");
  EXPECT_EQ(creds->DisplayName, "");
  EXPECT_THAT(server_.sim().appPasswords("alice"), ::testing::Contains(creds->AppPassword));

  std::vector<fake::Request> got = server_.requests();
  // One start and two polls. The polls carry no Authorization header either: the token in the form
  // body is what identifies the login.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_FALSE(got[1].hasAuth);
  EXPECT_EQ(got[1].header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST_F(LoginRoomTest, PollTokenIsFormEncoded) {
  server_.route("POST", "/poll", reply(404, ""));
  // The members are the login page, the poll endpoint, the token and the server the user chose, in
  // the order in which StartLogin fills them. The 404 is enough here, since the body is built
  // before there is an answer.
  const LoginFlow flow{"https://cloud.example.com/login", server_.url() + "/poll", "a b+c&d=e/%~-_.Zü\t", server_.url()};
  base::Result<store::Credentials> creds = client_.PollLogin(ctx(), flow);
  ASSERT_FALSE(creds.ok());
  EXPECT_EQ(creds.error(), errLoginPending);
  std::vector<fake::Request> got = server_.requests();
  ASSERT_EQ(got.size(), 1u);
  // A blank becomes "+", so a real "+" must become %2B or the server would read it as a blank. "&"
  // and "=" are escaped because they would end the value, "ü" becomes its two UTF-8 bytes %C3%BC,
  // the tab %09, and "~-_." stay as they are.
  EXPECT_EQ(got[0].body, "token=a+b%2Bc%26d%3De%2F%25~-_.Z%C3%BC%09");
}

TEST_F(LoginRoomTest, PollAnswers) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::int64_t wantStatus;  // 0: a "login flow: " error wrapping wantText
    std::string wantText;
  };
  // The 500 case has a complete result in its body and still fails, because the status is checked
  // before the body. An empty login name or app password makes the result unusable, a ServerError
  // with status 200. An empty server isn't part of that check: it reaches NormalizeServer, whose
  // error is then wrapped in "login flow: ".
  const Case cases[] = {
      {"403", 403, "", 403, "login flow poll failed"},
      {"401 is no unauthorized here", 401, "", 401, "login flow poll failed"},
      {"500", 500, R"({"server":"https://a.example","loginName":"a","appPassword":"b"})", 500,
       "login flow poll failed"},
      {"not JSON", 200, "granted", 200, "unexpected login flow result"},
      {"empty app password", 200, R"({"server":"https://a.example","loginName":"a","appPassword":""})", 200,
       "unexpected login flow result"},
      {"missing login name", 200, R"({"server":"https://a.example","appPassword":"b"})", 200,
       "unexpected login flow result"},
      {"empty server", 200, R"({"server":"","loginName":"a","appPassword":"b"})", 0, "empty server address"},
      {"plain http server", 200, R"({"server":"http://a.example","loginName":"a","appPassword":"b"})", 0,
       R"(server address "http://a.example" must use https)"},
      {"server cut by a NUL", 200,
       R"({"server":"https://a.example\u0000.evil.example/x","loginName":"a","appPassword":"b"})", 0,
       R"(invalid server address "https://a.example\x00.evil.example/x")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.route("POST", "/poll", reply(c.status, c.body));
    // PollLogin doesn't read the login page address. The last member is the server that the
    // result's address is checked against; if it were empty, the poll endpoint would be used for
    // that.
    base::Result<store::Credentials> creds =
        client_.PollLogin(ctx(), LoginFlow{"https://a.example/login", server_.url() + "/poll", "tok", server_.url()});
    ASSERT_FALSE(creds.ok());
    EXPECT_FALSE(isError(creds.error(), errUnauthorized));
    if (c.wantStatus != 0) {
      expectServerError(creds.error(), c.wantStatus, c.wantText);
    } else {
      expectLoginFlowError(creds.error(), c.wantText);
    }
  }
}

TEST_F(LoginRoomTest, PollResultIsReadAsSent) {
  struct Case {
    const char* what;
    std::string body;
    std::string wantServer;
    std::string wantLogin;
    std::string wantPassword;
  };
  const Case cases[] = {
      {"host with base path and trailing slash", R"({"server":"cloud.example.com/nextcloud/","loginName":"bob",)"
                                                 R"("appPassword":"pw"})",
       "https://cloud.example.com/nextcloud", "bob", "pw"},
      {"blanks kept", R"({"server":"https://cloud.example.com","loginName":" bob ","appPassword":"\tpw "})",
       "https://cloud.example.com", " bob ", "\tpw "},
      {"lower-case names", R"({"SERVER":"https://cloud.example.com","loginname":"bob","apppassword":"pw"})",
       "https://cloud.example.com", "bob", "pw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.route("POST", "/poll", reply(200, c.body));
    base::Result<store::Credentials> creds =
        client_.PollLogin(ctx(), LoginFlow{"https://a.example/login", server_.url() + "/poll", "tok", server_.url()});
    // The result names another host than the one the user chose, and that alone is no failure:
    // checkNamedAddress refuses an address only when net::leadRefusal gives a reason.
    ASSERT_TRUE(creds.ok()) << creds.error().text();
    EXPECT_EQ(creds->Server, c.wantServer);
    EXPECT_EQ(creds->LoginName, c.wantLogin);
    EXPECT_EQ(creds->AppPassword, c.wantPassword);
    EXPECT_TRUE(creds->FromLoginFlow);
  }
}

// ---- Verify ----------------------------------------------------------------

TEST_F(LoginRoomTest, VerifyAgainstServer) {
  // A false Error means success. Verify changes the credentials in place and leaves the login name
  // and app password alone.
  ASSERT_FALSE(client_.Verify(ctx(), creds_));
  EXPECT_EQ(creds_.UserID, "alice");
  EXPECT_EQ(creds_.DisplayName, "Alice Liddell");

  std::vector<fake::Request> got = server_.requests();
  // Two requests are enough while the account sees Talk. The third one, without credentials,
  // follows only when Talk is missing from the second answer.
  ASSERT_THAT(lines(got), ElementsAre("GET /ocs/v2.php/cloud/user", "GET /ocs/v2.php/cloud/capabilities"));
  for (const fake::Request& r : got) {
    EXPECT_EQ(r.query, "format=json");
    EXPECT_EQ(r.authUser, "alice");
    EXPECT_EQ(r.authPassword, kAppPassword);
  }
}

TEST_F(LoginRoomTest, VerifyReadsTheDisplayName) {
  struct Case {
    const char* what;
    std::string data;
    std::string wantID;
    std::string wantDisplayName;
  };
  // "displayname" wins when it isn't empty: with "New" there and "Old" in "display-name", the
  // result is "New"; with an empty text there, it is "Old". The case "nothing" expects two empty
  // texts, so an empty answer replaces old values and doesn't keep them.
  const Case cases[] = {
      {"displayname", R"({"id":"u1","displayname":"One"})", "u1", "One"},
      {"displayName", R"({"ID":"u1","displayName":"One"})", "u1", "One"},
      {"display-name of older servers", R"({"id":"u1","display-name":"One"})", "u1", "One"},
      {"displayname goes first", R"({"id":"u1","display-name":"Old","displayname":"New"})", "u1", "New"},
      {"empty displayname falls back", R"({"id":"u1","displayname":"","display-name":"Old"})", "u1", "Old"},
      {"nothing", R"({"id":"","displayname":""})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.route("GET", "/ocs/v2.php/cloud/user", fake::Reply::ocs(200, c.data));
    // Each case works on a copy with known old values. Otherwise the result of one case could pass
    // for that of the next, and a value that was never written would go unseen.
    store::Credentials creds = creds_;
    creds.UserID = "old id";
    creds.DisplayName = "old name";
    ASSERT_FALSE(client_.Verify(ctx(), creds));
    EXPECT_EQ(creds.UserID, c.wantID);
    EXPECT_EQ(creds.DisplayName, c.wantDisplayName);
  }
}

TEST_F(LoginRoomTest, VerifyNeedsTheSpreedCapability) {
  struct Case {
    const char* what;
    std::string data;
    bool talk;
  };
  // Unlike the members of the answers around them, capability names must match in case, so
  // "Spreed" doesn't count. The value of "spreed" is irrelevant here: null and an empty list both
  // mean that Talk is there. Without "capabilities" nothing is read, and Talk stays false.
  const Case cases[] = {
      {"spreed null", R"({"capabilities":{"core":{},"spreed":null}})", true},
      {"spreed empty list", R"({"capabilities":{"spreed":[]}})", true},
      {"no spreed", R"({"capabilities":{"core":{"pollinterval":60}}})", false},
      {"name differs in case", R"({"capabilities":{"Spreed":{}}})", false},
      {"spreed outside capabilities", R"({"spreed":{},"capabilities":{}})", false},
      {"no capabilities", R"({"version":{}})", false},
  };
  server_.route("GET", "/ocs/v2.php/cloud/user", fake::Reply::ocs(200, R"({"id":"u1","displayname":"One"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This route also answers the request without credentials that Verify sends when Talk is
    // missing. Both answers then lack Talk, so the error is errTalkNotAvailable and not
    // errTalkForbidden.
    server_.route("GET", "/ocs/v2.php/cloud/capabilities", fake::Reply::ocs(200, c.data));
    store::Credentials creds = creds_;
    creds.UserID = "old id";
    creds.DisplayName = "old name";
    const base::Error err = client_.Verify(ctx(), creds);
    if (c.talk) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(creds.UserID, "u1");
      EXPECT_EQ(creds.DisplayName, "One");
    } else {
      EXPECT_EQ(err, errTalkNotAvailable) << err.text();
      // Verify has the account's answer by this time but writes it only after the Talk check, so a
      // failed check leaves the credentials as they were.
      EXPECT_EQ(creds.UserID, "old id");
      EXPECT_EQ(creds.DisplayName, "old name");
    }
  }
}

TEST_F(LoginRoomTest, VerifyWithoutTalkOnTheServer) {
  server_.sim().setTalk(false);
  EXPECT_EQ(client_.Verify(ctx(), creds_), errTalkNotAvailable);
  EXPECT_EQ(creds_.UserID, "");
}

// Talk limited to groups that the user is not in: the account's
// capabilities lack it, those shown to anyone (asked without credentials)
// have it.
TEST_F(LoginRoomTest, VerifyTellsTalkForbiddenFromTalkMissing) {
  const struct {
    const char* what;
    fake::Reply shown;  // the answer without credentials
    base::Error want;
  } cases[] = {
      {"Talk there for others", fake::Reply::ocs(200, R"({"capabilities":{"core":{},"spreed":{}}})"),
       errTalkForbidden},
      {"Talk not there", fake::Reply::ocs(200, R"({"capabilities":{"core":{}}})"), errTalkNotAvailable},
      {"public capabilities refused", fake::Reply::ocs(401), errTalkNotAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clearRequests();
    // A route can be a function that sees the request. This one tells the two capabilities
    // requests apart by their credentials: the account's answer lacks Talk in each case, and the
    // other one varies. c refers to an element of cases, which lives until the test ends.
    server_.route("GET", "/ocs/v2.php/cloud/capabilities", [&c](const fake::Request& r) {
      return r.hasAuth ? fake::Reply::ocs(200, R"({"capabilities":{"core":{}}})") : c.shown;
    });
    // In the last case the public request itself fails with 401. Verify treats that as "not shown"
    // and returns errTalkNotAvailable, not the 401, since the account's own login did work.
    EXPECT_EQ(client_.Verify(ctx(), creds_), c.want);
    const std::vector<fake::Request> got = server_.requests();
    // Account, capabilities with credentials, capabilities without. The third must go out without
    // the Authorization header, or it would get the account's answer a second time.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].path, "/ocs/v2.php/cloud/capabilities");
    EXPECT_EQ(got[2].header("authorization"), "");
  }
}

TEST_F(LoginRoomTest, VerifyRejectedLoginAsksNoMore) {
  creds_.AppPassword = "wrong";
  // The whole value is compared later, so a change to any member that its comparison covers would
  // show, not just one to the ID.
  const store::Credentials before = creds_;
  const base::Error err = client_.Verify(ctx(), creds_);
  EXPECT_EQ(err, errUnauthorized) << err.text();
  EXPECT_EQ(creds_, before);
  // Verify stops at the first error, so wrong credentials are sent once and not again for the
  // capabilities.
  EXPECT_THAT(lines(server_.requests()), ElementsAre("GET /ocs/v2.php/cloud/user"));
}

TEST_F(LoginRoomTest, VerifyKeepsOtherErrorsOfTheCapabilities) {
  // The account request is answered by the simulation and succeeds; just the second one fails.
  // Verify must return that failure as it is: reading it as "Talk is missing" would tell the user
  // something wrong about the server.
  server_.route("GET", "/ocs/v2.php/cloud/capabilities", fake::Reply::ocs(503, "", "maintenance"));
  const base::Error err = client_.Verify(ctx(), creds_);
  expectServerError(err, 503, "maintenance");
  // The ID was already received, but Verify writes it after the capabilities are in.
  EXPECT_EQ(creds_.UserID, "");
}

TEST_F(LoginRoomTest, VerifyGivesTheCapabilities) {
  Capabilities caps;
  ASSERT_FALSE(client_.Verify(ctx(), creds_, &caps));
  EXPECT_EQ(caps, (Capabilities{.Talk = true,
                                 .PrettyURLs = true,
                                 .PasswordOnCreate = true,
                                 .CreateWithAll = true,
                                 .DescriptionLength = 2000}));

  // Talk 20 lists neither of the two creation features and no description limit. Forced passwords
  // have no member in Capabilities, so switching them on must not change the result.
  server_.sim().setTalkVersion(20);
  server_.sim().setForcePasswords(true);
  server_.sim().setPrettyURLs(false);
  base::Result<Capabilities> fetched = client_.GetCapabilities(ctx(), creds_);
  ASSERT_TRUE(fetched.ok()) << fetched.error().text();
  // The members not named here must have their defaults, so this also checks that no feature and
  // no limit was read.
  EXPECT_EQ(*fetched, (Capabilities{.Talk = true, .PrettyURLs = false, .PasswordOnCreate = false}));
  EXPECT_THAT(lines(server_.requests()), ElementsAre("GET /ocs/v2.php/cloud/user", "GET /ocs/v2.php/cloud/capabilities",
                                                     "GET /ocs/v2.php/cloud/capabilities"));

  // Members of another shape than expected count as absent, not as
  // failures.
  struct Case {
    const char* what;
    std::string data;
    Capabilities want;
  };
  // Expected values without names follow the order Talk, PrettyURLs, PasswordOnCreate,
  // CreateWithAll, DescriptionLength. For the limit, 0 and -1 fail the test for a positive number,
  // "2000" and 2000.5 are no integers, and 18446744073709551615 is an integer that doesn't fit
  // into a signed 64-bit one, so reading it fails. In each of these the limit stays at its
  // default.
  const Case cases[] = {
      {"nothing but Talk", R"({"capabilities":{"spreed":null}})", {.Talk = true}},
      {"no Talk", R"({"capabilities":{"core":{"mod-rewrite-working":true}}})", {.PrettyURLs = true}},
      {"everything", R"({"capabilities":{"core":{"mod-rewrite-working":true},"spreed":{"features":["audio",)"
                     R"("conversation-creation-password","conversation-creation-all"],"config":{"conversations":{)"
                     R"("force-passwords":true,"description-length":1000}}}}})",
       {true, true, true, true, 1000}},
      {"a description limit that is no positive whole number",
       R"({"capabilities":{"spreed":{"config":{"conversations":{"description-length":0}}}}})", {.Talk = true}},
      {"a negative one", R"({"capabilities":{"spreed":{"config":{"conversations":{"description-length":-1}}}}})",
       {.Talk = true}},
      {"a text", R"({"capabilities":{"spreed":{"config":{"conversations":{"description-length":"2000"}}}}})",
       {.Talk = true}},
      {"a fraction", R"({"capabilities":{"spreed":{"config":{"conversations":{"description-length":2000.5}}}}})",
       {.Talk = true}},
      {"beyond 63 bits",
       R"({"capabilities":{"spreed":{"config":{"conversations":{"description-length":18446744073709551615}}}}})",
       {.Talk = true}},
      {"texts instead of booleans", R"({"capabilities":{"core":{"mod-rewrite-working":"true"},"spreed":{)"
                                    R"("config":{"conversations":{"force-passwords":1}}}}})",
       {.Talk = true}},
      {"features of another shape", R"({"capabilities":{"spreed":{"features":"conversation-creation-password"}}})",
       {.Talk = true}},
      {"names differ in case", R"({"capabilities":{"core":{"Mod-Rewrite-Working":true},"spreed":{"Features":[)"
                               R"("conversation-creation-password"]}}})",
       {.Talk = true}},
      {"core and config not objects", R"({"capabilities":{"core":[],"spreed":{"config":[]}}})", {.Talk = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.route("GET", "/ocs/v2.php/cloud/capabilities", fake::Reply::ocs(200, c.data));
    base::Result<Capabilities> got = client_.GetCapabilities(ctx(), creds_);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  // "capabilities" itself is the exception to the tolerance above: missing or null it lists
  // nothing, but a list in its place makes the call fail.
  server_.route("GET", "/ocs/v2.php/cloud/capabilities", fake::Reply::ocs(200, R"({"capabilities":[]})"));
  EXPECT_FALSE(client_.GetCapabilities(ctx(), creds_).ok());
}

// ---- GetAppPassword --------------------------------------------------------

TEST_F(LoginRoomTest, GetAppPasswordTradesOnlyALoginPassword) {
  // A copy, so that creds_ keeps its app password. The trade needs the password that the user logs
  // in with.
  store::Credentials login = creds_;
  login.AppPassword = "alice-login-password";
  base::Result<std::string> traded = client_.GetAppPassword(ctx(), login);
  ASSERT_TRUE(traded.ok()) << traded.error().text();
  EXPECT_EQ(traded->size(), 72u);
  // The trade adds a second app password and leaves the first one valid; their order here is that
  // of their creation.
  EXPECT_THAT(server_.sim().appPasswords("alice"), ElementsAre(kAppPassword, *traded));
  std::vector<fake::Request> got = server_.requests();
  ASSERT_THAT(lines(got), ElementsAre("GET /ocs/v2.php/core/getapppassword"));
  EXPECT_EQ(got[0].authPassword, "alice-login-password");
  EXPECT_EQ(got[0].body, "");

  struct Case {
    const char* what;
    std::string password;
    std::optional<fake::Reply> route;
    std::int64_t wantStatus;  // 0: errUnauthorized
    std::string wantMessage;
  };
  const Case cases[] = {
      {"an app password already", kAppPassword, std::nullopt, 403,
       "You cannot request an new apppassword with an apppassword"},
      {"a traded one too", *traded, std::nullopt, 403, "You cannot request an new apppassword with an apppassword"},
      {"wrong password", "wrong", std::nullopt, 0, ""},
      {"server too old", "alice-login-password", fake::Reply::ocs(404, "", "Invalid query"), 404, "Invalid query"},
      {"answer without an app password", "alice-login-password", fake::Reply::ocs(200, R"({"other":"x"})"), 200,
       "no app password in response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A route stays set for the rest of the test, so the cases that rely on the simulation must
    // come before those that bring a route of their own.
    if (c.route) server_.route("GET", "/ocs/v2.php/core/getapppassword", *c.route);
    login.AppPassword = c.password;
    base::Result<std::string> refused = client_.GetAppPassword(ctx(), login);
    ASSERT_FALSE(refused.ok());
    if (c.wantStatus == 0) {
      EXPECT_EQ(refused.error(), errUnauthorized);
    } else {
      expectServerError(refused.error(), c.wantStatus, c.wantMessage);
    }
  }
  // Still the same two: none of the refused trades has left a password behind.
  EXPECT_THAT(server_.sim().appPasswords("alice"), ElementsAre(kAppPassword, *traded));
}

// ---- CreateRoom ------------------------------------------------------------

// Where the server takes the password with the creation (Talk 21 and
// later), that is the one request for it; a refusal leaves nothing to
// remove.
TEST_F(LoginRoomTest, PasswordGoesWithTheCreation) {
  Capabilities caps = caps_;
  caps.PasswordOnCreate = true;
  // The settings are name, description, password and lobby time, in this order. PasswordOnCreate
  // alone moves just the password into the creation; description and lobby still follow as
  // requests of their own, because CreateWithAll is off.
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps, {"r", "d", "correct horse battery", 100});
  ASSERT_TRUE(room.ok()) << room.error().text();
  EXPECT_EQ(server_.sim().room(room->Token)->password, "correct horse battery");
  const std::string roomPath = std::string(kRoomPath) + "/" + room->Token;
  std::vector<fake::Request> got = server_.requests();
  EXPECT_THAT(lines(got), ElementsAre("POST " + std::string(kRoomPath), "PUT " + roomPath + "/description",
                                      "PUT " + roomPath + "/webinar/lobby"));
  // The members come out sorted by name, so the exact text can be compared.
  EXPECT_EQ(got[0].body, R"({"password":"correct horse battery","roomName":"r","roomType":3})");

  server_.clearRequests();
  room = client_.CreateRoom(ctx(), creds_, caps, {"r", "d", "short", 100});
  ASSERT_FALSE(room.ok());
  const base::Error err = room.error();
  // The text joins the sentinel's and the ServerError's. Both are also found as values in the
  // error, so a caller can test for errPasswordRejected and still get at the server's own message.
  EXPECT_EQ(err.text(), "password rejected: HTTP 400: Password needs to be at least 10 characters long.");
  EXPECT_TRUE(isError(err, errPasswordRejected));
  expectServerError(err, 400, "Password needs to be at least 10 characters long.");
  EXPECT_THAT(lines(server_.requests()), ElementsAre("POST " + std::string(kRoomPath)));

  // Without a password the creation request carries none.
  server_.clearRequests();
  room = client_.CreateRoom(ctx(), creds_, caps, {"r", "", "", std::nullopt});
  ASSERT_TRUE(room.ok()) << room.error().text();
  EXPECT_EQ(server_.requests().at(0).body, R"({"roomName":"r","roomType":3})");
  // The first and the last creation made a room. The refused one made none, so there was nothing
  // to delete and no DELETE was sent.
  EXPECT_EQ(server_.sim().rooms().size(), 2u);
}

// A server that forces passwords: a creation without one is always sent,
// whatever the capabilities say (an administrator may switch the setting
// at any time), and the server's refusal is errPasswordRequired around it.
// With a password the creation goes through.
TEST_F(LoginRoomTest, ForcedPasswords) {
  server_.sim().setForcePasswords(true);
  Capabilities withFeature = caps_;
  withFeature.PasswordOnCreate = true;
  // The order of the two makes no difference, as neither attempt leaves a room. Both must end in
  // the same error after one request, with or without the feature.
  for (const Capabilities& caps : {withFeature, caps_}) {
    SCOPED_TRACE(caps.PasswordOnCreate ? "with the feature" : "without the feature");
    server_.clearRequests();
    base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps, {"r", "d", "", 100});
    ASSERT_FALSE(room.ok());
    const base::Error err = room.error();
    EXPECT_EQ(err.text(), "password required: HTTP 400: Password needs to be set");
    EXPECT_TRUE(isError(err, errPasswordRequired));
    // The two sentinels exclude each other here: "rejected" is for a password that the server
    // didn't accept, "required" for one that wasn't given.
    EXPECT_FALSE(isError(err, errPasswordRejected));
    EXPECT_THAT(lines(server_.requests()), ElementsAre("POST " + std::string(kRoomPath)));
  }

  // This needs the feature. With caps_ the creation would go out without the password, which was
  // to follow in a second request, and the server would refuse it before that.
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, withFeature, {"r", "", "correct horse battery", std::nullopt});
  ASSERT_TRUE(room.ok()) << room.error().text();
  ASSERT_EQ(server_.sim().rooms().size(), 1u);
  EXPECT_EQ(server_.sim().rooms()[0].password, "correct horse battery");
}

// The short link only where the server says that URL rewriting works; the
// long one works everywhere.
TEST_F(LoginRoomTest, LinkFollowsURLRewriting) {
  struct Case {
    bool rewriting;      // what the server does
    bool capsSayShort;   // what the capabilities said
    std::string prefix;  // of the link
  };
  // The pair of no rewriting and a short link isn't in the table, because its link would lead
  // nowhere; the end of the test asks for such an address directly and expects 404.
  const Case cases[] = {
      {true, true, "/call/"},
      {true, false, "/index.php/call/"},
      {false, false, "/index.php/call/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + (c.rewriting ? " on a server with rewriting" : " on a server without"));
    server_.sim().setPrettyURLs(c.rewriting);
    Capabilities caps = caps_;
    caps.PrettyURLs = c.capsSayShort;
    base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps, {"r", "", "", std::nullopt});
    ASSERT_TRUE(room.ok()) << room.error().text();
    EXPECT_EQ(room->URL, server_.url() + c.prefix + room->Token);
    // Opens the link without credentials, as a guest would. A comparison of the text alone
    // wouldn't show that the server answers there.
    base::Result<Response> page = client_.exchange(ctx(), "GET", room->URL, nullptr, std::nullopt, "");
    ASSERT_TRUE(page.ok()) << page.error().text();
    EXPECT_EQ(page->Status, 200);
  }
  // The short link where rewriting doesn't work: what the long form avoids.
  server_.sim().setPrettyURLs(false);
  const std::string token = server_.sim().rooms().at(0).token;
  base::Result<Response> page = client_.exchange(ctx(), "GET", server_.url() + "/call/" + token, nullptr, std::nullopt, "");
  ASSERT_TRUE(page.ok()) << page.error().text();
  EXPECT_EQ(page->Status, 404);
}

TEST_F(LoginRoomTest, CreateRoomWithEverySetting) {
  // The name has characters that JSON output escapes, the description has blanks to trim and
  // quotes to escape, and the time 4102444800 is above 2147483647, the highest value of a signed
  // 32-bit number.
  const RoomSettings settings{"Team <meeting> & more", "  Agenda: \"plans\"\n", "correct horse battery", 4102444800};
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, settings);
  ASSERT_TRUE(room.ok()) << room.error().text();
  EXPECT_FALSE(room->DescriptionErr) << room->DescriptionErr.text();
  EXPECT_FALSE(room->LobbyErr) << room->LobbyErr.text();

  std::optional<fake::Room> made = server_.sim().room(room->Token);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->name, "Team <meeting> & more");
  EXPECT_EQ(made->type, 3);
  EXPECT_EQ(made->password, "correct horse battery");
  // The two leading blanks and the line break at the end are gone: the description is trimmed
  // before it is sent.
  EXPECT_EQ(made->description, "Agenda: \"plans\"");
  EXPECT_EQ(made->lobbyState, 1);
  EXPECT_EQ(made->lobbyTimer, 4102444800);
  EXPECT_EQ(room->URL, server_.url() + "/call/" + room->Token);

  const std::string roomPath = std::string(kRoomPath) + "/" + room->Token;
  std::vector<fake::Request> got = server_.requests();
  // The password comes right after the creation. If it is refused the room is deleted, so anything
  // set earlier would be wasted, and the room would be open to guests for longer.
  EXPECT_THAT(lines(got), ElementsAre("POST " + std::string(kRoomPath), "PUT " + roomPath + "/password",
                                      "PUT " + roomPath + "/description", "PUT " + roomPath + "/webinar/lobby"));
  std::vector<std::string> bodies;
  for (const fake::Request& r : got) {
    bodies.push_back(r.body);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.authUser, "alice");
    EXPECT_EQ(r.authPassword, kAppPassword);
  }
  EXPECT_THAT(bodies, ElementsAre(R"({"roomName":"Team \u003cmeeting\u003e \u0026 more","roomType":3})",
                                  R"({"password":"correct horse battery"})",
                                  R"({"description":"Agenda: \"plans\""})", R"({"state":1,"timer":4102444800})"));
}

// Where the server takes every setting with the creation (Talk 21.1 and
// later), that is the one request; the server's refusal of the password is
// errPasswordRejected and leaves nothing behind, and a creation without a
// password that the server wants is errPasswordRequired.
TEST_F(LoginRoomTest, EverySettingInOneRequest) {
  // Written out in full instead of copied from caps_, which lacks the features that this path
  // depends on.
  const Capabilities caps{.Talk = true, .PrettyURLs = true, .PasswordOnCreate = true, .CreateWithAll = true,
                          .DescriptionLength = 2000};
  // The lobby time lies in the past, which the server takes as it is.
  const RoomSettings settings{"Team <meeting>", "  Agenda: \"plans\"\n", "correct horse battery", 1700000000};
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps, settings);
  ASSERT_TRUE(room.ok()) << room.error().text();
  EXPECT_FALSE(room->DescriptionErr) << room->DescriptionErr.text();
  EXPECT_FALSE(room->LobbyErr) << room->LobbyErr.text();
  EXPECT_EQ(room->URL, server_.url() + "/call/" + room->Token);
  std::vector<fake::Request> got = server_.requests();
  ASSERT_THAT(lines(got), ElementsAre("POST " + std::string(kRoomPath)));
  // In the creation the lobby members are called "lobbyState" and "lobbyTimer", while the separate
  // lobby request calls them "state" and "timer". The description is trimmed here too.
  EXPECT_EQ(got[0].body, R"({"description":"Agenda: \"plans\"","lobbyState":1,"lobbyTimer":1700000000,)"
                         R"("password":"correct horse battery","roomName":"Team \u003cmeeting\u003e","roomType":3})");
  std::optional<fake::Room> made = server_.sim().room(room->Token);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->password, "correct horse battery");
  EXPECT_EQ(made->description, "Agenda: \"plans\"");
  EXPECT_EQ(made->lobbyState, 1);
  EXPECT_EQ(made->lobbyTimer, 1700000000);

  // Without settings the request carries name and type alone.
  server_.clearRequests();
  // The description of one blank is empty once trimmed, so it is left out and not sent as an empty
  // text.
  ASSERT_TRUE(client_.CreateRoom(ctx(), creds_, caps, {"r", " ", "", std::nullopt}).ok());
  EXPECT_EQ(server_.requests().at(0).body, R"({"roomName":"r","roomType":3})");

  server_.clearRequests();
  room = client_.CreateRoom(ctx(), creds_, caps, {"r", "d", "short", 100});
  ASSERT_FALSE(room.ok());
  EXPECT_EQ(room.error().text(), "password rejected: HTTP 400: Password needs to be at least 10 characters long.");
  EXPECT_TRUE(isError(room.error(), errPasswordRejected));
  server_.sim().setForcePasswords(true);
  room = client_.CreateRoom(ctx(), creds_, caps, {"r", "d", "", 100});
  ASSERT_FALSE(room.ok());
  EXPECT_EQ(room.error().text(), "password required: HTTP 400: Password needs to be set");
  EXPECT_TRUE(isError(room.error(), errPasswordRequired));
  EXPECT_THAT(lines(server_.requests()), ElementsAre("POST " + std::string(kRoomPath), "POST " + std::string(kRoomPath)));
  // The two successful creations; both refused ones left no room and needed no DELETE.
  EXPECT_EQ(server_.sim().rooms().size(), 2u);
}

// The requests after the creation, as "METHOD suffix body" with the room
// path left out, for settings applied to a room of a fixed token.
class RoomSettingsTest : public LoginRoomTest {
 protected:
  // The fixed token makes the later paths known in advance, so the routes can be set once for a
  // whole table. They answer 200 to any body: these tests judge what is sent, not what a server
  // makes of it.
  RoomSettingsTest() {
    routeCreate(R"("tok1")");
    for (const char* suffix : {"/password", "/description", "/webinar/lobby"}) {
      server_.route("PUT", std::string(kRoomPath) + "/tok1" + suffix, fake::Reply::ocs(200));
    }
  }

  // Creates one room and returns what was sent after the creation. The log is cleared first so
  // that request 0 is this call's creation. With caps_, each setting that is given shows up as one
  // entry.
  std::vector<std::string> applied(const RoomSettings& settings) {
    server_.clearRequests();
    base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, settings);
    EXPECT_TRUE(room.ok()) << room.error().text();
    std::vector<fake::Request> got = server_.requests();
    std::vector<std::string> out;
    if (got.empty()) return out;
    EXPECT_EQ(got[0].path, kRoomPath);
    for (std::size_t i = 1; i < got.size(); ++i) {
      // Cuts the room path and the five characters of "/tok1" off, which leaves "/webinar/lobby"
      // for the lobby request. The number must change with the token.
      std::string suffix = got[i].path.substr(std::string(kRoomPath).size() + 5);  // "/tok1"
      out.push_back(got[i].method + " " + suffix + " " + got[i].body);
    }
    return out;
  }

  // Reads the server's log, so it belongs to the latest applied() call and has to be called after
  // it.
  std::string createBody() {
    std::vector<fake::Request> got = server_.requests();
    return got.empty() ? "" : got[0].body;
  }
};

TEST_F(RoomSettingsTest, NameIsCutToCodePoints) {
  struct Case {
    const char* what;
    std::string name;
    std::string sent;
  };
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "äö";  // 200 code points, 400 bytes
  // The limit is 255 code points, not bytes. 254 letters and "äöü" are 257 code points; the first
  // 255 end with "ä" and take 256 bytes, so a cut at 255 bytes would split that letter. The last
  // case shows that a name isn't trimmed after the cut.
  const Case cases[] = {
      {"255 code points", std::string(255, 'a'), std::string(255, 'a')},
      {"256 code points", std::string(255, 'a') + "b", std::string(255, 'a')},
      {"200 umlauts", umlauts, umlauts},
      {"cut inside multi-byte text", std::string(254, 'a') + "äöü", std::string(254, 'a') + "ä"},
      {"blank at the cut stays", std::string(254, 'a') + " b", std::string(254, 'a') + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No entry may follow: the name goes with the creation, and the other settings are unset.
    EXPECT_THAT(applied({c.name, "", "", std::nullopt}), ElementsAre());
    EXPECT_EQ(createBody(), R"({"roomName":")" + c.sent + R"(","roomType":3})");
  }
}

// caps_ are those of Talk 20, which reports no description limit and takes
// 500 characters.
TEST_F(RoomSettingsTest, OptionalSettings) {
  // 250 times "éa" makes 500 code points in 750 bytes, so a limit counted in bytes would show as a
  // shorter text.
  std::string long500;
  for (int i = 0; i < 250; ++i) long500 += "éa";
  struct Case {
    const char* what;
    RoomSettings settings;
    std::vector<std::string> want;
  };
  // Trimming goes before the cut. The long case has 505 code points; trimmed it has 501, and the
  // cut drops the "x". The other way round, two blanks at the front would cost two characters of
  // text. Blank means Unicode blanks too, such as the no-break space. A password is never trimmed,
  // and a lobby time of 0 is a time, unlike nullopt.
  const Case cases[] = {
      {"nothing set", {"r", "", "", std::nullopt}, {}},
      {"blank description", {"r", " \n\t\r\n\u00a0\u3000 ", "", std::nullopt}, {}},
      {"description trimmed", {"r", "\u3000 two\nlines \n", "", std::nullopt},
       {"PUT /description {\"description\":\"two\\nlines\"}"}},
      {"description of 501 after trimming", {"r", "\n " + long500 + "x  ", "", std::nullopt},
       {"PUT /description {\"description\":\"" + long500 + "\"}"}},
      {"description of 500", {"r", long500, "", std::nullopt},
       {"PUT /description {\"description\":\"" + long500 + "\"}"}},
      {"password of blanks sent as is", {"r", "", "   ", std::nullopt}, {R"(PUT /password {"password":"   "})"}},
      {"lobby at the epoch", {"r", "", "", 0}, {R"(PUT /webinar/lobby {"state":1,"timer":0})"}},
      {"lobby beyond 32 bits", {"r", "", "", 4102444800}, {R"(PUT /webinar/lobby {"state":1,"timer":4102444800})"}},
      {"all of them in order",
       {"r", "d", "p w", 1700000000},
       {R"(PUT /password {"password":"p w"})", R"(PUT /description {"description":"d"})",
        R"(PUT /webinar/lobby {"state":1,"timer":1700000000})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THAT(applied(c.settings), ElementsAreArray(c.want));
  }
}

TEST_F(LoginRoomTest, TokenIsEscapedAsOnePathSegment) {
  struct Case {
    const char* what;
    std::string tokenJson;
    std::string token;
    std::string escaped;
  };
  // "/" must become %2F or the token would span two segments, and "?" or "#" would end the path.
  // "%" becomes %25 so that it isn't read as the start of an escape, and "ö" becomes its two UTF-8
  // bytes. Characters that may stand in a segment, such as "$&+:=@", stay.
  const Case cases[] = {
      {"letters and digits", R"("aB3xY9zq")", "aB3xY9zq", "aB3xY9zq"},
      {"unreserved", R"("a-b_c.d~e")", "a-b_c.d~e", "a-b_c.d~e"},
      {"sub-delimiters kept", R"("$&+:=@")", "$&+:=@", "$&+:=@"},
      {"blank, slash and others", R"("a b/c;d,e?f%g#h")", "a b/c;d,e?f%g#h", "a%20b%2Fc%3Bd%2Ce%3Ff%25g%23h"},
      {"non-ASCII bytes", R"("tök")", "tök", "t%C3%B6k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clearRequests();
    routeCreate(c.tokenJson);
    // Routes and recorded requests are compared in escaped form, so a token escaped twice or not
    // at all would miss the routes.
    const std::string roomPath = std::string(kRoomPath) + "/" + c.escaped;
    server_.route("PUT", roomPath + "/description", fake::Reply::ocs(200));
    server_.route("PUT", roomPath + "/webinar/lobby", fake::Reply::ocs(200));
    base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, {"r", "d", "", 100});
    ASSERT_TRUE(room.ok()) << room.error().text();
    // The token is returned as the server sent it; the escaped form belongs in URLs alone.
    EXPECT_EQ(room->Token, c.token);
    EXPECT_EQ(room->URL, server_.url() + "/call/" + c.escaped);
    EXPECT_FALSE(room->DescriptionErr) << room->DescriptionErr.text();
    EXPECT_FALSE(room->LobbyErr) << room->LobbyErr.text();
    EXPECT_THAT(lines(server_.requests()), ElementsAre("POST " + std::string(kRoomPath),
                                                       "PUT " + roomPath + "/description",
                                                       "PUT " + roomPath + "/webinar/lobby"));
  }
}

TEST_F(LoginRoomTest, CreationFailuresSendNothingElse) {
  struct Case {
    const char* what;
    fake::Reply reply;
    std::int64_t wantStatus;  // 0: see wantErr
    std::string wantMessage;
    base::Error wantErr;
  };
  // An answer without a usable token is reported with status 200, also when the server said 201.
  // In "400 kept" the envelope has no message, so the text of "error" takes its place. The 500
  // answer is HTML, which yields an empty message.
  const Case cases[] = {
      {"201 without token", fake::Reply::ocs(201, R"({"id":7})"), 200, "no conversation token in response", {}},
      {"empty token", fake::Reply::ocs(200, R"({"token":""})"), 200, "no conversation token in response", {}},
      {"null data", fake::Reply::ocs(200, "null"), 200, "no conversation token in response", {}},
      {"404", fake::Reply::ocs(404, "", "Not found"), 0, "", errTalkNotAvailable},
      {"401", fake::Reply::ocs(401, "", "Unauthorised"), 0, "", errUnauthorized},
      {"400 kept", fake::Reply::ocs(400, R"({"error":"name"})"), 400, "name", {}},
      {"500 kept", reply(500, "<html>oops</html>"), 500, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.clearRequests();
    server_.route("POST", kRoomPath, c.reply);
    base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, {"r", "d", "secret password", 100});
    ASSERT_FALSE(room.ok());
    // An empty Error is false, so the cases that leave wantErr as {} take the other branch and
    // compare the ServerError.
    if (c.wantErr) {
      EXPECT_EQ(room.error(), c.wantErr) << room.error().text();
    } else {
      expectServerError(room.error(), c.wantStatus, c.wantMessage);
      EXPECT_FALSE(isError(room.error(), errTalkNotAvailable));
    }
    // The settings hold a password, a description and a lobby time, so a client that went on after
    // the failure would send more than this one request.
    EXPECT_EQ(server_.requests().size(), 1u);
  }
  EXPECT_TRUE(server_.sim().rooms().empty());
}

TEST_F(LoginRoomTest, RefusedPasswordDeletesTheRoom) {
  // caps_ has no PasswordOnCreate, so the room exists before its password is judged. When the
  // password is refused, the room must go again; otherwise a public room without the wanted
  // password would stay on the server.
  server_.sim().setMinPasswordLength(10);
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, {"r", "d", "short", 100});
  ASSERT_FALSE(room.ok());
  const base::Error err = room.error();
  EXPECT_TRUE(isError(err, errPasswordRejected));
  const ServerError* se = base::findError<ServerError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Status, 400);
  EXPECT_EQ(err.text(), "password rejected: " + se->text());
  // The sentinel and the refusal. A third part would be the error of a failed DELETE.
  EXPECT_EQ(err.node()->wrapped().size(), 2u);
  EXPECT_TRUE(server_.sim().rooms().empty());

  std::vector<fake::Request> got = server_.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].method, "DELETE");
  // The simulation chose the token, so the expected path is derived from the password request: the
  // same path without "/password".
  EXPECT_EQ(got[2].path, got[1].path.substr(0, got[1].path.size() - std::string("/password").size()));
  EXPECT_EQ(got[2].body, "");
  EXPECT_EQ(got[2].header("Content-Type"), "");
}

TEST_F(LoginRoomTest, FailedCleanupIsReportedToo) {
  routeCreate(R"("tok1")");
  const std::string roomPath = std::string(kRoomPath) + "/tok1";
  server_.route("PUT", roomPath + "/password", fake::Reply::ocs(400, "", "weak"));
  server_.route("DELETE", roomPath, fake::Reply::ocs(503, "", "busy"));
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, {"r", "", "pw", std::nullopt});
  ASSERT_FALSE(room.ok());
  const base::Error err = room.error();
  // The refusal stays the main message and the failed DELETE follows in brackets, because the room
  // is still on the server and the user may have to remove it.
  EXPECT_EQ(err.text(), "password rejected: HTTP 400: weak (HTTP 503: busy)");
  // The parts are the sentinel, the refusal and the clean-up error, in this order. The span only
  // points into the error, so err has to live as long as parts is used.
  std::span<const base::Error> parts = err.node()->wrapped();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], errPasswordRejected);
  expectServerError(parts[1], 400, "weak");
  expectServerError(parts[2], 503, "busy");
  EXPECT_THAT(lines(server_.requests()),
              ElementsAre("POST " + std::string(kRoomPath), "PUT " + roomPath + "/password", "DELETE " + roomPath));
}

TEST_F(LoginRoomTest, CleanupOutlivesTheCallersDeadline) {
  routeCreate(R"("tok1")");
  const std::string roomPath = std::string(kRoomPath) + "/tok1";
  // The password answer comes long after the caller's time is up.
  server_.route("PUT", roomPath + "/password", delayed(5s));
  server_.route("DELETE", roomPath, fake::Reply::ocs(200));
  // Room enough for the first two exchanges on a busy machine under Wine.
  auto [callCtx, cancel] = base::withTimeout(ctx(), 1s);
  base::Defer release(cancel);

  // The caller's time is up after 1 second and the password answer comes after 5. Less than 4
  // seconds in total shows that the call gave up at its deadline and that the DELETE didn't wait
  // for the late answer.
  const auto start = base::Clock::now();
  base::Result<Room> room = client_.CreateRoom(callCtx, creds_, caps_, {"r", "d", "pw", 100});
  EXPECT_LT(base::Clock::now() - start, 4s);
  ASSERT_FALSE(room.ok());
  const base::Error err = room.error();
  EXPECT_TRUE(isError(err, errPasswordRejected));
  // The password counts as rejected although the server never judged it: the client can't know
  // that it was set. The deadline error is kept inside, so the caller can still tell the cause.
  // The DELETE needs a context of its own, since the caller's has ended.
  EXPECT_TRUE(isError(err, base::errDeadlineExceeded)) << err.text();
  // The DELETE worked, so the error has no clean-up part.
  EXPECT_EQ(err.node()->wrapped().size(), 2u) << err.text();
  EXPECT_THAT(lines(server_.requests()),
              ElementsAre("POST " + std::string(kRoomPath), "PUT " + roomPath + "/password", "DELETE " + roomPath));
}

TEST_F(LoginRoomTest, CleanupRunsAfterTheCallerCancelled) {
  routeCreate(R"("tok1")");
  const std::string roomPath = std::string(kRoomPath) + "/tok1";
  server_.route("PUT", roomPath + "/password", hanging());
  server_.route("DELETE", roomPath, fake::Reply::ocs(200));
  auto [callCtx, cancel] = base::withCancel(ctx());
  std::thread canceller([&, cancel = cancel] {
    // The second request is the password one, so the cancelling hits the call while it waits for
    // that answer. Earlier there might be no room to delete yet. If the requests don't come within
    // 10 seconds, it cancels anyway and the test can end.
    server_.waitForRequests(2, 10s);
    cancel();
  });
  base::Result<Room> room = client_.CreateRoom(callCtx, creds_, caps_, {"r", "", "pw", std::nullopt});
  // Joined before the first ASSERT: one that returned with the thread still joinable would end the
  // whole program through std::terminate.
  canceller.join();
  ASSERT_FALSE(room.ok());
  EXPECT_TRUE(isError(room.error(), errPasswordRejected));
  EXPECT_TRUE(isError(room.error(), base::errCanceled)) << room.error().text();
  EXPECT_EQ(room.error().node()->wrapped().size(), 2u) << room.error().text();
  EXPECT_THAT(lines(server_.requests()),
              ElementsAre("POST " + std::string(kRoomPath), "PUT " + roomPath + "/password", "DELETE " + roomPath));
}

// Without its password a room is given up, but without its description or lobby it is still
// usable. The call therefore succeeds and hands the two refusals back in the room, where the
// caller has to look for them.
TEST_F(LoginRoomTest, RefusedDescriptionAndLobbyAreKept) {
  routeCreate(R"("tok1")");
  const std::string roomPath = std::string(kRoomPath) + "/tok1";
  server_.route("PUT", roomPath + "/password", fake::Reply::ocs(200));
  server_.route("PUT", roomPath + "/description", fake::Reply::ocs(400, "", "too long"));
  server_.route("PUT", roomPath + "/webinar/lobby", fake::Reply::ocs(403, "", "not a moderator"));
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, {"r", "d", "pw", 100});
  ASSERT_TRUE(room.ok()) << room.error().text();
  EXPECT_EQ(room->Token, "tok1");
  EXPECT_EQ(room->URL, server_.url() + "/call/tok1");
  expectServerError(room->DescriptionErr, 400, "too long");
  expectServerError(room->LobbyErr, 403, "not a moderator");
  // Creation, password, description, lobby. The refused description didn't stop the lobby request,
  // and no DELETE followed.
  EXPECT_EQ(server_.requests().size(), 4u);
}

// ---- Over TLS --------------------------------------------------------------

// The fake server speaks HTTPS through OpenSSL, which only the POSIX build
// has; under Windows these run over plain HTTP in the tests above.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
class TlsRoomTest : public LoginRoomTest {
 protected:
  TlsRoomTest() : LoginRoomTest(tlsOptions()) {}
};

TEST_F(TlsRoomTest, OneHandshakePerCreation) {
  // Makes sure that the fixture really started a TLS server; over plain HTTP the checks below
  // could pass without a handshake.
  ASSERT_EQ(creds_.Server.rfind("https://", 0), 0u);
  base::Result<Room> room = client_.CreateRoom(ctx(), creds_, caps_, {"r", "d", "correct horse battery", 100});
  ASSERT_TRUE(room.ok()) << room.error().text();
  EXPECT_FALSE(room->DescriptionErr);
  EXPECT_FALSE(room->LobbyErr);
  std::vector<fake::Request> got = server_.requests();
  ASSERT_EQ(got.size(), 4u);
  // The four requests must share the first connection, which means one TLS handshake for the whole
  // creation.
  for (const fake::Request& r : got) EXPECT_EQ(r.connection, 1u);
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(TlsRoomTest, CreationsAtOnce) {
  constexpr int kThreads = 6;
  constexpr int kEach = 3;
  std::vector<std::thread> threads;
  // One list for each thread, created before the threads start. A thread adds to its own list
  // alone and the outer vector doesn't grow, so no lock is needed.
  std::vector<std::vector<base::Result<Room>>> results(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread runs; the rest is
    // captured by reference and outlives the threads, which are joined below. One client serves
    // them all at once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        results[t].push_back(client_.CreateRoom(
            ctx(), creds_, caps_, {"room " + std::to_string(t) + "." + std::to_string(i), "d", "correct horse battery", 100}));
      }
    });
  }
  // The results may be read only after this, and the checks are made on the test's own thread.
  for (std::thread& t : threads) t.join();

  std::set<std::string> tokens;
  for (const auto& list : results) {
    for (const base::Result<Room>& room : list) {
      ASSERT_TRUE(room.ok()) << room.error().text();
      EXPECT_FALSE(room->DescriptionErr);
      EXPECT_FALSE(room->LobbyErr);
      tokens.insert(room->Token);
    }
  }
  // 6 threads with 3 creations each give 18 different tokens, so no answer has reached the wrong
  // caller.
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<fake::Room> rooms = server_.sim().rooms();
  ASSERT_EQ(rooms.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const fake::Room& r : rooms) {
    EXPECT_EQ(r.password, "correct horse battery");
    EXPECT_EQ(r.lobbyTimer, 100);
  }
  // Connections are reused, not opened per request.
  EXPECT_LE(server_.connections(), static_cast<std::size_t>(kThreads * kEach));
}
#else
// Keeps the suite visible in the test report as skipped where its tests can't be built. A plain
// TEST may use this suite name because the fixture class of that name doesn't exist in this
// branch.
TEST(TlsRoomTest, NeedsHTTPSInTheFakeServer) {
  GTEST_SKIP() << "HTTPS in the fake server needs OpenSSL, which the Windows build does not have";
}

// Listed so that the gap shows: the client keeps verification on with the
// system's trusted certificates (Schannel), and real Windows refuses a
// server whose certificate no trusted authority signed, but Wine's Schannel
// accepts one, so the refusal is tested on Linux only.
TEST(TLSTest, UntrustedCertificateIsRefused) {
  GTEST_SKIP() << "not shown under Wine: its Schannel accepts an untrusted certificate";
}
#endif

}  // namespace
}  // namespace nextcloud
