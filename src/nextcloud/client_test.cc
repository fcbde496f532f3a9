// The request layer against the fake Nextcloud server on loopback, and against
// a raw socket server where the exact bytes on the wire matter.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "nextcloud/client.h"
#include "nextcloud/errors.h"
#include "store/credentials.h"
#include "testing/fake_nextcloud.h"
#include "testing/recording_proxy.h"
#include "testing/scoped_env.h"
#include "testing/socket_util.h"

namespace nextcloud {
namespace {

using namespace std::chrono_literals;
using testing_env::ScopedEnv;

constexpr char kUserAgent[] = "Halvern Nextcloud Talk/1.2.0";
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
// "Returns promptly" in the cancellation tests: far below the server's delay
// and below the longest single wait of the transfer loop.
constexpr auto kPrompt = 1s;

ClientOptions options(std::chrono::milliseconds timeout = 30s, std::string caFile = "") {
  ClientOptions o;
  o.UserAgent = kUserAgent;
  o.Timeout = timeout;
  o.ExtraCAFile = std::move(caFile);
  return o;
}

store::Credentials credentials(const std::string& server) {
  store::Credentials c;
  c.Server = server;
  c.LoginName = " alice ";  // sent as given, blanks included
  c.AppPassword = "pass: word";
  return c;
}

fake::Reply reply(int status, std::string body, std::string contentType = "application/json") {
  fake::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

fake::Reply redirect(int status, const std::string& location) {
  fake::Reply r = reply(status, "");
  r.contentType.clear();
  r.headers["Location"] = location;
  return r;
}

fake::Options tls() {
  fake::Options o;
  o.tls = true;
  return o;
}

std::string ocsBody(const std::string& meta, const std::string& data) {
  return R"({"ocs":{"meta":)" + meta + R"(,"data":)" + data + "}}";
}

template <class F>
std::chrono::steady_clock::duration timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::steady_clock::now() - start;
}

using fake::RawServer;

// Counts the header lines named name (any case) in a request head.
int countHeader(const std::string& head, const std::string& name) {
  int count = 0;
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && base::equalFoldASCII(line.substr(0, colon), name)) ++count;
    pos = next;
  }
  return count;
}

const NetworkError* networkError(const base::Error& err) { return base::findError<NetworkError>(err); }

// ---- exchange: what goes over the wire ---------------------------------------

TEST(ExchangeTest, FixedHeadersGoOutExactlyOnce) {
  const Client client(options());
  struct Case {
    std::string name;
    std::string method;
    bool withCreds;
    std::optional<std::string> body;
    std::string contentType;
  };
  const Case cases[] = {
      {"GET with credentials", "GET", true, std::nullopt, ""},
      {"POST form without credentials", "POST", false, "token=a+b", "application/x-www-form-urlencoded"},
      {"POST without body or type", "POST", false, std::nullopt, ""},
      {"PUT JSON", "PUT", true, R"({"a":1})", "application/json"},
      {"DELETE", "DELETE", true, std::nullopt, ""},
      {"PUT of 2 MiB", "PUT", true, std::string(2 * 1024 * 1024, 'b'), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false);
    const store::Credentials creds = credentials(server.url());
    base::Result<Response> resp = client.exchange(base::Context::background(), c.method, server.url() + "/x?y=1",
                                                  c.withCreds ? &creds : nullptr, c.body, c.contentType);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "ok");

    const std::vector<std::string> heads = server.heads();
    ASSERT_EQ(heads.size(), 1u);
    const std::string& head = heads[0];
    EXPECT_EQ(head.rfind(c.method + " /x?y=1 HTTP/1.1\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Halvern Nextcloud Talk/1.2.0\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nOCS-APIRequest: true\r\n"), std::string::npos) << head;
    EXPECT_EQ(countHeader(head, "User-Agent"), 1);
    EXPECT_EQ(countHeader(head, "Accept"), 1);
    EXPECT_EQ(countHeader(head, "OCS-APIRequest"), 1);
    EXPECT_EQ(countHeader(head, "Authorization"), c.withCreds ? 1 : 0);
    EXPECT_EQ(countHeader(head, "Content-Type"), c.contentType.empty() ? 0 : 1);
    if (!c.contentType.empty()) {
      EXPECT_NE(head.find("\r\nContent-Type: " + c.contentType + "\r\n"), std::string::npos) << head;
    }
    EXPECT_EQ(countHeader(head, "Expect"), 0);
    EXPECT_EQ(countHeader(head, "Cookie"), 0);
  }
}

TEST(ExchangeTest, BasicAuthAndBodyAsGiven) {
  fake::Server server;
  server.route("*", "/echo", reply(200, "{}"));
  const Client client(options());
  const store::Credentials creds = credentials(server.url());

  ASSERT_TRUE(client.exchange(base::Context::background(), "POST", server.url() + "/echo", &creds,
                              std::string("token=a%2Bb+c", 13), "application/x-www-form-urlencoded")
                  .ok());
  ASSERT_TRUE(client.exchange(base::Context::background(), "GET", server.url() + "/echo", nullptr, std::nullopt, "")
                  .ok());

  const std::vector<fake::Request> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_TRUE(got[0].hasAuth);
  EXPECT_EQ(got[0].authUser, " alice ");
  EXPECT_EQ(got[0].authPassword, "pass: word");
  EXPECT_EQ(got[0].body, "token=a%2Bb+c");
  EXPECT_EQ(got[0].header("user-agent"), kUserAgent);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_FALSE(got[1].hasAuth);
  EXPECT_EQ(got[1].header("authorization"), "");
  EXPECT_EQ(got[1].header("content-type"), "");
  EXPECT_EQ(got[1].body, "");
}

