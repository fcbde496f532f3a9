// The plug-in binary against the fake Nextcloud: conversations, logins with
// an app password and through the browser, sign-out, the user texts in both
// languages, and requests that overlap.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <iostream>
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
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kRoomPath[] = "/ocs/v2.php/apps/spreed/api/v4/room";
constexpr char kPollPath[] = "/index.php/login/v2/poll";
constexpr char kAppPassword[] = "alice-app-password-0001";

const char* const kNoTalkEn = "Talk is not available on this Nextcloud server.";
const char* const kNoTalkDe = "Auf diesem Nextcloud-Server ist Talk nicht verfügbar.";
const char* const kUnauthorizedEn = "Nextcloud rejected the login. Please reconnect in the settings.";
const char* const kUnauthorizedDe = "Nextcloud hat die Anmeldung abgelehnt. Bitte in den Einstellungen neu verbinden.";
const char* const kServerInvalidEn = "Please enter a valid https address of the Nextcloud server.";
const char* const kServerInvalidDe = "Bitte eine gültige https-Adresse des Nextcloud-Servers angeben.";
const char* const kCredentialsMissingEn = "Please enter the user name and an app password.";
const char* const kNotConnectedEn = "Not connected to Nextcloud. Please connect in the settings first.";
const char* const kNotConnectedDe = "Nicht mit Nextcloud verbunden. Bitte zuerst in den Einstellungen verbinden.";
const char* const kUnreachableEn = "The Nextcloud server cannot be reached (";
const char* const kUnreachableDe = "Der Nextcloud-Server ist nicht erreichbar (";
const char* const kUntrustedEn = "This computer does not trust the certificate of the Nextcloud server (";

std::string params(const Json& j) { return j.dump(); }

// The "loginUrl" of a status answer line.
std::string loginUrlOf(const std::string& answerLine) {
  Json j = Json::parse(answerLine, nullptr, false);
  if (!j.is_object() || !j.contains("result") || !j["result"].contains("loginUrl")) return "";
  return j["result"]["loginUrl"].get<std::string>();
}

bool isStatusEvent(const std::string& line) {
  return line.rfind(R"({"jsonrpc":"2.0","method":"emit",)", 0) == 0;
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

  // Three requests: the server (Talk 22) takes the password with the
  // creation, and its capabilities are known from the account check.
  const std::string roomPath = std::string(kRoomPath) + "/" + room.token;
  std::vector<fake::Request> reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"POST", kRoomPath}, {"PUT", roomPath + "/description"}, {"PUT", roomPath + "/webinar/lobby"}};
  const std::vector<std::string> bodies = {
      R"({"password":"a long password","roomName":"Team Sync","roomType":3})",
      R"({"description":"Weekly \u003csync\u003e \u0026 more"})", R"({"state":1,"timer":1700000000})"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].method, want[i].first);
    EXPECT_EQ(reqs[i].path, want[i].second);
    EXPECT_EQ(reqs[i].body, bodies[i]);
    expectOcsHeaders(reqs[i], kAppPassword, true);
  }
  EXPECT_TRUE(p.expectQuiet());  // no log lines on success

  // No settings (none at all, or all of them empty): one request, with the
  // default name of the language.
  struct NoSettings {
    std::string language, roomParams, name;
  };
  const std::vector<NoSettings> noSettings = {
      {"de-AT", "", "Besprechung"},
      {"fr", params({{"name", " \n "}, {"description", " \t\n "}, {"password", ""}, {"lobbyUntil", -5}}), "Meeting"},
      {"De", "null", "Besprechung"},
  };
  long long id = 3;
  for (const NoSettings& c : noSettings) {
    SCOPED_TRACE(c.language);
    ASSERT_THAT(p.call(id, "configure", params({{"language", c.language}})), ElementsAre(answer(id, "true")));
    ++id;
    srv_.clearRequests();
    lines = p.call(id, "room.create", c.roomParams);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"url":)"));
    EXPECT_THAT(lines[0], Not(HasSubstr("warnings")));
    reqs = srv_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "{\"roomName\":" + jsonString(c.name) + ",\"roomType\":3}");
    ++id;
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// One way for the creation to fail: what the server is made to do, the
// answer's text in English and German, and the log line.
struct FailureRow {
  std::string name;
  std::function<void(fake::Server&)> setUp;
  std::string roomParams;
  std::string en, de;
  std::string log;
  std::vector<std::string> methods;  // the requests that reach the server, in order
};

