// halvern-console: starts the plug-in the way the host does (data folder in
// HALVERN_PLUGIN_DATA, JSON-RPC over pipes) and lets a person or a script
// drive it with short commands, showing answers, "status" events and "log"
// lines as they arrive.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "console/child.h"
#include "console/command.h"
#include "console/display.h"

namespace {

namespace fs = std::filesystem;
using console::Shown;
using console::Style;

constexpr const char* kDataFolderVariable = "HALVERN_PLUGIN_DATA";
constexpr const char* kPluginName = "halvern-nextcloud-talk";
// Printed by Printer when a person types, and put before each scripted command so that both kinds
// of session look alike.
constexpr const char* kPrompt = "halvern> ";
// The host's shutdown and the plug-in's exit are quick; these only bound a
// plug-in that hangs.
constexpr std::chrono::seconds kShutdownLimit{10};

const char* kUsage =
    "usage: halvern-console [options]\n"
    "Starts the plug-in as the host does and sends it commands (type help).\n"
    "  --plugin PATH    the plug-in program (default: the one built beside this console)\n"
    "  --data DIR       its data folder (default: a new temporary folder, removed at the end)\n"
    "  --server URL     the server that login and connect use when none is typed\n"
    "  --language LANG  language of the plug-in's texts, de or en (default en)\n"
    "  --script FILE    run the commands in FILE, stopping at the first failure\n"
    "  --interactive    after --script, go on with commands from the terminal\n"
    "  --raw            show the JSON lines in both directions instead of readable text\n"
    "  --timeout SECS   how long to wait for each answer (default 60)\n"
    "  --no-color       no colours, even on a terminal (NO_COLOR does the same)\n"
    "Commands come from the terminal, or from standard input when it is not one;\n"
    "read from a file or a pipe they stop at the first failure (exit status 1).\n";

// parseArgs fills in plugin and colour before it reads the options. An empty data asks for a
// temporary folder, and an empty script means that none is run.
struct Settings {
  std::string plugin;
  std::string data;
  std::string server;
  std::string language = "en";
  std::string script;
  bool interactive = false;
  bool raw = false;
  bool colour = true;
  std::chrono::seconds timeout{60};
};

// Replaces control characters, so that a server's text cannot steer the terminal.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Where char is signed, the bytes of non-ASCII UTF-8 characters are negative and would all
    // compare below 0x20. As unsigned values they pass unchanged, while an escape byte, 0x1b,
    // becomes a question mark.
    unsigned char u = static_cast<unsigned char>(c);
    out += (u < 0x20 && c != '\t') || u == 0x7f ? '?' : c;
  }
  return out;
}

// The console's output. Lines from the reading threads may arrive while the
// prompt waits for typing; they are written above it and the prompt again
// below them.
class Printer {
 public:
  explicit Printer(bool colour) : colour_(colour) {}

  // Builds the whole block first and writes it in one go under the lock, so lines from different
  // threads do not mix.
  void show(const std::vector<Shown>& lines) {
    std::lock_guard lock(mu_);
    std::string text;
    // Goes back to the first column and clears the line, which removes the prompt before text
    // takes its place.
    if (promptShown_) text += "\r\033[K";
    for (const Shown& s : lines) {
      const char* colour = colour_ ? console::colourOf(s.style) : "";
      text += colour;
      // Only the shown text is filtered; the colour sequences around it are added unfiltered, or
      // they would lose their escape byte.
      text += printable(s.text);
      if (*colour != '\0') text += "\033[0m";
      text += '\n';
    }
    if (promptShown_) text += prompt();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void show(Style style, const std::string& text) { show(std::vector<Shown>{{style, text}}); }

  void showPrompt() {
    std::lock_guard lock(mu_);
    // Set under the same lock as the write, so a line from a reading thread comes either wholly
    // before the prompt or clears and redraws it.
    promptShown_ = true;
    std::string p = prompt();
    std::fwrite(p.data(), 1, p.size(), stdout);
    std::fflush(stdout);
  }
  // Called once getline has returned. The prompt's line is finished by then, and clearing it for
  // the next output would be wrong.
  void promptTaken() {
    std::lock_guard lock(mu_);
    promptShown_ = false;
  }

 private:
  std::string prompt() const { return colour_ ? std::string("\033[1m") + kPrompt + "\033[0m" : kPrompt; }

  std::mutex mu_;
  const bool colour_;
  bool promptShown_ = false;  // guarded by mu_
};

struct Answer {
  bool failed = false;
  base::json::Value payload;
};

// The main thread sends requests and sleeps in call or waitForLogin, while outReader_ hands each
// line to onOutput, which fills the shared maps and wakes it through cv_. A third thread only
// prints what the plug-in writes to stderr. What the threads share is guarded by mu_, and Printer
// has its own lock.
class Console {
 public:
  Console(const Settings& settings, Printer& printer) : settings_(settings), out_(printer) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  ~Console() {
    // After a normal session end() has already joined both threads, and when the plug-in could not
    // be started they never ran. The check covers both cases, as joining such a thread throws.
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }

