// The client with a proxy choice of its own, through the recording proxy:
// which proxy each request and each redirect to another server takes, and
// how a proxy of the system settings is signed in to. Test names such as
// "cloud.test" are only ever given to the recording proxy, which maps them
// to the fake servers on loopback; no name is looked up.

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"
#include "net/proxy.h"
#include "store/credentials.h"
#include "testing/fake_nextcloud.h"
#include "testing/recording_proxy.h"
#include "testing/scoped_env.h"
#include "testing/socket_util.h"

namespace nextcloud {
namespace {

using namespace std::chrono_literals;
using Kind = net::ProxyChoice::Kind;

// Gives the choice set per host and records what it was asked.
class FakeResolver : public net::ProxyResolver {
 public:
  net::ProxyChoice choose(const base::Context&, const net::ProxyTarget& target) override {
    std::lock_guard l(mu_);
    asked_.push_back(target.Scheme + "://" + target.Host + ":" + target.Port);
    auto it = choices_.find(target.Host);
    return it != choices_.end() ? it->second : net::ProxyChoice{Kind::direct, ""};
  }
  void set(const std::string& host, net::ProxyChoice choice) {
    std::lock_guard l(mu_);
    choices_[host] = std::move(choice);
  }
  std::vector<std::string> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  void clear() {
    std::lock_guard l(mu_);
    asked_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, net::ProxyChoice> choices_;
  std::vector<std::string> asked_;
};

using testing_env::ScopedEnv;

fake::Reply redirect(int status, const std::string& location) {
  fake::Reply r;
  r.status = status;
  r.contentType.clear();
  r.headers["Location"] = location;
  return r;
}

const NetworkError* networkError(const base::Error& err) { return base::findError<NetworkError>(err); }

fake::Options named(std::string host) {
  fake::Options o;
  o.host = std::move(host);
  return o;
}

ClientOptions withResolver(std::shared_ptr<net::ProxyResolver> resolver) {
  ClientOptions o;
  o.UserAgent = "test";
  o.Proxies = std::move(resolver);
  return o;
}

net::ProxyChoice through(const fake::RecordingProxy& proxy) { return net::ProxyChoice{Kind::proxy, proxy.url()}; }

store::Credentials credentials(const std::string& server) {
  store::Credentials c;
  c.Server = server;
  c.LoginName = "alice";
  c.AppPassword = "app-password";
  return c;
}

// Two servers with test names, each behind a proxy of its own. The names
// are below "localhost", names of this computer: a redirect between them
// over plain http (all the fake servers speak on Windows) is allowed only
// there. The resolver is still asked for them, as for any name but the
// loopback ones.
struct TwoServers {
  fake::Server cloud{named("cloud.localhost")};
  fake::Server files{named("files.localhost")};
  fake::RecordingProxy cloudProxy;
  fake::RecordingProxy filesProxy;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  Client client{withResolver(resolver)};

