/*
 * Drives a RecordingProxy from the client side and compares three views of the traffic: what the
 * client got back, what the proxy recorded, and what the fake server behind it saw. RawClient
 * speaks to the proxy over a plain socket, so tests can write CONNECT requests by hand and watch
 * when the connection closes; the forwarding test uses httplib instead. Tests set the mappings and
 * switches first, then connect, send and read the answer, and only then look at the records.
 */
#include "testing/recording_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <climits>
#include <string>

#include "testing/fake_nextcloud.h"

namespace fake {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw client connection to the proxy, with bounded reads.
class RawClient {
 public:
  // Failure to connect is only remembered, because a gtest ASSERT cannot be used in a constructor;
  // tests check connected() before they send.
  explicit RawClient(int port) {
    s_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<unsigned short>(port));
#ifdef _WIN32
    // Windows takes this timeout as a DWORD in milliseconds, other systems as a timeval, so both
    // branches set 10 s.
    DWORD ms = 10000;
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    timeval tv{};
    tv.tv_sec = 10;
    ::setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
    connected_ = ::connect(s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
#ifdef _WIN32
    ::closesocket(s_);
#else
    ::close(s_);
#endif
  }
  // The object owns the socket, and a copy would close the same one twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  // A failed ASSERT returns from this method only; the calling test is marked failed but runs on
  // to its next line.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(s_, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size()));
  }