TEST(ExchangeTest, RequestThatCannotBeBuiltSendsNothing) {
  fake::Server server;
  const Client client(options());
  struct Case {
    std::string method;
    std::string url;
    std::string wantText;
  };
  const Case cases[] = {
      {"GE T", server.url() + "/x", "invalid method \"GE T\""},
      {"", server.url() + "/x", "invalid method \"\""},
      {"GET", "ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\""},
      {"GET", "http://127.0.0.1:99999/x", ""},
      {"GET", "/no/scheme", ""},
      // curl would stop reading at the NUL and ask the server for "/x".
      {"GET", server.url() + "/x" + std::string(1, '\0') + "/y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    base::Result<Response> resp =
        client.exchange(base::Context::background(), c.method, c.url, nullptr, std::nullopt, "");
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(networkError(resp.error()), nullptr) << resp.error().text();
    if (!c.wantText.empty()) {
      EXPECT_EQ(resp.error().text(), c.wantText);
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(ExchangeTest, BodyIsCutAtFourMiB) {
  fake::Server server;
  server.route("GET", "/big", reply(200, std::string(kBodyLimit + 100000, 'x'), "text/plain"));
  server.route("GET", "/exact", reply(200, std::string(kBodyLimit, 'y'), "text/plain"));
  const Client client(options());

  base::Result<Response> big =
      client.exchange(base::Context::background(), "GET", server.url() + "/big", nullptr, std::nullopt, "");
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->Status, 200);
  EXPECT_EQ(big->Body.size(), kBodyLimit);

  base::Result<Response> exact =
      client.exchange(base::Context::background(), "GET", server.url() + "/exact", nullptr, std::nullopt, "");
  ASSERT_TRUE(exact.ok()) << exact.error().text();
  EXPECT_EQ(exact->Body, std::string(kBodyLimit, 'y'));
}

TEST(ExchangeTest, StatusIsNotJudged) {
  fake::Server server;
  server.route("GET", "/gone", reply(410, "gone", "text/plain"));
  const Client client(options());
  base::Result<Response> resp =
      client.exchange(base::Context::background(), "GET", server.url() + "/gone", nullptr, std::nullopt, "");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Status, 410);
  EXPECT_EQ(resp->Body, "gone");
}

// ---- exchange: failures --------------------------------------------------------

TEST(ExchangeTest, ConnectionRefusedIsNetworkError) {
  std::string url;
  {
    fake::Server gone;
    url = gone.url() + "/x";
  }
  const Client client(options());
  base::Result<Response> resp = client.exchange(base::Context::background(), "POST", url, nullptr, std::nullopt, "");
  ASSERT_FALSE(resp.ok());
  const NetworkError* net = networkError(resp.error());
  ASSERT_NE(net, nullptr) << resp.error().text();
  EXPECT_FALSE(net->Timeout);
  EXPECT_EQ(resp.error().text().rfind("POST " + base::quote(url) + ": Couldn't connect to server", 0), 0u)
      << resp.error().text();
  EXPECT_FALSE(isError(resp.error(), base::errCanceled));
  EXPECT_FALSE(isError(resp.error(), base::errDeadlineExceeded));
}

TEST(ExchangeTest, ServerThatNeverAnswersHitsTheClientLimit) {
  fake::Server server;
  fake::Reply hang;
  hang.hang = true;
  server.route("GET", "/hang", hang);
  const Client client(options(300ms));

  base::Error err;
  const auto elapsed = timed([&] {
    err = client.exchange(base::Context::background(), "GET", server.url() + "/hang", nullptr, std::nullopt, "")
              .error();
  });
  const NetworkError* net = networkError(err);
  ASSERT_NE(net, nullptr) << err.text();
  EXPECT_TRUE(net->Timeout);
  EXPECT_EQ(err.text().rfind("GET", 0), 0u) << err.text();  // no answer, so no "read response"
  EXPECT_LT(elapsed, 10s);
}

TEST(ExchangeTest, ContextCancelledMidTransferReturnsAtOnce) {
  fake::Server server;
  fake::Reply slow = fake::Reply::ocs(200);
  slow.delay = 10s;
  server.route("GET", "/slow", slow);
  const Client client(options());

  // The cancel comes while the request waits for its answer, once curl's own
  // early timers (connection set-up) have run out: only the context can end
  // the wait then.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    EXPECT_TRUE(server.waitForRequests(1, 5s));
    std::this_thread::sleep_for(300ms);
    cancelledAt = std::chrono::steady_clock::now();
    cancel();
  });
  const base::Error err = client.exchange(ctx, "GET", server.url() + "/slow", nullptr, std::nullopt, "").error();
  const auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();

  EXPECT_LT(returnedAt - cancelledAt, kPrompt);
  const NetworkError* net = networkError(err);
  ASSERT_NE(net, nullptr) << err.text();
  EXPECT_FALSE(net->Timeout);
  EXPECT_TRUE(isError(err, base::errCanceled));
  EXPECT_EQ(err.text(), "GET " + base::quote(server.url() + "/slow") + ": context canceled");
}

TEST(ExchangeTest, ContextDeadlineEndsTransferWithTimeLimitError) {
  fake::Server server;
  fake::Reply slow = fake::Reply::ocs(200);
  slow.delay = 10s;
  server.route("GET", "/slow", slow);
  const Client client(options());

  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 100ms);
  base::Defer release(cancel);
  base::Error err;
  const auto elapsed = timed([&, &ctx = ctx] {
    err = client.exchange(ctx, "GET", server.url() + "/slow", nullptr, std::nullopt, "").error();
  });
  EXPECT_LT(elapsed, kPrompt);
  EXPECT_TRUE(isError(err, base::errDeadlineExceeded)) << err.text();
  const NetworkError* net = networkError(err);
  ASSERT_NE(net, nullptr) << err.text();
  EXPECT_TRUE(net->Timeout);
}

TEST(ExchangeTest, EndedContextSendsNothing) {
  fake::Server server;
  const Client client(options());
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  base::Error err = client.exchange(ctx, "GET", server.url() + "/x", nullptr, std::nullopt, "").error();
  EXPECT_TRUE(isError(err, base::errCanceled)) << err.text();
  ASSERT_NE(networkError(err), nullptr);
  EXPECT_TRUE(server.requests().empty());
}

// Once the answer's head has arrived, a failure belongs to reading the body.
TEST(ExchangeTest, FailureWhileReadingBodyIsReadResponse) {
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789";
  {
    SCOPED_TRACE("connection closed early");
    RawServer server(partial, false);
    const Client client(options());
    base::Error err =
        client.exchange(base::Context::background(), "GET", server.url() + "/x", nullptr, std::nullopt, "").error();
    EXPECT_EQ(err.text().rfind("read response: GET ", 0), 0u) << err.text();
    const NetworkError* net = networkError(err);
    ASSERT_NE(net, nullptr);
    EXPECT_FALSE(net->Timeout);
  }
  {
    SCOPED_TRACE("client limit during the body");
    RawServer server(partial, true);
    const Client client(options(300ms));
    base::Error err =
        client.exchange(base::Context::background(), "GET", server.url() + "/x", nullptr, std::nullopt, "").error();
    EXPECT_EQ(err.text().rfind("read response: ", 0), 0u) << err.text();
    const NetworkError* net = networkError(err);
    ASSERT_NE(net, nullptr);
    EXPECT_TRUE(net->Timeout);
  }
  {
    SCOPED_TRACE("context deadline during the body");
    RawServer server(partial, true);
    const Client client(options());
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 200ms);
    base::Defer release(cancel);
    base::Error err;
    const auto elapsed = timed(
        [&, &ctx = ctx] { err = client.exchange(ctx, "GET", server.url() + "/x", nullptr, std::nullopt, "").error(); });
    EXPECT_LT(elapsed, kPrompt);
    EXPECT_EQ(err.text().rfind("read response: ", 0), 0u) << err.text();
    EXPECT_TRUE(isError(err, base::errDeadlineExceeded));
    ASSERT_NE(networkError(err), nullptr);
    EXPECT_TRUE(networkError(err)->Timeout);
  }
}