  TwoServers() {
    cloudProxy.mapHost("cloud.localhost", cloud.port());
    filesProxy.mapHost("files.localhost", files.port());
    resolver->set("cloud.localhost", through(cloudProxy));
    resolver->set("files.localhost", through(filesProxy));
    for (fake::Server* s : {&cloud, &files}) s->route("*", "/landing", fake::Reply::ocs(200));
  }
  void clear() {
    for (fake::Server* s : {&cloud, &files}) s->clearRequests();
    for (fake::RecordingProxy* p : {&cloudProxy, &filesProxy}) p->clearRequests();
    resolver->clear();
  }
};

TEST(ProxyClientTest, EachServerTakesItsChoice) {
  TwoServers t;
  fake::Server local;
  local.route("*", "/landing", fake::Reply::ocs(200));
  for (const std::string& url : {t.cloud.url(), t.files.url(), local.url()}) {
    base::Result<Response> resp =
        t.client.exchange(base::Context::background(), "GET", url + "/landing", nullptr, std::nullopt, "");
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->Status, 200);
  }
  // A server on this machine is never asked about: no proxy stands in for it.
  EXPECT_EQ(t.resolver->asked(),
            (std::vector<std::string>{"http://cloud.localhost:" + std::to_string(t.cloud.port()),
                                      "http://files.localhost:" + std::to_string(t.files.port())}));
  ASSERT_EQ(t.cloudProxy.requests().size(), 1u);
  EXPECT_EQ(t.cloudProxy.requests()[0].target, t.cloud.url() + "/landing");
  ASSERT_EQ(t.filesProxy.requests().size(), 1u);
  EXPECT_EQ(t.filesProxy.requests()[0].host, "files.localhost");
  EXPECT_EQ(local.requests().size(), 1u);
}

// A redirect to another server goes on with that server's own proxy
// choice, as the method would go on without a proxy.
TEST(ProxyClientTest, RedirectToAnotherServerTakesThatServersChoice) {
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
  };
  const Case cases[] = {
      {"GET", 302, "GET"},   {"GET", 308, "GET"},       {"POST", 301, "GET"},   {"POST", 302, "GET"},
      {"POST", 303, "GET"},  {"POST", 307, "POST"},     {"DELETE", 302, "DELETE"}, {"PUT", 303, "PUT"},
  };
  TwoServers t;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    t.cloud.route("*", "/go", redirect(c.status, t.files.url() + "/landing"));
    t.clear();
    base::Result<Response> resp =
        t.client.exchange(base::Context::background(), c.method, t.cloud.url() + "/go", nullptr, std::nullopt, "");
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    ASSERT_EQ(t.cloudProxy.requests().size(), 1u);
    ASSERT_EQ(t.filesProxy.requests().size(), 1u);
    EXPECT_EQ(t.filesProxy.requests()[0].method, c.wantMethod);
    ASSERT_EQ(t.files.requests().size(), 1u);
    EXPECT_EQ(t.files.requests()[0].method, c.wantMethod);
    EXPECT_EQ(t.resolver->asked().size(), 2u);
  }

  // Back at the first server, through its own proxy again.
  t.files.route("*", "/go", redirect(302, t.cloud.url() + "/landing"));
  t.cloud.route("*", "/go", redirect(302, t.files.url() + "/go"));
  t.clear();
  ASSERT_TRUE(
      t.client.exchange(base::Context::background(), "GET", t.cloud.url() + "/go", nullptr, std::nullopt, "").ok());
  ASSERT_EQ(t.cloud.requests().size(), 2u);
  EXPECT_EQ(t.cloud.requests()[1].path, "/landing");
  EXPECT_EQ(t.cloudProxy.requests().size(), 2u);
  EXPECT_EQ(t.filesProxy.requests().size(), 1u);
}

// The app password goes to its own server only: a signed-in request that
// is sent elsewhere ends before that server's proxy is even asked.
TEST(ProxyClientTest, SignedInRequestsAreNotSentElsewhere) {
  TwoServers t;
  t.cloud.route("*", "/go", redirect(302, t.files.url() + "/landing"));
  base::Error err =
      t.client.ocs(base::Context::background(), credentials(t.cloud.url()), "GET", "/go", std::nullopt, nullptr);
  ASSERT_NE(base::findError<RefusedAddressError>(err), nullptr) << err.text();
  EXPECT_EQ(base::findError<RefusedAddressError>(err)->Address, t.files.url() + "/landing");
  EXPECT_EQ(networkError(err), nullptr);
  EXPECT_TRUE(t.files.requests().empty());
  EXPECT_TRUE(t.filesProxy.requests().empty());
}