  int run() {
    std::string data = settings_.data;
    bool temporary = false;
    if (data.empty()) {
      base::Result<std::string> dir = makeTempFolder();
      if (!dir.ok()) {
        out_.show(Style::failure, "data folder: " + dir.error().text());
        return 1;
      }
      data = *dir;
      temporary = true;
    }
    int code = session(data);
    // Removed only if it was created here, and only after session has ended the plug-in that uses
    // it. The error code overload keeps a failed removal from throwing.
    if (temporary) {
      std::error_code ec;
      fs::remove_all(data, ec);
    }
    return code;
  }

 private:
  // Starts the plug-in, then the reading threads, then makes the two opening calls, and only then
  // runs commands. The result is 0 only if all of this and the plug-in's own exit succeeded.
  int session(const std::string& data) {
    base::Result<std::unique_ptr<console::Child>> child = console::Child::Start(settings_.plugin, {{kDataFolderVariable, data}});
    if (!child.ok()) {
      out_.show(Style::failure, child.error().text() + " (choose the plug-in with --plugin PATH)");
      return 1;
    }
    child_ = std::move(*child);
    std::vector<Shown> intro = {
        {Style::note, base::sprintf("plug-in %s (process %d)", settings_.plugin, static_cast<int>(child_->pid()))},
        {Style::note, "data folder " + data}};
    if (!settings_.server.empty()) intro.push_back({Style::note, "server " + settings_.server});
    out_.show(intro);

    outReader_ = std::thread([this] {
      child_->readOutput([this](const std::string& line) { onOutput(line); });
      bool expected = false;
      {
        std::lock_guard lock(mu_);
        outputEnded_ = true;
        // Read under the lock together with setting outputEnded_, to tell an end that the console
        // asked for from one that comes as a surprise and is worth a message.
        expected = endRequested_;
        // Wakes a waiting call or waitForLogin at once; otherwise it would sleep until its time
        // limit.
        cv_.notify_all();
      }
      if (!expected) out_.show(Style::failure, "the plug-in has closed its output; it has probably ended");
    });
    // Errors are read on a thread of their own, so that a plug-in that writes much to stderr is
    // not held up by a full pipe while the other thread waits for output.
    errReader_ = std::thread([this] {
      child_->readErrors([this](const std::string& line) { out_.show(Style::warn, "plug-in stderr: " + line); });
    });

    // A host introduces itself first and sets the language of the texts.
    bool ok = call("initialize", "", true, settings_.timeout);
    if (ok) {
      base::json::Writer w;
      w.beginObject().key("language").string(settings_.language).endObject();
      ok = call("configure", w.take(), true, settings_.timeout);
    }
    if (ok) ok = commands();
    // Runs even when the opening calls or a command failed, because the plug-in is still to be
    // ended and the threads joined.
    int exitStatus = end();
    if (exitStatus != 0) ok = false;
    return ok ? 0 : 1;
  }

  // Runs the script, then commands from standard input. False when a
  // scripted command failed.
  bool commands() {
    if (!settings_.script.empty()) {
      std::ifstream file(settings_.script);
      if (!file) {
        out_.show(Style::failure, "cannot read the script " + settings_.script);
        return false;
      }
      if (!runScript(file)) return false;
      // Without --interactive the session ends with the script. A quit inside the script ends it
      // in either case.
      if (quit_ || !settings_.interactive) return true;
    }
    if (::isatty(STDIN_FILENO)) return prompt();
    return runScript(std::cin);
  }

  // Blank lines and comments are shown but not executed, so the output keeps the layout of the
  // script. The first failing command stops the run; the end of the input or quit counts as
  // success.
  bool runScript(std::istream& in) {
    std::string line;
    while (!quit_ && std::getline(in, line)) {
      std::string_view trimmed = base::trimSpace(line);
      if (trimmed.empty()) {
        out_.show(Style::plain, "");
        continue;
      }
      if (trimmed[0] == '#') {
        out_.show(Style::comment, std::string(trimmed));
        continue;
      }
      out_.show(Style::echo, kPrompt + std::string(trimmed));
      if (!execute(line)) return false;
    }
    return true;
  }

