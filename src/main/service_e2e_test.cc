// The plug-in binary against the fake Nextcloud, for what only the binary
// shows: a conversation and a browser login over the real transport and
// with the saved file, requests that overlap on the channel, and the end of
// the process with work still under way. The service's behaviour itself is
// tested in src/service/service_test.cc.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/e2e_fixture.h"
#include "testing/fake_nextcloud.h"

namespace fake {
// Readable failure messages for recorded requests.
void PrintTo(const Request& r, std::ostream* os) { *os << r.method << " " << r.path << " " << r.body; }
}  // namespace fake

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kRoomPath[] = "/ocs/v2.php/apps/spreed/api/v4/room";
constexpr char kPollPath[] = "/index.php/login/v2/poll";
constexpr char kAppPassword[] = "alice-app-password-0001";

const char* const kNotConnectedEn = "Not connected to Nextcloud. Please connect in the settings first.";
const char* const kNotConnectedDe = "Nicht mit Nextcloud verbunden. Bitte zuerst in den Einstellungen verbinden.";

std::string params(const Json& j) { return j.dump(); }

// The "loginUrl" of a status answer line.
std::string loginUrlOf(const std::string& answerLine) {
  Json j = Json::parse(answerLine, nullptr, false);
  if (!j.is_object() || !j.contains("result") || !j["result"].contains("loginUrl")) return "";
  return j["result"]["loginUrl"].get<std::string>();
}

std::vector<fake::Request> requestsTo(const fake::Server& srv, const std::string& path) {
  std::vector<fake::Request> out;
  for (const fake::Request& r : srv.requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Waits until the server has seen at least n requests to path.
bool waitForRequestsTo(const fake::Server& srv, const std::string& path, std::size_t n,
                       std::chrono::milliseconds timeout = kWait) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (requestsTo(srv, path).size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Every OCS request carries the fixed headers and the account's Basic
// authentication.
void expectOcsHeaders(const fake::Request& r, const std::string& password, bool withBody) {
  SCOPED_TRACE(r.method + " " + r.path);
  EXPECT_EQ(r.header("User-Agent"), "Halvern Nextcloud Talk/" HNT_VERSION);
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("OCS-APIRequest"), "true");
  EXPECT_EQ(r.header("Content-Type"), withBody ? "application/json" : "");
  EXPECT_TRUE(r.hasAuth);
  EXPECT_EQ(r.authUser, "alice");
  EXPECT_EQ(r.authPassword, password);
}

class ServiceE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_.sim().addUser("alice", "alice-login-password", "Alice Example");
    srv_.sim().addAppPassword("alice", kAppPassword);
  }

  std::string url() const { return srv_.url(); }
  std::string alice() const { return statusJson({true, url(), "alice", "Alice Example", "", ""}); }

  // Connects with login.password and forgets the requests that took.
  void connect(Plugin& p, long long id) {
    ASSERT_THAT(p.call(id, "login.password", params({{"server", url()}, {"user", "alice"}, {"password", kAppPassword}})),
                ElementsAre(statusEvent(alice()), answer(id, alice())));
    srv_.clearRequests();
  }

  fake::Server srv_;
  Sandbox box_;
};

