// Unit tests of the service: the host methods through Handle, with the
// Nextcloud client on a simulated server in memory, a credential store in a
// temporary folder, and the events, log lines and browser calls captured;
// the races of browser logins, sign-outs and creations; the user texts, the
// error mapping, the retry test and the service's end.
#include "service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"
#include "store/protect.h"
#include "store/store.h"
#include "testing/fake_nextcloud.h"
#include "testing/memory_transport.h"

namespace fake {
// Readable failure messages for recorded requests.
void PrintTo(const Request& r, std::ostream* os) { *os << r.method << " " << r.path << " " << r.body; }
}  // namespace fake

namespace service {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::errorf;
using base::newError;
using nextcloud::errLoginPending;
using nextcloud::errPasswordRejected;
using nextcloud::errTalkNotAvailable;
using nextcloud::errUnauthorized;
using nextcloud::newNetworkError;
using nextcloud::newServerError;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// How long a test waits for anything the service should do soon: generous,
// since the sanitizer builds run several times slower. Nothing waits that
// long unless a test fails.
constexpr auto kWait = 10s;
// The poll interval of browser logins in these tests.
constexpr std::chrono::milliseconds kPollInterval{5};

constexpr char kServer[] = "https://cloud.test";
constexpr char kRoomPath[] = "/ocs/v2.php/apps/spreed/api/v4/room";
constexpr char kPollPath[] = "/index.php/login/v2/poll";
constexpr char kCapsPath[] = "/ocs/v2.php/cloud/capabilities";
constexpr char kUserPath[] = "/ocs/v2.php/cloud/user";
constexpr char kTradePath[] = "/ocs/v2.php/core/getapppassword";
constexpr char kRevokePath[] = "/ocs/v2.php/core/apppassword";
constexpr char kAppPassword[] = "alice-app-password-0001";
constexpr char kLoginPassword[] = "alice-login-password";

const char* const kNoTalkEn = "Talk is not available on this Nextcloud server.";
const char* const kNoTalkDe = "Auf diesem Nextcloud-Server ist Talk nicht verfügbar.";
const char* const kUnauthorizedEn = "Nextcloud rejected the login. Please reconnect in the settings.";
const char* const kUnauthorizedDe = "Nextcloud hat die Anmeldung abgelehnt. Bitte in den Einstellungen neu verbinden.";
const char* const kServerInvalidEn = "Please enter a valid https address of the Nextcloud server.";
const char* const kServerInvalidDe = "Bitte eine gültige https-Adresse des Nextcloud-Servers angeben.";
const char* const kCredentialsMissingEn = "Please enter the user name and an app password.";
const char* const kLoginRejectedEn =
    "Nextcloud did not accept this user name and password. If your account uses two-factor authentication or "
    "single sign-on, connect through the browser or with an app password.";
const char* const kNotFoundEn = "No Nextcloud server was found at this address.";
const char* const kNotConnectedEn = "Not connected to Nextcloud. Please connect in the settings first.";
const char* const kNotConnectedDe = "Nicht mit Nextcloud verbunden. Bitte zuerst in den Einstellungen verbinden.";
const char* const kUnreachableEn = "The Nextcloud server cannot be reached (";
const char* const kUnreachableDe = "Der Nextcloud-Server ist nicht erreichbar (";
const char* const kSaveFailed = "save credentials: protection refused";

// What the service gives the host, written as the tests compare it: an
// answer's JSON text, "invalid params: TEXT" or "unknown method: TEXT" for
// a request refused as asked, "error: TEXT" for any other failure; a status
// event "status JSON", a log line "LEVEL MESSAGE".
std::string show(const Answer& a) {
  if (a.ok()) return a->text;
  if (const RequestError* refused = base::findError<RequestError>(a.error())) {
    return (refused->Why == RequestError::Reason::invalidParams ? "invalid params: " : "unknown method: ") +
           refused->Message;
  }
  return "error: " + a.error().text();
}
std::string json(const Status& s) { return base::json::encode(s); }
std::string statusLine(const Status& s) { return "status " + json(s); }
std::string logLine(std::string_view level, std::string_view message) {
  return std::string(level) + " " + std::string(message);
}
std::string failed(std::string_view text) { return "error: " + std::string(text); }
std::string refused(std::string_view text) { return "invalid params: " + std::string(text); }

Status alice() { return Status{true, kServer, "alice", "Alice Example", "", ""}; }

// What status.php of an installed Nextcloud says.
fake::Reply installed() {
  fake::Reply r;
  r.body = R"({"installed":true,"maintenance":false,"needsDbUpgrade":false,"version":"32.0.1.2",)"
           R"("versionstring":"32.0.1","edition":"","productname":"Nextcloud","extendedSupport":false})";
  return r;
}
Status pending(const std::string& loginURL) { return Status{false, "", "", "", loginURL, ""}; }

std::string jsonString(std::string_view s) { return base::json::quoted(s); }
std::string serverParams(std::string_view server) { return "{\"server\":" + jsonString(server) + "}"; }
std::string loginParams(std::string_view password, std::string_view server = kServer,
                        std::string_view user = "alice") {
  return "{\"server\":" + jsonString(server) + ",\"user\":" + jsonString(user) + ",\"password\":" + jsonString(password) + "}";
}

// The status events and log lines of the service, in the order they came.
class Output {
 public:
  EmitFunc emitter() {
    return [this](std::string_view event, const base::json::RawValue& data) {
      add(std::string(event) + " " + data.text);
    };
  }
  LogFunc logger() {
    return [this](std::string_view level, std::string_view format, const base::FormatArgs& args) {
      add(logLine(level, base::formatArgs(format, args)));
    };
  }

  // The lines so far, which are then forgotten.
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }
  // Waits until line is among the lines not yet taken.
  bool waitFor(const std::string& line) {
    std::unique_lock l(mu_);
    return added_.wait_for(l, kWait, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  // Waits until a line that starts with prefix is among them.
  bool waitForPrefix(const std::string& prefix) {
    std::unique_lock l(mu_);
    return added_.wait_for(l, kWait, [&] {
      return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& s) { return s.starts_with(prefix); });
    });
  }

 private:
  void add(std::string line) {
    {
      std::lock_guard l(mu_);
      lines_.push_back(std::move(line));
    }
    added_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable added_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The browser: records the addresses it is asked to open, and fails to
// start while told to.
class Browser {
 public:
  OpenBrowserFunc opener() {
    return [this](std::string_view address) -> Error {
      std::lock_guard l(mu_);
      opened_.emplace_back(address);
      return fails_ ? newError("no browser") : Error();
    };
  }
  std::vector<std::string> opened() {
    std::lock_guard l(mu_);
    return opened_;
  }
  // The address opened last; empty when none was.
  std::string last() {
    std::lock_guard l(mu_);
    return opened_.empty() ? std::string() : opened_.back();
  }
  void setFails(bool on) {
    std::lock_guard l(mu_);
    fails_ = on;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> opened_;
  bool fails_ = false;
};

// Stands in for the platform's protection of the app password (reversible,
// and no key of the user's is touched); fails while told to, which makes
// every save fail.
class TestProtector : public store::Protector {
 public:
  base::Result<std::string> protect(std::string_view secret) const override {
    if (failing) return newError("protection refused");
    return "test:" + std::string(secret.rbegin(), secret.rend());
  }
  base::Result<std::string> unprotect(std::string_view text) const override {
    if (!text.starts_with("test:")) return newError("not protected here");
    text.remove_prefix(5);
    return std::string(text.rbegin(), text.rend());
  }
  std::atomic<bool> failing{false};
};

// A folder of its own below the system's temporary folder, removed with
// what it holds at the end.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    for (int i = 0; i < 100 && path_.empty(); ++i) {
      const std::filesystem::path p = std::filesystem::temp_directory_path() / ("service-test-" + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(p, ec)) path_ = p.string();
    }
    if (path_.empty()) ADD_FAILURE() << "no temporary folder";
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

nextcloud::ClientOptions memoryClient(std::shared_ptr<net::Transport> transport) {
  nextcloud::ClientOptions options;
  options.UserAgent = "service test";
  options.Transport = std::move(transport);
  return options;
}

// One service as start-up makes it, on the simulated server "alice" with
// her login password and one app password (kAppPassword).
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() {
    sim_.addUser("alice", kLoginPassword, "Alice Example");
    sim_.addAppPassword("alice", kAppPassword);
    start(kPollInterval);
  }

  // A new service, as after a restart, with the saved account loaded.
  void start(std::chrono::milliseconds pollInterval) {
    svc_.reset();
    svc_ = std::make_unique<Service>(client_, *store_, out_.emitter(), out_.logger(), browser_.opener(),
                                     pollInterval);
    const Error err = svc_->Load();
    ASSERT_FALSE(err) << err.text();
  }
  void restart() { start(kPollInterval); }

  std::string call(const std::string& method, const std::string& params = "") {
    return show(svc_->Handle(base::Context::background(), method, params));
  }
  void setLanguage(const std::string& language) {
    ASSERT_EQ(call("configure", "{\"language\":" + jsonString(language) + "}"), "true");
  }
  // Connects alice with her app password and forgets what that took.
  void connect() {
    ASSERT_EQ(call("login.password", loginParams(kAppPassword)), json(alice()));
    ASSERT_THAT(out_.take(), ElementsAre(statusLine(alice())));
    transport_->clearRequests();
  }
  // The saved account; nullopt when none is saved.
  std::optional<store::Credentials> saved() {
    base::Result<std::optional<store::Credentials>> loaded = store_->Load();
    EXPECT_TRUE(loaded.ok()) << loaded.error().text();
    return loaded.ok() ? *loaded : std::nullopt;
  }
  // "METHOD path" of each request so far, which are then forgotten.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const fake::Request& r : transport_->requests()) out.push_back(r.method + " " + r.path);
    transport_->clearRequests();
    return out;
  }

  fake::Nextcloud sim_;
  std::shared_ptr<fake::MemoryTransport> transport_ = std::make_shared<fake::MemoryTransport>(sim_);
  nextcloud::Client client_{memoryClient(transport_)};
  TempFolder folder_;
  std::shared_ptr<TestProtector> protector_ = std::make_shared<TestProtector>();
  std::unique_ptr<store::Store> store_ = store::NewStore(folder_.path() + "/data", protector_).value();
  Output out_;
  Browser browser_;
  // Goes first: its end stops and joins its tasks, which use all the above.
  std::unique_ptr<Service> svc_;
};

// ---- room.create ------------------------------------------------------------