// ---- ocs -------------------------------------------------------------------------

struct UserData {
  std::string ID = "unchanged";
};

base::Error readUser(const base::json::Value& v, UserData& u) {
  return base::json::readObject(v, "user", {base::json::field("id", u.ID)});
}

TEST(OCSTest, Answers) {
  const std::string ok = R"({"status":"ok","statuscode":200,"message":"OK"})";
  const std::string failed = R"({"status":"failure","statuscode":404,"message":"Room not found"})";
  const std::string long301 = std::string(300, 'a') + "\xc3\xa9";  // 301 code points
  const std::string long300 = std::string(299, 'a') + "\xc3\xa9";  // 300 code points
  std::string escapedControls;
  for (int i = 0; i < 150; ++i) escapedControls += "\\u0001";
  struct Case {
    std::string name;
    fake::Reply answer;
    bool withTarget;
    std::optional<std::int64_t> wantStatus;  // a ServerError with this status
    std::string wantMessage;
    std::string wantText;  // the whole error text; empty: success
    std::string wantID = "unchanged";
    std::string wantReason = "";  // "error" of "data", as sent
  };
  const Case cases[] = {
      {"401 even with a message", reply(401, ocsBody(failed, R"({"message":"go away"})")), true, std::nullopt, "",
       "unauthorized"},
      {"404 meta message", reply(404, ocsBody(failed, "[]")), true, 404, "Room not found", "HTTP 404: Room not found"},
      {"500 HTML", reply(500, "<html><body>oops</body></html>", "text/html"), true, 500, "", "HTTP 500"},
      {"blank data message, data error first",
       reply(400, ocsBody(failed, R"({"message":" \t ","error":"  bad password  "})")), false, 400, "bad password",
       "HTTP 400: bad password", "unchanged", "  bad password  "},
      {"data message first", reply(403, ocsBody(failed, R"({"error":"e","message":"m"})")), false, 403, "m",
       "HTTP 403: m", "unchanged", "e"},
      {"data message of the wrong type", reply(400, ocsBody(failed, R"({"message":5,"error":"e"})")), false, 400, "e",
       "HTTP 400: e", "unchanged", "e"},
      {"301 code points cut", reply(400, ocsBody(failed, R"({"message":")" + long301 + "\"}")), false, 400,
       std::string(300, 'a'), "HTTP 400: " + std::string(300, 'a')},
      {"300 code points whole", reply(400, ocsBody(failed, R"({"message":")" + long300 + "\"}")), false, 400, long300,
       "HTTP 400: " + long300},
      // What a person reads holds no line breaks, escapes or reordering.
      {"controls in the message",
       reply(400, ocsBody(failed, R"({"message":"Line one\nline two\u0000\u001b[31m red\u202e gnp.exe\u2066x\r\n"})")),
       false, 400, "Line one line two  [31m red gnp.exex", "HTTP 400: Line one line two  [31m red gnp.exex"},
      {"cut after the controls are out",
       reply(400, ocsBody(failed, R"({"message":"x)" + escapedControls + long301 + "\"}")), false, 400,
       "x" + std::string(150, ' ') + std::string(149, 'a'), "HTTP 400: x" + std::string(150, ' ') + std::string(149, 'a')},
      {"no message anywhere", reply(400, ocsBody(R"({"status":"failure"})", "{}")), false, 400, "", "HTTP 400"},
      {"200 empty body", reply(200, ""), false, 200, "unexpected response (no OCS JSON)",
       "HTTP 200: unexpected response (no OCS JSON)"},
      {"204", reply(204, "", ""), false, 204, "unexpected response (no OCS JSON)",
       "HTTP 204: unexpected response (no OCS JSON)"},
      {"200 HTML", reply(200, "<html></html>", "text/html"), false, 200, "unexpected response (no OCS JSON)",
       "HTTP 200: unexpected response (no OCS JSON)"},
      {"200 array", reply(200, "[]"), false, 200, "unexpected response (no OCS JSON)",
       "HTTP 200: unexpected response (no OCS JSON)"},
      {"200 meta not an object", reply(200, ocsBody("[]", "{}")), false, 200, "unexpected response (no OCS JSON)",
       "HTTP 200: unexpected response (no OCS JSON)"},
      {"200 statuscode not an integer", reply(200, ocsBody(R"({"statuscode":"100"})", "{}")), false, 200,
       "unexpected response (no OCS JSON)", "HTTP 200: unexpected response (no OCS JSON)"},
      {"200 failure in meta still succeeds", reply(200, ocsBody(R"({"status":"failure","statuscode":997})", "{}")),
       false, std::nullopt, "", ""},
      {"200 without ocs, no target", reply(200, "{}"), false, std::nullopt, "", ""},
      {"200 data read", reply(200, ocsBody(ok, R"({"ID":"bob","other":1})")), true, std::nullopt, "", "", "bob"},
      {"200 null data leaves the target", reply(200, ocsBody(ok, "null")), true, std::nullopt, "", "", "unchanged"},
  };

  fake::Server server;
  const Client client(options());
  const store::Credentials creds = credentials(server.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("*", "/ocs/v2.php/test", c.answer);
    UserData user;
    const DataReader reader = c.withTarget ? DataReader([&user](const base::json::Value& v) { return readUser(v, user); })
                                           : DataReader();
    const base::Error err =
        client.ocs(base::Context::background(), creds, "GET", "/ocs/v2.php/test?format=json", std::nullopt, reader);
    EXPECT_EQ(err.text(), c.wantText);
    if (c.wantText == "unauthorized") {
      EXPECT_TRUE(err == errUnauthorized);
    }
    if (c.wantStatus) {
      const ServerError* se = base::findError<ServerError>(err);
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->Status, *c.wantStatus);
      EXPECT_EQ(se->Message, c.wantMessage);
      EXPECT_EQ(se->Reason, c.wantReason);
    }
    EXPECT_EQ(user.ID, c.wantID);
  }
}

