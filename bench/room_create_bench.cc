// Measures what one conversation creation with password, description and
// lobby costs over TLS on loopback: requests, TLS handshakes (accepted
// connections) and wall time, for the plug-in's client and for the curl
// command-line tool making the same four requests on one connection.
//
// Usage: room_create_bench [N] [curl program]   (defaults: 50, "curl")
//
// The fake server answers the four requests with canned OCS answers for one
// fixed token, so both sides do exactly the same requests and get the same
// answers; only the client differs. Not a test: the numbers depend on the
// machine.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "nextcloud/client.h"
#include "store/credentials.h"
#include "testing/fake_nextcloud.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kRoomPath[] = "/ocs/v2.php/apps/spreed/api/v4/room";
constexpr char kToken[] = "benchtok";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "app-password-bench";
constexpr std::int64_t kLobby = 4102444800;

struct Sample {
  double ms = 0;
  std::size_t requests = 0;
  std::size_t handshakes = 0;
};

struct Summary {
  std::string what;
  std::vector<Sample> samples;
  std::size_t failures = 0;
};

void print(const Summary& s) {
  if (s.samples.empty()) {
    std::printf("%-44s  no successful run (%zu failures)\n", s.what.c_str(), s.failures);
    return;
  }
  std::vector<double> ms;
  double requests = 0;
  double handshakes = 0;
  for (const Sample& x : s.samples) {
    ms.push_back(x.ms);
    requests += static_cast<double>(x.requests);
    handshakes += static_cast<double>(x.handshakes);
  }
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  const double n = static_cast<double>(ms.size());
  std::printf("%-44s  %6.2f %10.2f %10.3f %10.3f %10.3f  %zu\n", s.what.c_str(), requests / n, handshakes / n,
              sum / n, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], s.failures);
}

class Bench {
 public:
  Bench() : server_(tlsOptions()) {
    server_.sim().addUser(kUser, "login-password-bench");
    server_.sim().addAppPassword(kUser, kPassword);
    const std::string room = std::string(kRoomPath) + "/" + kToken;
    server_.route("POST", kRoomPath, fake::Reply::ocs(201, R"({"token":"benchtok","type":3,"name":"Bench"})"));
    for (const char* suffix : {"/password", "/description", "/webinar/lobby"}) {
      server_.route("PUT", room + suffix, fake::Reply::ocs(200));
    }
    creds_.Server = server_.url();
    creds_.LoginName = kUser;
    creds_.AppPassword = kPassword;
  }

  // A new Client for every creation: the first request of each pays for a
  // connection and a full TLS handshake.
  Summary clientCold(int n) {
    Summary s{"plug-in client, new Client per creation", {}, 0};
    for (int i = 0; i < n; ++i) {
      nextcloud::Client client(options());
      measure(s, [&] { return create(client); });
    }
    return s;
  }

  // One Client for the whole run, as in the plug-in process.
  Summary clientWarm(int n) {
    Summary s{"plug-in client, one Client for all", {}, 0};
    nextcloud::Client client(options());
    for (int i = 0; i < n; ++i) measure(s, [&] { return create(client); });
    return s;
  }

  // One curl process per creation: its four requests joined with --next.
  // The second summary holds curl's own times of the four transfers
  // (--write-out %{time_total}), without the start of the process.
  std::pair<Summary, Summary> curlTool(int n, const std::string& curl) {
    Summary process{"curl tool, one process per creation (--next)", {}, 0};
    Summary transfers{"  the same, curl's own transfer times only", {}, 0};
    const std::vector<std::string> args = curlArgs(curl);
    for (int i = 0; i < n; ++i) {
      double transferMs = 0;
      measure(process, [&] { return run(args, transferMs); });
      if (process.samples.size() > transfers.samples.size()) {
        Sample x = process.samples.back();
        x.ms = transferMs;
        transfers.samples.push_back(x);
      }
    }
    transfers.failures = process.failures;
    return {process, transfers};
  }

