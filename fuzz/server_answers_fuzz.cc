// The readers of server answers on any body: the OCS envelope with its data,
// the login flow's start and result, the user, the capabilities, the trade of
// a login password and the conversation. A loopback server answers every
// request with the status and body that the input chooses; nothing else
// leaves the machine.
#include <fuzzer/FuzzedDataProvider.h>

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "fuzz_check.h"
#include "nextcloud/client.h"

namespace {

struct World {
  World() {
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server.Post(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server.Put(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    server.Delete(".*", [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    // Without it, the answer's head and body wait out the delayed ACK.
    server.set_tcp_nodelay(true);
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    url = "http://127.0.0.1:" + std::to_string(port);
    listener = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    nextcloud::ClientOptions options;
    options.UserAgent = "fuzz";
    options.Timeout = std::chrono::milliseconds(10000);
    client = std::make_unique<nextcloud::Client>(options);
  }

  void set(int s, std::string b) {
    std::lock_guard l(mu);
    status = s;
    body = std::move(b);
  }

  // A 204 answer has no body. httplib would send one anyway, and curl, which
  // reads none, would take those bytes for the start of the next answer on
  // the same connection (found by fuzzing: "Received HTTP/0.9"), so one input
  // would spoil the next.
  void answer(httplib::Response& res) {
    std::lock_guard l(mu);
    res.status = status;
    if (status != 204) res.set_content(body, "application/json");
  }

  httplib::Server server;
  std::thread listener;
  std::string url;
  std::unique_ptr<nextcloud::Client> client;
  std::mutex mu;
  int status = 200;
  std::string body;
};

World& world() {
  static World* w = new World();
  return *w;
}

constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 412, 500, 503};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  FuzzedDataProvider in(data, size);
  const int status = in.PickValueInArray(kStatuses);
  const int reader = in.ConsumeIntegralInRange(0, 6);
  // What the account check would have learnt about the server.
  const nextcloud::Capabilities caps{.Talk = true,
                                     .PrettyURLs = in.ConsumeBool(),
                                     .PasswordOnCreate = in.ConsumeBool()};
  w.set(status, in.ConsumeRemainingBytesAsString());

  const base::Context ctx = base::Context::background();
  store::Credentials creds{.Server = w.url, .LoginName = "alice", .AppPassword = "app-password"};
  switch (reader) {
    case 0: {
      base::json::Value got;
      base::Error err = w.client->ocs(ctx, creds, "GET", "/ocs/v2.php/cloud/user?format=json", std::nullopt,
                                      [&got](const base::json::Value& d) {
                                        got = d;
                                        return base::Error();
                                      });
      if (status == 401 && err != nextcloud::errUnauthorized) {
        std::fprintf(stderr, "401 gave: %s\n", err.text().c_str());
        FUZZ_CHECK(err == nextcloud::errUnauthorized);
      }
      break;
    }
    case 1:
      (void)w.client->StartLogin(ctx, w.url);
      break;
    case 2:
      (void)w.client->PollLogin(ctx, nextcloud::LoginFlow{w.url + "/login", w.url + "/poll", "token", w.url});
      break;
    case 3: {
      nextcloud::Capabilities got;
      base::Error err = w.client->Verify(ctx, creds, &got);
      if (!err) FUZZ_CHECK(status >= 200 && status <= 299);
      break;
    }
    case 4: {
      base::Result<std::string> traded = w.client->GetAppPassword(ctx, creds);
      if (traded.ok()) FUZZ_CHECK(status >= 200 && status <= 299);
      break;
    }
    case 5: {
      base::Result<nextcloud::Capabilities> got = w.client->GetCapabilities(ctx, creds);
      if (got.ok()) FUZZ_CHECK(status >= 200 && status <= 299);
      break;
    }
    default: {
      nextcloud::RoomSettings settings{.Name = "room", .Description = "d", .Password = "room-password", .Lobby = 1};
      base::Result<nextcloud::Room> room = w.client->CreateRoom(ctx, creds, caps, settings);
      if (room.ok()) FUZZ_CHECK(status >= 200 && status <= 299);
      break;
    }
  }
  return 0;
}
