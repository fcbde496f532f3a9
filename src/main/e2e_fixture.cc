#include "main/e2e_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/process.h"


namespace e2e {
namespace {

namespace fs = std::filesystem;

// Appends one line per call: the arguments separated by a unit separator
// (0x1f), which no address contains.
constexpr char kFakeBrowser[] =
    "#!/bin/sh\n"
    "log=\"$(dirname \"$0\")/../browser.log\"\n"
    "line=\"\"\n"
    "sep=\"\"\n"
    "for a in \"$@\"; do line=\"$line$sep$a\"; sep=$(printf '\\037'); done\n"
    "printf '%s\\n' \"$line\" >> \"$log\"\n";

std::string pluginBinary() {
  const char* path = std::getenv("HNT_PLUGIN_BINARY");
  return path != nullptr ? path : "";
}

// The program that runs the plug-in binary, such as wine64 for the Windows
// .exe; empty when the binary runs by itself.
std::string pluginRunner() {
  const char* runner = std::getenv("HNT_PLUGIN_RUNNER");
  return runner != nullptr ? runner : "";
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// The folder for recorded lines, or empty.
std::string recordingFolder() {
  const char* folder = std::getenv("HNT_PROTOCOL_LINES");
  return folder != nullptr ? folder : "";
}

// A new file in the recording folder named prefix and a unique end; nullptr
// (and a failed test) when it cannot be made.
FILE* createRecordFile(const std::string& folder, const std::string& prefix) {
  std::string path = folder + "/" + prefix + "XXXXXX";
  const int fd = mkstemp(path.data());
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) ADD_FAILURE() << "cannot create a file in " << folder << " (HNT_PROTOCOL_LINES)";
  return f;
}

std::string currentTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "?";
}

// Lists the tests that start in a file of the recording folder, so that the
// check of the lines knows whether the whole suite ran.
class StartedTests : public ::testing::EmptyTestEventListener {
 public:
  explicit StartedTests(std::string folder) : folder_(std::move(folder)) {}
  ~StartedTests() override {
    if (file_ != nullptr) fclose(file_);
  }
  void OnTestStart(const ::testing::TestInfo& info) override {
    if (file_ == nullptr) file_ = createRecordFile(folder_, "tests-");
    if (file_ == nullptr) return;
    fprintf(file_, "%s.%s\n", info.test_suite_name(), info.name());
    fflush(file_);
  }

 private:
  const std::string folder_;
  FILE* file_ = nullptr;
};

[[maybe_unused]] const bool kListening = [] {
  const std::string folder = recordingFolder();
  if (!folder.empty()) ::testing::UnitTest::GetInstance()->listeners().Append(new StartedTests(folder));
  return true;
}();

// Longer lines written by a test are not looked into: none of them is a
// request whose answer could be checked against its method.
constexpr std::size_t kLongestRecordedRequest = 64 * 1024;

}  // namespace