// Without settings (none at all, all of them empty, or null parameters) a
// creation is one request with the default name of the language.
TEST_F(ServiceTest, RoomCreateWithoutSettings) {
  connect();
  const struct {
    const char* language;
    const char* params;
    const char* name;
  } cases[] = {
      {"de-AT", "", "Besprechung"},
      {"fr", R"({"name":" \n ","description":" \t\n ","password":"","lobbyUntil":-5})", "Meeting"},
      {"en", R"({"name":"x","lobbyUntil":0})", "x"},
      {"De", "null", "Besprechung"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    setLanguage(c.language);
    const std::string answer = call("room.create", c.params);
    EXPECT_THAT(answer, StartsWith(std::string(R"({"url":")") + kServer + "/call/"));
    EXPECT_THAT(answer, Not(HasSubstr("warnings")));
    const std::vector<fake::Request> reqs = transport_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, kRoomPath);
    EXPECT_EQ(reqs[0].body, "{\"roomName\":" + jsonString(c.name) + ",\"roomType\":3}");
    transport_->clearRequests();
  }
  EXPECT_THAT(out_.take(), IsEmpty());
}

// One way for the creation to fail: what the server is made to do, the
// answer's text in English and German, and the log line.
struct FailureRow {
  std::string name;
  std::function<void(fake::Nextcloud&, fake::MemoryTransport&)> setUp;
  std::string roomParams;
  std::string en, de;
  std::string log;
  std::vector<std::string> methods;  // the requests that reach the server, in order
};

TEST_F(ServiceTest, RoomCreateFailures) {
  const std::string pwMessage = "Password needs to be at least 10 characters long.";
  const std::vector<FailureRow> rows = {
      {"Talk missing (404)", [](fake::Nextcloud& s, fake::MemoryTransport&) { s.setTalk(false); }, R"({"name":"x"})",
       kNoTalkEn, kNoTalkDe, "create conversation: talk not available", {"POST"}},
      {"login refused (401)",
       [](fake::Nextcloud&, fake::MemoryTransport& t) {
         t.route("POST", kRoomPath, fake::Reply::ocs(401, "", "Current user is not logged in"));
       },
       R"({"name":"x"})", kUnauthorizedEn, kUnauthorizedDe, "create conversation: unauthorized", {"POST"}},
      {"password refused", [](fake::Nextcloud&, fake::MemoryTransport&) {}, R"({"name":"x","password":"short"})",
       "Nextcloud rejected the conversation password; the conversation was not created. (" + pwMessage + ")",
       "Nextcloud hat das Kennwort für die Unterhaltung abgelehnt; die Unterhaltung wurde nicht angelegt. (" +
           pwMessage + ")",
       "create conversation: password rejected: HTTP 400: " + pwMessage, {"POST"}},
      {"creation not permitted (403)", [](fake::Nextcloud& s, fake::MemoryTransport&) { s.setCanCreate(false); },
       R"({"name":"x"})", "Your Nextcloud account may not create conversations.",
       "Ihr Nextcloud-Konto darf keine Unterhaltungen anlegen.", "create conversation: HTTP 403: permissions",
       {"POST"}},
      {"throttled (429)",
       [](fake::Nextcloud& s, fake::MemoryTransport&) { s.forceStatus(429, "Reached maximum delay"); },
       R"({"name":"x"})",
       "Nextcloud is slowing down requests from this computer after too many failed attempts. Please try again later.",
       "Nextcloud bremst Anfragen von diesem Computer nach zu vielen Fehlversuchen. Bitte später erneut versuchen.",
       "create conversation: HTTP 429: Reached maximum delay", {"POST"}},
      {"server error (500, HTML)",
       [](fake::Nextcloud&, fake::MemoryTransport& t) {
         fake::Reply r;
         r.status = 500;
         r.body = "<html><body>Internal Server Error</body></html>";
         r.contentType = "text/html";
         t.route("POST", kRoomPath, r);
       },
       R"({"name":"x"})", "The Nextcloud server reports an error (HTTP 500)",
       "Der Nextcloud-Server meldet einen Fehler (HTTP 500)", "create conversation: HTTP 500", {"POST"}},
      {"server error with a message (503)",
       [](fake::Nextcloud&, fake::MemoryTransport& t) {
         t.route("POST", kRoomPath, fake::Reply::ocs(503, "[]", "Maintenance <mode>"));
       },
       R"({"name":"x"})", "The Nextcloud server reports an error (HTTP 503: Maintenance <mode>)",
       "Der Nextcloud-Server meldet einen Fehler (HTTP 503: Maintenance <mode>)",
       "create conversation: HTTP 503: Maintenance <mode>", {"POST"}},
      {"answer without a token",
       [](fake::Nextcloud&, fake::MemoryTransport& t) {
         t.route("POST", kRoomPath, fake::Reply::ocs(201, R"({"name":"x"})"));
       },
       R"({"name":"x"})", "The Nextcloud server reports an error (HTTP 200: no conversation token in response)",
       "Der Nextcloud-Server meldet einen Fehler (HTTP 200: no conversation token in response)",
       "create conversation: HTTP 200: no conversation token in response", {"POST"}},
  };

  connect();
  for (const std::string language : {"en", "de"}) {
    setLanguage(language);
    for (const FailureRow& row : rows) {
      SCOPED_TRACE(row.name + " / " + language);
      row.setUp(sim_, *transport_);
      EXPECT_EQ(call("room.create", row.roomParams), failed(language == "en" ? row.en : row.de));
      // A refused app password also shows in the status, with its event.
      Status after = alice();
      std::vector<std::string> lines = {logLine("error", row.log)};
      if (row.log.ends_with("unauthorized")) {
        after.Error = language == "en" ? kUnauthorizedEn : kUnauthorizedDe;
        lines.insert(lines.begin(), statusLine(after));
      }
      EXPECT_EQ(out_.take(), lines);
      std::vector<std::string> methods;
      for (const fake::Request& r : transport_->requests()) methods.push_back(r.method);
      EXPECT_EQ(methods, row.methods);
      EXPECT_THAT(sim_.rooms(), IsEmpty());  // nothing left behind
      EXPECT_EQ(call("status"), json(after));
      transport_->clearRequests();
      transport_->unroute("POST", kRoomPath);
      if (!after.Error.empty()) connect();
      sim_.setTalk(true);
      sim_.setCanCreate(true);
      sim_.forceStatus(0);
    }
  }

  // No account: the "not.connected" text, no request and no log line. A
  // sign-out of an account from login.password asks nothing of the server.
  EXPECT_EQ(call("logout"), json(Status{}));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(Status{})));
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    setLanguage(language);
    EXPECT_EQ(call("room.create", R"({"name":"x"})"), failed(language == "en" ? kNotConnectedEn : kNotConnectedDe));
  }
  EXPECT_THAT(transport_->requests(), IsEmpty());
  EXPECT_THAT(out_.take(), IsEmpty());
}

// An account whose server cannot be reached: the capabilities cannot be
// asked for (a warning), and the creation fails with the "network.error"
// text and the transport's own text in parentheses.
TEST_F(ServiceTest, RoomCreateServerUnreachable) {
  ASSERT_FALSE(store_->Save(store::Credentials{kServer, "alice", "pw", false, "", ""}));
  restart();
  transport_->setUnreachable(true);
  for (const auto& [language, prefix] : {std::pair<std::string, std::string>{"en", kUnreachableEn}, {"de", kUnreachableDe}}) {
    SCOPED_TRACE(language);
    setLanguage(language);
    const std::string answer = call("room.create", R"({"name":"x"})");
    EXPECT_THAT(answer, StartsWith(failed(prefix)));
    EXPECT_THAT(answer, EndsWith(")"));
    EXPECT_GT(answer.size(), failed(prefix).size() + 1);
    const std::vector<std::string> lines = out_.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], StartsWith("warn server capabilities: "));
    EXPECT_THAT(lines[1], StartsWith("error create conversation: "));
  }
  EXPECT_EQ(sent(), (std::vector<std::string>{std::string("GET ") + kCapsPath, std::string("POST ") + kRoomPath,
                                              std::string("GET ") + kCapsPath, std::string("POST ") + kRoomPath}));
}

// A refused description and a refused lobby leave the conversation and give
// two warnings, description first, each with a log line. Here on Talk 21,
// where each has a request of its own.
TEST_F(ServiceTest, RoomCreateWarnings) {
  sim_.setTalkVersion(21);
  const std::string token = "tokwarn1";
  const std::string roomPath = std::string(kRoomPath) + "/" + token;
  transport_->route("POST", kRoomPath, fake::Reply::ocs(201, R"({"token":")" + token + R"("})"));
  transport_->route("PUT", roomPath + "/description", fake::Reply::ocs(400, R"({"error":"description"})"));
  transport_->route("PUT", roomPath + "/webinar/lobby", fake::Reply::ocs(403, "[]", "Not allowed"));
  const std::string create = R"({"name":"n","description":"d","lobbyUntil":1})";
  const std::string result = std::string(R"({"url":")") + kServer + "/call/" + token + R"(","token":")" + token + "\",";

  connect();
  EXPECT_EQ(call("room.create", create),
            result + R"("warnings":["The description of the Talk conversation could not be set.",)"
                     R"("The lobby of the Talk conversation could not be enabled."]})");
  EXPECT_THAT(out_.take(), ElementsAre(logLine("warn", "conversation description: HTTP 400: description"),
                                       logLine("warn", "conversation lobby: HTTP 403: Not allowed")));
  const std::vector<fake::Request> reqs = transport_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body, R"({"state":1,"timer":1})");

  ASSERT_EQ(call("configure", R"({"Language":"DE"})"), "true");
  transport_->route("PUT", roomPath + "/webinar/lobby", fake::Reply::ocs(200));
  EXPECT_EQ(call("room.create", create),
            result + R"("warnings":["Die Beschreibung der Talk-Unterhaltung konnte nicht gesetzt werden."]})");
  EXPECT_THAT(out_.take(), ElementsAre(logLine("warn", "conversation description: HTTP 400: description")));
}

// ---- room.create in one request, and the description's limit ---------------