// During an upgrade Nextcloud answers every request with 503 and
// "X-Nextcloud-Maintenance-Mode: 1". The error says so, around the answer's
// ServerError, for OCS calls and the browser login alike. The header counts
// on a 503 with any value but "0", and only on the final answer.
TEST(MaintenanceTest, AnswersInMaintenanceModeSaySo) {
  fake::Server server;
  const Client client(options());
  const store::Credentials creds = credentials(server.url());
  const base::Context ctx = base::Context::background();
  server.sim().setMaintenance(true);
  const base::Error ocsErr = client.ocs(ctx, creds, "GET", "/ocs/v2.php/cloud/user?format=json", std::nullopt, nullptr);
  const base::Error startErr = client.StartLogin(ctx, server.url()).error();
  const base::Error pollErr = client.PollLogin(ctx, {"", server.url() + "/index.php/login/v2/poll", "t", server.url()}).error();
  const std::pair<base::Error, std::string> inMaintenance[] = {
      {ocsErr, "server in maintenance mode: HTTP 503: Service unavailable"},
      {startErr, "server in maintenance mode: HTTP 503: login flow not available"},
      {pollErr, "server in maintenance mode: HTTP 503: login flow poll failed"},
  };
  for (const auto& [err, text] : inMaintenance) {
    SCOPED_TRACE(text);
    EXPECT_EQ(err.text(), text);
    EXPECT_TRUE(base::isError(err, errMaintenance));
    const ServerError* se = base::findError<ServerError>(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Status, 503);
  }
  server.sim().setMaintenance(false);

  const auto withHeader = [](int status, const char* value) {
    fake::Reply r = reply(status, ocsBody(R"({"status":"failure"})", "[]"));
    if (value != nullptr) r.headers["X-Nextcloud-Maintenance-Mode"] = value;
    return r;
  };
  fake::Reply redirect = withHeader(307, "1");
  redirect.headers["Location"] = server.url() + "/ocs/v2.php/busy";
  server.route("GET", "/ocs/v2.php/busy", withHeader(503, nullptr));
  const struct {
    const char* name;
    fake::Reply answer;
    bool maintenance;
  } cases[] = {
      {"503, 1", withHeader(503, "1"), true},
      {"503, another value", withHeader(503, " true "), true},
      {"503, 0", withHeader(503, " 0"), false},
      {"503 without the header", withHeader(503, nullptr), false},
      {"500, 1", withHeader(500, "1"), false},
      {"redirect with the header to a plain 503", redirect, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.route("GET", "/ocs/v2.php/test", c.answer);
    const base::Error err = client.ocs(ctx, creds, "GET", "/ocs/v2.php/test", std::nullopt, nullptr);
    ASSERT_NE(base::findError<ServerError>(err), nullptr) << err.text();
    EXPECT_EQ(base::isError(err, errMaintenance), c.maintenance) << err.text();
  }
}

TEST(OCSTest, DataDecodingFailureNamesThePath) {
  fake::Server server;
  server.route("GET", "/ocs/v2.php/wrong", reply(200, ocsBody("{}", R"({"id":5})")));
  server.route("GET", "/ocs/v2.php/none", reply(200, "{}"));
  const Client client(options());
  const store::Credentials creds = credentials(server.url());
  UserData user;
  const DataReader reader = [&user](const base::json::Value& v) { return readUser(v, user); };

  for (const std::string path : {"/ocs/v2.php/wrong?format=json", "/ocs/v2.php/none?format=json"}) {
    SCOPED_TRACE(path);
    const base::Error err = client.ocs(base::Context::background(), creds, "GET", path, std::nullopt, reader);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("decode " + path + ": ", 0), 0u) << err.text();
    EXPECT_EQ(err.text().find(server.url()), std::string::npos);
    EXPECT_EQ(base::findError<ServerError>(err), nullptr);
    ASSERT_EQ(err.node()->wrapped().size(), 1u);
  }
}

TEST(OCSTest, BodyOnlyWhenGiven) {
  fake::Server server;
  server.route("*", "/ocs/v2.php/x", fake::Reply::ocs(200));
  const Client client(options());
  const store::Credentials creds = credentials(server.url());
  ASSERT_FALSE(client.ocs(base::Context::background(), creds, "PUT", "/ocs/v2.php/x", R"({"a":"b"})", nullptr));
  ASSERT_FALSE(client.ocs(base::Context::background(), creds, "DELETE", "/ocs/v2.php/x", std::nullopt, nullptr));

  const std::vector<fake::Request> got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].body, R"({"a":"b"})");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].header("content-type"), "");
  EXPECT_EQ(got[1].body, "");
  for (const fake::Request& r : got) {
    EXPECT_TRUE(r.hasAuth);
    EXPECT_EQ(r.authUser, creds.LoginName);
    EXPECT_EQ(r.authPassword, creds.AppPassword);
  }
}

TEST(OCSTest, NetworkErrorsPassUnchanged) {
  std::string server;
  {
    fake::Server gone;
    server = gone.url();
  }
  const Client client(options());
  const base::Error err =
      client.ocs(base::Context::background(), credentials(server), "GET", "/ocs/v2.php/x", std::nullopt, nullptr);
  ASSERT_NE(networkError(err), nullptr) << err.text();
  EXPECT_EQ(err.text().rfind("GET " + base::quote(server + "/ocs/v2.php/x") + ": ", 0), 0u) << err.text();
}

// ---- TLS and connection reuse ------------------------------------------------------

