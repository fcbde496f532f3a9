// The plug-in binary behind a proxy that the environment names (https_proxy),
// with the server at a name that is not this machine's: cloud.test, over
// TLS, which only the recording proxy knows how to reach. A plug-in that
// went past the proxy would ask the resolver for cloud.test, so these tests
// run only in a network namespace with loopback alone, where that fails at
// once (ctest runs them there through scripts/netns-run.sh, which also lets
// the plug-in trust the test authority).
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "main/e2e_fixture.h"
#include "testing/fake_nextcloud.h"
#include "testing/recording_proxy.h"
#include "testing/socket_util.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kAppPassword[] = "alice-app-password-0001";
constexpr char kProxyFailedEn[] = "The proxy server for the connection to Nextcloud cannot be reached or refuses it (";
constexpr char kProxyFailedDe[] =
    "Der Proxy-Server für die Verbindung zu Nextcloud ist nicht erreichbar oder lehnt sie ab (";
constexpr char kProxyAuthEn[] = "The proxy server requires a sign-in that the plug-in could not provide (";
constexpr char kUntrustedEn[] = "This computer does not trust the certificate of the Nextcloud server (";
constexpr char kServerErrorEn[] = "The Nextcloud server reports an error (";

fake::Options cloudTest(fake::Certificate certificate = fake::Certificate::trusted, std::string host = "cloud.test") {
  fake::Options o;
  o.tls = true;
  o.host = std::move(host);
  o.certificate = certificate;
  return o;
}

// The error answer's message, "" for a line that is no error answer.
std::string errorMessage(const std::string& line) {
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("message", "");
}

class ProxyE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fake::loopbackOnly()) {
      GTEST_SKIP() << "needs a network namespace with loopback only, where cloud.test cannot be looked up "
                      "outside: run through scripts/netns-run.sh as root (ctest's e2e_proxy does)";
    }
    srv_.sim().addUser("alice", "alice-login-password", "Alice Example");
    srv_.sim().addAppPassword("alice", kAppPassword);
    proxy_.mapHost("cloud.test", srv_.port());
  }

  // The plug-in's environment: https_proxy names proxy (a URL), every other
  // proxy variable is removed.
  static EnvChanges proxyEnvironment(const std::string& proxy) {
    EnvChanges env;
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      env[name] = std::nullopt;
    }
    env["https_proxy"] = proxy;
    return env;
  }

  std::string loginParams(const std::string& server) const {
    return Json({{"server", server}, {"user", "alice"}, {"password", kAppPassword}}).dump();
  }

  // Every request that reached the proxy was a tunnel to cloud.test at the
  // server's port that it opened.
  void expectOnlyTunnelsToTheServer() const {
    const std::vector<fake::ProxyRequest> seen = proxy_.requests();
    EXPECT_THAT(seen, Not(::testing::IsEmpty()));
    for (const fake::ProxyRequest& r : seen) {
      EXPECT_EQ(r.method, "CONNECT");
      EXPECT_EQ(r.target, "cloud.test:" + std::to_string(srv_.port()));
      EXPECT_EQ(r.answer, 200);
    }
  }

  fake::Server srv_{cloudTest()};
  fake::RecordingProxy proxy_;
  Sandbox box_;
};

TEST_F(ProxyE2E, LoginAndConversationGoThroughTheProxy) {
  Plugin p(box_, proxyEnvironment(proxy_.url()));
  const std::string alice = statusJson({true, srv_.url(), "alice", "Alice Example", "", ""});
  ASSERT_THAT(srv_.url(), StartsWith("https://cloud.test:"));
  ASSERT_THAT(p.call(1, "login.password", loginParams(srv_.url())),
              ElementsAre(statusEvent(alice), answer(1, alice)));
  std::vector<std::string> created = p.call(2, "room.create", R"({"name":"Through the proxy"})");
  ASSERT_THAT(created, SizeIs(1));
  Json result = Json::parse(created[0])["result"];
  ASSERT_EQ(srv_.sim().rooms().size(), 1u);
  EXPECT_EQ(result["url"], srv_.url() + "/call/" + srv_.sim().rooms()[0].token);
  expectOnlyTunnelsToTheServer();
  EXPECT_FALSE(srv_.requests().empty());
  EXPECT_EQ(p.finish().status, 0);
}