TEST(ProxyClientTest, RedirectsAcrossServersCountTowardsTheLimit) {
  TwoServers t;
  t.cloud.route("*", "/loop", redirect(302, t.files.url() + "/loop"));
  t.files.route("*", "/loop", redirect(302, t.cloud.url() + "/loop"));
  base::Error err =
      t.client.exchange(base::Context::background(), "GET", t.cloud.url() + "/loop", nullptr, std::nullopt, "")
          .error();
  ASSERT_NE(networkError(err), nullptr) << err.text();
  EXPECT_EQ(t.cloud.requests().size() + t.files.requests().size(), 11u);  // the request and ten redirects
}

// The time limit is the whole exchange's, whichever servers and proxies its
// redirects pass: here each leg alone would be in time, both together are
// not.
TEST(ProxyClientTest, OneTimeLimitForAllLegs) {
  TwoServers t;
  fake::Reply slowRedirect = redirect(302, t.files.url() + "/slow");
  slowRedirect.delay = 400ms;
  fake::Reply slowAnswer = fake::Reply::ocs(200);
  slowAnswer.delay = 400ms;
  t.cloud.route("*", "/go", slowRedirect);
  t.files.route("*", "/slow", slowAnswer);
  ClientOptions o = withResolver(t.resolver);
  o.Timeout = 600ms;
  const Client client(o);
  base::Error err =
      client.exchange(base::Context::background(), "GET", t.cloud.url() + "/go", nullptr, std::nullopt, "").error();
  const NetworkError* net = networkError(err);
  ASSERT_NE(net, nullptr) << err.text();
  EXPECT_TRUE(net->Timeout) << err.text();
}

// A body never follows a redirect to another server, whatever the proxy.
TEST(ProxyClientTest, BodiesStayWithTheirServer) {
  TwoServers t;
  t.cloud.route("*", "/go", redirect(307, t.files.url() + "/landing"));
  base::Result<Response> resp = t.client.exchange(base::Context::background(), "PUT", t.cloud.url() + "/go", nullptr,
                                                  std::string(R"({"password":"secret"})"), "application/json");
  ASSERT_FALSE(resp.ok());
  ASSERT_NE(base::findError<RefusedAddressError>(resp.error()), nullptr) << resp.error().text();
  EXPECT_EQ(networkError(resp.error()), nullptr);
  EXPECT_TRUE(t.files.requests().empty());
  EXPECT_TRUE(t.filesProxy.requests().empty());
}