// Where the server takes every setting with the creation (Talk 22), a
// refusal that names the description or the lobby is answered by sending
// the creation again without that setting, and the conversation comes with
// its warning. Each setting is left out once at most; a refused password,
// or any other refusal, ends the creation with nothing made.
TEST_F(ServiceTest, RoomCreateRefusalsOfTheOneRequest) {
  const std::string all = R"({"description":"d","lobbyState":1,"lobbyTimer":9,"password":"a long password",)"
                          R"("roomName":"n","roomType":3})";
  const std::string noDescription =
      R"({"lobbyState":1,"lobbyTimer":9,"password":"a long password","roomName":"n","roomType":3})";
  const std::string noLobby = R"({"description":"d","password":"a long password","roomName":"n","roomType":3})";
  const std::string neither = R"({"password":"a long password","roomName":"n","roomType":3})";
  const std::string common = "Password is among the 1,000,000 most common ones. Please choose another one.";
  const char* const descriptionWarning = "The description of the Talk conversation could not be set.";
  const char* const lobbyWarning = "The lobby of the Talk conversation could not be enabled.";
  struct Row {
    std::string name;
    std::vector<std::string> refusals;  // the "error" of each 400 before the server creates
    std::vector<std::string> bodies;    // of the creation requests
    std::vector<std::string> warnings;  // empty and error empty: none
    std::vector<std::string> log;
    std::string error;  // the answer's text when the creation fails
  };
  const std::vector<Row> rows = {
      {"description", {"description"}, {all, noDescription}, {descriptionWarning},
       {logLine("warn", "conversation description: HTTP 400: description")}, ""},
      {"lobby", {"lobby"}, {all, noLobby}, {lobbyWarning}, {logLine("warn", "conversation lobby: HTTP 400: lobby")},
       ""},
      {"lobby time", {"lobby-timer"}, {all, noLobby}, {lobbyWarning},
       {logLine("warn", "conversation lobby: HTTP 400: lobby-timer")}, ""},
      {"lobby, then description", {"lobby", "description"}, {all, noLobby, neither},
       {descriptionWarning, lobbyWarning},
       {logLine("warn", "conversation description: HTTP 400: description"),
        logLine("warn", "conversation lobby: HTTP 400: lobby")},
       ""},
      {"lobby twice: once left out is all", {"lobby", "lobby"}, {all, noLobby}, {},
       {logLine("error", "create conversation: HTTP 400: lobby")},
       "The Nextcloud server reports an error (HTTP 400: lobby)"},
      {"password", {"password"}, {all}, {},
       {logLine("error", "create conversation: password rejected: HTTP 400: " + common)},
       "Nextcloud rejected the conversation password; the conversation was not created. (" + common + ")"},
      {"description, then password", {"description", "password"}, {all, noDescription}, {},
       {logLine("error", "create conversation: password rejected: HTTP 400: " + common)},
       "Nextcloud rejected the conversation password; the conversation was not created. (" + common + ")"},
      {"anything else", {"name"}, {all}, {}, {logLine("error", "create conversation: HTTP 400: name")},
       "The Nextcloud server reports an error (HTTP 400: name)"},
  };

  connect();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto refusals = std::make_shared<std::vector<std::string>>(row.refusals);
    transport_->route("POST", kRoomPath, [this, refusals, common](const fake::Request& r) {
      if (refusals->empty()) return sim_.serve(r);
      const std::string reason = refusals->front();
      refusals->erase(refusals->begin());
      std::string data = "{\"error\":" + jsonString(reason);
      if (reason == "password") data += ",\"message\":" + jsonString(common);
      return fake::Reply::ocs(400, data + "}");
    });
    const std::size_t roomsBefore = sim_.rooms().size();
    const std::string answer =
        call("room.create", R"({"name":"n","description":"d","password":"a long password","lobbyUntil":9})");
    std::vector<std::string> bodies;
    for (const fake::Request& r : transport_->requests()) bodies.push_back(r.method + " " + r.path + " " + r.body);
    std::vector<std::string> want;
    for (const std::string& b : row.bodies) want.push_back(std::string("POST ") + kRoomPath + " " + b);
    EXPECT_EQ(bodies, want);
    EXPECT_EQ(out_.take(), row.log);
    if (!row.error.empty()) {
      EXPECT_EQ(answer, failed(row.error));
      EXPECT_EQ(sim_.rooms().size(), roomsBefore);
    } else {
      // No ASSERT here: the rows after a failing one still run.
      EXPECT_EQ(sim_.rooms().size(), roomsBefore + 1);
      const fake::Room room = sim_.rooms().empty() ? fake::Room{} : sim_.rooms().back();
      std::string warnings;
      for (const std::string& w : row.warnings) {
        if (!warnings.empty()) warnings += ',';
        warnings += jsonString(w);
      }
      EXPECT_EQ(answer, "{\"url\":" + jsonString(kServer + ("/call/" + room.token)) + ",\"token\":" +
                            jsonString(room.token) + ",\"warnings\":[" + warnings + "]}");
      // The conversation has what the last request carried.
      const std::string& last = row.bodies.back();
      EXPECT_EQ(room.password, "a long password");
      EXPECT_EQ(room.description, last.find("description") != std::string::npos ? "d" : "");
      EXPECT_EQ(room.lobbyState, last.find("lobbyState") != std::string::npos ? 1 : 0);
    }
    transport_->unroute("POST", kRoomPath);
    transport_->clearRequests();
  }
}

// The description, without the blanks around it, is cut to the limit that
// the server reports, to 500 characters where Talk reports none (Talk 20),
// and to 2000 where the capabilities could not be read; the server then
// takes it whole, with no warning.
TEST_F(ServiceTest, RoomCreateDescriptionLimits) {
  std::string description = " \n";
  for (int i = 0; i < 2100; ++i) description += "é";
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::size_t cut;  // code points
  } rows[] = {
      {"reported by the server",
       [this] {
         transport_->route("GET", kCapsPath, [this](const fake::Request& r) {
           fake::Reply reply = sim_.serve(r);
           base::Result<base::json::Value> v = base::json::parse(reply.body);
           if (v.ok()) {
             (*v)["ocs"]["data"]["capabilities"]["spreed"]["config"]["conversations"]["description-length"] = 1000;
             reply.body = v->dump();
           }
           return reply;
         });
         connect();
       },
       1000},
      {"none reported (Talk 20)",
       [this] {
         sim_.setTalkVersion(20);
         connect();
       },
       500},
      {"capabilities not known",
       [this] {
         ASSERT_FALSE(store_->Save(store::Credentials{kServer, "alice", kAppPassword, false, "", ""}));
         restart();
         transport_->route("GET", kCapsPath, fake::Reply::ocs(500, "", "broken"));
       },
       2000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    const std::string answer = call("room.create", "{\"name\":\"n\",\"description\":" + jsonString(description) + "}");
    EXPECT_THAT(answer, StartsWith(R"({"url":)"));
    EXPECT_THAT(answer, Not(HasSubstr("warnings")));
    ASSERT_FALSE(sim_.rooms().empty());
    std::string want;
    for (std::size_t i = 0; i < row.cut; ++i) want += "é";
    EXPECT_EQ(sim_.rooms().back().description, want);
    transport_->unroute("GET", kCapsPath);
    sim_.setTalkVersion(22);
    out_.take();
  }
}

// Talk's "force passwords", which an administrator may switch at any time:
// a creation without a password is always sent, and the server's refusal
// gives the "password.required" text. Once the setting is off again, the
// next creation without a password goes through.
TEST_F(ServiceTest, ForcedConversationPasswords) {
  const char* const requiredEn = "This Nextcloud server requires a password for public conversations.";
  const char* const requiredDe = "Dieser Nextcloud-Server verlangt ein Kennwort für öffentliche Unterhaltungen.";
  const std::string refusal = "create conversation: password required: HTTP 400: Password needs to be set";
  const std::string create = std::string("POST ") + kRoomPath;
  sim_.setForcePasswords(true);
  connect();
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    setLanguage(language);
    EXPECT_EQ(call("room.create", R"({"name":"x"})"), failed(language == "en" ? requiredEn : requiredDe));
    EXPECT_THAT(out_.take(), ElementsAre(logLine("error", refusal)));
    EXPECT_THAT(sent(), ElementsAre(create));
  }
  EXPECT_THAT(sim_.rooms(), IsEmpty());
  EXPECT_THAT(call("room.create", R"({"name":"x","password":"a long password"})"), StartsWith(R"({"url":)"));
  EXPECT_THAT(sent(), ElementsAre(create));

  sim_.setForcePasswords(false);
  EXPECT_THAT(call("room.create", R"({"name":"y"})"), StartsWith(R"({"url":)"));
  EXPECT_THAT(sent(), ElementsAre(create));
  const std::vector<fake::Room> rooms = sim_.rooms();
  ASSERT_EQ(rooms.size(), 2u);
  EXPECT_EQ(rooms[0].password, "a long password");
  EXPECT_EQ(rooms[1].password, "");
}

// Capabilities that went out of date: Talk was upgraded to a version that
// wants the password in the creation request and forces one. The creation
// with a password, sent in the old form, is refused; the capabilities are
// read again, and the next try sends the password with the creation.
TEST_F(ServiceTest, RefusalRefreshesOutdatedCapabilities) {
  sim_.setTalkVersion(20);
  connect();
  sim_.setTalkVersion(22);
  sim_.setForcePasswords(true);
  const std::string create = R"({"name":"x","password":"a long password"})";
  EXPECT_EQ(call("room.create", create),
            failed("This Nextcloud server requires a password for public conversations."));
  EXPECT_THAT(out_.take(),
              ElementsAre(logLine("error", "create conversation: password required: HTTP 400: Password needs to be set")));
  EXPECT_THAT(sent(), ElementsAre(std::string("POST ") + kRoomPath, std::string("GET ") + kCapsPath));
  EXPECT_THAT(call("room.create", create), StartsWith(R"({"url":)"));
  const std::vector<fake::Request> reqs = transport_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"password":"a long password","roomName":"x","roomType":3})");
}