  // Gives true even after failed commands: a person sees the message and can try again, so a
  // typing mistake does not change the exit status.
  bool prompt() {
    out_.show(Style::note, "type help for the commands, quit or Ctrl-D to end");
    std::string line;
    while (!quit_ && !ended()) {
      out_.showPrompt();
      bool got = static_cast<bool>(std::getline(std::cin, line));
      out_.promptTaken();
      if (!got) {
        // Ctrl-D leaves the cursor behind the prompt, so an empty line is printed to start the
        // next output on a fresh one.
        out_.show(Style::plain, "");
        break;
      }
      (void)execute(line);
      if (ended()) break;
    }
    return true;
  }

  bool execute(const std::string& line) {
    // The clock is read for each command, so "+30m" counts from the moment the line is run and not
    // from the start of the console.
    console::ParseEnv env{settings_.server, static_cast<std::int64_t>(std::time(nullptr))};
    base::Result<console::Command> cmd = console::parseCommand(line, env);
    if (!cmd.ok()) {
      out_.show(Style::failure, cmd.error().text());
      return false;
    }
    switch (cmd->kind) {
      case console::Command::Kind::none:
        return true;
      case console::Command::Kind::help: {
        std::vector<Shown> lines;
        std::string help = console::helpText();
        for (std::size_t start = 0, nl; start < help.size(); start = nl + 1) {
          nl = help.find('\n', start);
          // A last line without a newline ends at the end of the text. For "a\nb" the pieces are
          // "a" from 0 to 1 and "b" from 2 to 3; start then becomes 4 and the loop ends.
          if (nl == std::string::npos) nl = help.size();
          lines.push_back({Style::plain, help.substr(start, nl - start)});
        }
        out_.show(lines);
        return true;
      }
      case console::Command::Kind::quit:
        quit_ = true;
        return true;
      case console::Command::Kind::wait:
        return waitForLogin(cmd->limit);
      case console::Command::Kind::request:
        return call(cmd->method, cmd->params, false, settings_.timeout);
    }
    return false;
  }

  // Sends one request and waits for its answer; true when a successful
  // answer came in time.
  bool call(const std::string& method, const std::string& params, bool quiet, std::chrono::seconds limit) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      id = std::to_string(nextId_++);
      // Registered before the request is written, because the answer may reach onOutput before
      // write has returned, and it needs the method and the quiet flag from here.
      pending_[id] = Pending{method, quiet};
    }
    base::json::Writer w;
    w.beginObject();
    w.key("jsonrpc").string("2.0");
    // Written as a bare number, so that the id classify takes from the answer, such as 12, is the
    // same text as the key used here.
    w.key("id").raw(id);
    w.key("method").string(method);
    if (!params.empty()) w.key("params").raw(params);
    w.endObject();
    std::string line = w.take();
    if (settings_.raw) out_.show(Style::sent, "--> " + line);
    if (base::Error err = child_->write(line + "\n")) {
      out_.show(Style::failure, err.text());
      return false;
    }