TEST_F(ServiceE2E, RoomCreateWithAllSettings) {
  Plugin p(box_);
  connect(p, 1);
  std::vector<std::string> lines = p.call(
      2, "room.create",
      params({{"name", " \t Team \n  Sync\u00a0 "}, {"description", "  Weekly <sync> & more \n"},
              {"password", "a long password"}, {"lobbyUntil", 1700000000}}));
  std::vector<fake::Room> rooms = srv_.sim().rooms();
  ASSERT_EQ(rooms.size(), 1u);
  const fake::Room& room = rooms[0];
  EXPECT_THAT(lines, ElementsAre(answer(2, "{\"url\":" + jsonString(url() + "/call/" + room.token) +
                                               ",\"token\":" + jsonString(room.token) + "}")));
  EXPECT_EQ(room.name, "Team Sync");
  EXPECT_EQ(room.type, 3);
  EXPECT_EQ(room.password, "a long password");
  EXPECT_EQ(room.description, "Weekly <sync> & more");
  EXPECT_EQ(room.lobbyState, 1);
  EXPECT_EQ(room.lobbyTimer, 1700000000);

  // One request: the server (Talk 22) takes every setting with the
  // creation, and its capabilities are known from the account check.
  std::vector<fake::Request> reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kRoomPath);
  EXPECT_EQ(reqs[0].body, R"({"description":"Weekly \u003csync\u003e \u0026 more","lobbyState":1,)"
                          R"("lobbyTimer":1700000000,"password":"a long password","roomName":"Team Sync","roomType":3})");
  expectOcsHeaders(reqs[0], kAppPassword, true);
  EXPECT_TRUE(p.expectQuiet());  // no log lines on success
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// An address pasted from the browser, a folder below the server's root,
// finds the root through status.php; the account is kept there.
TEST_F(ServiceE2E, PastedAddressFindsTheServer) {
  Plugin p(box_);
  EXPECT_THAT(p.call(1, "login.password",
                     params({{"server", url() + "/nextcloud/apps/files/?dir=/"}, {"user", "alice"},
                             {"password", kAppPassword}})),
              ElementsAre(HasSubstr("Nextcloud found at " + url()), statusEvent(alice()), answer(1, alice())));
  std::vector<std::string> paths;
  for (const fake::Request& r : srv_.requests()) paths.push_back(r.method + " " + r.path);
  EXPECT_THAT(paths, ElementsAre("GET /nextcloud/ocs/v2.php/core/getapppassword", "GET /nextcloud/status.php",
                                 "GET /status.php", "GET /ocs/v2.php/core/getapppassword", "GET /ocs/v2.php/cloud/user",
                                 "GET /ocs/v2.php/cloud/capabilities"));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
}

// Requests run side by side: a slow creation is answered after a quicker
// one that came later, and the end of the input waits for both.
TEST_F(ServiceE2E, SlowRequestsAnsweredOutOfOrderAndBeforeExit) {
  srv_.route("POST", kRoomPath, [](const fake::Request& r) {
    const bool slow = r.body.find("\"slow\"") != std::string::npos;
    fake::Reply reply = fake::Reply::ocs(201, slow ? R"({"token":"slowtok1"})" : R"({"token":"fasttok1"})");
    if (slow) reply.delay = 1500ms;
    return reply;
  });
  const std::string slowAnswer = answer(2, "{\"url\":" + jsonString(url() + "/call/slowtok1") + ",\"token\":\"slowtok1\"}");
  const std::string fastAnswer = answer(3, "{\"url\":" + jsonString(url() + "/call/fasttok1") + ",\"token\":\"fasttok1\"}");
  {
    Plugin p(box_);
    connect(p, 1);
    p.request(2, "room.create", R"({"name":"slow"})");
    ASSERT_TRUE(srv_.waitForRequests(1, kWait));
    p.request(3, "room.create", R"({"name":"fast"})");
    EXPECT_EQ(p.readLine(), fastAnswer);
    EXPECT_EQ(p.readLine(), slowAnswer);
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
  }
  {
    // The input ends while the slow creation runs: its answer is still
    // written before the plug-in ends.
    Plugin p(box_);  // connected through the saved account
    srv_.clearRequests();
    p.request(2, "room.create", R"({"name":"slow"})");
    ASSERT_TRUE(srv_.waitForRequests(1, kWait));
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.out, slowAnswer + "\n");
    EXPECT_EQ(e.err, "");
  }
}

// The end of the input waits for a last poll that never gets an answer only
// as long as that poll's own limit: the plug-in still ends, normally.
TEST_F(ServiceE2E, EndOfInputWaitsBoundedForTheLastPoll) {
  fake::Reply never;
  never.hang = true;
  srv_.route("POST", kPollPath, never);
  Plugin p(box_);
  ASSERT_EQ(p.call(1, "login.start", params({{"server", url()}})).size(), 2u);
  const auto start = std::chrono::steady_clock::now();
  Exit e = p.finish();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // the poll's 5 s, far below the exchange's 30 s
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_GE(requestsTo(srv_, kPollPath).size(), 1u);
}