// A conversation with every setting on three kinds of server, as the
// account check found them: Talk 22 behind URL rewriting takes all of it
// with the creation (one request, the short link); Talk 21 the password
// (three requests); Talk 20 without rewriting needs a request of its own
// for each setting (four requests, the long link).
TEST_F(ServiceTest, CreationFollowsTheServer) {
  const struct {
    const char* name;
    int talk;
    bool rewriting;
    std::vector<std::string> requests;  // after the creation request, below the room path
    const char* link;
  } rows[] = {
      {"Talk 22 with rewriting", 22, true, {}, "/call/"},
      {"Talk 21 with rewriting", 21, true, {"PUT /description", "PUT /webinar/lobby"}, "/call/"},
      {"Talk 20 without rewriting", 20, false, {"PUT /password", "PUT /description", "PUT /webinar/lobby"},
       "/index.php/call/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    sim_.setTalkVersion(row.talk);
    sim_.setPrettyURLs(row.rewriting);
    connect();
    const std::string answer =
        call("room.create", R"({"name":"n","description":"d","password":"a long password","lobbyUntil":9})");
    ASSERT_FALSE(sim_.rooms().empty());
    const std::string token = sim_.rooms().back().token;
    EXPECT_EQ(answer, "{\"url\":" + jsonString(kServer + (row.link + token)) + ",\"token\":" + jsonString(token) + "}");
    EXPECT_EQ(sim_.rooms().back().password, "a long password");
    EXPECT_EQ(sim_.rooms().back().description, "d");
    EXPECT_EQ(sim_.rooms().back().lobbyState, 1);
    EXPECT_EQ(sim_.rooms().back().lobbyTimer, 9);
    std::vector<std::string> want = {std::string("POST ") + kRoomPath};
    for (const std::string& r : row.requests) {
      want.push_back(r.substr(0, r.find(' ')) + " " + kRoomPath + "/" + token + r.substr(r.find(' ') + 1));
    }
    EXPECT_EQ(sent(), want);
  }
}

// Talk limited to groups that the account is not in: the login says so
// (and withdraws a traded app password), a creation refused by Talk says
// so, and a saved account stays connected.
TEST_F(ServiceTest, TalkForbiddenForTheAccount) {
  const std::string forbidden = "Your Nextcloud account may not use Talk. Please ask your administrator.";
  transport_->route("GET", kCapsPath, [this](const fake::Request& r) {
    fake::Reply shown = sim_.serve(r);
    if (r.hasAuth) shown.body = fake::Reply::ocs(200, R"({"capabilities":{"core":{}}})").body;
    return shown;
  });
  EXPECT_EQ(call("login.password", loginParams(kLoginPassword)), failed(forbidden));
  EXPECT_EQ(sim_.appPasswords("alice"), std::vector<std::string>{kAppPassword});  // the traded one withdrawn
  EXPECT_EQ(call("status"), json(Status{}));
  transport_->unroute("GET", kCapsPath);

  connect();
  transport_->route("POST", kRoomPath, fake::Reply::ocs(403, "", "Can not use Talk"));
  EXPECT_EQ(call("room.create", R"({"name":"x"})"), failed(forbidden));
  EXPECT_EQ(call("status"), json(alice()));
}

// An app password that the server no longer takes (revoked in Nextcloud's
// security settings, or the user disabled) shows in the status: the first
// 401 sets "error" with one event before its answer, the next success
// clears it; other failures and a sign-out in between behave as usual.
TEST_F(ServiceTest, RefusedAccountShowsInTheStatus) {
  connect();
  Status refusedStatus = alice();
  refusedStatus.Error = kUnauthorizedEn;
  const std::string create = R"({"name":"Sync"})";
  transport_->route("POST", kRoomPath, fake::Reply::ocs(401, "", "Unauthorised"));

  EXPECT_EQ(call("room.create", create), failed(kUnauthorizedEn));
  std::vector<std::string> lines = out_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], statusLine(refusedStatus));  // before the answer: the log line comes after it
  EXPECT_THAT(lines[1], StartsWith("error create conversation: "));
  EXPECT_EQ(call("room.create", create), failed(kUnauthorizedEn));
  EXPECT_THAT(out_.take(), ElementsAre(StartsWith("error create conversation: ")));  // no second event
  EXPECT_EQ(call("status"), json(refusedStatus));

  // A failure that is no refusal leaves it as it is.
  transport_->route("POST", kRoomPath, fake::Reply::ocs(500));
  EXPECT_THAT(call("room.create", create), StartsWith("error: The Nextcloud server reports an error"));
  EXPECT_EQ(call("status"), json(refusedStatus));
  (void)out_.take();

  transport_->unroute("POST", kRoomPath);
  EXPECT_THAT(call("room.create", create), HasSubstr("\"token\""));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(alice())));
  EXPECT_EQ(call("status"), json(alice()));

  // After a restart nothing is asked until a request finds out again, and
  // a sign-out forgets the refusal with the account.
  restart();
  EXPECT_EQ(call("status"), json(alice()));
  transport_->route("GET", kCapsPath, fake::Reply::ocs(401));
  transport_->route("POST", kRoomPath, fake::Reply::ocs(401));
  EXPECT_EQ(call("room.create", create), failed(kUnauthorizedEn));
  EXPECT_THAT(out_.take(), ::testing::Contains(statusLine(refusedStatus)));
  EXPECT_EQ(call("logout"), json(Status{}));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(Status{})));
}

// Maintenance mode (during an upgrade Nextcloud answers every request with
// 503 and "X-Nextcloud-Maintenance-Mode: 1"): every request gives the
// maintenance text in the host's language, and the connected account stays
// as it was. A 503 without the header, or with "0" in it, stays a server
// error.
TEST_F(ServiceTest, MaintenanceMode) {
  const char* const maintenanceEn = "The Nextcloud server is in maintenance mode. Please try again later.";
  const char* const maintenanceDe = "Der Nextcloud-Server ist gerade im Wartungsmodus. Bitte später erneut versuchen.";
  connect();
  sim_.setMaintenance(true);
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    const char* const text = language == "en" ? maintenanceEn : maintenanceDe;
    setLanguage(language);
    EXPECT_EQ(call("room.create", R"({"name":"x"})"), failed(text));
    EXPECT_THAT(out_.take(), ElementsAre(logLine(
                                 "error", "create conversation: server in maintenance mode: HTTP 503: Service unavailable")));
    EXPECT_EQ(call("login.password", loginParams(kAppPassword)), failed(text));
    EXPECT_EQ(call("login.start", serverParams(kServer)), failed(text));
    EXPECT_THAT(out_.take(), IsEmpty());
  }
  EXPECT_EQ(call("status"), json(alice()));
  EXPECT_EQ(transport_->requests().size(), 6u);

  sim_.setMaintenance(false);
  fake::Reply busy = fake::Reply::ocs(503, "", "busy");
  for (const char* header : {"", "0"}) {
    SCOPED_TRACE(header);
    if (*header != '\0') busy.headers["X-Nextcloud-Maintenance-Mode"] = header;
    transport_->route("POST", kRoomPath, busy);
    EXPECT_EQ(call("room.create", R"({"name":"x"})"), failed("Der Nextcloud-Server meldet einen Fehler (HTTP 503: busy)"));
    EXPECT_THAT(out_.take(), ElementsAre(logLine("error", "create conversation: HTTP 503: busy")));
  }
}

// After a start with a saved account the capabilities are not known yet.
// Creations that arrive together wait for one capabilities request; a
// failed request is shared the same way, and the creations go on with the
// forms that work everywhere (the long link).
TEST_F(ServiceTest, ParallelCreationsAskForTheCapabilitiesOnce) {
  constexpr std::size_t kCreations = 6;
  ASSERT_FALSE(store_->Save(store::Credentials{kServer, "alice", kAppPassword, false, "", ""}));
  for (const bool capsFail : {false, true}) {
    SCOPED_TRACE(capsFail ? "the request fails" : "the request succeeds");
    restart();
    transport_->clearRequests();
    if (capsFail) transport_->route("GET", kCapsPath, fake::Reply::ocs(500, "", "broken"));
    fake::MemoryTransport::Hold hold = transport_->holdNext("GET", kCapsPath);
    // Each creation runs under a time limit of its own from its start: once
    // the timer holds all of them, every creation is under way, the first
    // in the held request and the others waiting for its answer.
    const std::size_t deadlinesBefore = base::waitingDeadlines();
    std::vector<std::string> answers(kCreations);
    std::vector<std::thread> creations;
    for (std::size_t i = 0; i < kCreations; ++i) {
      creations.emplace_back([this, &answers, i] { answers[i] = call("room.create", R"({"name":"r"})"); });
    }
    ASSERT_TRUE(hold.arrived(kWait));
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (base::waitingDeadlines() < deadlinesBefore + kCreations && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(base::waitingDeadlines(), deadlinesBefore + kCreations);
    // A creation takes its time limit just before it asks for the
    // capabilities; a moment more lets the last of them join the wait for
    // the held request (a creation that came after a failed answer would ask
    // again, as it should).
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(transport_->requestsTo(kCapsPath).size(), 1u);
    hold.release();
    for (std::thread& t : creations) t.join();

    for (const std::string& answer : answers) {
      EXPECT_THAT(answer, StartsWith(std::string(R"({"url":")") + kServer + (capsFail ? "/index.php/call/" : "/call/")));
    }
    const std::vector<std::string> lines = out_.take();
    EXPECT_EQ(lines.size(), capsFail ? 1u : 0u);
    EXPECT_THAT(lines, ::testing::Each(logLine("warn", "server capabilities: HTTP 500: broken")));
    EXPECT_EQ(transport_->requestsTo(kCapsPath).size(), 1u);
    EXPECT_EQ(transport_->requestsTo(kRoomPath).size(), kCreations);
  }
}

// A sign-out while a creation is under way does not stop it: the creation
// finishes with the account that it started with.
TEST_F(ServiceTest, CreationOutlivesALogout) {
  connect();
  fake::MemoryTransport::Hold hold = transport_->holdNext("POST", kRoomPath);
  std::string answer;
  std::thread creation([&] { answer = call("room.create", R"({"name":"x"})"); });
  ASSERT_TRUE(hold.arrived(kWait));
  EXPECT_EQ(call("logout"), json(Status{}));
  hold.release();
  creation.join();
  ASSERT_EQ(sim_.rooms().size(), 1u);
  EXPECT_EQ(answer, "{\"url\":" + jsonString(std::string(kServer) + "/call/" + sim_.rooms()[0].token) +
                        ",\"token\":" + jsonString(sim_.rooms()[0].token) + "}");
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(Status{})));
}

// ---- login.password and logout ----------------------------------------------

// Logins refused as asked or by the server answer with the error alone: no
// status event, no log line, nothing saved.
TEST_F(ServiceTest, LoginRefusals) {
  const struct {
    const char* name;
    const char* method;
    std::string params;
    std::string answer;
  } rows[] = {
      {"remote http address and no user", "login.password", R"({"server":"http://example.com","user":""})",
       refused(kServerInvalidEn)},
      {"browser login, remote http address", "login.start", serverParams("http://example.com"),
       refused(kServerInvalidEn)},
      {"browser login, empty address", "login.start", "", refused(kServerInvalidEn)},
      {"address with a query", "login.password", loginParams("x", std::string(kServer) + "/?a=1"),
       refused(kServerInvalidEn)},
      {"user of blanks", "login.password", loginParams("x", kServer, " \t "), refused(kCredentialsMissingEn)},
      {"password of blanks", "login.password", loginParams("   "), refused(kCredentialsMissingEn)},
      {"no password", "login.password", R"({"server":"https://cloud.test","user":"alice"})",
       refused(kCredentialsMissingEn)},
      {"wrong app password", "login.password", loginParams("wrong"), failed(kLoginRejectedEn)},
      {"browser login, no Nextcloud at the address", "login.start",
       serverParams(std::string(kServer) + "/nowhere"), failed(std::string(kNotFoundEn) + " (https://cloud.test/nowhere)")},
  };
  transport_->route("GET", "/status.php", fake::Reply::ocs(404));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(call(row.method, row.params), row.answer);
    EXPECT_THAT(out_.take(), IsEmpty());
  }
  // The texts follow the language; the address is checked before the rest.
  setLanguage("de");
  EXPECT_EQ(call("login.password", serverParams("ftp://example.com")), refused(kServerInvalidDe));
  sim_.setTalk(false);
  EXPECT_EQ(call("login.password", loginParams(kAppPassword)), failed(kNoTalkDe));
  EXPECT_THAT(out_.take(), IsEmpty());
  EXPECT_EQ(call("status"), json(Status{}));
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_THAT(browser_.opened(), IsEmpty());
}