TEST_F(ServiceE2E, RoomCreateFailures) {
  const std::string pwMessage = "Password needs to be at least 10 characters long.";
  const std::vector<FailureRow> rows = {
      {"Talk missing (404)", [](fake::Server& s) { s.sim().setTalk(false); }, R"({"name":"x"})", kNoTalkEn, kNoTalkDe,
       "create conversation: talk not available", {"POST"}},
      {"login refused (401)",
       [](fake::Server& s) { s.route("POST", kRoomPath, fake::Reply::ocs(401, "", "Current user is not logged in")); },
       R"({"name":"x"})", kUnauthorizedEn, kUnauthorizedDe, "create conversation: unauthorized", {"POST"}},
      {"password refused",
       [](fake::Server&) {}, R"({"name":"x","password":"short"})",
       "Nextcloud rejected the conversation password; the conversation was not created. (" + pwMessage + ")",
       "Nextcloud hat das Kennwort für die Unterhaltung abgelehnt; die Unterhaltung wurde nicht angelegt. (" + pwMessage + ")",
       "create conversation: password rejected: HTTP 400: " + pwMessage, {"POST"}},
      {"creation not permitted (403)", [](fake::Server& s) { s.sim().setCanCreate(false); }, R"({"name":"x"})",
       "Your Nextcloud account may not create conversations.", "Ihr Nextcloud-Konto darf keine Unterhaltungen anlegen.",
       "create conversation: HTTP 403: permissions", {"POST"}},
      {"throttled (429)", [](fake::Server& s) { s.sim().forceStatus(429, "Reached maximum delay"); }, R"({"name":"x"})",
       "Nextcloud is slowing down requests from this computer after too many failed attempts. Please try again later.",
       "Nextcloud bremst Anfragen von diesem Computer nach zu vielen Fehlversuchen. Bitte später erneut versuchen.",
       "create conversation: HTTP 429: Reached maximum delay", {"POST"}},
      {"server error (500, HTML)",
       [](fake::Server& s) {
         fake::Reply r;
         r.status = 500;
         r.body = "<html><body>Internal Server Error</body></html>";
         r.contentType = "text/html";
         s.route("POST", kRoomPath, r);
       },
       R"({"name":"x"})", "The Nextcloud server reports an error (HTTP 500)",
       "Der Nextcloud-Server meldet einen Fehler (HTTP 500)", "create conversation: HTTP 500", {"POST"}},
      {"server error with a message (503)",
       [](fake::Server& s) { s.route("POST", kRoomPath, fake::Reply::ocs(503, "[]", "Maintenance <mode>")); },
       R"({"name":"x"})", "The Nextcloud server reports an error (HTTP 503: Maintenance <mode>)",
       "Der Nextcloud-Server meldet einen Fehler (HTTP 503: Maintenance <mode>)",
       "create conversation: HTTP 503: Maintenance <mode>", {"POST"}},
      {"answer without a token",
       [](fake::Server& s) { s.route("POST", kRoomPath, fake::Reply::ocs(201, R"({"name":"x"})")); },
       R"({"name":"x"})", "The Nextcloud server reports an error (HTTP 200: no conversation token in response)",
       "Der Nextcloud-Server meldet einen Fehler (HTTP 200: no conversation token in response)",
       "create conversation: HTTP 200: no conversation token in response", {"POST"}},
  };

  Plugin p(box_);
  connect(p, 1);
  long long id = 2;
  for (const std::string language : {"en", "de"}) {
    ASSERT_THAT(p.call(id, "configure", params({{"language", language}})), ElementsAre(answer(id, "true")));
    ++id;
    for (const FailureRow& row : rows) {
      SCOPED_TRACE(row.name + " / " + language);
      row.setUp(srv_);
      srv_.clearRequests();
      EXPECT_THAT(p.call(id, "room.create", row.roomParams),
                  ElementsAre(logLine("error", row.log), errorAnswer(id, -32000, language == "en" ? row.en : row.de)));
      std::vector<std::string> methods;
      for (const fake::Request& r : srv_.requests()) methods.push_back(r.method);
      EXPECT_EQ(methods, row.methods);
      EXPECT_THAT(srv_.sim().rooms(), IsEmpty());  // nothing left behind
      srv_.unroute("POST", kRoomPath);
      srv_.sim().setTalk(true);
      srv_.sim().setCanCreate(true);
      srv_.sim().forceStatus(0);
      ++id;
    }
  }

  // No account: the "not.connected" text, no request and no log line. A
  // sign-out of an account from login.password asks nothing of the server.
  srv_.clearRequests();
  ASSERT_THAT(p.call(id, "logout"),
              ElementsAre(statusEvent(R"({"connected":false})"), answer(id, R"({"connected":false})")));
  ++id;
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    ASSERT_THAT(p.call(id, "configure", params({{"language", language}})), ElementsAre(answer(id, "true")));
    ++id;
    EXPECT_THAT(p.call(id, "room.create", R"({"name":"x"})"),
                ElementsAre(errorAnswer(id, -32000, language == "en" ? kNotConnectedEn : kNotConnectedDe)));
    ++id;
  }
  EXPECT_THAT(srv_.requests(), IsEmpty());
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// An account whose server has gone away: the capabilities cannot be asked
// for (a warning), and the creation fails with the "network.error" text and
// the transport's own text in parentheses.
TEST_F(ServiceE2E, RoomCreateServerUnreachable) {
  std::string gone;
  {
    fake::Server s;
    gone = s.url();
  }
  ASSERT_EQ(mkdir(box_.dataFolder().c_str(), 0700), 0);
  writeFile(box_.credentialsPath(), R"({"server":)" + jsonString(gone) + R"(,"loginName":"alice","appPassword":"pw"})");
  Plugin p(box_);
  long long id = 1;
  for (const auto& [language, prefix] : {std::pair<std::string, std::string>{"en", kUnreachableEn}, {"de", kUnreachableDe}}) {
    SCOPED_TRACE(language);
    ASSERT_THAT(p.call(id, "configure", params({{"language", language}})), ElementsAre(answer(id, "true")));
    ++id;
    std::vector<std::string> lines = p.call(id, "room.create", R"({"name":"x"})");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","method":"log","params":{"level":"warn","message":"server capabilities: )"));
    EXPECT_THAT(lines[1], StartsWith(R"({"jsonrpc":"2.0","method":"log","params":{"level":"error","message":"create conversation: )"));
    Json a = Json::parse(lines[2]);
    EXPECT_EQ(a["error"]["code"], -32000);
    std::string message = a["error"]["message"];
    EXPECT_THAT(message, StartsWith(prefix));
    EXPECT_THAT(message, EndsWith(")"));
    EXPECT_GT(message.size(), prefix.size() + 1);
    ++id;
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A refused description and a refused lobby leave the conversation and give
// two warnings, description first, each with a log line.
TEST_F(ServiceE2E, RoomCreateWarnings) {
  const std::string token = "tokwarn1";
  const std::string roomPath = std::string(kRoomPath) + "/" + token;
  srv_.route("POST", kRoomPath, fake::Reply::ocs(201, R"({"token":")" + token + R"("})"));
  srv_.route("PUT", roomPath + "/description", fake::Reply::ocs(400, R"({"error":"description"})"));
  srv_.route("PUT", roomPath + "/webinar/lobby", fake::Reply::ocs(403, "[]", "Not allowed"));
  const std::string create = R"({"name":"n","description":"d","lobbyUntil":1})";
  const std::string result = "{\"url\":" + jsonString(url() + "/call/" + token) + ",\"token\":\"" + token + "\",";

  Plugin p(box_);
  connect(p, 1);
  EXPECT_THAT(p.call(2, "room.create", create),
              ElementsAre(logLine("warn", "conversation description: HTTP 400: description"),
                          logLine("warn", "conversation lobby: HTTP 403: Not allowed"),
                          answer(2, result +
                                        R"("warnings":["The description of the Talk conversation could not be set.","The lobby of the Talk conversation could not be enabled."]})")));
  std::vector<fake::Request> reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, R"({"state":1,"timer":1})");

  ASSERT_THAT(p.call(3, "configure", R"({"Language":"DE"})"), ElementsAre(answer(3, "true")));
  srv_.route("PUT", roomPath + "/webinar/lobby", fake::Reply::ocs(200));
  EXPECT_THAT(p.call(4, "room.create", create),
              ElementsAre(logLine("warn", "conversation description: HTTP 400: description"),
                          answer(4, result + R"("warnings":["Die Beschreibung der Talk-Unterhaltung konnte nicht gesetzt werden."]})")));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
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

struct LoginRow {
  std::string name;
  std::string method;
  std::string loginParams;
  long long code;
  std::string message;  // exact; a prefix when it ends in "("
};

// Failed logins answer with the error alone: no status event, nothing saved.
TEST_F(ServiceE2E, LoginFailures) {
  fake::Options tlsOptions;
  tlsOptions.tls = true;
  fake::Server tls(tlsOptions);
  const std::vector<LoginRow> rows = {
      {"remote http address and no user", "login.password", params({{"server", "http://example.com"}, {"user", ""}}), -32602,
       kServerInvalidEn},
      {"browser login, remote http address", "login.start", params({{"server", "http://example.com"}}), -32602,
       kServerInvalidEn},
      {"browser login, empty address", "login.start", "", -32602, kServerInvalidEn},
      {"address with a query", "login.password", params({{"server", url() + "/?a=1"}, {"user", "alice"}, {"password", "x"}}),
       -32602, kServerInvalidEn},
      {"user of blanks", "login.password", params({{"server", url()}, {"user", " \t "}, {"password", "x"}}), -32602,
       kCredentialsMissingEn},
      {"password of blanks", "login.password", params({{"server", url()}, {"user", "alice"}, {"password", "   "}}), -32602,
       kCredentialsMissingEn},
      {"no password", "login.password", params({{"server", url()}, {"user", "alice"}}), -32602, kCredentialsMissingEn},
      {"wrong app password", "login.password", params({{"server", url()}, {"user", "alice"}, {"password", "wrong"}}),
       -32000, kUnauthorizedEn},
      {"untrusted certificate", "login.password", params({{"server", tls.url()}, {"user", "alice"}, {"password", "x"}}),
       -32000, kUntrustedEn},
      {"browser login, server without login flow", "login.start", params({{"server", url() + "/nowhere"}}), -32000,
       "The Nextcloud server reports an error (HTTP 404: login flow not available)"},
  };
  Plugin p(box_);
  long long id = 1;
  for (const LoginRow& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.name == "untrusted certificate" && underWine()) {
      std::cout << "not shown under Wine: " << row.name << " (Wine's Schannel accepts it)\n";
      continue;
    }
    std::vector<std::string> lines = p.call(id, row.method, row.loginParams);
    if (row.message.back() == '(') {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"error":{"code":)" +
                                       std::to_string(row.code) + R"(,"message":)" +
                                       jsonString(row.message).substr(0, jsonString(row.message).size() - 1)));
    } else {
      EXPECT_THAT(lines, ElementsAre(errorAnswer(id, row.code, row.message)));
    }
    EXPECT_TRUE(p.expectQuiet());
    ++id;
  }
  // The texts follow the language; the address is checked before the rest.
  ASSERT_THAT(p.call(id, "configure", R"({"language":"de"})"), ElementsAre(answer(id, "true")));
  ++id;
  EXPECT_THAT(p.call(id, "login.password", params({{"server", "ftp://example.com"}})),
              ElementsAre(errorAnswer(id, -32602, kServerInvalidDe)));
  ++id;
  srv_.sim().setTalk(false);
  EXPECT_THAT(p.call(id, "login.password", params({{"server", url()}, {"user", "alice"}, {"password", kAppPassword}})),
              ElementsAre(errorAnswer(id, -32000, kNoTalkDe)));
  ++id;
  EXPECT_THAT(p.call(id, "status"), ElementsAre(answer(id, R"({"connected":false})")));
  EXPECT_FALSE(readFile(box_.credentialsPath()));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// login.password trims the user name and the app password, tries to trade
