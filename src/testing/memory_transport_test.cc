#include "testing/memory_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/errors.h"

namespace fake {
namespace {

using namespace std::chrono_literals;

constexpr char kUserPath[] = "/nextcloud/ocs/v2.php/cloud/user";

class MemoryTransportTest : public ::testing::Test {
 protected:
  MemoryTransportTest() {
    sim_.addUser("alice", "secret-pw", "Alice A.");
    sim_.setURL("https://cloud.test/nextcloud");
  }

  net::Request userRequest(const std::string& password) const {
    return net::Request{"GET",
                        "https://cloud.test/nextcloud/ocs/v2.php/cloud/user?format=json",
                        {"OCS-APIRequest: true", "X-Extra:  two words "},
                        std::nullopt,
                        "",
                        net::BasicAuth{"alice", password}};
  }

  Nextcloud sim_;
  MemoryTransport transport_{sim_};
};

// The request reaches the simulation as a server would see it, and its
// answer comes back with the reply's status, body and headers.
TEST_F(MemoryTransportTest, RequestAndAnswerAsOnTheWire) {
  base::Result<net::Response> resp = transport_.exchange(base::Context::background(), userRequest("secret-pw"));
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_NE(resp->Body.find("\"displayname\":\"Alice A.\""), std::string::npos) << resp->Body;
  EXPECT_EQ(resp->header("content-type"), "application/json");

  const std::vector<Request> seen = transport_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, kUserPath);
  EXPECT_EQ(seen[0].query, "format=json");
  EXPECT_EQ(seen[0].header("ocs-apirequest"), "true");
  EXPECT_EQ(seen[0].header("x-extra"), "two words");
  EXPECT_TRUE(seen[0].hasAuth);
  EXPECT_EQ(seen[0].authUser, "alice");
  EXPECT_EQ(seen[0].authPassword, "secret-pw");

  // A route takes the path over; its headers come back in lower case and
  // the request's content type reaches it.
  Reply routed = Reply::ocs(503, "", "busy");
  routed.headers["X-Nextcloud-Maintenance-Mode"] = "1";
  routed.contentType = "";
  transport_.route("POST", "/nextcloud/x", routed);
  resp = transport_.exchange(base::Context::background(),
                             net::Request{"POST", "https://cloud.test/nextcloud/x", {}, "{}", "application/json", {}});
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->Status, 503);
  EXPECT_EQ(resp->header("x-nextcloud-maintenance-mode"), "1");
  EXPECT_FALSE(resp->header("content-type"));
  ASSERT_EQ(transport_.requestsTo("/nextcloud/x").size(), 1u);
  EXPECT_EQ(transport_.requestsTo("/nextcloud/x")[0].header("Content-Type"), "application/json");
  EXPECT_EQ(transport_.requestsTo("/nextcloud/x")[0].body, "{}");
}

// Where no answer comes, the error is the network's: for an unreachable
// server, and for a held request or a hanging reply whose context ends,
// wrapping the context's error (a time-out for a deadline).
TEST_F(MemoryTransportTest, NoAnswerIsANetworkError) {
  transport_.setUnreachable(true);
  base::Result<net::Response> resp = transport_.exchange(base::Context::background(), userRequest("secret-pw"));
  ASSERT_FALSE(resp.ok());
  const auto* netErr = base::findError<net::NetworkError>(resp.error());
  ASSERT_NE(netErr, nullptr) << resp.error().text();
  EXPECT_FALSE(netErr->Timeout);
  EXPECT_EQ(transport_.requests().size(), 1u);
  transport_.setUnreachable(false);

  Reply hang;
  hang.hang = true;
  transport_.route("GET", "/nextcloud/hangs", hang);
  const net::Request hanging{"GET", "https://cloud.test/nextcloud/hangs", {}, std::nullopt, "", {}};
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancelled");
    for (const bool held : {false, true}) {
      SCOPED_TRACE(held ? "held" : "hanging");
      std::optional<MemoryTransport::Hold> hold;
      if (held) hold.emplace(transport_.holdNext("GET", kUserPath));
      auto [ctx, cancel] = deadline ? base::withTimeout(base::Context::background(), 20ms)
                                    : base::withCancel(base::Context::background());
      std::thread canceller;
      if (!deadline) {
        canceller = std::thread([&, cancel = cancel] {
          if (held) {
            EXPECT_TRUE(hold->arrived(10s));
          }
          cancel();
        });
      }
      const auto start = std::chrono::steady_clock::now();
      resp = transport_.exchange(ctx, held ? userRequest("secret-pw") : hanging);
      if (canceller.joinable()) canceller.join();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      cancel();
      ASSERT_FALSE(resp.ok());
      netErr = base::findError<net::NetworkError>(resp.error());
      ASSERT_NE(netErr, nullptr) << resp.error().text();
      EXPECT_EQ(netErr->Timeout, deadline);
      EXPECT_TRUE(base::isError(resp.error(), deadline ? base::errDeadlineExceeded : base::errCanceled));
    }
  }
}

// A held request waits until it is released and is then served as the
// simulation stands at that moment; later requests to the path go on.
TEST_F(MemoryTransportTest, HeldRequestIsServedAfterItsRelease) {
  MemoryTransport::Hold hold = transport_.holdNext("*", kUserPath);
  base::Result<net::Response> first = base::newError("not answered");
  std::thread client([&] { first = transport_.exchange(base::Context::background(), userRequest("new-pw")); });
  ASSERT_TRUE(hold.arrived(10s));
  ASSERT_TRUE(transport_.waitForRequests(1, 10s, kUserPath));
  sim_.addUser("alice", "new-pw", "Alice B.");
  base::Result<net::Response> second = transport_.exchange(base::Context::background(), userRequest("new-pw"));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Status, 200);
  hold.release();
  client.join();
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->Status, 200);
  EXPECT_NE(first->Body.find("Alice B."), std::string::npos);
}

}  // namespace
}  // namespace fake