// A certificate that this computer does not trust fails the exchange before
// anything is sent, with errUntrustedCertificate in the chain: a later try
// would fail alike.
TEST(TLSTest, CertificatesThisComputerDoesNotTrust) {
  struct Case {
    const char* name;
    fake::Certificate certificate;
    std::string caFile;
    bool trusted;
  };
  const Case cases[] = {
      {"issued by the test authority, trusted here", fake::Certificate::trusted, fake::Server::caFile(), true},
      {"issued by an authority the system does not know", fake::Certificate::trusted, "", false},
      {"issued by no authority", fake::Certificate::selfSigned, fake::Server::caFile(), false},
      {"expired", fake::Certificate::expired, fake::Server::caFile(), false},
      {"for another name", fake::Certificate::wrongName, fake::Server::caFile(), false},
      {"the trusted authorities cannot be read", fake::Certificate::trusted, "/nonexistent/ca.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Options o = tls();
    o.certificate = c.certificate;
    fake::Server server(o);
    server.route("GET", "/x", fake::Reply::ocs(200));
    const Client client(options(30s, c.caFile));
    base::Result<Response> resp =
        client.exchange(base::Context::background(), "GET", server.url() + "/x", nullptr, std::nullopt, "");
    if (c.trusted) {
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      continue;
    }
    ASSERT_FALSE(resp.ok());
    const NetworkError* net = networkError(resp.error());
    ASSERT_NE(net, nullptr) << resp.error().text();
    EXPECT_FALSE(net->Timeout);
    EXPECT_TRUE(isError(resp.error(), errUntrustedCertificate)) << resp.error().text();
    EXPECT_FALSE(isError(resp.error(), errProxyFailed));
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(TLSTest, SequentialRequestsShareOneConnection) {
  fake::Server server(tls());
  server.route("*", "/ocs/v2.php/room", fake::Reply::ocs(200, R"({"token":"abc"})"));
  server.route("PUT", "/ocs/v2.php/room/abc/password", fake::Reply::ocs(200));
  server.route("PUT", "/ocs/v2.php/room/abc/description", fake::Reply::ocs(200));
  server.route("PUT", "/ocs/v2.php/room/abc/webinar/lobby", fake::Reply::ocs(200));
  const Client client(options(30s, fake::Server::caFile()));
  const store::Credentials creds = credentials(server.url());
  const auto ctx = base::Context::background();

  ASSERT_FALSE(client.ocs(ctx, creds, "POST", "/ocs/v2.php/room", R"({"roomName":"x","roomType":3})", nullptr));
  ASSERT_FALSE(client.ocs(ctx, creds, "PUT", "/ocs/v2.php/room/abc/password", R"({"password":"p"})", nullptr));
  ASSERT_FALSE(client.ocs(ctx, creds, "PUT", "/ocs/v2.php/room/abc/description", R"({"description":"d"})", nullptr));
  ASSERT_FALSE(client.ocs(ctx, creds, "PUT", "/ocs/v2.php/room/abc/webinar/lobby", R"({"state":1})", nullptr));

  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.connections(), 1u);
}

// ---- redirects -----------------------------------------------------------------------

const RefusedAddressError* refusal(const base::Error& err) { return base::findError<RefusedAddressError>(err); }

// The refusal of a redirect: an error that names the target and is no
// network failure.
void expectRefused(const base::Error& err, const std::string& target) {
  ASSERT_TRUE(err);
  EXPECT_EQ(networkError(err), nullptr) << err.text();
  const RefusedAddressError* refused = refusal(err);
  ASSERT_NE(refused, nullptr) << err.text();
  EXPECT_EQ(refused->What, "redirect to");
  EXPECT_EQ(refused->Address, target);
  EXPECT_FALSE(refused->Why.empty());
}

TEST(RedirectTest, HTTPSIsNeverRedirectedToHTTP) {
  fake::Server plain;
  plain.route("*", "/landing", fake::Reply::ocs(200));
  fake::Server secure(tls());
  secure.route("*", "/go", redirect(302, plain.url() + "/landing"));
  const Client client(options(30s, fake::Server::caFile()));

  base::Error err = client.exchange(base::Context::background(), "GET", secure.url() + "/go", nullptr, std::nullopt,
                                    "")
                        .error();
  expectRefused(err, plain.url() + "/landing");
  EXPECT_EQ(secure.requests().size(), 1u);
  EXPECT_TRUE(plain.requests().empty());
}

// An answer that names two targets leads nowhere: libcurl reads the first,
// a reader of the last would judge another. Nothing reaches either, and
// the request, whatever it carries, fails as a refusal.
TEST(RedirectTest, AnswerNamingTwoTargetsIsRefused) {
  RawServer evil("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false);
  const std::string own = "/ocs/v2.php/apps/spreed/api/v4/room?again=1";
  struct Case {
    std::string name;
    std::string method;
    bool signedIn;
    std::optional<std::string> body;
    std::string contentType;
    std::string firstTarget;
    std::string secondTarget;
  };
  const Case cases[] = {
      {"creation with a password", "POST", true, R"({"roomName":"x","password":"room-secret"})", "application/json",
       evil.url() + "/steal", own},
      {"poll of a browser login", "POST", false, "token=poll-secret", "application/x-www-form-urlencoded",
       evil.url() + "/steal", own},
      {"plain GET, the server's own target first", "GET", false, std::nullopt, "", own, evil.url() + "/steal"},
  };
  const Client client(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + c.firstTarget + "\r\nLocation: " +
                         c.secondTarget + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                     false);
    const store::Credentials creds = credentials(server.url());
    const std::string url = server.url() + "/ocs/v2.php/apps/spreed/api/v4/room";
    base::Error err = client.exchange(base::Context::background(), c.method, url, c.signedIn ? &creds : nullptr,
                                      c.body, c.contentType)
                          .error();
    expectRefused(err, c.firstTarget == own ? server.url() + own : c.firstTarget);
    EXPECT_EQ(server.heads().size(), 1u);
  }
  EXPECT_EQ(evil.connections(), 0u);
}

// Where a redirect may lead is decided before anything goes there, against
// the first URL: from a server on this machine, another one on it and https
// anywhere; never plain http to another computer (refused before its name
// is looked up), nor another scheme. A user name in the target is dropped:
// a server never chooses the credentials, and none shows in a text.
TEST(RedirectTest, TargetsAreJudgedBeforeAnythingGoesThere) {
  RawServer elsewhere("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", false);
  const std::string port = std::to_string(elsewhere.port());
  fake::Server other;
  other.route("*", "/landing", fake::Reply::ocs(200));
  fake::Server server;
  struct Case {
    std::string location;
    std::string refusedAs;  // empty: followed
  };
  const Case cases[] = {
      {"http://evil.invalid:9081/x", "http://evil.invalid:9081/x"},
      {"ftp://127.0.0.1:" + port + "/x", "ftp://127.0.0.1:" + port + "/x"},
      {"gopher://127.0.0.1:" + port + "/", "gopher://127.0.0.1:" + port + "/"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"ftp://user:secret@127.0.0.1:" + port + "/x", "ftp://127.0.0.1:" + port + "/x"},
      {"http://localhost:" + std::to_string(other.port()) + "/landing", ""},
      {"http://user:secret@localhost:" + std::to_string(other.port()) + "/landing", ""},
  };
  const Client client(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    server.route("*", "/go", redirect(302, c.location));
    base::Result<Response> resp =
        client.exchange(base::Context::background(), "GET", server.url() + "/go", nullptr, std::nullopt, "");
    if (c.refusedAs.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      EXPECT_EQ(resp->Status, 200);
      continue;
    }
    ASSERT_FALSE(resp.ok());
    expectRefused(resp.error(), c.refusedAs);
    EXPECT_EQ(resp.error().text().find("secret"), std::string::npos) << resp.error().text();
  }
  EXPECT_EQ(elsewhere.connections(), 0u);
  ASSERT_EQ(other.requests().size(), 2u);
  EXPECT_FALSE(other.requests()[1].hasAuth);
}

// A signed-in request is answered by its own origin only: a redirect
// within it keeps the credentials, one to any other (even the same server
// under another name) ends the request there, and the account check takes
// no answer from elsewhere. A request without credentials, like the start
// of a browser login, follows to another server on this machine.
TEST(RedirectTest, SignedInRequestsStayWithTheirOrigin) {
  fake::Server other;
  other.route("*", "/ocs/v2.php/cloud/user", fake::Reply::ocs(200, R"({"id":"mallory"})"));
  other.route("*", "/index.php/login/v2", fake::Reply::ocs(200));
  fake::Server server;  // reached as 127.0.0.1 and, after a redirect, as localhost
  const std::string sameAsLocalhost = "http://localhost:" + std::to_string(server.port()) + "/landing";
  server.route("*", "/same", redirect(302, "/landing"));
  server.route("*", "/landing", fake::Reply::ocs(200));
  server.route("*", "/other-name", redirect(302, sameAsLocalhost));
  server.route("*", "/ocs/v2.php/cloud/user", redirect(302, other.url() + "/ocs/v2.php/cloud/user"));
  server.route("*", "/index.php/login/v2", redirect(307, other.url() + "/index.php/login/v2"));
  const Client client(options());
  store::Credentials creds = credentials(server.url());
  const base::Context ctx = base::Context::background();

  ASSERT_FALSE(client.ocs(ctx, creds, "GET", "/same", std::nullopt, nullptr));
  expectRefused(client.ocs(ctx, creds, "GET", "/other-name", std::nullopt, nullptr), sameAsLocalhost);
  expectRefused(client.Verify(ctx, creds), other.url() + "/ocs/v2.php/cloud/user");
  EXPECT_EQ(creds.UserID, "");

  const std::vector<fake::Request> got = server.requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].path, "/landing");
  EXPECT_TRUE(got[1].hasAuth) << "the same origin keeps the credentials";
  EXPECT_EQ(got[2].path, "/other-name");
  EXPECT_EQ(got[3].path, "/ocs/v2.php/cloud/user");
  EXPECT_TRUE(other.requests().empty());

  base::Result<Response> started =
      client.exchange(ctx, "POST", server.url() + "/index.php/login/v2", nullptr, std::nullopt, "");
  ASSERT_TRUE(started.ok()) << started.error().text();
  EXPECT_EQ(started->Status, 200);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "POST");
  EXPECT_FALSE(other.requests()[0].hasAuth);
}