// it (the server refuses: it is an app password already), checks it at the
// server, saves it and connects; logout of such an account asks nothing of
// the server.
TEST_F(ServiceE2E, LoginWithPasswordTrimsAndStores) {
  Plugin p(box_);
  EXPECT_THAT(p.call(1, "login.password",
                     params({{"server", " " + url() + "/index.php/ "},
                             {"user", "\u00a0 alice \n"},
                             {"password", std::string("\t") + kAppPassword + "  "}})),
              ElementsAre(statusEvent(alice()), answer(1, alice())));
  std::vector<fake::Request> reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path + "?" + reqs[0].query, "GET /ocs/v2.php/core/getapppassword?");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path + "?" + reqs[1].query, "GET /ocs/v2.php/cloud/user?format=json");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path + "?" + reqs[2].query, "GET /ocs/v2.php/cloud/capabilities?format=json");
  for (const fake::Request& r : reqs) expectOcsHeaders(r, kAppPassword, false);
  EXPECT_EQ(srv_.sim().appPasswords("alice"), std::vector<std::string>{kAppPassword});

  std::optional<std::string> file = readFile(box_.credentialsPath());
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, StartsWith("{\n  \"server\": " + jsonString(url()) + ",\n  \"loginName\": \"alice\",\n  \"appPasswordProtected\": \""));
  EXPECT_THAT(*file, EndsWith(",\n  \"userId\": \"alice\",\n  \"displayName\": \"Alice Example\"\n}"));
  EXPECT_THAT(*file, Not(HasSubstr(kAppPassword)));
  EXPECT_THAT(*file, Not(HasSubstr("fromLoginFlow")));

  srv_.clearRequests();
  EXPECT_THAT(p.call(2, "logout"), ElementsAre(statusEvent(R"({"connected":false})"), answer(2, R"({"connected":false})")));
  EXPECT_THAT(srv_.requests(), IsEmpty());
  EXPECT_FALSE(readFile(box_.credentialsPath()));
  EXPECT_EQ(srv_.sim().appPasswords("alice"), std::vector<std::string>{kAppPassword});
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// login.password with the account's login password, with an app password,
// and where the trade fails: what reaches the server (each request with the
// kind of password it carried), what is kept, and what logout withdraws. No
// password is ever kept unless traded or typed as an app password, none is
// left at the server, and none appears in any line the plug-in writes.
TEST_F(ServiceE2E, LoginPasswordTradedForAnAppPassword) {
  const std::string loginPassword = "alice-login-password";
  const std::string trade = "GET /ocs/v2.php/core/getapppassword";
  const std::string user = "GET /ocs/v2.php/cloud/user";
  const std::string caps = "GET /ocs/v2.php/cloud/capabilities";
  const std::string revoke = "DELETE /ocs/v2.php/core/apppassword";
  struct Row {
    std::string name;
    std::function<void(fake::Server&)> setUp;
    std::string password;
    std::string error;                    // the answer's text; empty: connected
    std::vector<std::string> requests;    // at the login
    std::vector<std::string> atLogout;    // at the sign-out that follows a login
  };
  const std::vector<Row> rows = {
      {"login password traded", [](fake::Server&) {}, loginPassword, "",
       {trade + " as login", user + " as new", caps + " as new"}, {revoke + " as new"}},
      {"app password kept (403)", [](fake::Server&) {}, kAppPassword, "",
       {trade + " as app", user + " as app", caps + " as app"}, {}},
      {"server without the trade (404)",
       [](fake::Server& s) { s.route("GET", "/ocs/v2.php/core/getapppassword", fake::Reply::ocs(404)); },
       loginPassword, "", {trade + " as login", user + " as login", caps + " as login"}, {}},
      {"wrong password (401)", [](fake::Server&) {}, "wrong", kUnauthorizedEn, {trade + " as other"}, {}},
      {"check fails after the trade", [](fake::Server& s) { s.sim().setTalk(false); }, loginPassword, kNoTalkEn,
       {trade + " as login", user + " as new", caps + " as new", revoke + " as new"}, {}},
  };
  // "METHOD path as KIND" of the requests so far, KIND telling the password.
  auto seen = [&] {
    std::vector<std::string> out;
    for (const fake::Request& r : srv_.requests()) {
      std::string kind = "other";
      if (r.authPassword == loginPassword) kind = "login";
      if (r.authPassword == kAppPassword) kind = "app";
      if (r.authPassword.size() == 72) kind = "new";
      out.push_back(r.method + " " + r.path + " as " + kind);
    }
    return out;
  };

  Plugin p(box_);
  std::vector<std::string> written;
  long long id = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setUp(srv_);
    srv_.clearRequests();
    std::vector<std::string> lines =
        p.call(id, "login.password", params({{"server", url()}, {"user", "alice"}, {"password", row.password}}));
    written.insert(written.end(), lines.begin(), lines.end());
    if (row.error.empty()) {
      EXPECT_THAT(lines, ElementsAre(statusEvent(alice()), answer(id, alice())));
      std::optional<std::string> file = readFile(box_.credentialsPath());
      ASSERT_TRUE(file);
      EXPECT_EQ(file->find("\"fromLoginFlow\": true") != std::string::npos, !row.atLogout.empty()) << *file;
      EXPECT_THAT(*file, Not(HasSubstr(loginPassword)));
    } else {
      EXPECT_THAT(lines, ElementsAre(errorAnswer(id, -32000, row.error)));
      EXPECT_FALSE(readFile(box_.credentialsPath()));
    }
    ++id;
    EXPECT_EQ(seen(), row.requests);
    if (row.error.empty()) {
      srv_.clearRequests();
      lines = p.call(id, "logout");
      written.insert(written.end(), lines.begin(), lines.end());
      EXPECT_THAT(lines, ElementsAre(statusEvent(R"({"connected":false})"), answer(id, R"({"connected":false})")));
      ++id;
      EXPECT_EQ(seen(), row.atLogout);
    }
    EXPECT_EQ(srv_.sim().appPasswords("alice"), std::vector<std::string>{kAppPassword});
    srv_.unroute("GET", "/ocs/v2.php/core/getapppassword");
    srv_.sim().setTalk(true);
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  written.push_back(e.out);
  for (const std::string& line : written) {
    EXPECT_THAT(line, Not(HasSubstr(loginPassword)));
    EXPECT_THAT(line, Not(HasSubstr(kAppPassword)));
  }
}

