// Helpers for the end-to-end tests: a sandbox folder for one or more runs of
// the plug-in binary, and one running plug-in with pipes on its standard
// streams. Not thread-safe: each object belongs to one test thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_process {
class Process;
}

// The end-to-end tests' namespace, named after what they are: "main", after
// the folder, is the name of the program's entry, and ::testing belongs to
// GoogleTest.
namespace e2e {

class Recording;

using namespace std::chrono_literals;

// How long a test waits for anything the plug-in should do soon. Generous,
// since the sanitizer builds run several times slower.
inline constexpr std::chrono::milliseconds kWait = 30s;

// True when the plug-in under test is the Windows .exe (run through the
// program named by HNT_PLUGIN_RUNNER, wine64 in CI). Where Windows behaves
// differently (file permissions, where the protection key lives, how the
// browser is started) the tests say so per platform.
bool windowsPlugin();
// True when that runner is Wine. Wine's Schannel accepts a server
// certificate that no trusted authority signed, so certificate rejection
// cannot be shown under it; real Windows, with the same settings (system
// store, verification on), refuses such a server.
bool underWine();

// A fresh temporary folder, removed with its contents when destroyed:
//   data/        the data folder (HALVERN_PLUGIN_DATA), not created here
//   config/      XDG_CONFIG_HOME, where the key that protects the app password lives
//   home/        HOME
//   bin/         put first on PATH; holds a fake xdg-open that appends its
//                arguments to browser.log, one call per line
// Several runs of the plug-in may share one sandbox (a restart).
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  std::string dataFolder() const { return root_ + "/data"; }
  std::string credentialsPath() const { return dataFolder() + "/credentials.json"; }
  std::string binFolder() const { return root_ + "/bin"; }

  // The calls of the fake browser so far, each as its argument list.
  std::vector<std::vector<std::string>> browserCalls() const;
  // Waits until the fake browser has been called at least n times.
  bool waitForBrowserCalls(std::size_t n, std::chrono::milliseconds timeout = kWait) const;
  // Removes the fake browser, so that starting a browser fails.
  void removeFakeBrowser() const;

 private:
  std::string root_;
};

// Reads a whole file; nullopt when it cannot be read.
std::optional<std::string> readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view bytes);

// Environment changes for one run: a value sets the variable, nullopt
// removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// What a finished run left behind.
struct Exit {
  int status = -1;   // exit status; -1 when the process did not end by itself in time
  std::string out;   // standard output not yet taken by readLine
  std::string err;   // all of standard error
};

// Where the plug-in's standard output goes: a pipe that the test reads, or
// one whose reading end is closed, as when the host has stopped reading.
enum class Output { pipe, closed };

// One run of the plug-in binary named by HNT_PLUGIN_BINARY (through
// HNT_PLUGIN_RUNNER when that is set), started in a sandbox (also its working
// folder) with HALVERN_PLUGIN_DATA, XDG_CONFIG_HOME, HOME and PATH pointing
// into it, then with changes applied.
//
// When HNT_PROTOCOL_LINES names a folder, every line the plug-in writes and
// every request the test writes are also recorded there, one file per run,
// for the check of the lines against docs/host-protocol.openrpc.json.
class Plugin {
 public:
  explicit Plugin(const Sandbox& box, const EnvChanges& changes = {}, Output output = Output::pipe);
  // Closes the input and waits for the end (bounded); kills it if it hangs.
  ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // Writes raw bytes to the plug-in's standard input.
  void write(std::string_view bytes);
  void writeLine(std::string_view line) { write(std::string(line) + "\n"); }
  // Sends a request; params is raw JSON text, omitted when empty. The id is
  // written as a JSON number.
  void request(long long id, std::string_view method, std::string_view params = "");

  // The next line of standard output without its LF; nullopt at the end of
  // the output or when timeout passes first (the test then fails).
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = kWait);
  // Reads lines until the answer whose "id" is the number id and returns all
  // lines read, the answer last. Fails the test on a line that is not JSON
  // or when the answer does not come.
  std::vector<std::string> readUntilAnswer(long long id, std::chrono::milliseconds timeout = kWait);
  // request followed by readUntilAnswer.
  std::vector<std::string> call(long long id, std::string_view method, std::string_view params = "");
  // Sends "initialize" with a string id, which the reading task answers in
  // turn, and returns the lines that came before its answer: what the
  // plug-in wrote meanwhile.
  std::vector<std::string> drain();
  // drain() gave nothing; adds a failure naming the lines otherwise.
  bool expectQuiet();

  // Closes standard input, reads the rest of standard output and standard
  // error, and waits for the process to end.
  Exit finish(std::chrono::milliseconds timeout = kWait);

  // The libraries mapped into the running plug-in, as /proc/PID/maps lists
  // them (Linux; the runner's own under HNT_PLUGIN_RUNNER).
  std::string mappedFiles() const;
  // How often each thread of the running plug-in has gone to sleep so far
  // (its voluntary context switches), by thread id (Linux).
  std::map<std::string, long> threadSleeps() const;

 private:
  std::unique_ptr<testing_process::Process> process_;
  std::unique_ptr<Recording> recording_;
  int quietCount_ = 0;
};

// Shapes of the messages that the plug-in writes, for exact comparisons.
std::string answer(long long id, std::string_view resultJson);
std::string errorAnswer(long long id, long long code, std::string_view message);
std::string statusEvent(std::string_view statusJson);
std::string logLine(std::string_view level, std::string_view message);

// The "status" object as the plug-in writes it; empty members are left out.
struct StatusView {
  bool connected = false;
  std::string server;
  std::string user;
  std::string displayName;
  std::string loginUrl;
  std::string error;
};
std::string statusJson(const StatusView& s);

// A JSON string literal with the plug-in's escaping (<, >, &, U+2028 and
// U+2029 as \uXXXX).
std::string jsonString(std::string_view text);

}  // namespace e2e