// Addresses as people paste them: the page part is cut off before anything
// is sent; where the first request answers 404, status.php of the address
// and of the folders above it (four at most) finds the server's root, and
// the login goes on there.
TEST_F(ServiceTest, PastedAddressesFindTheServer) {
  const std::string start = "POST /index.php/login/v2";
  const std::string atRoot = "GET /status.php";
  const struct {
    const char* name;
    std::string method;
    std::string server;
    bool rootIsNextcloud;
    std::string answer;  // a prefix of it
    std::vector<std::string> requests;
  } rows[] = {
      {"page of Talk", "login.start", std::string(kServer) + "/index.php/apps/spreed/", true, "{\"connected\":false,\"loginUrl\"",
       {start}},
      {"page of Files with a query", "login.password", std::string(kServer) + "/apps/files/?dir=/", true,
       json(alice()), {"GET /ocs/v2.php/core/getapppassword", "GET /ocs/v2.php/cloud/user", "GET /ocs/v2.php/cloud/capabilities"}},
      {"a folder too deep", "login.start", std::string(kServer) + "/nextcloud", true, "{\"connected\":false,\"loginUrl\"",
       {"POST /nextcloud/index.php/login/v2", "GET /nextcloud/status.php", atRoot, start}},
      {"a folder too deep, with a password", "login.password", std::string(kServer) + "/nextcloud", true, json(alice()),
       {"GET /nextcloud/ocs/v2.php/core/getapppassword", "GET /nextcloud/status.php", atRoot,
        "GET /ocs/v2.php/core/getapppassword", "GET /ocs/v2.php/cloud/user", "GET /ocs/v2.php/cloud/capabilities"}},
      {"four tries at most", "login.start", std::string(kServer) + "/a/b/c/d/e", true,
       failed(std::string(kNotFoundEn) + " (https://cloud.test/a/b/c/d/e)"),
       {"POST /a/b/c/d/e/index.php/login/v2", "GET /a/b/c/d/e/status.php", "GET /a/b/c/d/status.php",
        "GET /a/b/c/status.php", "GET /a/b/status.php"}},
      {"no Nextcloud anywhere", "login.password", std::string(kServer) + "/x", false,
       failed(std::string(kNotFoundEn) + " (https://cloud.test/x)"),
       {"GET /x/ocs/v2.php/core/getapppassword", "GET /x/status.php", atRoot}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    restart();
    if (row.rootIsNextcloud) {
      transport_->route("GET", "/status.php", installed());
    } else {
      transport_->route("GET", "/status.php", fake::Reply::ocs(404));
    }
    const std::string params =
        row.method == "login.start" ? serverParams(row.server) : loginParams(kLoginPassword, row.server);
    EXPECT_THAT(call(row.method, params), StartsWith(row.answer));
    EXPECT_EQ(sent(), row.requests);
    call("logout");
    call("login.cancel");
    (void)out_.take();
    transport_->clearRequests();
  }
  // The root as it should be typed costs nothing extra, also when the
  // login flow is not there; a root that is no Nextcloud says so.
  transport_->route("POST", "/index.php/login/v2", fake::Reply::ocs(404));
  transport_->route("GET", "/status.php", installed());
  EXPECT_EQ(call("login.start", serverParams(kServer)),
            failed("The Nextcloud server reports an error (HTTP 404: login flow not available)"));
  EXPECT_THAT(sent(), ElementsAre(start, atRoot));
  transport_->route("GET", "/status.php", fake::Reply::ocs(404));
  EXPECT_EQ(call("login.start", serverParams(kServer)), failed(std::string(kNotFoundEn) + " (https://cloud.test)"));
  EXPECT_THAT(sent(), ElementsAre(start, atRoot));
}

// login.password trims the user name and the app password, tries to trade
// it (the server refuses: it is an app password already), checks it at the
// server, saves it and connects; logout of such an account asks nothing of
// the server.
TEST_F(ServiceTest, LoginWithPasswordTrimsAndStores) {
  EXPECT_EQ(call("login.password", loginParams(std::string("\t") + kAppPassword + "  ",
                                               std::string(" ") + kServer + "/index.php/ ", "\u00a0 alice \n")),
            json(alice()));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(alice())));
  const std::vector<fake::Request> reqs = transport_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::vector<std::string> want = {std::string("GET ") + kTradePath + "?", std::string("GET ") + kUserPath + "?format=json",
                                         std::string("GET ") + kCapsPath + "?format=json"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(reqs[i].method + " " + reqs[i].path + "?" + reqs[i].query, want[i]);
    EXPECT_EQ(reqs[i].header("Accept"), "application/json");
    EXPECT_EQ(reqs[i].header("OCS-APIRequest"), "true");
    EXPECT_EQ(reqs[i].header("Content-Type"), "");
    EXPECT_TRUE(reqs[i].hasAuth);
    EXPECT_EQ(reqs[i].authUser, "alice");
    EXPECT_EQ(reqs[i].authPassword, kAppPassword);
  }
  EXPECT_EQ(saved(), (store::Credentials{kServer, "alice", kAppPassword, false, "alice", "Alice Example"}));

  transport_->clearRequests();
  EXPECT_EQ(call("logout"), json(Status{}));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(Status{})));
  EXPECT_THAT(transport_->requests(), IsEmpty());
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(sim_.appPasswords("alice"), std::vector<std::string>{kAppPassword});
}

// login.password with the account's login password, with an app password,
// and where the trade fails or what follows it does: what reaches the
// server (each request with the kind of password it carried), what is kept,
// and what logout withdraws. No password is ever kept unless traded or
// typed as an app password, none is left at the server, and none appears in
// anything the service sends to the host.
TEST_F(ServiceTest, LoginPasswordTradedForAnAppPassword) {
  const std::string trade = std::string("GET ") + kTradePath;
  const std::string user = std::string("GET ") + kUserPath;
  const std::string caps = std::string("GET ") + kCapsPath;
  const std::string revoke = std::string("DELETE ") + kRevokePath;
  struct Row {
    std::string name;
    std::function<void()> setUp;
    std::string password;
    std::string error;                  // the answer's text; empty: connected
    std::vector<std::string> log;       // the log lines of the login
    std::vector<std::string> requests;  // at the login
    std::vector<std::string> atLogout;  // at the sign-out that follows a login
  };
  const std::vector<Row> rows = {
      {"login password traded", [] {}, kLoginPassword, "", {},
       {trade + " as login", user + " as new", caps + " as new"}, {revoke + " as new"}},
      {"app password kept (403)", [] {}, kAppPassword, "", {},
       {trade + " as app", user + " as app", caps + " as app"}, {}},
      // Every Nextcloud since 15 has the trade: any other failure of it ends
      // the login, and nothing else goes out with the login password.
      {"trade not found (404) on a Nextcloud",
       [this] {
         transport_->route("GET", kTradePath, fake::Reply::ocs(404));
         transport_->route("GET", "/status.php", installed());
       },
       kLoginPassword, failed("The Nextcloud server reports an error (HTTP 404)"), {},
       {trade + " as login", "GET /status.php as other"}, {}},
      {"trade fails (500)", [this] { transport_->route("GET", kTradePath, fake::Reply::ocs(500)); }, kLoginPassword,
       failed("The Nextcloud server reports an error (HTTP 500)"), {}, {trade + " as login"}, {}},
      {"trade answers without an app password",
       [this] { transport_->route("GET", kTradePath, fake::Reply::ocs(200, "{}")); }, kLoginPassword,
       failed("The Nextcloud server reports an error (HTTP 200: no app password in response)"), {},
       {trade + " as login"}, {}},
      {"trade brings no answer", [this] { transport_->setUnreachable(true); }, kLoginPassword,
       failed(std::string(kUnreachableEn) + R"(GET "https://cloud.test/ocs/v2.php/core/getapppassword": )"
                                            R"(no connection to the server))"),
       {}, {trade + " as login"}, {}},
      {"wrong password (401)", [] {}, "wrong", failed(kLoginRejectedEn), {}, {trade + " as other"}, {}},
      {"check fails after the trade", [this] { sim_.setTalk(false); }, kLoginPassword, failed(kNoTalkEn), {},
       {trade + " as login", user + " as new", caps + " as new", caps + " as other", revoke + " as new"}, {}},
      {"save fails after the trade", [this] { protector_->failing = true; }, kLoginPassword, failed(kSaveFailed),
       {logLine("error", kSaveFailed)},
       {trade + " as login", user + " as new", caps + " as new", revoke + " as new"}, {}},
  };
  // "METHOD path as KIND" of the requests so far, KIND telling the password.
  auto seen = [this] {
    std::vector<std::string> out;
    for (const fake::Request& r : transport_->requests()) {
      std::string kind = "other";
      if (r.authPassword == kLoginPassword) kind = "login";
      if (r.authPassword == kAppPassword) kind = "app";
      if (r.authPassword.size() == 72) kind = "new";
      out.push_back(r.method + " " + r.path + " as " + kind);
    }
    transport_->clearRequests();
    return out;
  };

  std::vector<std::string> written;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.setUp();
    const std::string answer = call("login.password", loginParams(row.password));
    written.push_back(answer);
    std::vector<std::string> lines = out_.take();
    written.insert(written.end(), lines.begin(), lines.end());
    EXPECT_EQ(seen(), row.requests);
    if (row.error.empty()) {
      EXPECT_EQ(answer, json(alice()));
      EXPECT_THAT(lines, ElementsAre(statusLine(alice())));
      const std::optional<store::Credentials> account = saved();
      ASSERT_TRUE(account);
      EXPECT_EQ(account->FromLoginFlow, !row.atLogout.empty());

      written.push_back(call("logout"));
      lines = out_.take();
      written.insert(written.end(), lines.begin(), lines.end());
      EXPECT_THAT(lines, ElementsAre(statusLine(Status{})));
      EXPECT_EQ(seen(), row.atLogout);
    } else {
      EXPECT_EQ(answer, row.error);
      EXPECT_EQ(lines, row.log);
      EXPECT_EQ(call("status"), json(Status{}));
    }
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_EQ(sim_.appPasswords("alice"), std::vector<std::string>{kAppPassword});
    transport_->unroute("GET", kTradePath);
    transport_->unroute("GET", "/status.php");
    transport_->setUnreachable(false);
    sim_.setTalk(true);
    protector_->failing = false;
  }
  for (const std::string& line : written) {
    EXPECT_THAT(line, Not(HasSubstr(kLoginPassword)));
    EXPECT_THAT(line, Not(HasSubstr(kAppPassword)));
  }
}

// The trade and the account check run under one limit: a stalled trade
// leaves the check only what remains of it.
TEST_F(ServiceTest, LoginPasswordIsOneOperationInTime) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(call("login.password", loginParams(kLoginPassword)), json(alice()));
  const std::vector<fake::Request> got = transport_->requests();
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].deadline.has_value());
  EXPECT_LE(*got[0].deadline, before + 46s);
  for (const fake::Request& r : got) EXPECT_EQ(r.deadline, got[0].deadline) << r.path;
}

// ---- Browser login -------------------------------------------------------------

// The polls of browser logins as they arrive, passed on to the simulation:
// the body ("token=T") and the time of each.
class Polls {
 public:
  Polls(fake::Nextcloud& sim, fake::MemoryTransport& transport) {
    transport.route("POST", kPollPath, [this, &sim](const fake::Request& r) {
      {
        std::lock_guard l(mu_);
        polls_.emplace_back(r.body, std::chrono::steady_clock::now());
      }
      arrived_.notify_all();
      return sim.serve(r);
    });
  }
  // Waits until n polls with body have arrived.
  bool waitFor(const std::string& body, std::size_t n) {
    std::unique_lock l(mu_);
    return arrived_.wait_for(l, kWait, [&] { return countLocked(body) >= n; });
  }
  std::size_t count(const std::string& body) {
    std::lock_guard l(mu_);
    return countLocked(body);
  }
  // When the first poll with body arrived.
  std::optional<std::chrono::steady_clock::time_point> first(const std::string& body) {
    std::lock_guard l(mu_);
    for (const auto& [b, at] : polls_) {
      if (b == body) return at;
    }
    return std::nullopt;
  }