// What the user reads when the proxy or the certificate stands in the way.
TEST_F(ProxyE2E, ProxyAndCertificateFailuresHaveTheirTexts) {
  fake::Server selfSigned(cloudTest(fake::Certificate::selfSigned));
  fake::Server expired(cloudTest(fake::Certificate::expired));
  fake::Server wrongName(cloudTest(fake::Certificate::wrongName));
  proxy_.mapHost("self-signed.test", selfSigned.port());
  proxy_.mapHost("expired.test", expired.port());
  proxy_.mapHost("wrong-name.test", wrongName.port());
  int gonePort = 0;
  {
    fake::RecordingProxy gone;
    gonePort = gone.port();
  }
  // Opens every tunnel, then sends what is not the server's TLS.
  fake::RawServer garbage("HTTP/1.1 200 Connection established\r\n\r\ngarbage that is no TLS\r\n", false);
  const auto at = [](const char* host, const fake::Server& s) {
    return "https://" + std::string(host) + ":" + std::to_string(s.port());
  };
  struct Row {
    std::string name;
    std::string proxy;  // https_proxy
    std::string server;
    int refusal;
    std::vector<std::string> challenges;
    std::string text;  // the message's start
    bool certificate;  // Wine's Schannel accepts any certificate
  };
  const std::vector<Row> rows = {
      {"tunnel refused", proxy_.url(), srv_.url(), 403, {}, kProxyFailedEn, false},
      {"sign-in with the logon wanted", proxy_.url(), srv_.url(), 0, {"Negotiate", "NTLM"}, kProxyAuthEn, false},
      {"Basic sign-in wanted", proxy_.url(), srv_.url(), 0, {"Basic realm=\"proxy\""}, kProxyAuthEn, false},
      {"proxy not listening", "http://127.0.0.1:" + std::to_string(gonePort), srv_.url(), 0, {}, kProxyFailedEn,
       false},
      {"proxy name unknown", "http://proxy.test:3128", srv_.url(), 0, {}, kProxyFailedEn, false},
      {"tunnel without the server", garbage.url(), srv_.url(), 0, {}, kProxyFailedEn, false},
      {"certificate of no authority", proxy_.url(), at("self-signed.test", selfSigned), 0, {}, kUntrustedEn, true},
      {"expired certificate", proxy_.url(), at("expired.test", expired), 0, {}, kUntrustedEn, true},
      {"certificate for another name", proxy_.url(), at("wrong-name.test", wrongName), 0, {}, kUntrustedEn, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.certificate && underWine()) {
      std::cout << "not shown under Wine: " << row.name << " (Wine's Schannel accepts it)\n";
      continue;
    }
    proxy_.refuse(row.refusal);
    proxy_.requireAuth(row.challenges);
    Plugin p(box_, proxyEnvironment(row.proxy));
    std::vector<std::string> lines = p.call(1, "login.password", loginParams(row.server));
    // A tunnel that carried something else is also named in the log; the
    // other failures are plain from their text.
    const bool logged = row.name == "tunnel without the server";
    ASSERT_THAT(lines, SizeIs(logged ? 2 : 1));
    if (logged) {
      EXPECT_THAT(lines[0], HasSubstr("the tunnel through the proxy did not carry the server's answer"));
    }
    EXPECT_THAT(errorMessage(lines.back()), StartsWith(row.text)) << lines.back();
    EXPECT_EQ(p.finish().status, 0);
  }
  EXPECT_FALSE(readFile(box_.credentialsPath()));
}

// The words of a text: its runs of ASCII letters and digits, in lower case.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (!word.empty()) {
      out.push_back(word);
      word.clear();
    }
  }
  return out;
}

