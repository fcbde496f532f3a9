// Benchmark of the host link (not a test): how long the plug-in takes from
// its start to its first answer, and how many "status" requests it answers
// per second through its pipes, one at a time and pipelined.
//
//   status_roundtrip [PLUGIN_BINARY] [ROUND_TRIPS]
//
// PLUGIN_BINARY defaults to $HNT_PLUGIN_BINARY. Each run gets a fresh
// temporary data folder with no account.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr char kAnswer[] = R"({"jsonrpc":"2.0","id":1,"result":{"connected":false}})";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "hnt-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

std::unique_ptr<testing_process::Process> start(const std::string& binary, const TempFolder& folder) {
  testing_process::Options options;
  options.program = binary;
  options.setEnv = {{"HALVERN_PLUGIN_DATA", folder.path + "/data"},
                    {"XDG_CONFIG_HOME", folder.path + "/config"},
                    {"HOME", folder.path}};
  auto started = testing_process::Process::start(options);
  if (!started.ok()) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    std::exit(1);
  }
  return std::move(*started);
}

void expectAnswer(testing_process::Process& p, const std::string& want) {
  base::Result<std::string> line = p.readLine(kWait);
  if (!line.ok() || *line != want) {
    std::fprintf(stderr, "unexpected answer: %s\n", line.ok() ? line->c_str() : line.error().text().c_str());
    std::exit(1);
  }
}

void end(testing_process::Process& p) {
  p.closeStdin();
  base::Result<int> status = p.wait(kWait);
  if (!status.ok() || *status != 0) {
    std::fprintf(stderr, "the plug-in did not end cleanly\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("HNT_PLUGIN_BINARY");
  const std::string binary = argc > 1 ? argv[1] : env != nullptr ? env : "";
  const int roundTrips = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5000;
  if (binary.empty()) {
    std::fprintf(stderr, "usage: status_roundtrip PLUGIN_BINARY [ROUND_TRIPS] (or set HNT_PLUGIN_BINARY)\n");
    return 2;
  }
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"status"})" "\n";

  // Start-up to the first answer, over several fresh starts.
  constexpr int kStarts = 20;
  std::vector<double> startup;
  for (int i = 0; i < kStarts; ++i) {
    TempFolder folder;
    const auto t0 = Clock::now();
    auto p = start(binary, folder);
    if (p->write(request)) return 1;
    expectAnswer(*p, kAnswer);
    startup.push_back(ms(Clock::now() - t0));
    end(*p);
  }
  std::sort(startup.begin(), startup.end());
  std::printf("start-up to first answer: median %.2f ms, min %.2f ms, max %.2f ms (%d starts)\n",
              startup[startup.size() / 2], startup.front(), startup.back(), kStarts);

  TempFolder folder;
  auto p = start(binary, folder);
  for (int i = 0; i < 200; ++i) {  // warm-up
    if (p->write(request)) return 1;
    expectAnswer(*p, kAnswer);
  }

  // One request at a time: write, wait for its answer, repeat.
  auto t0 = Clock::now();
  for (int i = 0; i < roundTrips; ++i) {
    if (p->write(request)) return 1;
    expectAnswer(*p, kAnswer);
  }
  double elapsed = ms(Clock::now() - t0);
  std::printf("status round trips: %d in %.1f ms = %.0f per second (%.1f us each)\n", roundTrips, elapsed,
              roundTrips / (elapsed / 1000.0), elapsed * 1000.0 / roundTrips);

  // Pipelined: all requests in one write, then all answers.
  std::string batch;
  for (int i = 0; i < roundTrips; ++i) batch += request;
  t0 = Clock::now();
  if (p->write(batch)) return 1;
  for (int i = 0; i < roundTrips; ++i) expectAnswer(*p, kAnswer);
  elapsed = ms(Clock::now() - t0);
  std::printf("pipelined status requests: %d in %.1f ms = %.0f per second\n", roundTrips, elapsed,
              roundTrips / (elapsed / 1000.0));
  end(*p);
  return 0;
}