 private:
  std::size_t countLocked(const std::string& body) const {
    return static_cast<std::size_t>(
        std::count_if(polls_.begin(), polls_.end(), [&](const auto& p) { return p.first == body; }));
  }

  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> polls_;  // guarded by mu_
};

// The browser login from start to sign-out: the browser gets the login
// page; a second login.start replaces the first, whose task polls once more
// and ends; the first poll comes one interval after the start, polls wait
// quietly, the grant connects and is saved, a restart still knows the
// account, and the sign-out withdraws the app password that the login
// produced.
TEST_F(ServiceTest, BrowserLogin) {
  constexpr std::chrono::milliseconds kInterval{50};
  start(kInterval);
  Polls polls(sim_, *transport_);
  const std::string first = call("login.start", serverParams(kServer));
  ASSERT_EQ(browser_.opened().size(), 1u);
  const std::string url1 = browser_.opened()[0];
  EXPECT_THAT(url1, StartsWith(std::string(kServer) + "/index.php/login/v2/flow/"));
  EXPECT_EQ(first, json(pending(url1)));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(pending(url1))));

  const auto secondStart = std::chrono::steady_clock::now();
  const std::string second = call("login.start", serverParams(kServer));
  ASSERT_EQ(browser_.opened().size(), 2u);
  const std::string url2 = browser_.opened()[1];
  EXPECT_NE(url2, url1);
  EXPECT_EQ(second, json(pending(url2)));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(pending(url2))));
  const std::vector<std::string> tokens = sim_.pendingLogins();
  ASSERT_EQ(tokens.size(), 2u);

  ASSERT_TRUE(polls.waitFor("token=" + tokens[0], 1));  // the replaced login's last poll
  ASSERT_TRUE(polls.waitFor("token=" + tokens[1], 2));
  EXPECT_GE(*polls.first("token=" + tokens[1]) - secondStart, kInterval);
  for (const fake::Request& r : transport_->requestsTo(kPollPath)) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(r.hasAuth);
  }
  EXPECT_THAT(out_.take(), IsEmpty());  // pending polls log nothing
  EXPECT_EQ(call("status"), json(pending(url2)));

  ASSERT_TRUE(sim_.grantLogin(tokens[1], "alice"));
  ASSERT_TRUE(out_.waitFor(statusLine(alice())));
  EXPECT_THAT(out_.take(), ElementsAre(logLine("info", std::string("connected to ") + kServer + " as alice"),
                                       statusLine(alice())));
  EXPECT_EQ(call("status"), json(alice()));
  // Neither login's task is left.
  EXPECT_TRUE(svc_->WaitForCleanups(kWait));
  EXPECT_GE(polls.count("token=" + tokens[0]), 1u);
  EXPECT_EQ(sim_.pendingLogins(), std::vector<std::string>{tokens[0]});

  const std::vector<std::string> passwords = sim_.appPasswords("alice");
  ASSERT_EQ(passwords.size(), 2u);
  const std::string newPassword = passwords[1];
  const std::vector<fake::Request> checks = transport_->requestsTo(kUserPath);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].authPassword, newPassword);
  EXPECT_EQ(saved(), (store::Credentials{kServer, "alice", newPassword, true, "alice", "Alice Example"}));

  restart();
  EXPECT_EQ(call("status"), json(alice()));
  transport_->clearRequests();
  EXPECT_EQ(call("logout"), json(Status{}));
  const std::vector<fake::Request> reqs = transport_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, std::string("DELETE ") + kRevokePath);
  EXPECT_EQ(reqs[0].authPassword, newPassword);
  EXPECT_EQ(sim_.appPasswords("alice"), std::vector<std::string>{kAppPassword});
  EXPECT_EQ(saved(), std::nullopt);
}

// A confirmed login that fails after the grant, at the account check (a
// server without Talk) or at the save: the new app password is withdrawn,
// nothing is saved or connected, and the status carries the text in the
// language of that moment, which a later "configure" does not change.
TEST_F(ServiceTest, BrowserLoginFailsAfterTheGrant) {
  const struct {
    const char* name;
    std::function<void()> setUp;
    const char* language;
    std::string log;
    std::string text;
  } rows[] = {
      {"no Talk", [this] { sim_.setTalk(false); }, "de", "login flow: talk not available", kNoTalkDe},
      {"save fails", [this] { protector_->failing = true; }, "en", std::string("login flow: ") + kSaveFailed,
       kSaveFailed},
  };
  sim_.setAutoGrant("alice");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.setUp();
    setLanguage(row.language);
    transport_->clearRequests();
    // The grant is there at the first poll, which waits until login.start
    // has answered.
    fake::MemoryTransport::Hold poll = transport_->holdNext("POST", kPollPath);
    const std::string answer = call("login.start", serverParams(kServer));
    const std::string loginURL = browser_.last();
    EXPECT_EQ(answer, json(pending(loginURL)));
    poll.release();
    const Status failure{false, "", "", "", "", row.text};
    ASSERT_TRUE(out_.waitFor(statusLine(failure)));
    EXPECT_THAT(out_.take(), ElementsAre(statusLine(pending(loginURL)), logLine("error", row.log),
                                         statusLine(failure)));
    const std::vector<fake::Request> revokes = transport_->requestsTo(kRevokePath);
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].method, "DELETE");
    EXPECT_EQ(revokes[0].authUser, "alice");
    EXPECT_NE(revokes[0].authPassword, kAppPassword);
    EXPECT_EQ(sim_.appPasswords("alice"), std::vector<std::string>{kAppPassword});
    EXPECT_EQ(saved(), std::nullopt);

    setLanguage(row.language == std::string("de") ? "en" : "de");
    EXPECT_EQ(call("status"), json(failure));
    // login.cancel publishes even with nothing pending, and keeps "error".
    EXPECT_EQ(call("login.cancel"), json(failure));
    EXPECT_THAT(out_.take(), ElementsAre(statusLine(failure)));
    sim_.setTalk(true);
    protector_->failing = false;
    restart();
  }
}

// A browser login that ends while a poll is under way, after the user
// granted access: the poll gives up, and one last poll collects the new app
// password and withdraws it at once, without a status event of its own,
// whichever way the login ended. A cancelled login that was not granted is
// polled once more and finds nothing.
TEST_F(ServiceTest, CancelledBrowserLoginLeavesNoAppPassword) {
  const struct {
    const char* name;
    bool grant;
    // Ends the login and gives the status events that this itself sends.
    std::function<std::vector<std::string>()> cancel;
  } rows[] = {
      {"login.cancel", true,
       [this] {
         EXPECT_EQ(call("login.cancel"), json(Status{}));
         return std::vector<std::string>{statusLine(Status{})};
       }},
      {"shutdown", true,
       [this] {
         EXPECT_EQ(call("shutdown"), "true");
         return std::vector<std::string>{};
       }},
      {"the service's close", true,
       [this] {
         svc_->Close();
         return std::vector<std::string>{};
       }},
      {"a newer login.start (cancelled in turn)", true,
       [this] {
         EXPECT_THAT(call("login.start", serverParams(kServer)), HasSubstr("loginUrl"));
         const std::string newer = browser_.last();
         EXPECT_EQ(call("login.cancel"), json(Status{}));
         return std::vector<std::string>{statusLine(pending(newer)), statusLine(Status{})};
       }},
      {"login.password", true,
       [this] {
         EXPECT_EQ(call("login.password", loginParams(kAppPassword)), json(alice()));
         return std::vector<std::string>{statusLine(alice())};
       }},
      {"login.cancel before any grant", false,
       [this] {
         EXPECT_EQ(call("login.cancel"), json(Status{}));
         return std::vector<std::string>{statusLine(Status{})};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(store_->Delete());
    restart();
    fake::MemoryTransport::Hold poll = transport_->holdNext("POST", kPollPath);
    const std::string started = call("login.start", serverParams(kServer));
    ASSERT_EQ(started, json(pending(browser_.last())));
    const std::string token = sim_.pendingLogins().back();
    ASSERT_TRUE(poll.arrived(kWait));
    std::string granted;
    if (row.grant) {
      ASSERT_TRUE(sim_.grantLogin(token, "alice"));
      granted = sim_.appPasswords("alice").back();
    }
    out_.take();
    transport_->clearRequests();
    const std::vector<std::string> events = row.cancel();
    ASSERT_TRUE(svc_->WaitForCleanups(kWait));

    std::size_t lastPolls = 0;
    for (const fake::Request& r : transport_->requestsTo(kPollPath)) lastPolls += r.body == "token=" + token ? 1 : 0;
    EXPECT_EQ(lastPolls, 1u);
    const std::vector<fake::Request> revokes = transport_->requestsTo(kRevokePath);
    if (row.grant) {
      ASSERT_EQ(revokes.size(), 1u);
      EXPECT_EQ(revokes[0].method, "DELETE");
      EXPECT_EQ(revokes[0].authPassword, granted);
    } else {
      EXPECT_THAT(revokes, IsEmpty());
    }
    EXPECT_EQ(sim_.appPasswords("alice"), std::vector<std::string>{kAppPassword});
    EXPECT_EQ(out_.take(), events);
    // Nothing of the cancelled login was connected or saved.
    const bool typed = std::string(row.name) == "login.password";
    EXPECT_EQ(call("status"), json(typed ? alice() : Status{}));
    const std::optional<store::Credentials> account = saved();
    EXPECT_EQ(account ? account->AppPassword : "", typed ? kAppPassword : "");
  }
}

// A cancellation that comes while the account of a granted login is being
// checked makes the check fail: the new app password is withdrawn, and the
// cancelled login changes nothing and sends no status event.
TEST_F(ServiceTest, CancellationDuringTheAccountCheckWithdrawsTheGrant) {
  sim_.setAutoGrant("alice");
  fake::MemoryTransport::Hold check = transport_->holdNext("GET", kUserPath);
  EXPECT_THAT(call("login.start", serverParams(kServer)), HasSubstr("loginUrl"));
  ASSERT_TRUE(check.arrived(kWait));
  const std::string granted = sim_.appPasswords("alice").back();
  out_.take();
  EXPECT_EQ(call("login.cancel"), json(Status{}));
  ASSERT_TRUE(svc_->WaitForCleanups(kWait));

  // The cancellation's event and the failed check's log line come from two
  // threads, in either order.
  EXPECT_THAT(out_.take(), ::testing::UnorderedElementsAre(statusLine(Status{}), StartsWith("error login flow: ")));
  const std::vector<fake::Request> revokes = transport_->requestsTo(kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].authPassword, granted);
  EXPECT_EQ(sim_.appPasswords("alice"), std::vector<std::string>{kAppPassword});
  EXPECT_EQ(call("status"), json(Status{}));
  EXPECT_EQ(saved(), std::nullopt);
}

// Polls that fail: a temporary failure (a 503, maintenance, no answer) is
// logged and retried without a status event; another status ends the
// login with the user text.
TEST_F(ServiceTest, BrowserLoginPollFailures) {
  fake::Reply unavailable;
  unavailable.status = 503;
  unavailable.body = "busy";
  unavailable.contentType = "text/plain";
  fake::Reply maintenance = unavailable;
  maintenance.headers["X-Nextcloud-Maintenance-Mode"] = "1";
  const struct {
    const char* name;
    std::function<void()> setUp;
    std::string warning;  // a prefix of it
  } temporary[] = {
      {"503", [&] { transport_->route("POST", kPollPath, unavailable); },
       "warn login flow poll: HTTP 503: login flow poll failed"},
      {"maintenance", [&] { transport_->route("POST", kPollPath, maintenance); },
       "warn login flow poll: server in maintenance mode: HTTP 503: login flow poll failed"},
      {"no answer", [&] { transport_->setUnreachable(true); }, "warn login flow poll: POST "},
  };
  for (const auto& row : temporary) {
    SCOPED_TRACE(row.name);
    restart();
    EXPECT_THAT(call("login.start", serverParams(kServer)), HasSubstr("loginUrl"));
    row.setUp();
    ASSERT_TRUE(out_.waitForPrefix(row.warning));
    ASSERT_TRUE(transport_->waitForRequests(3, kWait, kPollPath));  // it goes on
    transport_->setUnreachable(false);
    fake::Reply forbidden = unavailable;
    forbidden.status = 403;
    transport_->route("POST", kPollPath, forbidden);
    const Status failure{false, "", "", "", "", "The Nextcloud server reports an error (HTTP 403: login flow poll failed)"};
    ASSERT_TRUE(out_.waitFor(statusLine(failure)));
    std::vector<std::string> lines = out_.take();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), statusLine(pending(browser_.last())));
    EXPECT_THAT(std::vector<std::string>(lines.end() - 2, lines.end()),
                ElementsAre(logLine("error", "login flow: HTTP 403: login flow poll failed"), statusLine(failure)));
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end() - 2), ::testing::Each(StartsWith(row.warning)));
    transport_->clearRequests();
  }
}