// One run's record in the file format that docs/host_protocol_test.py
// reads: "# test", "> request" ({"method","id"} of a request the test
// wrote), "< line" (a line of the plug-in) and "! rest" (output that ended
// without an LF), one entry per line.
class Recording {
 public:
  // nullptr unless HNT_PROTOCOL_LINES names a folder.
  static std::unique_ptr<Recording> open() {
    const std::string folder = recordingFolder();
    if (folder.empty()) return nullptr;
    FILE* f = createRecordFile(folder, "lines-");
    if (f == nullptr) return nullptr;
    auto r = std::unique_ptr<Recording>(new Recording(f));
    r->entry('#', currentTest());
    return r;
  }
  ~Recording() { fclose(file_); }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Bytes the test wrote: each whole line that is a request is recorded.
  void written(std::string_view bytes) {
    for (std::size_t lf; (lf = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(lf + 1)) {
      if (!skipping_) {
        pending_.append(bytes.substr(0, lf));
        request(pending_);
      }
      pending_.clear();
      skipping_ = false;
    }
    if (skipping_) return;
    pending_.append(bytes);
    if (pending_.size() > kLongestRecordedRequest) {
      pending_.clear();
      skipping_ = true;
    }
  }

  // A line of the plug-in, without its LF.
  void line(std::string_view text) { entry('<', text); }

  // Output that the test did not read line by line.
  void rest(std::string_view output) {
    for (std::size_t lf; (lf = output.find('\n')) != std::string_view::npos; output.remove_prefix(lf + 1)) {
      entry('<', output.substr(0, lf));
    }
    if (!output.empty()) entry('!', output);
  }

 private:
  explicit Recording(FILE* f) : file_(f) {}

  void request(const std::string& text) {
    if (text.size() > kLongestRecordedRequest) return;
    nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
    if (!m.is_object() || !m.contains("id") || !m.contains("method") || !m["method"].is_string()) return;
    const nlohmann::json r = {{"method", m["method"]}, {"id", m["id"]}};
    entry('>', r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  void entry(char tag, std::string_view body) {
    fputc(tag, file_);
    fputc(' ', file_);
    fwrite(body.data(), 1, body.size(), file_);
    fputc('\n', file_);
  }

  FILE* const file_;
  std::string pending_;
  bool skipping_ = false;  // inside a line too long to look into
};

bool windowsPlugin() { return pluginBinary().ends_with(".exe"); }

bool underWine() { return fs::path(pluginRunner()).filename().string().starts_with("wine"); }

Sandbox::Sandbox() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hnt-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  root_ = pattern;
  for (const char* sub : {"/config", "/home", "/bin"}) fs::create_directory(root_ + sub);
  const std::string browser = binFolder() + "/xdg-open";
  writeFile(browser, kFakeBrowser);
  chmod(browser.c_str(), 0755);
}

Sandbox::~Sandbox() {
  if (root_.empty()) return;
  std::error_code ec;
  // The test may have made folders unreadable; give them back first.
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(root_, ec);
}

std::vector<std::vector<std::string>> Sandbox::browserCalls() const {
  std::vector<std::vector<std::string>> calls;
  std::optional<std::string> log = readFile(root_ + "/browser.log");
  if (!log) return calls;
  std::istringstream in(*log);
  std::string line;
  while (std::getline(in, line)) calls.push_back(split(line, '\x1f'));
  return calls;
}

bool Sandbox::waitForBrowserCalls(std::size_t n, std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (browserCalls().size() < n) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

void Sandbox::removeFakeBrowser() const { unlink((binFolder() + "/xdg-open").c_str()); }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

Plugin::Plugin(const Sandbox& box, const EnvChanges& changes, Output output) {
  const std::string binary = pluginBinary();
  if (binary.empty()) {
    ADD_FAILURE() << "HNT_PLUGIN_BINARY is not set";
    return;
  }
  EnvChanges env = {
      {"HALVERN_PLUGIN_DATA", box.dataFolder()},
      {"XDG_CONFIG_HOME", box.root() + "/config"},
      {"HOME", box.root() + "/home"},
  };
  const char* path = std::getenv("PATH");
  env["PATH"] = box.binFolder() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  for (const auto& [name, value] : changes) env[name] = value;

  std::vector<std::string> command = {binary};
  if (const std::string runner = pluginRunner(); !runner.empty()) command.insert(command.begin(), runner);
  testing_process::Options options;
  options.workingDir = box.root();
  // Wine hands a new process only the standard input and output it is given;
  // standard error is always the starting process's own. So the browser
  // helper the plug-in starts, and the desktop process that one starts, keep
  // the plug-in's standard error open long after it has ended.
  options.stderrEndsWithChild = underWine();
  if (output == Output::closed) {
    // Perl (always there on Debian) gives the plug-in a pipe whose reading
    // end is already closed as its standard output, then becomes it.
    options.program = "/usr/bin/perl";
    options.args = {"-e", "pipe(my $r, my $w) or die; close($r); open(STDOUT, '>&', $w) or die; exec {$ARGV[0]} @ARGV"};
    options.args.insert(options.args.end(), command.begin(), command.end());
  } else {
    options.program = command[0];
    options.args.assign(command.begin() + 1, command.end());
  }
  for (const auto& [name, value] : env) {
    if (value) {
      options.setEnv[name] = *value;
    } else {
      options.unsetEnv.push_back(name);
    }
  }
  base::Result<std::unique_ptr<testing_process::Process>> started = testing_process::Process::start(options);
  if (!started.ok()) {
    ADD_FAILURE() << started.error().text();
    return;
  }
  process_ = std::move(*started);
  recording_ = Recording::open();
}

Plugin::~Plugin() {
  if (process_ == nullptr) return;
  process_->closeStdin();
  if (!process_->wait(kWait).ok()) process_->kill();
  if (recording_ != nullptr) {
    base::Result<std::string> rest = process_->readStdout(1s);
    if (rest.ok()) recording_->rest(*rest);
  }
}

std::string Plugin::mappedFiles() const {
  if (process_ == nullptr) return "";
  return readFile("/proc/" + std::to_string(process_->pid()) + "/maps").value_or("");
}

std::map<std::string, long> Plugin::threadSleeps() const {
  std::map<std::string, long> sleeps;
  if (process_ == nullptr) return sleeps;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(process_->pid()) + "/task", ec)) {
    std::istringstream status(readFile(task.path().string() + "/status").value_or(""));
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kField = "voluntary_ctxt_switches:";
      if (line.starts_with(kField)) sleeps[task.path().filename().string()] = std::stol(line.substr(kField.size()));
    }
  }
  return sleeps;
}