    std::unique_lock lock(mu_);
    // The condition is tested before the first sleep, so an answer that came between the write and
    // this line is not missed.
    bool done = cv_.wait_for(lock, limit, [&] { return answers_.count(id) != 0 || outputEnded_; });
    auto it = answers_.find(id);
    // The map decides, not the end of the output: an answer that arrived just before the plug-in
    // ended still counts. After a timeout the pending_ entry stays, so a late answer can still be
    // shown with its method.
    if (it == answers_.end()) {
      // Released before printing, so the reading thread is not held up by terminal output.
      lock.unlock();
      if (!done) {
        out_.show(Style::failure, base::sprintf("no answer to %s within %d s; it is shown when it comes", method,
                                                static_cast<std::int64_t>(limit.count())));
      } else {
        out_.show(Style::failure, "the plug-in has ended without an answer to " + method);
      }
      return false;
    }
    bool failed = it->second.failed;
    answers_.erase(it);
    return !failed;
  }

  // Waits until no browser login is pending any more, as the last "status"
  // event tells; false when it failed, expired or took longer than limit.
  bool waitForLogin(std::chrono::seconds limit) {
    // Reads shared state, so it may be called only with mu_ held, as wait_for does. The end of the
    // output also counts as no longer pending, which is why that case is sorted out first below.
    auto pending = [this] {
      return lastStatus_.is_object() && lastStatus_.contains("loginUrl") && !outputEnded_;
    };
    std::unique_lock lock(mu_);
    bool ended = cv_.wait_for(lock, limit, [&] { return !pending(); });
    // Copied under the lock, because the reading thread may replace lastStatus_ once it is
    // released.
    base::json::Value status = lastStatus_;
    bool gone = outputEnded_;
    lock.unlock();
    if (gone) {
      out_.show(Style::failure, "the plug-in has ended");
      return false;
    }
    if (!ended) {
      out_.show(Style::failure, base::sprintf("the browser login is still waiting after %d s",
                                              static_cast<std::int64_t>(limit.count())));
      return false;
    }
    // Still null when no status event has brought any data so far.
    if (status.is_null()) {
      out_.show(Style::note, "no browser login is pending");
      return true;
    }
    // The order of these tests matters: contains gives false for anything but an object, so the
    // indexing is reached only when the member exists and is a boolean. Success needs connected to
    // be true and no error member.
    bool failed = status.contains("error") || !status.contains("connected") || !status["connected"].is_boolean() ||
                  !status["connected"].get<bool>();
    out_.show(failed ? Style::failure : Style::answer, "browser login ended: " + console::describeStatus(status));
    return !failed;
  }

  // Runs on the outReader_ thread, once for each line. The lock is taken twice, so that the
  // printing in between happens without it.
  void onOutput(const std::string& line) {
    if (settings_.raw) out_.show(Style::received, "<-- " + line);
    console::Incoming in = console::classify(line);
    Pending pending;
    {
      std::lock_guard lock(mu_);
      if (in.kind == console::Incoming::Kind::answer) {
        // An id that is not found, say from a second answer to the same request, leaves the method
        // empty and quiet false, so the line is still shown.
        auto it = pending_.find(in.id);
        if (it != pending_.end()) {
          pending = it->second;
          pending_.erase(it);
        }
      } else if (in.kind == console::Incoming::Kind::status) {
        lastStatus_ = in.payload;
      }
    }
    // Quiet hides only successful answers; a failed initialize or configure is shown. In raw mode
    // the JSON line above already stands for everything.
    bool show = !settings_.raw && !(pending.quiet && !in.failed);
    if (show) out_.show(console::describe(in, line, pending.method));
    if (in.kind == console::Incoming::Kind::answer) {
      std::lock_guard lock(mu_);
      // Stored only after the answer was shown. call returns as soon as it finds the id here, and
      // the next prompt or echoed command could otherwise appear above the answer.
      answers_[in.id] = Answer{in.failed, in.payload};
      cv_.notify_all();
    } else if (in.kind == console::Incoming::Kind::status) {
      cv_.notify_all();
    }
  }

  bool ended() {
    std::lock_guard lock(mu_);
    return outputEnded_;
  }

  // Ends the plug-in as a host does: "shutdown", then the end of its input.
  // Gives its exit status.
  int end() {
    {
      std::lock_guard lock(mu_);
      // Has to be set before shutdown is sent, or the reading thread could report the expected end
      // of the output as a failure.
      endRequested_ = true;
    }
    // The result is ignored, since closing the input and, if need be, killing the process follow
    // anyway. When the output has already ended, there is nobody left to answer.
    if (!ended()) (void)call("shutdown", "", true, kShutdownLimit);
    child_->closeInput();
    std::optional<int> status = child_->wait(kShutdownLimit);
    if (!status) {
      out_.show(Style::failure, "the plug-in did not end after its input was closed; killing it");
      child_->kill();
      status = child_->wait(kShutdownLimit);
    }
    // Joined only after the plug-in was waited for or killed, because the threads run until its
    // output and error streams end.
    outReader_.join();
    errReader_.join();
    // 255 stands in when even the wait after the kill gave no status, so the session counts as
    // failed.
    int code = status.value_or(255);
    out_.show(code == 0 ? Style::note : Style::failure, base::sprintf("plug-in ended with exit status %d", code));
    return code;
  }

  static base::Result<std::string> makeTempFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "halvern-console-XXXXXX").string();
    // mkdtemp replaces the six X in place, so pattern holds the real folder name afterwards. The
    // local variable base does not hide the namespace here, since a name before :: is looked up
    // only among namespaces and types.
    if (::mkdtemp(pattern.data()) == nullptr) return base::newError("cannot create a temporary folder in " + base.string());
    return pattern;
  }

  // What onOutput needs to know about a request when its answer comes, as the answer itself
  // carries only the id.
  struct Pending {
    std::string method;
    bool quiet = false;
  };

  // Constant after construction.
  const Settings settings_;
  // Not owned; the Printer has to outlive the Console, whose reading threads write to it until
  // they are joined.
  Printer& out_;

  // Set before the reading threads start.
  std::unique_ptr<console::Child> child_;
  std::thread outReader_;
  std::thread errReader_;

  // Used by the main thread only.
  bool quit_ = false;

  // Guarded by mu_.
  std::mutex mu_;
  // Notified when an answer is stored, a status event has come or the output has ended; each
  // waiter tests its own condition again.
  std::condition_variable cv_;
  std::int64_t nextId_ = 1;
  std::map<std::string, Pending> pending_;  // requests sent, by id
  std::map<std::string, Answer> answers_;   // answers not yet taken, by id
  base::json::Value lastStatus_;            // data of the last "status" event
  // Set once by outReader_ and never cleared, so a caller that sees true can rely on no further
  // answers coming.
  bool outputEnded_ = false;
  bool endRequested_ = false;  // the console is ending the plug-in itself
};