// What a server elsewhere names for a browser login stays off this
// computer and on https: a login page or poll endpoint that is not ends
// login.start before the browser opens or a poll goes out; a granted
// login that names such a server ends the login without connecting.
TEST_F(ServiceTest, BrowserLoginStaysWhereTheUserAgreed) {
  const std::string startPath = "/index.php/login/v2";
  const std::string goodPage = std::string(kServer) + "/index.php/login/v2/flow/abc";
  const std::string goodPoll = std::string(kServer) + kPollPath;
  auto startAnswer = [](const std::string& page, const std::string& endpoint) {
    fake::Reply r;
    r.body = R"({"poll":{"token":"tok","endpoint":")" + endpoint + R"("},"login":")" + page + R"("})";
    return r;
  };
  const struct {
    const char* name;
    std::string page;
    std::string endpoint;
    std::string refused;  // what the error names
  } starts[] = {
      {"poll endpoint on this computer", goodPage, "http://127.0.0.1:9080/internal/api",
       R"(poll endpoint "http://127.0.0.1:9080/internal/api" refused: this computer, for a server elsewhere)"},
      {"login page on this computer", "http://localhost:9080/admin/do", goodPoll,
       R"(login page "http://localhost:9080/admin/do" refused: this computer, for a server elsewhere)"},
      {"login page at another name of this computer", "https://127.1.2.3/admin", goodPoll,
       R"(login page "https://127.1.2.3/admin" refused: this computer, for a server elsewhere)"},
  };
  for (const auto& row : starts) {
    SCOPED_TRACE(row.name);
    transport_->route("POST", startPath, startAnswer(row.page, row.endpoint));
    const std::string text = "The Nextcloud server reports an error (" + row.refused + ")";
    EXPECT_EQ(call("login.start", serverParams(kServer)), failed(text));
    EXPECT_THAT(out_.take(), ElementsAre(logLine("error", "login flow: login flow: " + row.refused)));
    EXPECT_THAT(browser_.opened(), IsEmpty());
    EXPECT_EQ(call("status"), json(Status{}));
  }
  transport_->unroute("POST", startPath);
  EXPECT_THAT(sent(), ::testing::Each(std::string("POST ") + startPath));

  // Granted, but for a server on this computer.
  fake::Reply granted;
  granted.body = R"({"server":"http://127.0.0.1:9080","loginName":"alice","appPassword":"granted-app-password"})";
  transport_->route("POST", kPollPath, granted);
  EXPECT_THAT(call("login.start", serverParams(kServer)), HasSubstr("loginUrl"));
  const std::string refused = R"(server "http://127.0.0.1:9080" refused: this computer, for a server elsewhere)";
  const Status failure{false, "", "", "", "", "The Nextcloud server reports an error (" + refused + ")"};
  ASSERT_TRUE(out_.waitFor(statusLine(failure)));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(pending(browser_.last())),
                                       logLine("error", "login flow: login flow: " + refused), statusLine(failure)));
  EXPECT_THAT(sent(), ElementsAre(std::string("POST ") + startPath, std::string("POST ") + kPollPath));
  EXPECT_EQ(saved(), std::nullopt);
}

// A browser that cannot be started is only a warning. A login started while
// connected shows both the account and "loginUrl"; a rejected address, and
// logout, leave the pending login running; login.password ends it, and so
// does "shutdown", without a status event.
TEST_F(ServiceTest, BrowserLoginBesideAnAccount) {
  browser_.setFails(true);
  connect();
  const std::string answer = call("login.start", serverParams(kServer));
  const std::string loginURL = browser_.last();
  const Status both{true, kServer, "alice", "Alice Example", loginURL, ""};
  EXPECT_EQ(answer, json(both));
  EXPECT_THAT(out_.take(), ElementsAre(logLine("warn", "open browser: no browser"), statusLine(both)));

  EXPECT_EQ(call("login.start", serverParams("http://example.com")), refused(kServerInvalidEn));
  EXPECT_EQ(call("status"), json(both));
  EXPECT_THAT(out_.take(), IsEmpty());
  EXPECT_EQ(call("logout"), json(pending(loginURL)));
  EXPECT_EQ(call("login.password", loginParams(kAppPassword)), json(alice()));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(pending(loginURL)), statusLine(alice())));

  EXPECT_THAT(call("login.start", serverParams(kServer)), HasSubstr("loginUrl"));
  out_.take();
  EXPECT_EQ(call("shutdown"), "true");
  EXPECT_EQ(call("status"), json(alice()));
  EXPECT_TRUE(svc_->WaitForCleanups(kWait));
  EXPECT_THAT(out_.take(), IsEmpty());
}

// A sign-out while a poll of a browser login is under way leaves the login
// running: the poll then collects the grant, and the new account is
// connected and saved. The sign-out withdraws only the app password of the
// account it signed out.
TEST_F(ServiceTest, LogoutDuringAPoll) {
  ASSERT_EQ(call("login.password", loginParams(kLoginPassword)), json(alice()));
  const std::string traded = saved()->AppPassword;
  fake::MemoryTransport::Hold poll = transport_->holdNext("POST", kPollPath);
  EXPECT_THAT(call("login.start", serverParams(kServer)), HasSubstr("loginUrl"));
  const std::string loginURL = browser_.last();
  ASSERT_TRUE(poll.arrived(kWait));
  ASSERT_TRUE(sim_.grantLogin());
  const std::string granted = sim_.appPasswords("alice").back();
  out_.take();
  transport_->clearRequests();

  EXPECT_EQ(call("logout"), json(pending(loginURL)));
  const std::vector<fake::Request> revokes = transport_->requestsTo(kRevokePath);
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_EQ(revokes[0].authPassword, traded);
  EXPECT_EQ(saved(), std::nullopt);

  poll.release();
  ASSERT_TRUE(out_.waitFor(statusLine(alice())));
  EXPECT_THAT(out_.take(), ElementsAre(statusLine(pending(loginURL)),
                                       logLine("info", std::string("connected to ") + kServer + " as alice"),
                                       statusLine(alice())));
  EXPECT_EQ(saved(), (store::Credentials{kServer, "alice", granted, true, "alice", "Alice Example"}));
  EXPECT_EQ(sim_.appPasswords("alice"), (std::vector<std::string>{kAppPassword, granted}));
  EXPECT_EQ(transport_->requestsTo(kRevokePath).size(), 1u);
}

// ---- The service's end, the texts, the error mapping ---------------------------

// The service's end stops what a cancelled browser login still does (its
// last poll, which waits up to 5 s for an answer) and joins it, instead of
// waiting until the poll gives up.
class ServiceEndTest : public ServiceTest {};