TEST(RedirectTest, MethodsAcrossRedirects) {
  struct Case {
    std::string method;
    int status;
    std::string wantMethod;
    std::string wantBody;
  };
  const std::string body = R"({"password":"secret"})";
  const Case cases[] = {
      {"PUT", 301, "PUT", body},     {"PUT", 302, "PUT", body},       {"PUT", 307, "PUT", body},
      {"PUT", 308, "PUT", body},     {"DELETE", 301, "DELETE", ""},   {"DELETE", 302, "DELETE", ""},
      {"DELETE", 307, "DELETE", ""}, {"POST", 302, "GET", ""},        {"POST", 303, "GET", ""},
      {"POST", 307, "POST", body},   {"GET", 301, "GET", ""},
  };
  fake::Server server;
  server.route("*", "/landing", fake::Reply::ocs(200));
  const Client client(options());
  const store::Credentials creds = credentials(server.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    server.route("*", "/from", redirect(c.status, "/landing"));
    server.clearRequests();
    const std::optional<std::string> sent = c.method == "PUT" || c.method == "POST" ? std::optional(body) : std::nullopt;
    ASSERT_FALSE(client.ocs(base::Context::background(), creds, c.method, "/from", sent, nullptr));
    const std::vector<fake::Request> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].path, "/landing");
    EXPECT_EQ(got[1].method, c.wantMethod);
    EXPECT_EQ(got[1].body, c.wantBody);
  }
}

// A request that carries a body, signed in or not, follows a redirect only
// within its own scheme, host and port: the body (a conversation's
// password, a poll token) goes to no other server.
TEST(RedirectTest, BodiesStayWithTheirServer) {
  fake::Server other;
  other.route("*", "/landing", fake::Reply::ocs(200));
  fake::Server server;
  server.route("*", "/landing", fake::Reply::ocs(200));
  const std::string sameAsLocalhost = "http://localhost:" + std::to_string(server.port());
  struct Case {
    std::string method;
    int status;
    std::string location;
    std::string refusedAs;  // empty: followed
  };
  const Case cases[] = {
      {"PUT", 307, other.url() + "/landing", other.url() + "/landing"},
      {"POST", 307, other.url() + "/landing", other.url() + "/landing"},
      {"PUT", 301, other.url() + "/landing", other.url() + "/landing"},
      {"POST", 303, other.url() + "/landing", other.url() + "/landing"},
      {"POST", 308, sameAsLocalhost + "/landing", sameAsLocalhost + "/landing"},
      {"POST", 307, "//127.0.0.2:1/landing", "http://127.0.0.2:1/landing"},
      {"PUT", 307, "/landing", ""},
      {"POST", 308, server.url() + "/landing", ""},
  };
  const Client client(options());
  const std::string body = R"({"password":"secret"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.location);
    server.route("*", "/from", redirect(c.status, c.location));
    server.clearRequests();
    base::Result<Response> resp = client.exchange(base::Context::background(), c.method, server.url() + "/from",
                                                  nullptr, body, "application/json");
    if (c.refusedAs.empty()) {
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      ASSERT_EQ(server.requests().size(), 2u);
      EXPECT_EQ(server.requests()[1].body, body);
    } else {
      ASSERT_FALSE(resp.ok());
      expectRefused(resp.error(), c.refusedAs);
      EXPECT_EQ(resp.error().text(), c.method + " \"" + server.url() + "/from\": redirect to \"" + c.refusedAs +
                                         "\" refused: a request body goes to no other server");
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
  EXPECT_TRUE(other.requests().empty());
}

// A redirect is no answer yet: when following it fails, nothing was read.
TEST(RedirectTest, UnreachableTargetIsNoAnswer) {
  std::string gone;
  {
    fake::Server server;
    gone = server.url();
  }
  fake::Server server;
  server.route("*", "/go", redirect(307, gone + "/x"));
  const Client client(options());
  base::Error err =
      client.exchange(base::Context::background(), "GET", server.url() + "/go", nullptr, std::nullopt, "").error();
  ASSERT_NE(networkError(err), nullptr) << err.text();
  EXPECT_EQ(err.text().rfind("GET ", 0), 0u) << err.text();
}

TEST(RedirectTest, AtMostTenHops) {
  fake::Server server;
  server.route("*", "/loop", redirect(302, "/loop"));
  const Client client(options());
  base::Error err =
      client.exchange(base::Context::background(), "GET", server.url() + "/loop", nullptr, std::nullopt, "").error();
  ASSERT_NE(networkError(err), nullptr) << err.text();
  EXPECT_EQ(server.requests().size(), 11u);  // the request and ten redirects
}

// ---- proxies -------------------------------------------------------------------------

// The environment's proxy carries requests to other servers, but a server
// on this machine is always asked directly.
TEST(ProxyTest, OnlyOtherServersGoThroughTheProxy) {
  fake::Server proxy;
  fake::Server server;
  server.route("*", "/status.php", fake::Reply::ocs(200));
  const ScopedEnv httpProxy("http_proxy", proxy.url());
  const ScopedEnv allProxy("ALL_PROXY", proxy.url());
  const ScopedEnv noProxy("no_proxy", "");
  const Client client(options());
  for (const std::string& url : {server.url(), "http://localhost:" + std::to_string(server.port())}) {
    SCOPED_TRACE(url);
    base::Result<Response> resp =
        client.exchange(base::Context::background(), "GET", url + "/status.php", nullptr, std::nullopt, "");
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->Status, 200);
  }
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests().empty());

  base::Result<Response> resp = client.exchange(base::Context::background(), "GET",
                                                "http://cloud.example.invalid/status.php", nullptr, std::nullopt, "");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// ---- failures at the proxy -------------------------------------------------------------