// Talk's "force passwords", which an administrator may switch at any time:
// a creation without a password is always sent, and the server's refusal
// gives the "password.required" text. Once the setting is off again, the
// next creation without a password goes through, without a restart.
TEST_F(ServiceE2E, ForcedConversationPasswords) {
  const char* const requiredEn = "This Nextcloud server requires a password for public conversations.";
  const char* const requiredDe = "Dieser Nextcloud-Server verlangt ein Kennwort für öffentliche Unterhaltungen.";
  const std::string refused = "create conversation: password required: HTTP 400: Password needs to be set";
  const std::string create = std::string("POST ") + kRoomPath;
  const auto sent = [this] {
    std::vector<std::string> methods;
    for (const fake::Request& r : srv_.requests()) methods.push_back(r.method + " " + r.path);
    srv_.clearRequests();
    return methods;
  };
  srv_.sim().setForcePasswords(true);
  Plugin p(box_);
  connect(p, 1);
  long long id = 2;
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    ASSERT_THAT(p.call(id, "configure", params({{"language", language}})), ElementsAre(answer(id, "true")));
    ++id;
    EXPECT_THAT(p.call(id, "room.create", R"({"name":"x"})"),
                ElementsAre(logLine("error", refused), errorAnswer(id, -32000, language == "en" ? requiredEn : requiredDe)));
    ++id;
    EXPECT_THAT(sent(), ElementsAre(create));
  }
  EXPECT_THAT(srv_.sim().rooms(), IsEmpty());
  std::vector<std::string> lines = p.call(id++, "room.create", R"({"name":"x","password":"a long password"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("result":{"url":)"));
  EXPECT_THAT(sent(), ElementsAre(create));

  srv_.sim().setForcePasswords(false);
  lines = p.call(id++, "room.create", R"({"name":"y"})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("result":{"url":)"));
  EXPECT_THAT(sent(), ElementsAre(create));
  const std::vector<fake::Room> rooms = srv_.sim().rooms();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].password, "a long password");
  EXPECT_EQ(rooms[1].password, "");
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// Capabilities that went out of date while the plug-in ran: Talk was
// upgraded to a version that wants the password in the creation request and
// forces one. The creation with a password, sent in the old form, is
// refused; the capabilities are read again, and the next try sends the
// password with the creation.
TEST_F(ServiceE2E, RefusalRefreshesOutdatedCapabilities) {
  srv_.sim().setTalkVersion(20);
  Plugin p(box_);
  connect(p, 1);
  srv_.sim().setTalkVersion(22);
  srv_.sim().setForcePasswords(true);
  const std::string create = R"({"name":"x","password":"a long password"})";
  EXPECT_THAT(p.call(2, "room.create", create),
              ElementsAre(logLine("error", "create conversation: password required: HTTP 400: Password needs to be set"),
                          errorAnswer(2, -32000, "This Nextcloud server requires a password for public conversations.")));
  std::vector<std::string> methods;
  for (const fake::Request& r : srv_.requests()) methods.push_back(r.method + " " + r.path);
  EXPECT_THAT(methods, ElementsAre(std::string("POST ") + kRoomPath, "GET /ocs/v2.php/cloud/capabilities"));
  srv_.clearRequests();
  std::vector<std::string> lines = p.call(3, "room.create", create);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("result":{"url":)"));
  ASSERT_EQ(srv_.requests().size(), 1u);
  EXPECT_EQ(srv_.requests()[0].body, R"({"password":"a long password","roomName":"x","roomType":3})");
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// After a start with a saved account the capabilities are not known yet.
// Creations that arrive together wait for one capabilities request; a
// failed request is shared the same way, and the creations go on with the
// forms that work everywhere.
TEST_F(ServiceE2E, ParallelCreationsAskForTheCapabilitiesOnce) {
  constexpr int kCreations = 6;
  const std::string capsPath = "/ocs/v2.php/cloud/capabilities";
  ASSERT_EQ(mkdir(box_.dataFolder().c_str(), 0700), 0);
  writeFile(box_.credentialsPath(),
            R"({"server":)" + jsonString(url()) + R"(,"loginName":"alice","appPassword":")" + kAppPassword + R"("})");
  // Every answer waits, so all creations arrive while the first request for
  // the capabilities is under way.
  srv_.sim().setDelay(300ms);
  for (const bool capsFail : {false, true}) {
    SCOPED_TRACE(capsFail ? "the request fails" : "the request succeeds");
    if (capsFail) {
      fake::Reply broken = fake::Reply::ocs(500, "", "broken");
      broken.delay = 300ms;
      srv_.route("GET", capsPath, broken);
    }
    Plugin p(box_);
    std::string batch;
    for (int id = 1; id <= kCreations; ++id) {
      batch += Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "room.create"}, {"params", {{"name", "r"}}}}.dump() + "\n";
    }
    p.write(batch);
    int answers = 0;
    int warnings = 0;
    while (answers < kCreations) {
      std::optional<std::string> line = p.readLine();
      ASSERT_TRUE(line) << answers << " answers so far";
      if (*line == logLine("warn", "server capabilities: HTTP 500: broken")) {
        ++warnings;
        continue;
      }
      EXPECT_THAT(*line, HasSubstr(capsFail ? R"("result":{"url":")" + url() + "/index.php/call/"
                                            : R"("result":{"url":")" + url() + "/call/"));
      ++answers;
    }
    EXPECT_EQ(warnings, capsFail ? 1 : 0);
    EXPECT_EQ(requestsTo(srv_, capsPath).size(), 1u);
    EXPECT_EQ(requestsTo(srv_, kRoomPath).size(), static_cast<std::size_t>(kCreations));
    Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    srv_.clearRequests();
  }
}