  // Reads until text contains until, the peer closes or a read times out;
  // gives back what came.
  std::string readUntil(const std::string& until) {
    // Bytes left over from an earlier call are searched first, so a marker already received needs
    // no further read.
    while (buf_.find(until) == std::string::npos) {
      char chunk[4096];
      auto n = ::recv(s_, chunk, static_cast<int>(sizeof chunk), 0);
      if (n <= 0) {
        // Only 0 means an orderly close by the peer. A negative result, such as the timeout, also
        // ends the loop but leaves closed_ false.
        closed_ = n == 0;
        break;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    auto end = buf_.find(until);
    // Hands out text up to and including the marker and keeps the rest for the next call: with
    // "head\r\n\r\npo" buffered and "\r\n\r\n" asked for, "po" stays. Without the marker,
    // everything is handed out and the buffer is emptied.
    std::string out = end == std::string::npos ? buf_ : buf_.substr(0, end + until.size());
    buf_.erase(0, out.size());
    return out;
  }

  // True when the peer closed the connection (a read gave 0).
  bool closedByPeer() {
    // The marker is one no answer here contains, so reading goes on until a close or a timeout.
    // Whatever was still buffered is discarded.
    readUntil("\x01never\x02");
    return closed_;
  }

 private:
#ifdef _WIN32
  SOCKET s_;
#else
  int s_;
#endif
  bool connected_ = false;
  bool closed_ = false;
  std::string buf_;
};

TEST(RecordingProxy, TunnelsToAMappedNameAndRecordsIt) {
  Server server;
  Reply pong;
  pong.body = "pong";
  pong.contentType = "text/plain";
  server.route("GET", "/ping", pong);
  RecordingProxy proxy;
  // Mapped in mixed case and requested in lower case below, so the test also covers matching that
  // ignores case.
  proxy.mapHost("Cloud.Test", server.port());
  EXPECT_EQ(proxy.url(), "http://127.0.0.1:" + std::to_string(proxy.port()));

  RawClient c(proxy.port());
  ASSERT_TRUE(c.connected());
  c.send("CONNECT cloud.test:443 HTTP/1.1\r\nHost: cloud.test:443\r\n\r\n");
  EXPECT_THAT(c.readUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
  // Inside the tunnel the bytes go to the fake server as they are.
  c.send("GET /ping HTTP/1.1\r\nHost: cloud.test\r\nConnection: close\r\n\r\n");
  std::string answer = c.readUntil("pong");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, HasSubstr("pong"));

  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  EXPECT_EQ(got[0].target, "cloud.test:443");
  EXPECT_EQ(got[0].host, "cloud.test");
  EXPECT_EQ(got[0].port, 443);
  EXPECT_EQ(got[0].answer, 200);
  EXPECT_FALSE(got[0].hasProxyAuth);
  EXPECT_EQ(got[0].connection, 1u);
  EXPECT_EQ(proxy.connections(), 1u);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/ping");
}

TEST(RecordingProxy, ForwardsAbsoluteFormWithoutTheProxyHeaders) {
  Server server;
  // Echoing the body with a status of 201 shows that the request body reached the server and that
  // its own status came back.
  server.route("POST", "/echo", [](const Request& r) {
    Reply echo;
    echo.status = 201;
    echo.body = "got " + r.body;
    echo.contentType = "text/plain";
    return echo;
  });
  RecordingProxy proxy;
  proxy.mapHost("cloud.test", server.port());
  proxy.requireAuth({"Basic realm=\"proxy\""});
  proxy.acceptBasic("pat", "proxy-pw");

  httplib::Client client("http://cloud.test:8080");
  client.set_proxy("127.0.0.1", proxy.port());
  client.set_proxy_basic_auth("pat", "proxy-pw");
  client.set_read_timeout(10s);
  for (int i = 0; i < 2; ++i) {
    auto res = client.Post("/echo?x=1", "hello", "text/plain");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "got hello");
  }

  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  // Nothing needs to listen on 8080: the mapping goes by name alone, while the record keeps the
  // port the client asked for.
  EXPECT_EQ(got[0].target, "http://cloud.test:8080/echo?x=1");
  EXPECT_EQ(got[0].host, "cloud.test");
  EXPECT_EQ(got[0].port, 8080);
  EXPECT_EQ(got[0].answer, 0);
  EXPECT_TRUE(got[0].hasProxyAuth);
  EXPECT_EQ(got[0].proxyAuthScheme, "Basic");
  EXPECT_EQ(got[0].basicUser, "pat");
  EXPECT_EQ(got[0].basicPassword, "proxy-pw");
  EXPECT_NE(got[0].connection, got[1].connection) << "the server closes after each forwarded request";

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/echo");
  EXPECT_EQ(seen[0].query, "x=1");
  // The sign-in was meant for the proxy and must not reach the target, whereas Host must still
  // name the original authority, not the mapped port.
  EXPECT_EQ(seen[0].header("proxy-authorization"), "");
  EXPECT_EQ(seen[0].header("host"), "cloud.test:8080");
}

// The proxy's own answers. Each keeps the connection open for the next
// request, as the sign-in handshakes need.
TEST(RecordingProxy, AnswersItselfForSignInRefusalAndUnknownTargets) {
  Server server;
  struct Case {
    const char* name;
    std::vector<std::string> challenges;
    int refusal;
    std::string authorization;  // Proxy-Authorization to send, "" for none
    std::string target;
    int want;
    std::vector<std::string> wantChallenges;
  };
  const std::string basic = "Basic cGF0OnByb3h5LXB3";  // pat:proxy-pw
  const std::string target = "cloud.test:443";
  const Case cases[] = {
      {"sign-in wanted", {"Negotiate", "NTLM"}, 0, "", target, 407, {"Negotiate", "NTLM"}},
      {"a scheme it cannot take", {"Negotiate"}, 0, "NTLM TlRMTVNTUAABAAAA", target, 407, {"Negotiate"}},
      {"wrong Basic credentials", {"Basic realm=\"p\""}, 0, "Basic cGF0Ondyb25n", target, 407, {"Basic realm=\"p\""}},
      {"right Basic credentials", {"Basic realm=\"p\""}, 0, basic, target, 200, {}},
      {"refused", {}, 403, "", target, 403, {}},
      {"refusal before sign-in", {"NTLM"}, 403, basic, target, 403, {}},
      {"a name that is not mapped", {}, 0, "", "example.com:443", 502, {}},
      {"a mapped name whose server is gone", {}, 0, "", "gone.test:443", 502, {}},
      {"a target that is no authority", {}, 0, "", "cloud.test:https", 400, {}},
  };
  // The inner scope destroys the server but keeps its port number, which gives a mapped target
  // that no longer has this server listening.
  int gonePort;
  {
    Server gone;
    gonePort = gone.port();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh proxy for each case keeps switches and records apart, which is why the connection
    // number below is 1 every time.
    RecordingProxy proxy;
    proxy.mapHost("cloud.test", server.port());
    proxy.mapHost("gone.test", gonePort);
    proxy.requireAuth(c.challenges);
    proxy.acceptBasic("pat", "proxy-pw");
    proxy.refuse(c.refusal);

    RawClient client(proxy.port());
    ASSERT_TRUE(client.connected());
    std::string request = "CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n";
    if (!c.authorization.empty()) request += "Proxy-Authorization: " + c.authorization + "\r\n";
    request += "\r\n";
    // A second round proves the connection stayed open after the answer. It is left out after 200,
    // where the bytes would go into the tunnel, and after 400, where the proxy closes.
    const int rounds = c.want == 200 || c.want == 400 ? 1 : 2;
    for (int round = 0; round < rounds; ++round) {
      client.send(request);
      std::string head = client.readUntil("\r\n\r\n");
      EXPECT_THAT(head, StartsWith("HTTP/1.1 " + std::to_string(c.want) + " "));
      std::vector<std::string> challenges;
      for (std::size_t at = head.find("Proxy-Authenticate: "); at != std::string::npos;
           at = head.find("Proxy-Authenticate: ", at + 1)) {
        // 20 is the length of "Proxy-Authenticate: ", so "Proxy-Authenticate: NTLM\r\n" yields
        // "NTLM". Collecting in order of appearance lets the comparison check the order of the
        // challenges too.
        std::size_t start = at + 20;
        challenges.push_back(head.substr(start, head.find("\r\n", start) - start));
      }
      EXPECT_EQ(challenges, c.wantChallenges);
    }
    if (c.want == 400) {
      EXPECT_TRUE(client.closedByPeer());
    }

    auto got = proxy.requests();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(rounds));
    for (auto& r : got) {
      EXPECT_EQ(r.answer, c.want);
      EXPECT_EQ(r.connection, 1u) << "one connection carries every round";
      EXPECT_EQ(r.hasProxyAuth, !c.authorization.empty());
      // The scheme is the text before the first space. For an empty authorization find gives npos,
      // and substr then gives "", which is what the record should hold.
      EXPECT_EQ(r.proxyAuthScheme, c.authorization.substr(0, c.authorization.find(' ')));
    }
  }
  // Even the case answered with 200 only opens a tunnel and sends nothing through it, so the
  // server must have seen no request at all.
  EXPECT_THAT(server.requests(), ::testing::IsEmpty());
}