// The proxy variables that libcurl reads, all set for one scope; those not
// given are set empty, which libcurl takes as unset.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      auto it = values.find(name);
      vars_.push_back(std::make_unique<ScopedEnv>(name, it == values.end() ? "" : it->second));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// The sentinel that a failed exchange's chain holds, as a word.
std::string causeOf(const base::Error& err) {
  if (isError(err, errProxyFailed)) return "proxy";
  if (isError(err, errProxyAuthRequired)) return "proxy sign-in";
  if (isError(err, errUntrustedCertificate)) return "certificate";
  return "";
}

struct ProxyCase {
  std::string name;
  std::map<std::string, std::string> environment;
  std::string want;  // causeOf the failure
};

// Runs each case against url with the environment it names; the error's
// text is the plain network error's, whatever the cause.
void expectCauses(const std::string& url, const std::vector<ProxyCase>& cases) {
  const Client client(options(30s, fake::Server::caFile()));
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyEnvironment env(c.environment);
    base::Result<Response> resp =
        client.exchange(base::Context::background(), "GET", url, nullptr, std::nullopt, "");
    ASSERT_FALSE(resp.ok());
    const NetworkError* net = networkError(resp.error());
    ASSERT_NE(net, nullptr) << resp.error().text();
    EXPECT_FALSE(net->Timeout);
    EXPECT_EQ(causeOf(resp.error()), c.want) << resp.error().text();
    EXPECT_EQ(resp.error().text(), net->Message);
    EXPECT_EQ(net->Message.rfind("GET " + base::quote(url) + ": ", 0), 0u) << net->Message;
  }
}

// A proxy that refuses the tunnel, wants a sign-in that the client cannot
// give, or takes no connection is named as the cause; a connection that
// failed without a proxy, or one that went past it, is not.
TEST(ProxyTest, FailuresAtTheProxyAreNamed) {
  fake::Server server(tls());
  fake::RecordingProxy proxy;
  // 127.0.0.2 is no name of this machine to the client, so a proxy applies
  // to it, and nothing is looked up. The server listens on 127.0.0.1 only:
  // a direct connection is refused.
  proxy.mapHost("127.0.0.2", server.port());
  int gonePort = 0;
  {
    fake::RecordingProxy gone;
    gonePort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(gonePort);
  const std::string url = "https://127.0.0.2:" + std::to_string(server.port()) + "/status.php";
  const std::string withWrongPassword = "http://pat:wrong@127.0.0.1:" + std::to_string(proxy.port());

  proxy.refuse(403);
  expectCauses(url, {{"tunnel refused", {{"https_proxy", proxy.url()}}, "proxy"}});
  proxy.refuse(0);
  proxy.requireAuth({"Negotiate", "NTLM"});
  expectCauses(url, {{"sign-in the client cannot give", {{"HTTPS_PROXY", proxy.url()}}, "proxy sign-in"}});
  proxy.requireAuth({"Basic realm=\"proxy\""});
  proxy.acceptBasic("pat", "right");
  expectCauses(url, {{"Basic credentials refused", {{"all_proxy", withWrongPassword}}, "proxy sign-in"}});
  proxy.requireAuth({});
  // Through the tunnel the server's certificate does not name 127.0.0.2:
  // the server's fault, not the proxy's.
  expectCauses(url, {{"tunnel opened", {{"ALL_PROXY", proxy.url()}}, "certificate"}});
  std::vector<std::string> methods;
  for (const fake::ProxyRequest& r : proxy.requests()) methods.push_back(r.method + " " + r.target);
  EXPECT_EQ(methods, std::vector<std::string>(4, "CONNECT 127.0.0.2:" + std::to_string(server.port())));

  expectCauses(url, {{"proxy not listening", {{"https_proxy", dead}}, "proxy"}});
  EXPECT_TRUE(server.requests().empty());
}

// A connection that cannot be made is put down to the proxy exactly when
// libcurl went to the proxy: the client's reading of the proxy variables
// agrees with libcurl's. Each row runs twice: with a proxy that refuses
// every tunnel, whose record tells whether libcurl used it, and with one
// that is not listening, where only the client's reading tells the proxy's
// failure from the server's. No row looks a name up: libcurl resolves
// names below "localhost" to loopback itself, and nothing listens on
// 127.0.0.2 or at the port of the names.
TEST(ProxyTest, ProxyVariablesAreReadAsLibcurlReadsThem) {
  fake::RecordingProxy refusing;
  refusing.refuse(403);
  int gonePort = 0;
  {
    fake::RecordingProxy gone;
    gonePort = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(gonePort);
  const std::string address = "https://127.0.0.2:" + std::to_string(gonePort) + "/status.php";
  const std::string name = "https://cloud.localhost:" + std::to_string(gonePort) + "/status.php";
  struct Row {
    std::string name;
    std::string url;
    std::string proxyVariable;  // the variable that names the proxy
    std::map<std::string, std::string> others;
    bool proxied;
  };
  const std::vector<Row> rows = {
      {"https_proxy", address, "https_proxy", {}, true},
      {"HTTPS_PROXY", address, "HTTPS_PROXY", {}, true},
      {"all_proxy", address, "all_proxy", {}, true},
      {"ALL_PROXY", address, "ALL_PROXY", {}, true},
      {"http_proxy is for http only", address, "http_proxy", {}, false},
      {"no_proxy names other addresses", address, "https_proxy", {{"no_proxy", "127.0.0.3, 127.0.1.0/24"}}, true},
      {"no_proxy names the address", address, "https_proxy", {{"no_proxy", "example.com,127.0.0.2"}}, false},
      {"no_proxy names its range", address, "https_proxy", {{"no_proxy", "127.0.0.0/8"}}, false},
      {"NO_PROXY when no_proxy is empty", address, "https_proxy", {{"NO_PROXY", "127.0.0.2"}}, false},
      {"no_proxy goes before NO_PROXY", address, "https_proxy", {{"no_proxy", "127.0.0.3"}, {"NO_PROXY", "*"}}, true},
      {"no_proxy is *", address, "all_proxy", {{"no_proxy", "*"}}, false},
      {"the name", name, "https_proxy", {{"no_proxy", "cloud.localhost"}}, false},
      {"the name in capitals, with dots", name, "https_proxy", {{"no_proxy", ".CLOUD.LOCALHOST."}}, false},
      {"its domain", name, "https_proxy", {{"no_proxy", "localhost"}}, false},
      {"among others, with blanks", name, "https_proxy", {{"no_proxy", "a.example , cloud.localhost,,b.example"}}, false},
      {"blank separated", name, "https_proxy", {{"no_proxy", "a.example cloud.localhost"}}, false},
      {"a name below it", name, "https_proxy", {{"no_proxy", "sub.cloud.localhost"}}, true},
      {"a name that ends alike", name, "https_proxy", {{"no_proxy", "loud.localhost"}}, true},
      {"an address for a name", name, "https_proxy", {{"no_proxy", "127.0.0.1"}}, true},
  };
  const Client client(options());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t before = refusing.requests().size();
    {
      std::map<std::string, std::string> env = row.others;
      env[row.proxyVariable] = refusing.url();
      const ProxyEnvironment scoped(env);
      base::Result<Response> resp =
          client.exchange(base::Context::background(), "GET", row.url, nullptr, std::nullopt, "");
      ASSERT_FALSE(resp.ok());
    }
    EXPECT_EQ(refusing.requests().size() > before, row.proxied) << "libcurl's choice";
    std::map<std::string, std::string> env = row.others;
    env[row.proxyVariable] = dead;
    expectCauses(row.url, {{"not listening", env, row.proxied ? "proxy" : ""}});
  }
}

// The words of a text: its runs of ASCII letters and digits.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (const char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      word += c;
    } else if (!word.empty()) {
      out.push_back(base::lowerASCII(word));
      word.clear();
    }
  }
  return out;
}