// The browser login through the binary, from start to sign-out: the
// browser program gets the login page, the grant connects and is saved in
// the data folder, a restart still knows the account, and the sign-out
// withdraws the app password that the login produced.
TEST_F(ServiceE2E, BrowserLogin) {
  std::string newPassword;
  {
    Plugin p(box_);
    std::vector<std::string> start = p.call(1, "login.start", params({{"server", url()}}));
    ASSERT_EQ(start.size(), 2u);
    const std::string loginUrl = loginUrlOf(start[1]);
    EXPECT_THAT(loginUrl, StartsWith(url() + "/index.php/login/v2/flow/"));
    const std::string pending = statusJson({false, "", "", "", loginUrl, ""});
    EXPECT_THAT(start, ElementsAre(statusEvent(pending), answer(1, pending)));
    ASSERT_TRUE(box_.waitForBrowserCalls(1));
    EXPECT_THAT(box_.browserCalls()[0], ElementsAre(loginUrl));

    ASSERT_TRUE(srv_.sim().grantLogin("", "alice"));
    EXPECT_EQ(p.readLine(), logLine("info", "connected to " + url() + " as alice"));
    EXPECT_EQ(p.readLine(), statusEvent(alice()));
    for (const fake::Request& r : requestsTo(srv_, kPollPath)) {
      EXPECT_EQ(r.header("User-Agent"), "Halvern Nextcloud Talk/" HNT_VERSION);
    }
    const std::vector<std::string> passwords = srv_.sim().appPasswords("alice");
    ASSERT_EQ(passwords.size(), 2u);
    newPassword = passwords[1];
    std::vector<fake::Request> user = requestsTo(srv_, "/ocs/v2.php/cloud/user");
    ASSERT_EQ(user.size(), 1u);
    expectOcsHeaders(user[0], newPassword, false);

    std::optional<std::string> file = readFile(box_.credentialsPath());
    ASSERT_TRUE(file);
    EXPECT_THAT(*file, HasSubstr(",\n  \"fromLoginFlow\": true,\n  \"userId\": \"alice\",\n  \"displayName\": \"Alice Example\"\n}"));
    EXPECT_THAT(*file, Not(HasSubstr(newPassword)));
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
  }
  Plugin p(box_);
  EXPECT_THAT(p.call(1, "status"), ElementsAre(answer(1, alice())));
  srv_.clearRequests();
  EXPECT_THAT(p.call(2, "logout"), ElementsAre(statusEvent(R"({"connected":false})"), answer(2, R"({"connected":false})")));
  std::vector<fake::Request> reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  EXPECT_EQ(reqs[0].path, "/ocs/v2.php/core/apppassword");
  expectOcsHeaders(reqs[0], newPassword, false);
  EXPECT_EQ(srv_.sim().appPasswords("alice"), std::vector<std::string>{kAppPassword});
  EXPECT_FALSE(readFile(box_.credentialsPath()));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// The end of the input while a browser login is pending, after the user
// granted access (the grant came after the last poll): the process ends
// only after one last poll has collected the new app password and withdrawn
// it.
TEST_F(ServiceE2E, EndOfInputWithdrawsTheGrantOfAPendingLogin) {
  // Until the end the server reports the login as pending, so the grant
  // falls after the plug-in's last regular poll.
  auto released = std::make_shared<std::atomic<bool>>(false);
  fake::Reply pending;
  pending.status = 404;
  pending.body = "[]";
  srv_.route("POST", kPollPath, [this, released, pending](const fake::Request& r) {
    return released->load() ? srv_.sim().serve(r) : pending;
  });
  Plugin p(box_);
  ASSERT_EQ(p.call(1, "login.start", params({{"server", url()}})).size(), 2u);
  const std::string token = srv_.sim().pendingLogins().back();
  ASSERT_TRUE(srv_.sim().grantLogin(token, "alice"));
  const std::string granted = srv_.sim().appPasswords("alice").back();
  released->store(true);
  srv_.clearRequests();
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");

  const std::vector<fake::Request> revokes = requestsTo(srv_, "/ocs/v2.php/core/apppassword");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].method, "DELETE");
  EXPECT_EQ(revokes[0].authPassword, granted);
  EXPECT_EQ(srv_.sim().appPasswords("alice"), std::vector<std::string>{kAppPassword});
  std::size_t lastPolls = 0;
  for (const fake::Request& r : requestsTo(srv_, kPollPath)) lastPolls += r.body == "token=" + token ? 1 : 0;
  EXPECT_EQ(lastPolls, 1u);
}