// A proxy that opens the tunnel and then sends something other than the
// server's TLS, or nothing, is named as the cause: the server was never
// reached.
TEST(ProxyClientTest, TunnelWithoutTheServerIsTheProxys) {
  const std::string opened = "HTTP/1.1 200 Connection established\r\n\r\n";
  const struct {
    const char* name;
    std::string answer;
    bool keepOpen;
  } cases[] = {
      {"text, then closed", opened + "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false},
      // A record head of no TLS record type, announcing no content: no TLS
      // stack waits for more.
      {"bytes, held open", opened + std::string("\x01\x01\x00\x00\x00", 5) + "no TLS", true},
      {"closed at once", opened, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::RawServer proxy(c.answer, c.keepOpen);
    auto resolver = std::make_shared<FakeResolver>();
    resolver->set("cloud.test", net::ProxyChoice{Kind::proxy, proxy.url()});
    ClientOptions o = withResolver(resolver);
    o.Timeout = 10s;
    const Client client(o);
    base::Error err = client.exchange(base::Context::background(), "GET", "https://cloud.test/status.php", nullptr,
                                      std::nullopt, "")
                          .error();
    const NetworkError* net = networkError(err);
    ASSERT_NE(net, nullptr) << err.text();
    EXPECT_FALSE(net->Timeout) << err.text();
    EXPECT_TRUE(base::isError(err, errProxyFailed)) << err.text();
    EXPECT_NE(err.text().find("the tunnel through the proxy did not carry the server's answer"), std::string::npos)
        << err.text();
    ASSERT_EQ(proxy.heads().size(), 1u);
    EXPECT_EQ(proxy.heads()[0].rfind("CONNECT cloud.test:443 ", 0), 0u) << proxy.heads()[0];
  }
}

// "No proxy" holds against the environment's proxy too, and the
// environment's choice is libcurl's own. 127.0.0.2 is this machine, but no
// name the loopback rule knows; nothing listens there.
TEST(ProxyClientTest, DirectMeansNoProxyWhateverTheEnvironment) {
  fake::RecordingProxy proxy;
  const ScopedEnv env("http_proxy", proxy.url());
  auto resolver = std::make_shared<FakeResolver>();
  const Client client(withResolver(resolver));
  const std::string url = "http://127.0.0.2:9/landing";

  base::Error err = client.exchange(base::Context::background(), "GET", url, nullptr, std::nullopt, "").error();
  ASSERT_NE(networkError(err), nullptr) << err.text();
  EXPECT_FALSE(base::isError(err, errProxyFailed)) << "the server was not reached, not a proxy";
  EXPECT_TRUE(proxy.requests().empty());

  resolver->set("127.0.0.2", net::ProxyChoice{});
  (void)client.exchange(base::Context::background(), "GET", url, nullptr, std::nullopt, "");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// A chosen proxy that cannot be reached is named as the cause.
TEST(ProxyClientTest, UnreachableProxyIsTheCause) {
  std::string gone;
  {
    fake::RecordingProxy proxy;
    gone = proxy.url();
  }
  auto resolver = std::make_shared<FakeResolver>();
  resolver->set("cloud.test", net::ProxyChoice{Kind::proxy, gone});
  const Client client(withResolver(resolver));
  base::Error err =
      client.exchange(base::Context::background(), "GET", "http://cloud.test/status.php", nullptr, std::nullopt, "")
          .error();
  ASSERT_NE(networkError(err), nullptr) << err.text();
  EXPECT_TRUE(base::isError(err, errProxyFailed)) << err.text();
}

// A proxy of the system settings is signed in to as the logged-on user:
// Negotiate or NTLM, never Basic. A user and password in the environment's
// proxy address are used as before.
TEST(ProxyClientTest, SignInToTheProxy) {
  fake::Server cloud(named("cloud.test"));
  cloud.route("*", "/landing", fake::Reply::ocs(200));
  fake::RecordingProxy proxy;
  proxy.mapHost("cloud.test", cloud.port());
  auto resolver = std::make_shared<FakeResolver>();
  resolver->set("cloud.test", through(proxy));
  const Client client(withResolver(resolver));
  const auto get = [&] {
    return client.exchange(base::Context::background(), "GET", cloud.url() + "/landing", nullptr, std::nullopt, "");
  };

  proxy.requireAuth({"Basic realm=\"proxy\""});
  proxy.acceptBasic("alice", "secret");
  base::Result<Response> resp = get();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Status, 407);
  for (const fake::ProxyRequest& r : proxy.requests()) EXPECT_FALSE(r.hasProxyAuth) << r.proxyAuthScheme;

  // The NTLM offer itself needs no password; the proxy here never takes it.
  // (Under Wine, SSPI makes it through Samba's ntlm_auth, which
  // scripts/windows-deps.sh installs; the answer to a real challenge would
  // need winbind's cached logon, which a test machine does not have.)
  proxy.requireAuth({"NTLM"});
  proxy.clearRequests();
  resp = get();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Status, 407);
  std::set<std::string> schemes;
  for (const fake::ProxyRequest& r : proxy.requests()) schemes.insert(r.proxyAuthScheme);
  EXPECT_EQ(schemes, (std::set<std::string>{"", "NTLM"}));

  proxy.requireAuth({"Basic realm=\"proxy\""});
  proxy.clearRequests();
  resolver->set("cloud.test", net::ProxyChoice{});
  const ScopedEnv env("http_proxy", "http://alice:secret@127.0.0.1:" + std::to_string(proxy.port()));
  resp = get();
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Status, 200);
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().back().basicUser, "alice");
  EXPECT_EQ(cloud.requests().size(), 1u);
}

}  // namespace
}  // namespace nextcloud