TEST_F(ServiceEndTest, StopsTheLastPollOfACancelledLogin) {
  fake::Reply never;
  never.hang = true;
  transport_->route("POST", kPollPath, never);
  EXPECT_THAT(call("login.start", serverParams(kServer)), HasSubstr("loginUrl"));
  ASSERT_TRUE(transport_->waitForRequests(1, kWait, kPollPath));  // the first poll, which hangs

  const auto start = std::chrono::steady_clock::now();
  svc_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

class ServiceTextTest : public ServiceTest {};

TEST_F(ServiceTextTest, LanguageRule) {
  const struct {
    const char* lang;
    const char* meeting;
  } cases[] = {
      {"", "Meeting"}, {"en-US", "Meeting"}, {"fr", "Meeting"}, {" de", "Meeting"}, {"d", "Meeting"},
      {"de", "Besprechung"}, {"DE", "Besprechung"}, {"De-ch", "Besprechung"}, {"deu", "Besprechung"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    setLanguage(c.lang);
    EXPECT_EQ(svc_->text("room.defaultName"), c.meeting);
    EXPECT_EQ(svc_->text("no.such.key"), "");
  }
  setLanguage("de");
  EXPECT_EQ(svc_->text("no.talk"), "Auf diesem Nextcloud-Server ist Talk nicht verfügbar.");
}

// Every text is there in both languages and says something. A key missing
// from the German table would silently give the English text, and one
// missing from both an empty one.
TEST_F(ServiceTextTest, EveryKeyInBothLanguagesAndNotEmpty) {
  std::set<std::string_view> languages;
  std::set<std::string_view> allKeys;
  for (const TextTable& table : textTables()) {
    languages.insert(table.language);
    for (const UserText& t : table.texts) allKeys.insert(t.key);
  }
  EXPECT_EQ(languages, (std::set<std::string_view>{"de", "en"}));
  for (const TextTable& table : textTables()) {
    SCOPED_TRACE(table.language);
    setLanguage(std::string(table.language));
    std::set<std::string_view> keys;
    for (const UserText& t : table.texts) {
      SCOPED_TRACE(t.key);
      EXPECT_TRUE(keys.insert(t.key).second) << "the key stands twice";
      EXPECT_FALSE(base::trimSpace(t.text).empty());
      EXPECT_EQ(svc_->text(t.key), t.text);
    }
    EXPECT_EQ(keys, allKeys);
  }
}

TEST_F(ServiceTextTest, UserErrorMapsChainsInOrder) {
  const Error refused = newNetworkError(R"(POST "https://x/": Couldn't connect to server)", false);
  const Error timedOut = newNetworkError(R"(PUT "https://x/": Timeout was reached)", true);
  const Error tooShort = newServerError(400, "Password needs to be at least 10 characters long");
  const Error needsPassword = newServerError(400, "Password needs to be set", "password");
  const Error tunnelRefused =
      newNetworkError(R"(POST "https://x/": Failure when receiving data from the peer (CONNECT tunnel failed, )"
                      "response 403)",
                      false, nextcloud::errProxyFailed);
  const Error proxySignIn =
      newNetworkError(R"(GET "https://x/": Failure when receiving data from the peer (CONNECT tunnel failed, )"
                      "response 407)",
                      false, nextcloud::errProxyAuthRequired);
  const Error untrusted = newNetworkError(R"(GET "https://x/": SSL peer certificate or SSH remote key was not OK)",
                                          false, nextcloud::errUntrustedCertificate);
  const struct {
    const char* name;
    Error err;
    std::string want;
  } cases[] = {
      {"unauthorized", errorf("verify: %w", errUnauthorized),
       "Nextcloud rejected the login. Please reconnect in the settings."},
      {"no talk", errTalkNotAvailable, "Talk is not available on this Nextcloud server."},
      {"password with server message", errorf("%w: %w", errPasswordRejected, tooShort),
       "Nextcloud rejected the conversation password; the conversation was not created. "
       "(Password needs to be at least 10 characters long)"},
      {"password, DELETE failed too", errorf("%w: %w (%w)", errPasswordRejected, tooShort, refused),
       "Nextcloud rejected the conversation password; the conversation was not created. "
       "(Password needs to be at least 10 characters long)"},
      {"password with empty server message", errorf("%w: %w", errPasswordRejected, newServerError(400, "")),
       "Nextcloud rejected the conversation password; the conversation was not created."},
      {"password time-out", errorf("%w: %w", errPasswordRejected, timedOut),
       "Nextcloud rejected the conversation password; the conversation was not created."},
      {"unauthorized before password", errorf("%w: %w", errPasswordRejected, errUnauthorized),
       "Nextcloud rejected the login. Please reconnect in the settings."},
      {"password required by the server", errorf("%w: %w", nextcloud::errPasswordRequired, needsPassword),
       "This Nextcloud server requires a password for public conversations."},
      {"password required before asking", nextcloud::errPasswordRequired,
       "This Nextcloud server requires a password for public conversations."},
      {"creation not permitted", errorf("create: %w", newServerError(403, "permissions", "permissions")),
       "Your Nextcloud account may not create conversations."},
      {"403 for another reason", newServerError(403, "not allowed", "other"),
       "The Nextcloud server reports an error (HTTP 403: not allowed)"},
      {"throttled OCS request", newServerError(429, "Reached maximum delay"),
       "Nextcloud is slowing down requests from this computer after too many failed attempts. "
       "Please try again later."},
      {"throttled browser login", errorf("login flow: %w", newServerError(429, "login flow poll failed")),
       "Nextcloud is slowing down requests from this computer after too many failed attempts. "
       "Please try again later."},
      {"throttled, then timed out", errorf("%w (%w)", newServerError(429, ""), timedOut),
       "Nextcloud is slowing down requests from this computer after too many failed attempts. "
       "Please try again later."},
      {"password refusal goes before throttling", errorf("%w: %w", errPasswordRejected, newServerError(429, "slow")),
       "Nextcloud rejected the conversation password; the conversation was not created. (slow)"},
      {"maintenance", errorf("login flow: %w", errorf("%w: %w", nextcloud::errMaintenance, newServerError(503, "x"))),
       "The Nextcloud server is in maintenance mode. Please try again later."},
      {"password refusal goes before maintenance",
       errorf("%w: %w (%w)", errPasswordRejected, tooShort, errorf("%w: %w", nextcloud::errMaintenance, newServerError(503, ""))),
       "Nextcloud rejected the conversation password; the conversation was not created. "
       "(Password needs to be at least 10 characters long)"},
      {"time-limit error", errorf("x: %w", newNetworkError("ctx", true, base::errDeadlineExceeded)),
       "The Nextcloud server does not answer in time."},
      {"bare time-limit error", base::errDeadlineExceeded, "The Nextcloud server does not answer in time."},
      {"client time-out", timedOut, "The Nextcloud server does not answer in time."},
      {"server error", errorf("create: %w", newServerError(500, "")),
       "The Nextcloud server reports an error (HTTP 500)"},
      {"server error with message", newServerError(403, "Forbidden"),
       "The Nextcloud server reports an error (HTTP 403: Forbidden)"},
      {"network error", errorf("create: %w", refused),
       R"(The Nextcloud server cannot be reached (create: POST "https://x/": Couldn't connect to server))"},
      {"proxy refuses the tunnel", errorf("login flow: %w", tunnelRefused),
       R"(The proxy server for the connection to Nextcloud cannot be reached or refuses it (login flow: POST )"
       R"("https://x/": Failure when receiving data from the peer (CONNECT tunnel failed, response 403)))"},
      {"proxy wants a sign-in", proxySignIn,
       R"(The proxy server requires a sign-in that the plug-in could not provide (GET "https://x/": Failure when )"
       R"(receiving data from the peer (CONNECT tunnel failed, response 407)))"},
      {"untrusted certificate", errorf("verify: %w", untrusted),
       R"(This computer does not trust the certificate of the Nextcloud server (verify: GET "https://x/": SSL )"
       R"(peer certificate or SSH remote key was not OK))"},
      {"Talk not for this account", errorf("verify: %w", nextcloud::errTalkForbidden),
       "Your Nextcloud account may not use Talk. Please ask your administrator."},
      {"Talk's own refusal of the account", errorf("create: %w", newServerError(403, "Can not use Talk")),
       "Your Nextcloud account may not use Talk. Please ask your administrator."},
      {"another 403 of Talk", newServerError(403, "Not allowed to join"),
       "The Nextcloud server reports an error (HTTP 403: Not allowed to join)"},
      {"refused address", errorf("login flow: %w", nextcloud::newRefusedAddress("login page", "http://localhost:9080/x",
                                                                              "this computer, for a server elsewhere")),
       R"(The Nextcloud server reports an error (login page "http://localhost:9080/x" refused: this computer, for a )"
       R"(server elsewhere))"},
      {"password refusal goes before the proxy", errorf("%w: %w (%w)", errPasswordRejected, tooShort, tunnelRefused),
       "Nextcloud rejected the conversation password; the conversation was not created. "
       "(Password needs to be at least 10 characters long)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error mapped = svc_->userError(c.err);
    EXPECT_EQ(mapped.text(), c.want);
    EXPECT_TRUE(mapped.node()->wrapped().empty()) << "user errors are plain";
  }
}

TEST_F(ServiceTextTest, UserErrorPassesSomeErrorsThrough) {
  const Error refused = newRequestError(RequestError::Reason::invalidParams, "bad");
  const Error deep = errorf("a: %w", errorf("b: %w", refused));
  EXPECT_EQ(svc_->userError(deep), deep);
  const Error saveErr = errorf("save credentials: %w", newError("rename: permission denied"));
  EXPECT_EQ(svc_->userError(saveErr), saveErr);
}

TEST_F(ServiceTextTest, UserErrorSpeaksTheConfiguredLanguage) {
  setLanguage("de-AT");
  EXPECT_EQ(svc_->userError(newServerError(502, "")).text(),
            "Der Nextcloud-Server meldet einen Fehler (HTTP 502)");
  EXPECT_EQ(svc_->userError(errorf("%w: %w", errPasswordRejected, newServerError(400, "zu kurz"))).text(),
            "Nextcloud hat das Kennwort für die Unterhaltung abgelehnt; die Unterhaltung wurde nicht angelegt. "
            "(zu kurz)");
  EXPECT_EQ(svc_->userError(nextcloud::errPasswordRequired).text(),
            "Dieser Nextcloud-Server verlangt ein Kennwort für öffentliche Unterhaltungen.");
  EXPECT_EQ(svc_->userError(newServerError(403, "", "permissions")).text(),
            "Ihr Nextcloud-Konto darf keine Unterhaltungen anlegen.");
  EXPECT_EQ(svc_->userError(newServerError(429, "")).text(),
            "Nextcloud bremst Anfragen von diesem Computer nach zu vielen Fehlversuchen. Bitte später erneut "
            "versuchen.");
  EXPECT_EQ(svc_->userError(nextcloud::errMaintenance).text(),
            "Der Nextcloud-Server ist gerade im Wartungsmodus. Bitte später erneut versuchen.");
  EXPECT_EQ(svc_->userError(newNetworkError("x", false, nextcloud::errProxyFailed)).text(),
            "Der Proxy-Server für die Verbindung zu Nextcloud ist nicht erreichbar oder lehnt sie ab (x)");
  EXPECT_EQ(svc_->userError(newNetworkError("x", false, nextcloud::errProxyAuthRequired)).text(),
            "Der Proxy-Server verlangt eine Anmeldung, die das Plug-in nicht vornehmen konnte (x)");
  EXPECT_EQ(svc_->userError(newNetworkError("x", false, nextcloud::errUntrustedCertificate)).text(),
            "Dieser Computer vertraut dem Zertifikat des Nextcloud-Servers nicht (x)");
}

TEST(IsTemporaryTest, Cases) {
  const struct {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"503", errorf("poll: %w", newServerError(503, "")), true},
      // A browser login keeps polling through an upgrade.
      {"maintenance", errorf("%w: %w", nextcloud::errMaintenance, newServerError(503, "")), true},
      {"500", newServerError(500, "x"), true},
      {"499", newServerError(499, ""), false},
      {"429 throttled", newServerError(429, ""), false},
      {"403 permissions", newServerError(403, "", "permissions"), false},
      {"404", newServerError(404, ""), false},
      {"refused", newNetworkError("refused", false), true},
      // No answer, but the same again until a setting changes.
      {"proxy failed", errorf("poll: %w", newNetworkError("x", false, nextcloud::errProxyFailed)), false},
      {"proxy sign-in", newNetworkError("x", false, nextcloud::errProxyAuthRequired), false},
      {"untrusted certificate", newNetworkError("x", false, nextcloud::errUntrustedCertificate), false},
      {"cancelled request", newNetworkError("canceled", false, base::errCanceled), true},
      {"time-limit error", base::errDeadlineExceeded, true},
      {"login pending", errLoginPending, false},
      {"refused address", errorf("poll: %w", nextcloud::newRefusedAddress("redirect to", "https://x/", "why")), false},
      {"decode failure", newError("decode /x: json: bad"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTemporary(c.err), c.want);
  }
}

}  // namespace
}  // namespace service