// With nobody reading its standard output (the host closed its end), the
// plug-in still handles every request: a login is saved although its answer
// is lost, and the plug-in ends normally at the end of its input.
TEST_F(ServiceE2E, RequestsStillHandledWithOutputClosed) {
  Plugin p(box_, {}, Output::closed);
  p.writeLine("hello");
  p.request(1, "status");
  p.request(2, "login.password", params({{"server", url()}, {"user", "alice"}, {"password", kAppPassword}}));
  ASSERT_TRUE(waitForRequestsTo(srv_, "/ocs/v2.php/cloud/capabilities", 1));
  p.request(3, "login.cancel");
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, "");
  std::optional<std::string> file = readFile(box_.credentialsPath());
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("\"loginName\": \"alice\""));
}

// Logins, sign-outs, browser logins, cancellations, creations and status
// requests all at once: every request is answered exactly once with a
// well-formed message, and the plug-in ends cleanly.
TEST_F(ServiceE2E, ConcurrentRequests) {
  constexpr int kRequests = 120;
  const std::string login = params({{"server", url()}, {"user", "alice"}, {"password", kAppPassword}});
  const std::string start = params({{"server", url()}});
  std::string batch;
  std::map<long long, std::string> methodOf;
  for (long long id = 1; id <= kRequests; ++id) {
    std::string method, par;
    switch (id % 7) {
      case 0: method = "login.password"; par = login; break;
      case 1: method = "room.create"; par = R"({"name":"r","description":"d","lobbyUntil":5})"; break;
      case 2: method = "status"; break;
      case 3: method = "logout"; break;
      case 4: method = "login.start"; par = start; break;
      case 5: method = "login.cancel"; break;
      default: method = "configure"; par = id % 2 == 0 ? R"({"language":"de"})" : R"({"language":"en"})"; break;
    }
    methodOf[id] = method;
    Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!par.empty()) req["params"] = Json::parse(par);
    batch += req.dump() + "\n";
  }
  Plugin p(box_);
  connect(p, 1000);
  p.write(batch);

  std::set<long long> answered;
  while (answered.size() < static_cast<std::size_t>(kRequests)) {
    std::optional<std::string> line = p.readLine();
    ASSERT_TRUE(line) << answered.size() << " answers so far";
    Json m = Json::parse(*line, nullptr, false);
    ASSERT_TRUE(m.is_object()) << *line;
    ASSERT_EQ(m["jsonrpc"], "2.0");
    if (m.contains("method")) {
      if (m["method"] == "emit") {
        EXPECT_EQ(m["params"]["event"], "status") << *line;
        EXPECT_TRUE(m["params"]["data"]["connected"].is_boolean()) << *line;
      } else {
        EXPECT_EQ(m["method"], "log") << *line;
      }
      continue;
    }
    ASSERT_TRUE(m["id"].is_number_integer()) << *line;
    const long long id = m["id"];
    ASSERT_TRUE(methodOf.count(id)) << *line;
    EXPECT_TRUE(answered.insert(id).second) << "answered twice: " << *line;
    const std::string& method = methodOf[id];
    if (method == "room.create" && m.contains("error")) {
      // A sign-out may come first; then there is no account.
      EXPECT_EQ(m["error"]["code"], -32000) << *line;
      EXPECT_TRUE(m["error"]["message"] == kNotConnectedEn || m["error"]["message"] == kNotConnectedDe) << *line;
    } else {
      ASSERT_TRUE(m.contains("result")) << *line;
      if (method == "room.create") {
        EXPECT_THAT(m["result"]["url"].get<std::string>(), StartsWith(url() + "/call/"));
      }
      // A sign-out running at the same time may already have cleared the
      // account that a login just connected, so only the shape is certain.
      if (method == "login.password" || method == "logout" || method == "login.start" || method == "status") {
        EXPECT_TRUE(m["result"]["connected"].is_boolean()) << *line;
      }
      if (m["result"].contains("loginUrl")) {  // a cancellation may have come in between
        EXPECT_THAT(m["result"]["loginUrl"].get<std::string>(), StartsWith(url() + "/index.php/login/v2/flow/"));
      }
    }
  }
  EXPECT_THAT(p.call(kRequests + 1, "status"), ::testing::SizeIs(::testing::Ge(1u)));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

}  // namespace
}  // namespace e2e