// However the proxy variable is written (a port out of range, a misspelt
// scheme, a blank in the host, "#" and "@" in the password), nothing the
// plug-in writes names the proxy's user or password or a piece of either.
TEST_F(ProxyE2E, ProxyCredentialsStayOutOfTexts) {
  const struct {
    const char* name;
    std::string proxy;
  } rows[] = {
      {"port out of range", "http://puser:S3cret@proxy.test:99999"},
      {"scheme misspelt", "htp://puser:S3cret@proxy.test:3999"},
      {"blank in the host", "http://puser:S3cret@proxy .test:3999"},
      {"# and @ in the password", "http://puser:p@ss#w0rd@proxy.test:3999"},
      {"name unknown", "http://puser:S3cret@proxy.test:3128"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Plugin p(box_, proxyEnvironment(row.proxy));
    std::vector<std::string> lines = p.call(1, "login.password", loginParams(srv_.url()));
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(errorMessage(lines.back()), StartsWith(kProxyFailedEn)) << lines.back();
    const Exit e = p.finish();
    EXPECT_EQ(e.status, 0);
    lines.push_back(e.err);
    for (const std::string& line : lines) {
      for (const char* secret : {"puser", "S3cret", "w0rd"}) EXPECT_THAT(line, Not(HasSubstr(secret)));
      for (const std::string& word : words(line)) {
        EXPECT_NE(word, "p") << line;
        EXPECT_NE(word, "ss") << line;
      }
    }
  }
}

// A server elsewhere sends the plug-in neither to this computer nor, with
// the app password, to another server: the request ends at the redirect,
// nothing reaches the target, and the user reads the server's error.
TEST_F(ProxyE2E, RedirectsOffTheServerAreRefused) {
  fake::Server evil(cloudTest(fake::Certificate::trusted, "evil.test"));
  evil.sim().addUser("alice", "alice-login-password", "Alice Example");
  evil.sim().addAppPassword("alice", kAppPassword);
  proxy_.mapHost("evil.test", evil.port());
  fake::Options here;
  here.tls = true;
  fake::Server internal(here);
  internal.route("*", "/internal-admin", fake::Reply::ocs(200));
  const std::string elsewhere = "https://evil.test:" + std::to_string(evil.port()) + "/ocs/v2.php/cloud/user";
  const std::string thisComputer = internal.url() + "/internal-admin";
  const struct {
    const char* name;
    std::string method;  // of the request that is redirected
    std::string path;
    int status;
    std::string target;
  } rows[] = {
      {"account check to another server", "GET", "/ocs/v2.php/cloud/user", 302, elsewhere},
      {"account check to this computer", "GET", "/ocs/v2.php/cloud/user", 302, thisComputer},
      {"browser login to this computer", "POST", "/index.php/login/v2", 307, thisComputer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reply away;
    away.status = row.status;
    away.contentType.clear();
    away.headers["Location"] = row.target;
    srv_.route(row.method, row.path, away);
    Plugin p(box_, proxyEnvironment(proxy_.url()));
    const std::vector<std::string> lines =
        row.method == "POST" ? p.call(1, "login.start", Json({{"server", srv_.url()}}).dump())
                             : p.call(1, "login.password", loginParams(srv_.url()));
    // A log line names the refusal, then the answer says it.
    ASSERT_THAT(lines, SizeIs(2));
    EXPECT_THAT(lines[0], StartsWith(R"({"jsonrpc":"2.0","method":"log","params":{"level":"error","message":"login)"));
    EXPECT_THAT(lines[0], HasSubstr("refused"));
    const std::string message = errorMessage(lines.back());
    EXPECT_THAT(message, StartsWith(kServerErrorEn)) << lines.back();
    EXPECT_THAT(message, HasSubstr("\"" + row.target + "\" refused")) << lines.back();
    EXPECT_EQ(p.finish().status, 0);
  }
  EXPECT_TRUE(evil.requests().empty());
  EXPECT_TRUE(internal.requests().empty());
  for (const fake::ProxyRequest& r : proxy_.requests()) EXPECT_EQ(r.host, "cloud.test") << r.target;
  EXPECT_FALSE(readFile(box_.credentialsPath()));
}

// A browser login stops at a proxy failure instead of polling on: trying
// again would only fail the same way.
TEST_F(ProxyE2E, BrowserLoginEndsWhenTheProxyRefuses) {
  Plugin p(box_, proxyEnvironment(proxy_.url()));
  ASSERT_THAT(p.call(1, "configure", R"({"language":"de"})"), ElementsAre(answer(1, "true")));
  std::vector<std::string> start = p.call(2, "login.start", Json({{"server", srv_.url()}}).dump());
  ASSERT_THAT(start, SizeIs(2));
  expectOnlyTunnelsToTheServer();
  proxy_.clearRequests();
  proxy_.refuse(403);
  proxy_.dropConnections();  // the next poll needs a new tunnel

  std::optional<std::string> log = p.readLine();
  ASSERT_TRUE(log);
  EXPECT_THAT(*log, StartsWith(R"({"jsonrpc":"2.0","method":"log","params":{"level":"error","message":"login flow: )"));
  std::optional<std::string> event = p.readLine();
  ASSERT_TRUE(event);
  Json status = Json::parse(*event, nullptr, false)["params"]["data"];
  EXPECT_EQ(status["connected"], false);
  EXPECT_FALSE(status.contains("loginUrl")) << "the login is over";
  EXPECT_THAT(status.value("error", ""), StartsWith(kProxyFailedDe));
  EXPECT_THAT(p.call(3, "status"), ElementsAre(answer(3, status.dump())));
  ASSERT_THAT(proxy_.requests(), SizeIs(1));
  EXPECT_EQ(proxy_.requests()[0].answer, 403);
  EXPECT_EQ(p.finish().status, 0);
}

}  // namespace
}  // namespace e2e
