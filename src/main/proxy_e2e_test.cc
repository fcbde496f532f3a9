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

namespace e2e {
namespace {

using ::testing::ElementsAre;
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

fake::Options cloudTest(fake::Certificate certificate = fake::Certificate::trusted) {
  fake::Options o;
  o.tls = true;
  o.host = "cloud.test";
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
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(errorMessage(lines[0]), StartsWith(row.text)) << lines[0];
    EXPECT_EQ(p.finish().status, 0);
  }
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
