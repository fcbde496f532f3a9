// The proxy rules (the forms Windows writes, auto-config answers) and the
// order of the system choice, against a fake of the system's calls. They
// run on every platform.

#include "net/proxy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/format.h"

namespace net {
namespace {

using namespace std::chrono_literals;
using Kind = ProxyChoice::Kind;

// The port is passed as text and written into the URL even when it is the scheme's default,
// because the cache key and the bypass rule read Port itself. The path stands for a real request,
// so a look-up that passed on URL instead of the server alone would show up in asked().
ProxyTarget target(std::string scheme, std::string host, std::string port) {
  return ProxyTarget{scheme + "://" + host + ":" + port + "/ocs/v2.php/cloud/user", scheme, host, port};
}

ProxyTarget server(const std::string& host) { return target("https", host, "443"); }

ProxyChoice via(const std::string& proxy) { return ProxyChoice{Kind::proxy, proxy}; }
const ProxyChoice kDirect{Kind::direct, ""};

std::string show(const std::optional<std::string>& s) { return s ? *s : "(none)"; }

// ---- the forms Windows writes ------------------------------------------------

TEST(ProxyRulesTest, ProxyEntries) {
  const std::map<std::string, std::optional<std::string>> cases = {
      {"proxy.corp:8080", "http://proxy.corp:8080"},
      {" proxy.corp:8080 ", "http://proxy.corp:8080"},
      {"http://proxy.corp:8080", "http://proxy.corp:8080"},
      {"HTTP://proxy.corp:8080/", "http://proxy.corp:8080"},
      {"proxy.corp", "http://proxy.corp:80"},  // Windows' default port, not libcurl's 1080
      {"10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"[fd00::1]:3128", "http://[fd00::1]:3128"},
      {"[fd00::1]", "http://[fd00::1]:80"},
      {"https://proxy.corp:443", std::nullopt},
      {"socks://proxy.corp:1080", std::nullopt},
      {"proxy.corp:", std::nullopt},
      {"proxy.corp:0", std::nullopt},
      {"proxy.corp:65536", std::nullopt},
      {"proxy.corp:80a", std::nullopt},
      {"user:pw@proxy.corp:8080", std::nullopt},
      {"proxy.corp:8080/path", std::nullopt},
      {"proxy corp:8080", std::nullopt},
      {"[fd00::1", std::nullopt},
      {":8080", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [entry, want] : cases) {
    SCOPED_TRACE(entry);
    EXPECT_EQ(show(proxyURL(entry)), show(want));
  }
}

TEST(ProxyRulesTest, ProxyPerScheme) {
  struct Case {
    std::string list;
    std::string scheme;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a:8080", "https", "http://a:8080"},
      {"a:8080", "http", "http://a:8080"},
      {"http=a:8080;https=b:8443", "https", "http://b:8443"},
      {"http=a:8080;https=b:8443", "http", "http://a:8080"},
      {"HTTPS=b:8443", "https", "http://b:8443"},
      {"http=a:8080 https=b:8443", "https", "http://b:8443"},
      {" http=a:8080 ;; https=b:8443 ", "https", "http://b:8443"},
      {"http=a:8080", "https", std::nullopt},  // no entry for https: no proxy
      {"ftp=f:21;socks=s:1080", "https", std::nullopt},
      {"https=socks://s:1080;c:3128", "https", "http://c:3128"},  // unusable entry, then the general one
      {"c:3128;https=b:8443", "https", "http://b:8443"},
      {"", "https", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " for " + c.scheme);
    EXPECT_EQ(show(proxyForScheme(c.list, c.scheme)), show(c.want));
  }
}

TEST(ProxyRulesTest, BypassList) {
  struct Case {
    std::string list;
    ProxyTarget target;
    bool want;
  };
  const Case cases[] = {
      {"cloud.example.com", server("cloud.example.com"), true},
      {"CLOUD.Example.com", server("cloud.EXAMPLE.com"), true},
      {"cloud.example.com", server("cloud.example.org"), false},
      {"*.example.com", server("cloud.example.com"), true},
      {"*.example.com", server("a.b.example.com"), true},
      {"*.example.com", server("example.com"), false},
      {"*example.com", server("example.com"), true},
      {"cloud.*", server("cloud.example.com"), true},
      {"c*d.ex*le.com", server("cloud.example.com"), true},
      {"c*d.ex*le.com", server("cloud.example.org"), false},
      {"10.*", server("10.1.2.3"), true},
      {"10.*", server("110.1.2.3"), false},
      {"*", server("cloud.example.com"), true},
      {"<local>", server("intranet"), true},
      {"<LOCAL>", server("intranet"), true},
      {"<local>", server("cloud.example.com"), false},
      {"<local>", server("[fd00::1]"), false},  // an address, not a host name
      {"[fd00::1]", server("[fd00::1]"), true},
      {"a.example.org; b.example.org;cloud.example.com", server("cloud.example.com"), true},
      {"a.example.org b.example.org\tcloud.example.com", server("cloud.example.com"), true},
      {"a.example.org;;b.example.org", server("cloud.example.com"), false},
      {"https://cloud.example.com", server("cloud.example.com"), true},
      {"http://cloud.example.com", server("cloud.example.com"), false},
      {"cloud.example.com:443", server("cloud.example.com"), true},
      {"cloud.example.com:8443", server("cloud.example.com"), false},
      {"*:8443", target("https", "cloud.example.com", "8443"), true},
      {"", server("cloud.example.com"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.list + "\" for " + c.target.Host + ":" + c.target.Port);
    EXPECT_EQ(bypassed(c.list, c.target), c.want);
  }
}

TEST(ProxyRulesTest, AutoConfigAnswers) {
  // An entry with an unusable keyword is skipped as a whole; otherwise "h:443" in "HTTPS h:443"
  // would be read as a bare proxy. "PROXY" without a host has one field instead of two and is
  // passed over, and port 99999 fails the range check, so b is chosen. "socks=s:1080" has no
  // keyword of its own and is read as a bare entry, whose "=" is not a host character.
  const std::map<std::string, std::optional<ProxyChoice>> cases = {
      {"PROXY a:3128; DIRECT", via("http://a:3128")},
      {"PROXY a:3128", via("http://a:3128")},
      {"proxy a:3128;", via("http://a:3128")},
      {"HTTP a:3128", via("http://a:3128")},
      {"DIRECT", kDirect},
      {"DIRECT; PROXY a:3128", kDirect},
      {" direct ", kDirect},
      {"SOCKS s:1080; PROXY a:3128", via("http://a:3128")},
      {"SOCKS5 s:1080; DIRECT", kDirect},
      {"HTTPS h:443; PROXY a:3128", via("http://a:3128")},
      {"PROXY a:99999; PROXY b:3128", via("http://b:3128")},
      {"PROXY; DIRECT", kDirect},
      {"a:3128;b:3128", via("http://a:3128")},  // WinHTTP's own form
      {"a:3128 b:3128", via("http://a:3128")},
      {"socks=s:1080", std::nullopt},
      {"SOCKS s:1080", std::nullopt},
      {"", std::nullopt},
      {";", std::nullopt},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE("\"" + answer + "\"");
    const std::optional<ProxyChoice> got = autoProxyChoice(answer);
    // Presence is compared first and ends the test on a mismatch, since want is dereferenced below
    // on the strength of got alone.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(*got, *want) << got->Proxy;
    }
  }
}

TEST(ProxyRulesTest, ProxyVariables) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                           "NO_PROXY"}) {
    SCOPED_TRACE(name);
    // Just one variable has a value in each round, so a name missing from the list in
    // proxyVariablesSet fails its own round instead of being covered by another.
    EXPECT_TRUE(proxyVariablesSet([name](std::string_view n) { return n == name ? "http://p:3128" : ""; }));
  }
  // Empty counts as unset, as for libcurl; ftp is not a scheme of ours.
  EXPECT_FALSE(proxyVariablesSet([](std::string_view n) { return n == "ftp_proxy" ? "http://p:3128" : ""; }));
  EXPECT_FALSE(proxyVariablesSet([](std::string_view) { return ""; }));
}

// ---- the order of the system choice -------------------------------------------

// Stands in for WinHTTP: fixed settings and a scripted automatic look-up,
// which can be held until released.
class FakeSystem : public SystemProxyAPI {
 public:
  // A set error wins over the settings. The resolver calls this on every choice, so a change made
  // through set() or failSettings() counts from the next choose() on.
  base::Result<SystemProxySettings> currentUser() override {
    std::lock_guard l(mu_);
    if (settingsErr_) return settingsErr_;
    return settings_;
  }