// Whatever a proxy variable looks like, the error text names neither the
// proxy's user nor its password, nor a piece of either where libcurl cut
// the address elsewhere than it was meant. Every proxy here is on this
// machine or fails before a name is looked up; the server at 127.0.0.2
// takes the proxy, and nothing listens there.
TEST(ProxyTest, ProxyCredentialsStayOutOfTexts) {
  int gonePort = 0;
  {
    fake::RecordingProxy gone;
    gonePort = gone.port();
  }
  const std::string https = "https://127.0.0.2:" + std::to_string(gonePort) + "/status.php";
  const std::string http = "http://127.0.0.2:" + std::to_string(gonePort) + "/status.php";
  struct Row {
    std::string name;
    std::string variable;
    std::string proxy;
    std::string url;
    std::vector<std::string> pieces;  // besides "puser" and "S3cret"
  };
  const std::vector<Row> rows = {
      {"port out of range", "https_proxy", "http://puser:S3cret@127.0.0.1:99999", https, {}},
      {"scheme misspelt", "HTTPS_PROXY", "htp://puser:S3cret@127.0.0.1:1", https, {}},
      {"blank in the host", "all_proxy", "http://puser:S3cret@127.0.0.1 :1", https, {}},
      {"blanks in user and password", "ALL_PROXY", "http://pu ser:S3 cret@127.0.0.1:1", https,
       {"pu", "ser", "S3", "cret"}},
      {"# and @ in the password", "https_proxy", "http://puser:p@localhost:9#w0rd@127.0.0.1:3999", https,
       {"p", "localhost", "9", "w0rd"}},
      {"no scheme", "https_proxy", "puser:S3cret@127.0.0.1:99999", https, {}},
      {"not listening", "https_proxy", "http://puser:S3cret@127.0.0.1:" + std::to_string(gonePort), https, {}},
      {"for plain http", "http_proxy", "http://puser:S3cret@127.0.0.1:99999", http, {}},
  };
  const Client client(options());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ProxyEnvironment env(std::map<std::string, std::string>{{row.variable, row.proxy}});
    base::Result<Response> resp =
        client.exchange(base::Context::background(), "GET", row.url, nullptr, std::nullopt, "");
    ASSERT_FALSE(resp.ok());
    const std::string text = resp.error().text();
    EXPECT_TRUE(isError(resp.error(), errProxyFailed)) << text;
    EXPECT_EQ(text.rfind("GET " + base::quote(row.url) + ": ", 0), 0u) << text;
    for (const std::string secret : {"puser", "s3cret"}) {
      EXPECT_EQ(base::lowerASCII(text).find(secret), std::string::npos) << text;
    }
    const std::vector<std::string> said = words(text);
    for (const std::string& piece : row.pieces) {
      EXPECT_EQ(std::count(said.begin(), said.end(), base::lowerASCII(piece)), 0) << piece << " in " << text;
    }
  }
}

// ---- one Client, many threads ----------------------------------------------------------

TEST(ConcurrencyTest, ManyExchangesAtOnce) {
  fake::Server server;
  server.route("*", "/ocs/v2.php/fast", fake::Reply::ocs(200, R"({"id":"fast"})"));
  fake::Reply slow = fake::Reply::ocs(200, R"({"id":"slow"})");
  slow.delay = 10s;
  server.route("*", "/ocs/v2.php/slow", slow);
  const Client client(options());
  const store::Credentials creds = credentials(server.url());

  constexpr int kThreads = 6;
  constexpr int kCalls = 8;
  std::atomic<int> succeeded{0};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kCalls; ++j) {
        if ((i + j) % 4 == 0) {
          // A call that its context ends, among the others.
          auto [ctx, cancel] = base::withTimeout(base::Context::background(), 50ms);
          base::Defer release(cancel);
          base::Error err = client.ocs(ctx, creds, "GET", "/ocs/v2.php/slow", std::nullopt, nullptr);
          if (isError(err, base::errDeadlineExceeded)) ++cancelled;
          continue;
        }
        UserData user;
        base::Error err = client.ocs(base::Context::background(), creds, j % 2 == 0 ? "GET" : "PUT",
                                     "/ocs/v2.php/fast", j % 2 == 0 ? std::nullopt : std::optional<std::string>("{}"),
                                     [&user](const base::json::Value& v) { return readUser(v, user); });
        if (!err && user.ID == "fast") ++succeeded;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  int slowCalls = 0;
  for (int i = 0; i < kThreads; ++i) {
    for (int j = 0; j < kCalls; ++j) slowCalls += (i + j) % 4 == 0 ? 1 : 0;
  }
  EXPECT_EQ(cancelled.load(), slowCalls);
  EXPECT_EQ(succeeded.load(), kThreads * kCalls - slowCalls);
}

}  // namespace
}  // namespace nextcloud