TEST(RecordingProxy, WaitsForRequestsAndStopsWithOpenTunnelsAndIdleConnections) {
  Server server;
  // Held by pointer so that the proxy can be destroyed in mid-test while both clients are still
  // connected.
  auto proxy = std::make_unique<RecordingProxy>();
  proxy->mapHost("cloud.test", server.port());
  EXPECT_FALSE(proxy->waitForRequests(1, 10ms));

  RawClient idle(proxy->port());
  RawClient tunnel(proxy->port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(tunnel.connected());
  tunnel.send("CONNECT cloud.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(proxy->waitForRequests(1, 10s));
  // Reading the 200 makes sure the tunnel is open before the proxy is destroyed, and leaves no
  // answer unread.
  EXPECT_THAT(tunnel.readUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));
  proxy->clearRequests();
  EXPECT_THAT(proxy->requests(), ::testing::IsEmpty());

  proxy.reset();
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(tunnel.closedByPeer());
}

TEST(RecordingProxy, DropsOpenConnectionsAndTakesNewOnes) {
  Server server;
  RecordingProxy proxy;
  proxy.mapHost("cloud.test", server.port());
  RawClient tunnel(proxy.port());
  ASSERT_TRUE(tunnel.connected());
  tunnel.send("CONNECT cloud.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_THAT(tunnel.readUntil("\r\n\r\n"), StartsWith("HTTP/1.1 200 "));

  // The switch is set before the drop, so a client that reconnects at once already meets the
  // refusal.
  proxy.refuse(403);
  proxy.dropConnections();
  EXPECT_TRUE(tunnel.closedByPeer());
  RawClient next(proxy.port());
  ASSERT_TRUE(next.connected());
  next.send("CONNECT cloud.test:443 HTTP/1.1\r\n\r\n");
  EXPECT_THAT(next.readUntil("\r\n\r\n"), StartsWith("HTTP/1.1 403 "));
}

}  // namespace
}  // namespace fake