// The plug-in beside this console (an installed pair), else the one built
// in the same build tree.
std::string defaultPlugin() {
  char self[PATH_MAX];
  // readlink does not add a terminating zero, so one byte of the buffer is held back for it. If
  // the link cannot be read, or no executable plug-in lies beside the console, the built path is
  // used.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    fs::path beside = fs::path(self).parent_path() / kPluginName;
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return HNT_PLUGIN_BUILT;
}

// An empty result means that the program should end at once with exitCode: 2 after a usage
// mistake, 0 after --help.
std::optional<Settings> parseArgs(int argc, char** argv, int& exitCode) {
  Settings s;
  s.plugin = defaultPlugin();
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  // Colours need a terminal on stdout, NO_COLOR unset or empty, and a TERM other than "dumb". The
  // options can only switch them off.
  s.colour = ::isatty(STDOUT_FILENO) && (noColour == nullptr || *noColour == '\0') &&
             !(term != nullptr && std::string_view(term) == "dumb");
  exitCode = 2;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as the value and moves i past it, so the loop does not read it again
    // as an option.
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "halvern-console: %s needs a value\n%s", arg.c_str(), kUsage);
        return false;
      }
      target = argv[++i];
      return true;
    };
    if (arg == "--plugin") {
      if (!value(s.plugin)) return std::nullopt;
    } else if (arg == "--data") {
      if (!value(s.data)) return std::nullopt;
    } else if (arg == "--server") {
      if (!value(s.server)) return std::nullopt;
    } else if (arg == "--language") {
      if (!value(s.language)) return std::nullopt;
    } else if (arg == "--script") {
      if (!value(s.script)) return std::nullopt;
    } else if (arg == "--timeout") {
      std::string t;
      if (!value(t)) return std::nullopt;
      char* end = nullptr;
      long secs = std::strtol(t.c_str(), &end, 10);
      // Refuses an empty text, trailing characters as in "60s", and values outside 1 to 86400. A
      // number too large for long is caught as well, because strtol then gives the largest long.
      if (end == t.c_str() || *end != '\0' || secs <= 0 || secs > 86400) {
        std::fprintf(stderr, "halvern-console: --timeout takes whole seconds, not %s\n", t.c_str());
        return std::nullopt;
      }
      s.timeout = std::chrono::seconds(secs);
    } else if (arg == "--interactive") {
      s.interactive = true;
    } else if (arg == "--raw") {
      s.raw = true;
    } else if (arg == "--no-color") {
      s.colour = false;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      exitCode = 0;
      return std::nullopt;
    } else {
      std::fprintf(stderr, "halvern-console: unknown option %s\n%s", arg.c_str(), kUsage);
      return std::nullopt;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  // A plug-in that has gone makes writes fail instead of ending the console.
  ::signal(SIGPIPE, SIG_IGN);
  int exitCode = 0;
  std::optional<Settings> settings = parseArgs(argc, argv, exitCode);
  if (!settings) return exitCode;
  // Declared before the console and so destroyed after it, which keeps the printer alive while the
  // console's destructor joins threads that may still print.
  Printer printer(settings->colour);
  Console console(*settings, printer);
  return console.run();
}
