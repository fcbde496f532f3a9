// Unit tests of the user texts, the error mapping, the retry test and the
// service's end. The host methods are tested end to end through the real
// binary.
#include "service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "base/text.h"

#include "nextcloud/client.h"
#include "nextcloud/errors.h"
#include "store/store.h"
#include "testing/fake_nextcloud.h"

namespace service {
namespace {

using base::Error;
using base::errorf;
using base::newError;
using nextcloud::errLoginPending;
using nextcloud::errPasswordRejected;
using nextcloud::errTalkNotAvailable;
using nextcloud::errUnauthorized;
using nextcloud::newNetworkError;
using nextcloud::newServerError;

class ServiceTextTest : public ::testing::Test {
 protected:
  ServiceTextTest() : client_(nextcloud::ClientOptions{"test", std::chrono::milliseconds(1000), "", nullptr, nullptr, nullptr}) {
    dir_ = std::filesystem::temp_directory_path() / ("service_test." + std::to_string(::getpid()));
    store_ = store::NewStore(dir_.string()).value();
    service_ = std::make_unique<Service>(
        client_, *store_, [](std::string_view, const base::json::RawValue&) {},
        [](std::string_view, std::string_view, const base::FormatArgs&) {},
        [](std::string_view) { return Error(); }, std::chrono::milliseconds(10));
  }
  ~ServiceTextTest() override {
    service_.reset();
    std::filesystem::remove_all(dir_);
  }

  void setLanguage(const std::string& lang) {
    const std::string params = base::json::encode(std::map<std::string, std::string>{{"language", lang}});
    ASSERT_TRUE(service_->Handle(base::Context::background(), "configure", params).ok());
  }

  std::filesystem::path dir_;
  nextcloud::Client client_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Service> service_;
};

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
    EXPECT_EQ(service_->text("room.defaultName"), c.meeting);
    EXPECT_EQ(service_->text("no.such.key"), "");
  }
  setLanguage("de");
  EXPECT_EQ(service_->text("no.talk"), "Auf diesem Nextcloud-Server ist Talk nicht verfügbar.");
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
      EXPECT_EQ(service_->text(t.key), t.text);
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
      {"password refusal goes before the proxy", errorf("%w: %w (%w)", errPasswordRejected, tooShort, tunnelRefused),
       "Nextcloud rejected the conversation password; the conversation was not created. "
       "(Password needs to be at least 10 characters long)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error mapped = service_->userError(c.err);
    EXPECT_EQ(mapped.text(), c.want);
    EXPECT_TRUE(mapped.node()->wrapped().empty()) << "user errors are plain";
  }
}

TEST_F(ServiceTextTest, UserErrorPassesSomeErrorsThrough) {
  const Error refused = newRequestError(RequestError::Reason::invalidParams, "bad");
  const Error deep = errorf("a: %w", errorf("b: %w", refused));
  EXPECT_EQ(service_->userError(deep), deep);
  const Error saveErr = errorf("save credentials: %w", newError("rename: permission denied"));
  EXPECT_EQ(service_->userError(saveErr), saveErr);
}

TEST_F(ServiceTextTest, UserErrorSpeaksTheConfiguredLanguage) {
  setLanguage("de-AT");
  EXPECT_EQ(service_->userError(newServerError(502, "")).text(),
            "Der Nextcloud-Server meldet einen Fehler (HTTP 502)");
  EXPECT_EQ(service_->userError(errorf("%w: %w", errPasswordRejected, newServerError(400, "zu kurz"))).text(),
            "Nextcloud hat das Kennwort für die Unterhaltung abgelehnt; die Unterhaltung wurde nicht angelegt. "
            "(zu kurz)");
  EXPECT_EQ(service_->userError(nextcloud::errPasswordRequired).text(),
            "Dieser Nextcloud-Server verlangt ein Kennwort für öffentliche Unterhaltungen.");
  EXPECT_EQ(service_->userError(newServerError(403, "", "permissions")).text(),
            "Ihr Nextcloud-Konto darf keine Unterhaltungen anlegen.");
  EXPECT_EQ(service_->userError(newServerError(429, "")).text(),
            "Nextcloud bremst Anfragen von diesem Computer nach zu vielen Fehlversuchen. Bitte später erneut "
            "versuchen.");
  EXPECT_EQ(service_->userError(nextcloud::errMaintenance).text(),
            "Der Nextcloud-Server ist gerade im Wartungsmodus. Bitte später erneut versuchen.");
  EXPECT_EQ(service_->userError(newNetworkError("x", false, nextcloud::errProxyFailed)).text(),
            "Der Proxy-Server für die Verbindung zu Nextcloud ist nicht erreichbar oder lehnt sie ab (x)");
  EXPECT_EQ(service_->userError(newNetworkError("x", false, nextcloud::errProxyAuthRequired)).text(),
            "Der Proxy-Server verlangt eine Anmeldung, die das Plug-in nicht vornehmen konnte (x)");
  EXPECT_EQ(service_->userError(newNetworkError("x", false, nextcloud::errUntrustedCertificate)).text(),
            "Dieser Computer vertraut dem Zertifikat des Nextcloud-Servers nicht (x)");
}

// The service's end stops what a cancelled browser login still does (its
// last poll, which waits up to 5 s for an answer) and joins it, instead of
// waiting until the poll gives up.
TEST(ServiceEndTest, StopsTheLastPollOfACancelledLogin) {
  using namespace std::chrono_literals;
  fake::Server srv;
  fake::Reply never;
  never.hang = true;
  srv.route("POST", "/index.php/login/v2/poll", never);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("service_end_test." + std::to_string(::getpid()));
  nextcloud::Client client(nextcloud::ClientOptions{"test", std::chrono::milliseconds(30000), "", nullptr, nullptr, nullptr});
  std::unique_ptr<store::Store> store = store::NewStore(dir.string()).value();
  auto svc = std::make_unique<Service>(
      client, *store, [](std::string_view, const base::json::RawValue&) {},
      [](std::string_view, std::string_view, const base::FormatArgs&) {},
      [](std::string_view) { return Error(); }, std::chrono::milliseconds(10));
  const std::string params = base::json::encode(std::map<std::string, std::string>{{"server", srv.url()}});
  ASSERT_TRUE(svc->Handle(base::Context::background(), "login.start", params).ok());
  ASSERT_TRUE(srv.waitForRequests(2, 10s));  // the start and the first poll, which hangs

  const auto start = std::chrono::steady_clock::now();
  svc.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  std::filesystem::remove_all(dir);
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
      {"decode failure", newError("decode /x: json: bad"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isTemporary(c.err), c.want);
  }
}

}  // namespace
}  // namespace service