  // Runs on the resolver's worker thread while the test thread drives the fake, hence the lock
  // around all state. The call is recorded before it blocks, so that a test can wait until a
  // look-up is under way and then act on it.
  base::Result<std::optional<AutoProxyAnswer>> autoProxy(const std::string& url, bool autoDetect,
                                                         const std::string& configURL) override {
    std::unique_lock l(mu_);
    asked_.push_back(url + (autoDetect ? " detect" : "") + (configURL.empty() ? "" : " " + configURL));
    cv_.notify_all();
    // Waiting gives up mu_, which lets the test call hold() or answer() meanwhile. There is no
    // time limit here: a held look-up has to be released before the resolver is destroyed, or the
    // join in its destructor does not end.
    cv_.wait(l, [this] { return !held_; });
    // Read after the release, so an answer set while the look-up was held is the one returned. It
    // stays in place for later look-ups too.
    return answer_;
  }

  void set(SystemProxySettings s) {
    std::lock_guard l(mu_);
    settings_ = std::move(s);
  }
  void failSettings(base::Error err) {
    std::lock_guard l(mu_);
    settingsErr_ = std::move(err);
  }
  // Reaches only look-ups that have not returned yet; an outcome the resolver has already cached
  // keeps being served until it expires.
  void answer(base::Result<std::optional<AutoProxyAnswer>> a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  void hold(bool held) {
    std::lock_guard l(mu_);
    held_ = held;
    // One condition variable serves both the held look-up and waitForAsked(), so all waiters are
    // woken and each checks its own condition.
    cv_.notify_all();
  }
  // The look-ups so far: "URL[ detect][ CONFIG-URL]".
  std::vector<std::string> asked() {
    std::lock_guard l(mu_);
    // A copy, because the worker may append to the list as soon as the lock is gone.
    return asked_;
  }
  // n counts all look-ups since the fake was made, not those since the last call. The result is
  // false when 10 seconds pass without reaching it.
  bool waitForAsked(std::size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return asked_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  SystemProxySettings settings_;
  base::Error settingsErr_;
  // A successful look-up that found no script, which is not an error: without a call to answer(),
  // the resolver falls back to the fixed settings and logs nothing.
  base::Result<std::optional<AutoProxyAnswer>> answer_ = std::optional<AutoProxyAnswer>();
  bool held_ = false;
  std::vector<std::string> asked_;
};

// Keeps the warnings.
class Warnings {
 public:
  // The function keeps a pointer to this object, so the object must stay where it is and outlive
  // the resolver that logs through it. The lock is needed because choose() warns on whichever
  // thread called it.
  LogFunc func() {
    return [this](std::string_view level, std::string_view format, const base::FormatArgs& args) {
      std::lock_guard l(mu_);
      lines_.push_back(std::string(level) + ": " + base::formatArgs(format, args));
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The order of the members matters: resolver is built from system and warnings, and is destroyed
// before them, so its worker has ended while the log target still exists. Copying or moving a
// fixture would leave the log function pointing at the old warnings.
struct Fixture {
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  Warnings warnings;
  std::shared_ptr<ProxyResolver> resolver;

  explicit Fixture(SystemProxyTimes times = {}) : resolver(systemProxies(system, warnings.func(), times)) {}
  // Passes the background context; a test that wants the request itself to end the wait calls
  // resolver->choose() with its own.
  ProxyChoice choose(const ProxyTarget& t) { return resolver->choose(base::Context::background(), t); }
};

// The query carries a user and a token so that a test can check that the warning does not repeat
// the script's address.
const std::string kConfigURL = "http://wpad.corp/proxy.pac?user=alice&token=secret";

// AutoDetect stays false, so the recorded look-ups lack " detect" unless a test turns it on. With
// both defaults the fallback is a direct connection.
SystemProxySettings withScript(std::string fixedProxy = "", std::string bypass = "") {
  SystemProxySettings s;
  s.AutoConfigURL = kConfigURL;
  s.Proxy = std::move(fixedProxy);
  s.Bypass = std::move(bypass);
  return s;
}

TEST(SystemProxiesTest, FixedSettingsWithoutAutomaticOnes) {
  Fixture f;
  SystemProxySettings s;
  s.Proxy = "http=a:8080;https=b:8443";
  s.Bypass = "*.corp.example;<local>";
  f.system->set(s);
  EXPECT_EQ(f.choose(server("cloud.example.com")), via("http://b:8443"));
  EXPECT_EQ(f.choose(target("http", "cloud.example.com", "80")), via("http://a:8080"));
  EXPECT_EQ(f.choose(server("cloud.corp.example")), kDirect);
  EXPECT_EQ(f.choose(server("intranet")), kDirect);
  // With no proxy listed, fixedChoice has nothing to return but a direct connection.
  f.system->set(SystemProxySettings{});
  EXPECT_EQ(f.choose(server("cloud.example.com")), kDirect);
  // Neither detection nor a script was set in either round, so choose() returned the fixed choice
  // before reaching the look-up.
  EXPECT_TRUE(f.system->asked().empty());
  EXPECT_TRUE(f.warnings.lines().empty());
}

TEST(SystemProxiesTest, AutomaticAnswerComesFirst) {
  struct Case {
    std::string name;
    base::Result<std::optional<AutoProxyAnswer>> answer;
    ProxyChoice want;
  };
  // An empty proxy list and a missing answer differ: the first means "no proxy" and beats the
  // fixed setting, the second means no script was found and gives way to it. An answer with
  // nothing but SOCKS also gives way. The bypass list that counts for an automatic answer is the
  // one it came with, here "*.example.com".
  const Case cases[] = {
      {"a proxy", std::optional(AutoProxyAnswer{"a:3128", ""}), via("http://a:3128")},
      {"a list", std::optional(AutoProxyAnswer{"PROXY a:3128; DIRECT", ""}), via("http://a:3128")},
      {"no proxy", std::optional(AutoProxyAnswer{"", ""}), kDirect},
      {"DIRECT", std::optional(AutoProxyAnswer{"DIRECT", ""}), kDirect},
      {"its own bypass", std::optional(AutoProxyAnswer{"a:3128", "*.example.com"}), kDirect},
      {"nothing usable", std::optional(AutoProxyAnswer{"SOCKS s:1080", ""}), via("http://fixed:8080")},
      {"no script found", std::optional<AutoProxyAnswer>(), via("http://fixed:8080")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new resolver for each case: the server and the settings are the same throughout, so a
    // shared one would serve the first answer from its cache.
    Fixture f;
    f.system->set(withScript("fixed:8080"));
    f.system->answer(c.answer);
    EXPECT_EQ(f.choose(server("cloud.example.com")), c.want);
    EXPECT_EQ(f.system->asked(), std::vector<std::string>{"https://cloud.example.com/ " + kConfigURL});
    EXPECT_TRUE(f.warnings.lines().empty());
  }
}

TEST(SystemProxiesTest, DetectionAndScriptAreOneLookUp) {
  Fixture f;
  SystemProxySettings s = withScript();
  // With both set, the resolver makes a single call that carries the flag and the address
  // together, rather than trying one after the other.
  s.AutoDetect = true;
  f.system->set(s);
  f.system->answer(std::optional(AutoProxyAnswer{"a:3128", ""}));
  EXPECT_EQ(f.choose(target("https", "cloud.example.com", "8443")), via("http://a:3128"));
  // The settings are part of the cache key, so dropping the address leads to a second look-up
  // although the first answer is still well within its five minutes.
  s.AutoConfigURL.clear();
  f.system->set(s);
  EXPECT_EQ(f.choose(target("https", "cloud.example.com", "8443")), via("http://a:3128"));
  // The script sees the server alone, never the path of a request.
  EXPECT_EQ(f.system->asked(), (std::vector<std::string>{"https://cloud.example.com:8443/ detect " + kConfigURL,
                                                         "https://cloud.example.com:8443/ detect"}));
}

TEST(SystemProxiesTest, AnswersAreKeptPerServer) {
  // The keep times are short so that the 400 ms sleep below outlasts them, while the look-up limit
  // is long enough to play no part.
  Fixture f(SystemProxyTimes{.LookupLimit = 10s, .KeepAnswer = 300ms, .KeepFailure = 300ms});
  f.system->set(withScript());
  f.system->answer(std::optional(AutoProxyAnswer{"a:3128", ""}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.choose(server("cloud.example.com")), via("http://a:3128"));
  EXPECT_EQ(f.choose(target("https", "cloud.example.com", "8443")), via("http://a:3128"));
  EXPECT_EQ(f.choose(server("files.example.com")), via("http://a:3128"));
  // Five choices but three servers: cloud.example.com on 443, the same host on 8443, and
  // files.example.com. The port counts as part of the server.
  EXPECT_EQ(f.system->asked().size(), 3u);

  std::this_thread::sleep_for(400ms);
  f.system->answer(std::optional(AutoProxyAnswer{"b:3128", ""}));
  // The expired entry is erased at the start of the next look-up and a new one is made, which is
  // how the changed answer gets in.
  EXPECT_EQ(f.choose(server("cloud.example.com")), via("http://b:3128"));
  EXPECT_EQ(f.system->asked().size(), 4u);
}

TEST(SystemProxiesTest, FailedLookUpFallsBackWithOneWarning) {
  struct Case {
    std::string fixed;
    std::string bypass;
    ProxyChoice want;
    std::string says;
  };
  // In the second case a fixed proxy exists but its bypass list names the server, so the warning
  // must say "connecting directly": it describes the fallback for this target, not the setting.
  const Case cases[] = {
      {"fixed:8080", "", via("http://fixed:8080"), "using the fixed proxy http://fixed:8080"},
      {"fixed:8080", "cloud.example.com", kDirect, "connecting directly"},
      {"", "", kDirect, "connecting directly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    Fixture f(SystemProxyTimes{.LookupLimit = 10s, .KeepAnswer = 300ms, .KeepFailure = 300ms});
    f.system->set(withScript(c.fixed, c.bypass));
    f.system->answer(base::newError("WinHttpGetProxyForUrl: error 12167"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.choose(server("cloud.example.com")), c.want);
    EXPECT_EQ(f.system->asked().size(), 1u);
    const std::vector<std::string> lines = f.warnings.lines();
    // The cached failure remembers that it has been reported, so the second and third choices fall
    // back in silence. The size is asserted because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warn: proxy auto-configuration for https://cloud.example.com:443 failed "
                        "(WinHttpGetProxyForUrl: error 12167); " + c.says);

    // Tried again once the failure is old, and said again.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(f.choose(server("cloud.example.com")), c.want);
    EXPECT_EQ(f.system->asked().size(), 2u);
    // The flag that silences repeats belongs to the cache entry; the new entry made after the old
    // one expired starts without it and warns once more.
    EXPECT_EQ(f.warnings.lines().size(), 2u);
  }
}

TEST(SystemProxiesTest, LookUpThatHangsIsGivenUpWithinItsLimit) {
  // Answers and failures are kept for five minutes, so no expiry can occur during the test: a
  // change of choice can only come from the late answer.
  Fixture f(SystemProxyTimes{.LookupLimit = 300ms, .KeepAnswer = 5min, .KeepFailure = 5min});
  f.system->set(withScript("fixed:8080"));
  f.system->answer(std::optional(AutoProxyAnswer{"a:3128", ""}));
  f.system->hold(true);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.choose(server("cloud.example.com")), via("http://fixed:8080"));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The limit counts from the moment the entry is made, which is after start was read, so the full
  // 300 ms must have passed. The upper bound is loose to leave room for a slow machine.
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 5s);
  // Later requests do not wait again, and the warning was said once.
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(f.choose(server("cloud.example.com")), via("http://fixed:8080"));
  // The first request marked the entry as failed when its limit passed, and only a running entry
  // is waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 200ms);
  const std::vector<std::string> lines = f.warnings.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "warn: proxy auto-configuration for https://cloud.example.com:443 failed "
                      "(no answer within 300 ms); using the fixed proxy http://fixed:8080");
  for (const std::string& line : lines) EXPECT_EQ(line.find("token=secret"), std::string::npos);

  // The answer that comes late serves the requests from then on.
  f.system->hold(false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The worker stores the answer in its own time after the release, hence the polling. A late
  // success replaces the failed state because the entry is still the one the look-up was started
  // for; a late error would leave it as it is.
  while (f.choose(server("cloud.example.com")) != via("http://a:3128") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.choose(server("cloud.example.com")), via("http://a:3128"));
  // The answer now served came from the look-up that had been given up, not from a second one.
  EXPECT_EQ(f.system->asked().size(), 1u);
  EXPECT_EQ(f.warnings.lines().size(), 1u);
}

TEST(SystemProxiesTest, RequestContextEndsTheWait) {
  // With a limit of 30 seconds, a return within 5 can only be caused by the request's context.
  Fixture f(SystemProxyTimes{.LookupLimit = 30s, .KeepAnswer = 5min, .KeepFailure = 5min});
  f.system->set(withScript("fixed:8080"));
  f.system->hold(true);
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "deadline");
    auto [ctx, end] = base::withTimeout(base::Context::background(), cancel ? 30s : 200ms);
    std::jthread canceller;
    if (cancel) {
      // Takes its own copy of the cancel function. The thread is joined at the end of each round,
      // before ctx and end go out of scope.
      canceller = std::jthread([&f, end = end] {
        // Cancels only once the look-up has started, and the pause after it gives choose() time to
        // be waiting, so that it has to be woken rather than find the context already ended.
        f.system->waitForAsked(1);
        std::this_thread::sleep_for(100ms);
        end();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    // An ended context leaves the entry running and unmarked, so the second round joins the same
    // look-up instead of meeting a cached failure.
    EXPECT_EQ(f.resolver->choose(ctx, server("cloud.example.com")), via("http://fixed:8080"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // A request that ended is no failed look-up.
  EXPECT_TRUE(f.warnings.lines().empty());
  EXPECT_EQ(f.system->asked().size(), 1u);  // both waited for the same look-up
  // Needed before the fixture goes: its resolver joins the worker, which is still inside the held
  // call.
  f.system->hold(false);
}

TEST(SystemProxiesTest, ManyRequestsShareOneLookUp) {
  Fixture f;
  f.system->set(withScript());
  f.system->answer(std::optional(AutoProxyAnswer{"a:3128", ""}));
  f.system->hold(true);
  // Atomic because eight threads may add to it at once.
  std::atomic<int> right{0};
  {
    // The threads are joined when this block ends, so the counts below are read after every choice
    // has been made.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (f.choose(server("cloud.example.com")) == via("http://a:3128")) ++right;
      });
    }
    ASSERT_TRUE(f.system->waitForAsked(1));
    // Gives the other threads time to find the running entry. One that comes later is served from
    // the cache, so the expected counts hold either way.
    std::this_thread::sleep_for(50ms);
    f.system->hold(false);
  }
  EXPECT_EQ(right, 8);
  EXPECT_EQ(f.system->asked().size(), 1u);
}

TEST(SystemProxiesTest, UnreadableSettingsMeanNoProxy) {
  Fixture f;
  f.system->failSettings(base::newError("WinHttpGetIEProxyConfigForCurrentUser: error 5"));
  EXPECT_EQ(f.choose(server("cloud.example.com")), kDirect);
  EXPECT_EQ(f.choose(server("cloud.example.com")), kDirect);
  // Two choices, one line: the resolver warns about unreadable settings once in its lifetime, not
  // once per server or period, though it tries to read them again each time.
  EXPECT_EQ(f.warnings.lines(), std::vector<std::string>{
                                    "warn: read the system's proxy settings: WinHttpGetIEProxyConfigForCurrentUser: "
                                    "error 5; connecting directly"});
}

// The destructor waits for the look-up that still runs; it ends here.
TEST(SystemProxiesTest, EndsAfterItsLookUp) {
  // Held by pointer so that the test can destroy the fixture midway. The short limit lets choose()
  // return while the worker is still inside the look-up.
  auto f = std::make_unique<Fixture>(SystemProxyTimes{.LookupLimit = 50ms});
  f->system->set(withScript());
  f->system->hold(true);
  EXPECT_EQ(f->choose(server("cloud.example.com")), kDirect);
  // Keeps the fake alive past the fixture, for the releasing thread and for the count at the end.
  std::shared_ptr<FakeSystem> system = f->system;
  // The releasing thread must not hold a reference of its own: it may still
  // be ending when the look-up has.
  std::jthread release([raw = system.get()] {
    // The delay lets the destruction below begin first, so that it really has a running look-up to
    // wait for.
    std::this_thread::sleep_for(100ms);
    raw->hold(false);
  });
  // Blocks until the release: the resolver is the first member to go, and its destructor joins the
  // worker.
  f.reset();
  // Only the local pointer is left, which shows that the resolver and its reference to the fake
  // were gone when reset() returned.
  EXPECT_EQ(system.use_count(), 1);
}

TEST(EnvironmentProxiesTest, LeavesTheChoiceToLibcurl) {
  // A default ProxyChoice is Kind::environment with an empty Proxy; the target has no influence on
  // it.
  EXPECT_EQ(environmentProxies()->choose(base::Context::background(), server("cloud.example.com")), ProxyChoice{});
}

}  // namespace
}  // namespace net