// Maintenance mode (during an upgrade Nextcloud answers every request with
// 503 and "X-Nextcloud-Maintenance-Mode: 1"): every request gives the
// maintenance text in the host's language, and the connected account stays
// as it was. A 503 without the header stays a server error.
TEST_F(ServiceE2E, MaintenanceMode) {
  const char* const maintenanceEn = "The Nextcloud server is in maintenance mode. Please try again later.";
  const char* const maintenanceDe = "Der Nextcloud-Server ist gerade im Wartungsmodus. Bitte später erneut versuchen.";
  Plugin p(box_);
  connect(p, 1);
  srv_.sim().setMaintenance(true);
  long long id = 2;
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    const char* const text = language == "en" ? maintenanceEn : maintenanceDe;
    ASSERT_THAT(p.call(id, "configure", params({{"language", language}})), ElementsAre(answer(id, "true")));
    ++id;
    EXPECT_THAT(p.call(id, "room.create", R"({"name":"x"})"),
                ElementsAre(logLine("error", "create conversation: server in maintenance mode: HTTP 503: Service unavailable"),
                            errorAnswer(id, -32000, text)));
    ++id;
    EXPECT_THAT(p.call(id, "login.password", params({{"server", url()}, {"user", "alice"}, {"password", kAppPassword}})),
                ElementsAre(errorAnswer(id, -32000, text)));
    ++id;
    EXPECT_THAT(p.call(id, "login.start", params({{"server", url()}})), ElementsAre(errorAnswer(id, -32000, text)));
    ++id;
  }
  EXPECT_THAT(p.call(id, "status"), ElementsAre(answer(id, alice())));
  ++id;
  EXPECT_EQ(srv_.requests().size(), 6u);

  srv_.sim().setMaintenance(false);
  fake::Reply busy = fake::Reply::ocs(503, "", "busy");
  srv_.route("POST", kRoomPath, busy);
  EXPECT_THAT(p.call(id, "room.create", R"({"name":"x"})"),
              ElementsAre(logLine("error", "create conversation: HTTP 503: busy"),
                          errorAnswer(id, -32000, "Der Nextcloud-Server meldet einen Fehler (HTTP 503: busy)")));
  ++id;
  busy.headers["X-Nextcloud-Maintenance-Mode"] = "0";
  srv_.route("POST", kRoomPath, busy);
  EXPECT_THAT(p.call(id, "room.create", R"({"name":"x"})"),
              ElementsAre(logLine("error", "create conversation: HTTP 503: busy"),
                          errorAnswer(id, -32000, "Der Nextcloud-Server meldet einen Fehler (HTTP 503: busy)")));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A conversation with every setting on two kinds of server, as the account
