// halvern-devserver: a Nextcloud with Talk simulated in memory, on loopback,
// for trying the plug-in and the host console without a real server. It runs
// until Ctrl-C or SIGTERM and prints each request as it arrives.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/format.h"
#include "devserver/devserver.h"
#include "testing/fake_nextcloud.h"

namespace {

// Passes the whole text in one fwrite, so output from the logger, the input reader and the request
// handlers can't mix within a call. The flush makes it show at once even when stdout is a pipe or
// a file, which stdio buffers in blocks.
void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Draws 16 characters from an alphabet without l, I, O, 0 and 1, which are easily misread when
// copied from the banner.
std::string randomPassword() {
  static constexpr char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  // The bounds are inclusive and sizeof counts the terminating NUL: 57 characters give sizeof 58,
  // so the last valid index is 56.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s;
  for (int i = 0; i < 16; ++i) s += kChars[pick(rd)];
  return s;
}

// Writes the address through a temporary file, so that a reader never sees
// half of it.
bool writeURLFile(const std::string& path, const std::string& url) {
  // The temporary file sits beside the target because rename can't cross file systems.
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename. The explicit flush brings out write
    // errors, such as a full disk, while the old target is still untouched.
    std::ofstream f(tmp, std::ios::trunc);
    f << url << "\n";
    if (!f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

std::string timeOfDay() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // The reentrant variant is needed because several threads stamp their output with the time.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// --list: asks a running development server for its conversations.
int list(const std::string& url) {
  if (url.rfind("http://", 0) != 0) {
    std::fprintf(stderr, "halvern-devserver: --list takes the http:// address the server printed\n");
    return 2;
  }
  std::size_t pathStart = url.find('/', 7);
  std::string hostPort = url.substr(0, pathStart);
  std::string base = pathStart == std::string::npos ? "" : url.substr(pathStart);
  while (!base.empty() && base.back() == '/') base.pop_back();

  httplib::Client client(hostPort);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(10, 0);
  httplib::Result res = client.Get(base + devserver::kRoomsPath);
  // An empty result means no HTTP answer arrived, such as a refused connection or a timeout; an
  // answer with the wrong status is handled separately below.
  if (!res) {
    std::fprintf(stderr, "halvern-devserver: %s: %s\n", url.c_str(), httplib::to_string(res.error()).c_str());
    return 1;
  }
  if (res->status != 200) {
    std::fprintf(stderr, "halvern-devserver: %s: HTTP status %d (is it a development server?)\n", url.c_str(),
                 res->status);
    return 1;
  }
  base::Result<std::string> text = devserver::describeRooms(res->body);
  if (!text.ok()) {
    std::fprintf(stderr, "halvern-devserver: %s\n", text.error().text().c_str());
    return 1;
  }
  print("Conversations on " + url + ": " + *text);
  return 0;
}

// Builds and configures the simulator, adds the two control routes, prints the banner, then leaves
// the work to threads while this one waits for a signal. Returns 1 if it can't start and 0 after
// an orderly stop.
int serve(const devserver::Options& o) {
  // Ctrl-C and SIGTERM are taken by sigwait below; every thread started from
  // here on inherits the blocked mask. Clients that go away mid-answer must
  // not end the process.
  sigset_t stopSignals;
  // This has to precede the server and both threads below: a thread with these signals unblocked
  // could take one, and its default action would kill the process instead of waking sigwait.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<fake::Server> server;
  try {
    fake::Options options;
    options.host = o.host;
    options.port = o.port;
    options.basePath = o.basePath;
    server = std::make_unique<fake::Server>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "halvern-devserver: cannot listen: %s\n", e.what());
    return 1;
  }
  const std::string url = server->url();
  fake::Nextcloud& sim = server->sim();

  std::string banner = "Nextcloud development server at " + url + "\n";
  // Each user gets two credentials: a password made anew on every run, which is shown only in the
  // banner, and the app password from the options.
  for (const devserver::User& u : o.users) {
    std::string password = randomPassword();
    sim.addUser(u.login, password, u.displayName);
    sim.addAppPassword(u.login, u.appPassword);
    banner += base::sprintf("  user %s (%s): app password %s, password %s\n", u.login,
                            u.displayName.empty() ? u.login : u.displayName, u.appPassword, password);
  }
  sim.setTalk(o.talk);
  sim.setTalkVersion(o.talkVersion);
  sim.setTalkForbidden(o.talkForbidden);
  sim.setForcePasswords(o.forcePasswords);
  sim.setMaintenance(o.maintenance);
  sim.setPrettyURLs(o.rewriting);
  if (o.minPasswordLength) sim.setMinPasswordLength(*o.minPasswordLength);
  if (o.forcedStatus != 0) sim.forceStatus(o.forcedStatus, o.forcedMessage);
  if (o.delay.count() > 0) sim.setDelay(o.delay);
  if (o.autoGrant) sim.setAutoGrant(*o.autoGrant);

  // The handlers and threads borrow this plain pointer; ownership stays with the unique_ptr, which
  // is reset only after both threads have been joined.
  fake::Server* srv = server.get();
  // Without URL rewriting the conversation links go through index.php.
  const std::string linkBase = o.rewriting ? url : url + "/index.php";
  // list() requests this same path and hands the body to describeRooms, so a change to the JSON
  // must suit both ends.
  server->route("GET", o.basePath + devserver::kRoomsPath, [srv, linkBase](const fake::Request&) {
    fake::Reply r;
    r.body = devserver::roomsJson(srv->sim().rooms(), linkBase);
    return r;
  });

  // Switches while it runs, for trying a plug-in that is already connected.
  server->route("POST", o.basePath + devserver::kSwitchPath, [srv](const fake::Request& r) {
    fake::Reply reply;
    reply.contentType = "text/plain";
    base::Result<devserver::Switch> s = devserver::parseSwitch(r.body);
    // Text that doesn't parse is answered with 400 and the parser's message, and the simulator is
    // left unchanged.
    if (!s.ok()) {
      reply.status = 400;
      reply.body = s.error().text() + "\n";
      return reply;
    }
    const std::string said = devserver::applySwitch(srv->sim(), *s);
    print(timeOfDay() + " " + said + "\n");
    reply.body = said + "\n";
    return reply;
  });

  banner += "  conversations: " + url + "/\n";
  banner += o.autoGrant ? "  browser logins are granted at once to " + *o.autoGrant + "\n"
                        : "  browser logins: open the login page and press \"Grant access\"\n";
  if (!o.talk) banner += "  Talk is off: no spreed capability, 404 on every Talk request\n";
  if (o.talkVersion != 22) banner += base::sprintf("  Talk version %d\n", static_cast<std::int64_t>(o.talkVersion));
  if (o.talkForbidden) banner += "  Talk is limited to other groups: 403 on every Talk request\n";
  if (o.forcePasswords) banner += "  public conversations need a password\n";
  if (o.maintenance) banner += "  maintenance mode: every request gets 503\n";
  if (!o.rewriting) banner += "  no URL rewriting: conversation links need /index.php\n";
  if (o.forcedStatus != 0) banner += base::sprintf("  every API request is answered with HTTP %d\n", o.forcedStatus);
  if (o.delay.count() > 0) {
    banner += base::sprintf("  every answer waits %d ms\n", static_cast<std::int64_t>(o.delay.count()));
  }
  if (o.minPasswordLength) {
    banner += base::sprintf("  conversation passwords need at least %d characters\n",
                            static_cast<std::int64_t>(*o.minPasswordLength));
  }
  // Needs at least one user in the options, since front() on an empty vector is undefined.
  banner += base::sprintf("Try: halvern-console --server %s, then: connect %s %s\n", url, o.users.front().login,
                          o.users.front().appPassword);
  banner += base::sprintf(
      "Type \"maintenance on|off\", \"force-passwords on|off\" or \"revoke [LOGIN]\" here, or POST it to %s%s.\n"
      "Ctrl-C stops it.\n",
      url,
      devserver::kSwitchPath);
  print(banner);

  // Written only after users, settings and routes are in place, so a script waiting for the file
  // finds them ready. Failing here is simple because no thread has started yet; destroying a
  // joinable std::thread would terminate the process.
  if (!o.urlFile.empty() && !writeURLFile(o.urlFile, url)) {
    std::fprintf(stderr, "halvern-devserver: cannot write %s\n", o.urlFile.c_str());
    return 1;
  }

  // Both threads check this flag between waits of at most 200 ms, which bounds how long an idle
  // thread holds up the shutdown.
  std::atomic<bool> stop{false};
  std::thread logger;
  if (!o.quiet) {
    logger = std::thread([&] {
      // Counts the requests already printed. With seen at 3 the loop waits for a fourth; if five
      // are there by then, it prints indexes 3 and 4 and sets seen to 5.
      std::size_t seen = 0;
      while (!stop.load()) {
        if (!srv->waitForRequests(seen + 1, std::chrono::milliseconds(200))) continue;
        std::vector<fake::Request> requests = srv->requests();
        std::string text;
        for (std::size_t i = seen; i < requests.size(); ++i) {
          const fake::Request& r = requests[i];
          text += base::sprintf("%s %s %s%s%s\n", timeOfDay(), r.method, r.path, r.query.empty() ? "" : "?" + r.query,
                                r.hasAuth ? " (as " + r.authUser + ")" : "");
        }
        seen = requests.size();
        print(text);
      }
    });
  }

  // Switches typed on standard input. Without a terminal or a pipe (a
  // background job reads from /dev/null) the reader ends at once.
  std::thread switches([&] {
    // Keeps an unfinished line between reads. If "mainten" arrives first and "ance on\nrev" next,
    // "maintenance on" is run and "rev" waits for its newline.
    std::string pending;
    while (!stop.load()) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      // Polling with a timeout, not blocking in read, lets the thread notice the stop flag;
      // otherwise the join at shutdown would hang until someone typed something.
      const int ready = ::poll(&in, 1, 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (ready < 0) return;
        continue;
      }
      char buf[512];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      // End of input or a read error ends only this reader; the server runs on until a signal
      // comes.
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        base::Result<devserver::Switch> s = devserver::parseSwitch(line);
        print(s.ok() ? timeOfDay() + " " + devserver::applySwitch(srv->sim(), *s) + "\n" : s.error().text() + "\n");
      }
    }
  });

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // The order matters: set the flag, join the threads, then destroy the server they use. With
  // --quiet or its equivalent option set, the logger was never started, and joining it would
  // throw, hence the joinable check.
  stop = true;
  switches.join();
  if (logger.joinable()) logger.join();
  print("stopping\n");
  server.reset();
  return 0;
}

}  // namespace

// Help wins over listing, and listing over serving. Bad arguments exit with 2, as a malformed
// --list address does, while failures at run time exit with 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Result<devserver::Options> options = devserver::parseOptions(args);
  if (!options.ok()) {
    std::fprintf(stderr, "halvern-devserver: %s\n", options.error().text().c_str());
    return 2;
  }
  if (options->help) {
    print(devserver::usageText());
    return 0;
  }
  if (!options->listURL.empty()) return list(options->listURL);
  return serve(*options);
}