 private:
  static fake::Options tlsOptions() {
    fake::Options o;
    o.tls = true;
    return o;
  }

  static nextcloud::ClientOptions options() {
    nextcloud::ClientOptions o;
    o.UserAgent = "Halvern Nextcloud Talk/1.2.0";
    o.ExtraCAFile = fake::Server::caFile();
    return o;
  }

  bool create(const nextcloud::Client& client) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), 45s);
    base::Defer release(cancel);
    // A server without "conversation-creation-password", so that the
    // password goes in a request of its own as in curl's four.
    nextcloud::Capabilities caps;
    caps.Talk = true;
    caps.PrettyURLs = true;
    base::Result<nextcloud::Room> room = client.CreateRoom(
        ctx, creds_, caps, {"Bench", "A conversation for the benchmark", "correct horse battery", kLobby});
    if (!room.ok()) {
      std::fprintf(stderr, "create: %s\n", room.error().text().c_str());
      return false;
    }
    if (room->DescriptionErr || room->LobbyErr) {
      std::fprintf(stderr, "create: setting refused\n");
      return false;
    }
    return true;
  }

  std::vector<std::string> curlArgs(const std::string& curl) const {
    const std::string base = server_.url() + kRoomPath;
    const std::string room = base + "/" + kToken;
    struct Step {
      const char* method;
      std::string url;
      std::string body;
    };
    const Step steps[] = {
        {"POST", base, R"({"roomName":"Bench","roomType":3})"},
        {"PUT", room + "/password", R"({"password":"correct horse battery"})"},
        {"PUT", room + "/description", R"({"description":"A conversation for the benchmark"})"},
        {"PUT", room + "/webinar/lobby", R"({"state":1,"timer":4102444800})"},
    };
    std::vector<std::string> args{curl};
    bool first = true;
    for (const Step& step : steps) {
      if (!first) args.push_back("--next");
      first = false;
      args.insert(args.end(), {"--silent", "--show-error", "--fail", "--output", "/dev/null", "--write-out",
                               "%{time_total}\\n"});
      args.insert(args.end(), {"--cacert", fake::Server::caFile(), "--user", std::string(kUser) + ":" + kPassword,
                               "-H", "User-Agent: Halvern Nextcloud Talk/1.2.0", "-H", "Accept: application/json",
                               "-H", "OCS-APIRequest: true", "-H", "Content-Type: application/json", "-X",
                               step.method, "--data-binary", step.body, step.url});
    }
    return args;
  }

  // Runs curl and adds up the transfer times (seconds, one per line) that it
  // writes to its standard output.
  static bool run(const std::vector<std::string>& args, double& transferMs) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t got; (got = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(got));
    close(fds[0]);
    if (spawned != 0) {
      std::fprintf(stderr, "cannot start %s\n", argv[0]);
      return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    transferMs = 0;
    std::istringstream lines(out);
    for (double seconds; lines >> seconds;) transferMs += seconds * 1000;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  template <class F>
  void measure(Summary& s, F f) {
    server_.clearRequests();
    const std::size_t connectionsBefore = server_.connections();
    const auto start = Clock::now();
    const bool ok = f();
    const auto end = Clock::now();
    if (!ok) {
      ++s.failures;
      return;
    }
    Sample x;
    x.ms = std::chrono::duration<double, std::milli>(end - start).count();
    x.requests = server_.requests().size();
    x.handshakes = server_.connections() - connectionsBefore;
    s.samples.push_back(x);
  }

  fake::Server server_;
  store::Credentials creds_;
};

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::string curl = argc > 2 ? argv[2] : "curl";

  Bench bench;
  std::printf("%d creations each, TLS on loopback, password + description + lobby\n", n);
  std::printf("%-44s  %6s %10s %10s %10s %10s  %s\n", "", "req", "handshakes", "mean ms", "median ms", "p90 ms",
              "failures");
  print(bench.clientCold(n));
  print(bench.clientWarm(n));
  const auto [process, transfers] = bench.curlTool(n, curl);
  print(process);
  print(transfers);
  return 0;
}