void Plugin::write(std::string_view bytes) {
  // A plug-in that has ended (on purpose, in some tests) cannot be written
  // to; what it did is checked through its output and exit status.
  if (process_ != nullptr) (void)process_->write(bytes);
  if (recording_ != nullptr) recording_->written(bytes);
}

void Plugin::request(long long id, std::string_view method, std::string_view params) {
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":" + jsonString(method);
  if (!params.empty()) line += ",\"params\":" + std::string(params);
  writeLine(line + "}");
}

std::optional<std::string> Plugin::readLine(std::chrono::milliseconds timeout) {
  if (process_ == nullptr) return std::nullopt;
  base::Result<std::string> line = process_->readLine(timeout);
  if (!line.ok()) {
    ADD_FAILURE() << "no line from the plug-in within " << timeout.count() << " ms: " << line.error().text()
                  << "\nstandard error so far: " << process_->stderrSoFar();
    return std::nullopt;
  }
  if (recording_ != nullptr) recording_->line(*line);
  return *line;
}

std::vector<std::string> Plugin::readUntilAnswer(long long id, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> line = readLine(std::max(left, 1ms));
    if (!line) return lines;
    lines.push_back(*line);
    nlohmann::json m = nlohmann::json::parse(*line, nullptr, false);
    if (m.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << *line;
      return lines;
    }
    if (m.is_object() && m.contains("id") && m["id"].is_number_integer() && m["id"].get<long long>() == id &&
        !m.contains("method")) {
      return lines;
    }
  }
}

std::vector<std::string> Plugin::call(long long id, std::string_view method, std::string_view params) {
  request(id, method, params);
  return readUntilAnswer(id);
}

std::vector<std::string> Plugin::drain() {
  const std::string id = "quiet-" + std::to_string(++quietCount_);
  writeLine("{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"method\":\"initialize\"}");
  const std::string want = "{\"jsonrpc\":\"2.0\",\"id\":\"" + id + "\",\"result\":{}}";
  std::vector<std::string> lines;
  while (true) {
    std::optional<std::string> line = readLine();
    if (!line || *line == want) return lines;
    lines.push_back(*line);
  }
}

bool Plugin::expectQuiet() {
  std::vector<std::string> lines = drain();
  if (lines.empty()) return true;
  std::string all;
  for (const std::string& l : lines) all += "\n  " + l;
  ADD_FAILURE() << "unexpected output:" << all;
  return false;
}

Exit Plugin::finish(std::chrono::milliseconds timeout) {
  Exit e;
  if (process_ == nullptr) return e;
  process_->closeStdin();
  base::Result<int> status = process_->wait(timeout);
  if (!status.ok()) {
    ADD_FAILURE() << "the plug-in did not end within " << timeout.count() << " ms";
    process_->kill();
    status = process_->wait(kWait);
  }
  e.status = status.ok() ? *status : -1;
  base::Result<std::string> out = process_->readStdout(kWait);
  if (out.ok()) e.out = *out;
  if (out.ok() && recording_ != nullptr) recording_->rest(*out);
  base::Result<std::string> err = process_->readStderr(kWait);
  if (err.ok()) e.err = *err;
  return e;
}

std::string jsonString(std::string_view text) {
  std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (quoted.compare(i, 3, "\xe2\x80\xa8") == 0 || quoted.compare(i, 3, "\xe2\x80\xa9") == 0) {
      out += quoted[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string statusJson(const StatusView& s) {
  std::string out = std::string("{\"connected\":") + (s.connected ? "true" : "false");
  auto member = [&](const char* name, const std::string& value) {
    if (!value.empty()) out += std::string(",\"") + name + "\":" + jsonString(value);
  };
  member("server", s.server);
  member("user", s.user);
  member("displayName", s.displayName);
  member("loginUrl", s.loginUrl);
  member("error", s.error);
  return out + "}";
}

std::string answer(long long id, std::string_view resultJson) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"result\":" + std::string(resultJson) + "}";
}

std::string errorAnswer(long long id, long long code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":" + jsonString(message) + "}}";
}

std::string statusEvent(std::string_view statusJson) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"emit\",\"params\":{\"data\":" + std::string(statusJson) +
         ",\"event\":\"status\"}}";
}

std::string logLine(std::string_view level, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"method\":\"log\",\"params\":{\"level\":" + jsonString(level) +
         ",\"message\":" + jsonString(message) + "}}";
}

}  // namespace e2e