// check found them: Talk 22 behind URL rewriting takes the password with the
// creation (three requests, the short link); Talk 20 without rewriting needs
// a request of its own for it (four requests, the long link).
TEST_F(ServiceE2E, CreationFollowsTheServer) {
  struct Row {
    std::string name;
    int talk;
    bool rewriting;
    std::vector<std::string> requests;  // after the creation request, below the room path
    std::string link;
  };
  const std::vector<Row> rows = {
      {"Talk 22 with rewriting", 22, true, {"PUT /description", "PUT /webinar/lobby"}, "/call/"},
      {"Talk 20 without rewriting", 20, false, {"PUT /password", "PUT /description", "PUT /webinar/lobby"},
       "/index.php/call/"},
  };
  Plugin p(box_);
  long long id = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    srv_.sim().setTalkVersion(row.talk);
    srv_.sim().setPrettyURLs(row.rewriting);
    connect(p, id++);
    std::vector<std::string> lines =
        p.call(id, "room.create", R"({"name":"n","description":"d","password":"a long password","lobbyUntil":9})");
    const std::string token = srv_.sim().rooms().back().token;
    EXPECT_THAT(lines, ElementsAre(answer(id, "{\"url\":" + jsonString(url() + row.link + token) + ",\"token\":" +
                                                  jsonString(token) + "}")));
    ++id;
    EXPECT_EQ(srv_.sim().rooms().back().password, "a long password");
    std::vector<fake::Request> reqs = srv_.requests();
    ASSERT_EQ(reqs.size(), row.requests.size() + 1);
    EXPECT_EQ(reqs[0].path, kRoomPath);
    const std::string roomPath = std::string(kRoomPath) + "/" + token;
    for (std::size_t i = 0; i < row.requests.size(); ++i) {
      EXPECT_EQ(reqs[i + 1].method + " " + reqs[i + 1].path.substr(std::min(roomPath.size(), reqs[i + 1].path.size())),
                row.requests[i]);
    }
  }
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A browser login that ends by cancellation after the user granted access
// (the grant came after the last poll) leaves no app password behind: one
// last poll collects it and withdraws it at once, without a status event of
// its own. The end of the input waits for that too. A cancelled login that
// was not granted is polled once more and finds nothing.
TEST_F(ServiceE2E, CancelledBrowserLoginLeavesNoAppPassword) {
  const std::string revokePath = "/ocs/v2.php/core/apppassword";
  struct Row {
    std::string name;
    bool grant;
    std::function<void(Plugin&, const std::string& server)> cancel;
    bool ends = false;  // the cancellation ends the plug-in
  };
  const std::vector<Row> rows = {
      {"login.cancel", true, [](Plugin& p, const std::string&) { ASSERT_EQ(p.call(2, "login.cancel").size(), 2u); }},
      {"shutdown", true, [](Plugin& p, const std::string&) { ASSERT_EQ(p.call(2, "shutdown").size(), 1u); }},
      {"a newer login.start", true,
       [](Plugin& p, const std::string& server) {
         ASSERT_EQ(p.call(2, "login.start", params({{"server", server}})).size(), 2u);
       }},
      {"login.password", true,
       [](Plugin& p, const std::string& server) {
         ASSERT_EQ(p.call(2, "login.password",
                          params({{"server", server}, {"user", "alice"}, {"password", kAppPassword}}))
                       .size(),
                   2u);
       }},
      {"end of the input", true, [](Plugin& p, const std::string&) { EXPECT_EQ(p.finish().status, 0); }, true},
      {"login.cancel before any grant", false,
       [](Plugin& p, const std::string&) { ASSERT_EQ(p.call(2, "login.cancel").size(), 2u); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sandbox box;
    // Until the cancellation the server reports the login as pending, so the
    // grant falls after the plug-in's last regular poll.
    auto released = std::make_shared<std::atomic<bool>>(false);
    fake::Reply pending;
    pending.status = 404;
    pending.body = "[]";
    srv_.route("POST", kPollPath, [this, released, pending](const fake::Request& r) {
      return released->load() ? srv_.sim().serve(r) : pending;
    });
    srv_.clearRequests();
    auto p = std::make_unique<Plugin>(box);
    ASSERT_EQ(p->call(1, "login.start", params({{"server", url()}})).size(), 2u);
    const std::string token = srv_.sim().pendingLogins().back();
    std::string granted;
    if (row.grant) {
      ASSERT_TRUE(srv_.sim().grantLogin(token, "alice"));
      granted = srv_.sim().appPasswords("alice").back();
    }
    released->store(true);
    row.cancel(*p, url());

    if (row.grant) {
      ASSERT_TRUE(waitForRequestsTo(srv_, revokePath, 1));
      std::vector<fake::Request> revokes = requestsTo(srv_, revokePath);
      ASSERT_EQ(revokes.size(), 1u);
      EXPECT_EQ(revokes[0].method, "DELETE");
      EXPECT_EQ(revokes[0].authPassword, granted);
    } else {
      ASSERT_TRUE(waitForRequestsTo(srv_, kPollPath, 1));
    }
    EXPECT_EQ(srv_.sim().appPasswords("alice"), std::vector<std::string>{kAppPassword});
    if (!row.ends) {
      std::this_thread::sleep_for(300ms);  // room for a wrong second clean-up
      EXPECT_THAT(p->drain(), Not(::testing::Contains(::testing::Truly(isStatusEvent))));
      Exit e = p->finish();
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(e.err, "");
    }
    p.reset();
    std::size_t lastPolls = 0;
    for (const fake::Request& r : requestsTo(srv_, kPollPath)) lastPolls += r.body == "token=" + token ? 1 : 0;
    EXPECT_EQ(lastPolls, 1u);
    if (!row.grant) {
      EXPECT_THAT(requestsTo(srv_, revokePath), IsEmpty());
    }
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

// The browser login from start to sign-out: the fake browser gets the login
// page, a second login.start replaces the first, polls wait quietly, the
// grant connects and is saved, a restart still knows the account, and the
// sign-out withdraws the app password that the login produced.
TEST_F(ServiceE2E, BrowserLogin) {
  std::string firstPassword, newPassword;
  {
    Plugin p(box_);
    std::vector<std::string> first = p.call(1, "login.start", params({{"server", url()}}));
    ASSERT_EQ(first.size(), 2u);
    const std::string url1 = loginUrlOf(first[1]);
    EXPECT_THAT(url1, StartsWith(url() + "/index.php/login/v2/flow/"));
    const std::string pending1 = statusJson({false, "", "", "", url1, ""});
    EXPECT_THAT(first, ElementsAre(statusEvent(pending1), answer(1, pending1)));
    ASSERT_TRUE(box_.waitForBrowserCalls(1));
    EXPECT_THAT(box_.browserCalls()[0], ElementsAre(url1));

    const auto secondStart = std::chrono::steady_clock::now();
    std::vector<std::string> second = p.call(2, "login.start", params({{"server", url()}}));
    ASSERT_EQ(second.size(), 2u);
    const std::string url2 = loginUrlOf(second[1]);
    EXPECT_NE(url2, url1);
    const std::string pending2 = statusJson({false, "", "", "", url2, ""});
    EXPECT_THAT(second, ElementsAre(statusEvent(pending2), answer(2, pending2)));
    ASSERT_TRUE(box_.waitForBrowserCalls(2));
    EXPECT_THAT(box_.browserCalls()[1], ElementsAre(url2));

    std::vector<std::string> tokens = srv_.sim().pendingLogins();
    ASSERT_EQ(tokens.size(), 2u);
    // The first login, replaced, was polled once more at once (nothing to
    // collect yet); granted now, it is no longer polled.
    ASSERT_TRUE(waitForRequestsTo(srv_, kPollPath, 1));
    EXPECT_EQ(requestsTo(srv_, kPollPath)[0].body, "token=" + tokens[0]);
    srv_.clearRequests();
    ASSERT_TRUE(srv_.sim().grantLogin(tokens[0], "alice"));

    ASSERT_TRUE(waitForRequestsTo(srv_, kPollPath, 2));
    EXPECT_GE(std::chrono::steady_clock::now() - secondStart, 3800ms);  // two intervals of 2 s
    for (const fake::Request& r : requestsTo(srv_, kPollPath)) {
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.body, "token=" + tokens[1]);
      EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
      EXPECT_FALSE(r.hasAuth);
      EXPECT_EQ(r.header("User-Agent"), "Halvern Nextcloud Talk/" HNT_VERSION);
    }
    EXPECT_TRUE(p.expectQuiet());  // pending polls log nothing
    EXPECT_THAT(p.call(3, "status"), ElementsAre(answer(3, pending2)));

    ASSERT_TRUE(srv_.sim().grantLogin(tokens[1], "alice"));
    EXPECT_EQ(p.readLine(), logLine("info", "connected to " + url() + " as alice"));
    EXPECT_EQ(p.readLine(), statusEvent(alice()));
    EXPECT_THAT(p.call(4, "status"), ElementsAre(answer(4, alice())));

    // Each grant made an app password; only the second login's was
    // collected and used.
    std::vector<std::string> passwords = srv_.sim().appPasswords("alice");
    ASSERT_EQ(passwords.size(), 3u);
    firstPassword = passwords[1];
    newPassword = passwords[2];
    EXPECT_EQ(srv_.sim().pendingLogins(), std::vector<std::string>{tokens[0]});
    std::vector<fake::Request> user = requestsTo(srv_, "/ocs/v2.php/cloud/user");
    ASSERT_EQ(user.size(), 1u);
    expectOcsHeaders(user[0], newPassword, false);

    std::optional<std::string> file = readFile(box_.credentialsPath());
    ASSERT_TRUE(file);
    EXPECT_THAT(*file, HasSubstr(",\n  \"fromLoginFlow\": true,\n  \"userId\": \"alice\",\n  \"displayName\": \"Alice Example\"\n}"));
    EXPECT_THAT(*file, Not(HasSubstr(newPassword)));
    EXPECT_THAT(*file, Not(HasSubstr("\"appPassword\"")));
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
  EXPECT_EQ(srv_.sim().appPasswords("alice"), (std::vector<std::string>{kAppPassword, firstPassword}));
  EXPECT_FALSE(readFile(box_.credentialsPath()));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A confirmed login to a server without Talk: the new app password is
// withdrawn, nothing is saved, and the status carries the "no.talk" text in
// the language of that moment, which a later "configure" does not change.
TEST_F(ServiceE2E, BrowserLoginWithoutTalk) {
  srv_.sim().setTalk(false);
  srv_.sim().setAutoGrant("alice");
  Plugin p(box_);
  ASSERT_THAT(p.call(1, "configure", R"({"language":"de"})"), ElementsAre(answer(1, "true")));
  std::vector<std::string> start = p.call(2, "login.start", params({{"server", url()}}));
  ASSERT_EQ(start.size(), 2u);
  const std::string failed = statusJson({false, "", "", "", "", kNoTalkDe});
  EXPECT_EQ(p.readLine(), logLine("error", "login flow: talk not available"));
  EXPECT_EQ(p.readLine(), statusEvent(failed));

  std::vector<fake::Request> revokes = requestsTo(srv_, "/ocs/v2.php/core/apppassword");
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].method, "DELETE");
  EXPECT_EQ(revokes[0].authUser, "alice");
  EXPECT_NE(revokes[0].authPassword, kAppPassword);
  EXPECT_EQ(srv_.sim().appPasswords("alice"), std::vector<std::string>{kAppPassword});
  EXPECT_FALSE(readFile(box_.credentialsPath()));

  ASSERT_THAT(p.call(3, "configure", R"({"language":"en"})"), ElementsAre(answer(3, "true")));
  EXPECT_THAT(p.call(4, "status"), ElementsAre(answer(4, failed)));
  // login.cancel publishes even with nothing pending, and keeps "error".
  EXPECT_THAT(p.call(5, "login.cancel"), ElementsAre(statusEvent(failed), answer(5, failed)));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// login.cancel while a poll is in flight: exactly one status event, from
// login.cancel itself; the polling ends and nothing connects.
TEST_F(ServiceE2E, BrowserLoginCancelledDuringPoll) {
  srv_.sim().setAutoGrant("alice");
  srv_.route("POST", kPollPath, [this](const fake::Request& r) {
    fake::Reply reply = srv_.sim().serve(r);
    reply.delay = 4s;
    return reply;
  });
  Plugin p(box_);
  ASSERT_EQ(p.call(1, "login.start", params({{"server", url()}})).size(), 2u);
  ASSERT_TRUE(waitForRequestsTo(srv_, kPollPath, 1));
  EXPECT_THAT(p.call(2, "login.cancel"),
              ElementsAre(statusEvent(R"({"connected":false})"), answer(2, R"({"connected":false})")));
  std::this_thread::sleep_for(5s);  // past the delayed answer and two more poll intervals
  std::vector<std::string> later = p.drain();
  EXPECT_THAT(later, Not(::testing::Contains(::testing::Truly(isStatusEvent))));
  EXPECT_THAT(p.call(3, "status"), ElementsAre(answer(3, R"({"connected":false})")));
  // The cancelled poll and one last poll after the cancellation, no more.
  EXPECT_EQ(requestsTo(srv_, kPollPath).size(), 2u);
  EXPECT_FALSE(readFile(box_.credentialsPath()));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// Polls that fail: a temporary failure (503) is logged and retried without
// a status event; another status ends the login with the user text.
TEST_F(ServiceE2E, BrowserLoginPollFailures) {
  fake::Reply unavailable;
  unavailable.status = 503;
  unavailable.body = "busy";
  unavailable.contentType = "text/plain";
  srv_.route("POST", kPollPath, unavailable);
  Plugin p(box_);
  std::vector<std::string> start = p.call(1, "login.start", params({{"server", url()}}));
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(p.readLine(), logLine("warn", "login flow poll: HTTP 503: login flow poll failed"));
  fake::Reply forbidden = unavailable;
  forbidden.status = 403;
  srv_.route("POST", kPollPath, forbidden);
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> line = p.readLine();
    ASSERT_TRUE(line);
    if (*line == logLine("warn", "login flow poll: HTTP 503: login flow poll failed")) continue;  // a poll already under way
    lines.push_back(*line);
    if (lines.size() == 2) break;
  }
  EXPECT_THAT(lines, ElementsAre(logLine("error", "login flow: HTTP 403: login flow poll failed"),
                                 statusEvent(statusJson({false, "", "", "", "",
                                                         "The Nextcloud server reports an error (HTTP 403: login flow poll failed)"}))));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
}

// A browser that cannot be started is only a warning. A login started while
// connected shows both the account and "loginUrl"; a rejected address, and
// logout, leave the pending login running; login.password ends it, and so
// does "shutdown", without a status event.
//
// On Windows the browser is started through rundll32 from the system
// folder, which the sandbox cannot take away: there the start succeeds and
// no warning comes (the launcher's failure is tested in its own tests).
TEST_F(ServiceE2E, BrowserLoginBesideAnAccount) {
  box_.removeFakeBrowser();
  Plugin p(box_, {{"PATH", box_.binFolder()}});
  connect(p, 1);
  const std::string warning = R"({"jsonrpc":"2.0","method":"log","params":{"level":"warn","message":"open browser: )";
  const std::size_t warnings = windowsPlugin() ? 0 : 1;
  std::vector<std::string> start = p.call(2, "login.start", params({{"server", url()}}));
  ASSERT_EQ(start.size(), 2u + warnings);
  if (warnings != 0) {
    EXPECT_THAT(start[0], StartsWith(warning));
  }
  const std::string loginUrl = loginUrlOf(start[warnings + 1]);
  const std::string both = statusJson({true, url(), "alice", "Alice Example", loginUrl, ""});
  EXPECT_EQ(start[warnings], statusEvent(both));
  EXPECT_EQ(start[warnings + 1], answer(2, both));

  EXPECT_THAT(p.call(3, "login.start", params({{"server", "http://example.com"}})),
              ElementsAre(errorAnswer(3, -32602, kServerInvalidEn)));
  EXPECT_THAT(p.call(4, "status"), ElementsAre(answer(4, both)));
  const std::string pendingOnly = statusJson({false, "", "", "", loginUrl, ""});
  EXPECT_THAT(p.call(5, "logout"), ElementsAre(statusEvent(pendingOnly), answer(5, pendingOnly)));
  EXPECT_THAT(p.call(6, "login.password", params({{"server", url()}, {"user", "alice"}, {"password", kAppPassword}})),
              ElementsAre(statusEvent(alice()), answer(6, alice())));

  start = p.call(7, "login.start", params({{"server", url()}}));
  ASSERT_EQ(start.size(), 2u + warnings);
  if (warnings != 0) {
    EXPECT_THAT(start[0], StartsWith(warning));
  }
  EXPECT_THAT(p.call(8, "shutdown"), ElementsAre(answer(8, "true")));
  EXPECT_THAT(p.call(9, "status"), ElementsAre(answer(9, alice())));
  Exit e = p.finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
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
